#include "storage_plan.h"

#include <tvm/runtime/data_type.h>

#include <algorithm>
#include <utility>

namespace tvm {
namespace runtime {
namespace {

// Whether a node's inputs tile its output exactly as [1, c_i, H, W] slices of the output's
// type, so that each input has a well-defined contiguous slice; anything else is left to the
// kernel, which refuses it.
bool InputsTileOutput(const Graph& graph, uint32_t nid) {
  const GraphNode& node = graph.nodes[nid];
  const uint32_t y = graph.EntryId(nid, 0);
  const std::vector<int64_t>& out = graph.shapes[y];
  if (out.size() != 4 || out[0] != 1) return false;
  int64_t channels = 0;
  for (const GraphEntryRef& in : node.inputs) {
    const uint32_t x = graph.EntryId(in);
    const std::vector<int64_t>& s = graph.shapes[x];
    if (s.size() != 4 || s[0] != 1 || s[2] != out[2] || s[3] != out[3] ||
        !TypeEqual(graph.dtypes[x], graph.dtypes[y])) {
      return false;
    }
    channels += s[1];
  }
  return channels == out[1];
}

// Storage sharing by use counts in execution order. An entry placed in a concatenation shares
// the output's storage, so that storage's lifetime covers all of them: every use count, pin
// and placement is kept per owner (the output entry, or the entry itself when unplaced).
class Planner {
 public:
  Planner(const Graph& graph, const std::vector<ConcatSlice>& slices)
      : graph_(graph), slices_(slices) {
    const size_t entries = graph.NumEntries();
    plan_.entry_storage.assign(entries, 0);
    plan_.entry_offset.assign(entries, 0);
    readers_.assign(entries, 0);
    pinned_.assign(entries, false);
    placed_.assign(entries, false);
    released_.assign(entries, false);
    for (const GraphNode& node : graph.nodes) {
      for (const GraphEntryRef& in : node.inputs) ++readers_[Owner(graph.EntryId(in))];
    }
    for (const GraphEntryRef& h : graph.heads) pinned_[Owner(graph.EntryId(h))] = true;
  }

  StoragePlan Plan() && {
    for (uint32_t nid = 0; nid < graph_.nodes.size(); ++nid) {
      if (graph_.nodes[nid].op == "null") {
        PlanArgument(nid);
      } else {
        PlanOp(nid);
      }
    }
    return std::move(plan_);
  }

 private:
  uint32_t Owner(uint32_t e) const { return slices_[e].concat == kNoEntry ? e : slices_[e].concat; }

  // Inputs and parameters keep their own storage for the executor's life.
  void PlanArgument(uint32_t nid) {
    const uint32_t e = graph_.EntryId(nid, 0);
    plan_.storage_bytes.push_back(TensorBytes(graph_.shapes[e], graph_.dtypes[e]));
    plan_.entry_storage[e] = static_cast<uint32_t>(plan_.storage_bytes.size() - 1);
    pinned_[e] = true;
  }

  void PlanOp(uint32_t nid) {
    const GraphNode& node = graph_.nodes[nid];
    // Outputs are placed before the inputs are released: a kernel never writes over what
    // it reads. A concatenation's storage is taken at the first write of any of its slices.
    for (uint32_t i = 0; i < node.num_outputs; ++i) {
      const uint32_t e = graph_.EntryId(nid, i);
      const uint32_t o = Owner(e);
      if (!placed_[o]) {
        plan_.entry_storage[o] = Allocate(TensorBytes(graph_.shapes[o], graph_.dtypes[o]));
        placed_[o] = true;
      }
      plan_.entry_storage[e] = plan_.entry_storage[o];
      plan_.entry_offset[e] = slices_[e].byte_offset;
    }
    for (const GraphEntryRef& in : node.inputs) {
      const uint32_t e = graph_.EntryId(in);
      if (--readers_[Owner(e)] == 0) Release(e);
    }
    for (uint32_t i = 0; i < node.num_outputs; ++i) {
      const uint32_t e = graph_.EntryId(nid, i);
      if (readers_[Owner(e)] == 0) Release(e);  // written but never read
    }
  }

