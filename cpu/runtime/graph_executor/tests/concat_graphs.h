// Graphs around "concat" for the planner's and the executor's tests, each with the concat
// inputs the executor is expected to write in place. Kernels: "scale" (x; y; factor) and
// "concat" (x0 ... ; y), as the executor test's library defines them; every concat node is
// marked inputs_in_place, as the model compiler marks them. Every tensor is
// [1, c, 2, 3] float32: a channel is 24 bytes, so slices start at offsets that are not
// multiples of 64.
#ifndef TVM_RUNTIME_GRAPH_EXECUTOR_TESTS_CONCAT_GRAPHS_H_
#define TVM_RUNTIME_GRAPH_EXECUTOR_TESTS_CONCAT_GRAPHS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "graph_builder.h"

namespace tvm {
namespace runtime {

struct ConcatGraph {
  std::string name;
  std::string json;
  // Placed entry -> {concat output entry, byte offset in it}; every other entry is unplaced.
  std::map<uint32_t, std::pair<uint32_t, size_t>> placed;
};

inline std::vector<int64_t> Channels(int64_t c) { return {1, c, 2, 3}; }

inline std::vector<ConcatGraph> ConcatGraphs() {
  constexpr size_t kChannel = 2 * 3 * 4;
  std::vector<ConcatGraph> graphs;
  {
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t b = g.Op("scale", {x}, Channels(3), {3});
    const uint32_t c = g.Concat({a, b}, Channels(5));
    g.Head(c);
    graphs.push_back(
        {"slices at their channel offsets", g.Json(), {{a, {c, 0}}, {b, {c, 2 * kChannel}}}});
  }
  {
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t p = g.Input("p", Channels(1));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t c = g.Concat({x, a, p}, Channels(5));
    g.Head(c);
    graphs.push_back(
        {"inputs and parameters keep their storage", g.Json(), {{a, {c, 2 * kChannel}}}});
  }
  {
    // a is a graph output; the concat output is one too, which is fine: it is never reused.
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t b = g.Op("scale", {x}, Channels(2), {3});
    const uint32_t c = g.Concat({a, b}, Channels(4));
    const uint32_t d = g.Op("scale", {x}, Channels(4), {5});
    g.Head(a);
    g.Head(c);
    g.Head(d);
    graphs.push_back({"graph outputs keep their storage", g.Json(), {{b, {c, 2 * kChannel}}}});
  }
  {
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t b = g.Op("scale", {x}, Channels(2), {3});
    const uint32_t c1 = g.Concat({a, b}, Channels(4));
    const uint32_t c2 = g.Concat({b, a}, Channels(4));
    g.Head(c1);
    g.Head(c2);
    graphs.push_back(
        {"an entry goes into one concat", g.Json(), {{a, {c1, 0}}, {b, {c1, 2 * kChannel}}}});
  }
  {
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t b = g.Op("scale", {x}, Channels(1), {3});
    const uint32_t c = g.Concat({a, b, a}, Channels(5));
    g.Head(c);
    graphs.push_back(
        {"an entry twice in one concat", g.Json(), {{a, {c, 0}}, {b, {c, 2 * kChannel}}}});
  }
  {
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t b = g.Op("scale", {x}, Channels(1), {3});
    const uint32_t c1 = g.Concat({a, b}, Channels(3));
    const uint32_t d = g.Op("scale", {x}, Channels(2), {5});
    const uint32_t c2 = g.Concat({c1, d}, Channels(5));
    g.Head(c2);
    graphs.push_back({"a concat holding slices stays out of another",
                      g.Json(),
                      {{a, {c1, 0}}, {b, {c1, 2 * kChannel}}, {d, {c2, 3 * kChannel}}}});
  }
  {
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t c1 = g.Concat({x, x}, Channels(4));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t c2 = g.Concat({c1, a}, Channels(6));
    g.Head(c2);
    graphs.push_back({"a concat without slices goes into another",
                      g.Json(),
                      {{c1, {c2, 0}}, {a, {c2, 4 * kChannel}}}});
  }
  {
    // The concat's storage is held from a's write to f's read of a: t, written in between
    // and dead before the concat, and z, written after the concat output's last read but
    // before a's, would each land on a slice if that storage were given back too early.
    GraphBuilder g;
    const uint32_t x = g.Input("x", Channels(2));
    const uint32_t a = g.Op("scale", {x}, Channels(2), {2});
    const uint32_t t = g.Op("scale", {x}, Channels(2), {3});
    const uint32_t b = g.Op("scale", {t}, Channels(2), {5});
    const uint32_t c = g.Concat({a, b}, Channels(4));
    const uint32_t e = g.Op("scale", {c}, Channels(4), {7});
    const uint32_t z = g.Op("scale", {x}, Channels(2), {11});
    const uint32_t f = g.Op("scale", {a}, Channels(2), {13});
    g.Head(e);
    g.Head(z);
    g.Head(f);
    graphs.push_back({"the concat's storage lives as long as its slices",
                      g.Json(),
                      {{a, {c, 0}}, {b, {c, 2 * kChannel}}}});
  }
  return graphs;
}

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_GRAPH_EXECUTOR_TESTS_CONCAT_GRAPHS_H_