  // Best fit among the free storages; failing that, grow the largest free one, so that the
  // total grows by as little as possible; with none free, a new one.
  uint32_t Allocate(size_t bytes) {
    auto best = free_list_.end(), largest = free_list_.end();
    for (auto it = free_list_.begin(); it != free_list_.end(); ++it) {
      const size_t size = plan_.storage_bytes[*it];
      if (size >= bytes && (best == free_list_.end() || size < plan_.storage_bytes[*best])) {
        best = it;
      }
      if (largest == free_list_.end() || size > plan_.storage_bytes[*largest]) largest = it;
    }
    auto chosen = best != free_list_.end() ? best : largest;
    if (chosen == free_list_.end()) {
      plan_.storage_bytes.push_back(bytes);
      return static_cast<uint32_t>(plan_.storage_bytes.size() - 1);
    }
    const uint32_t id = *chosen;
    free_list_.erase(chosen);
    plan_.storage_bytes[id] = std::max(plan_.storage_bytes[id], bytes);
    return id;
  }

  void Release(uint32_t entry) {
    const uint32_t o = Owner(entry);
    if (pinned_[o] || released_[o]) return;
    released_[o] = true;
    free_list_.push_back(plan_.entry_storage[o]);
  }

  const Graph& graph_;
  const std::vector<ConcatSlice>& slices_;
  StoragePlan plan_;
  std::vector<uint32_t> readers_;  // per owner: reads still to come
  std::vector<bool> pinned_, placed_, released_;
  std::vector<uint32_t> free_list_;  // storage indices available for reuse
};

}  // namespace

std::vector<ConcatSlice> PlaceConcatInputs(const Graph& graph) {
  const size_t entries = graph.NumEntries();
  std::vector<ConcatSlice> slices(entries);
  std::vector<bool> head(entries, false), holds_slices(entries, false);
  for (const GraphEntryRef& h : graph.heads) head[graph.EntryId(h)] = true;
  for (uint32_t nid = 0; nid < graph.nodes.size(); ++nid) {
    const GraphNode& node = graph.nodes[nid];
    if (!node.inputs_in_place || node.op != "tvm_op" || node.num_outputs != 1 ||
        node.inputs.empty() || !InputsTileOutput(graph, nid)) {
      continue;
    }
    const uint32_t y = graph.EntryId(nid, 0);
    const size_t plane_bytes =
        TensorBytes({graph.shapes[y][2], graph.shapes[y][3]}, graph.dtypes[y]);
    size_t offset = 0;
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      const GraphEntryRef in = node.inputs[i];
      const uint32_t x = graph.EntryId(in);
      bool first = true;
      for (size_t j = 0; j < i; ++j) first = first && graph.EntryId(node.inputs[j]) != x;
      // Arguments have storage of their own; a graph output must stay readable after the
      // concatenation's storage is reused; a slice of two concatenations, or one holding
      // slices of its own inside another, would need storage chains the planner does not keep.
      if (first && graph.nodes[in.node].op == "tvm_op" && !head[x] &&
          slices[x].concat == kNoEntry && !holds_slices[x]) {
        slices[x] = {y, offset};
        holds_slices[y] = true;
      }
      offset += static_cast<size_t>(graph.shapes[x][1]) * plane_bytes;
    }
  }
  return slices;
}

StoragePlan PlanStorage(const Graph& graph, const std::vector<ConcatSlice>& slices) {
  return Planner(graph, slices).Plan();
}

size_t TotalBytes(const StoragePlan& plan) {
  size_t total = 0;
  for (size_t b : plan.storage_bytes) total += b;
  return total;
}

StoragePlan PlanStorage(const Graph& graph, bool place_concat_inputs) {
  std::vector<ConcatSlice> chosen(graph.NumEntries());
  StoragePlan best = PlanStorage(graph, chosen);
  if (!place_concat_inputs) return best;
  // A slice lengthens its concatenation's storage lifetime back to the slice's producer, which
  // can cost more than the copy's storage saves (a backbone feature map waiting many layers
  // for its concatenation). So slices are taken one at a time while the total does not grow:
  // largest first, as they save the most copying, and again after each pass that took one, as
  // a slice taken later can make room for one refused earlier.
  const std::vector<ConcatSlice> candidates = PlaceConcatInputs(graph);
  std::vector<uint32_t> order;
  for (uint32_t e = 0; e < candidates.size(); ++e) {
    if (candidates[e].concat != kNoEntry) order.push_back(e);
  }
  auto bytes = [&](uint32_t e) { return TensorBytes(graph.shapes[e], graph.dtypes[e]); };
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return bytes(a) > bytes(b); });
  for (bool taken = true; taken;) {
    taken = false;
    for (uint32_t e : order) {
      if (chosen[e].concat != kNoEntry) continue;
      chosen[e] = candidates[e];
      StoragePlan trial = PlanStorage(graph, chosen);
      if (TotalBytes(trial) <= TotalBytes(best)) {
        best = std::move(trial);
        taken = true;
      } else {
        chosen[e] = ConcatSlice();
      }
    }
  }
  return best;
}

}  // namespace runtime
}  // namespace tvm
