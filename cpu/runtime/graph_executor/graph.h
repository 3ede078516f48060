/*!
 * \file graph.h
 * \brief The graph executor's graph (docs/model-library.md, "Graph JSON") and its storage plan.
 *
 * Pure data: nothing here touches a device or a module, so the parser and the planner can be
 * tested on their own.
 */
#ifndef TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_H_
#define TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_H_

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvm {
namespace runtime {

/*! \brief One output of one node. */
struct GraphEntryRef {
  uint32_t node;  /*!< node index */
  uint32_t index; /*!< output index within the node */
};

/*! \brief A node: an argument ("null": the input or a parameter) or a kernel call ("tvm_op"). */
struct GraphNode {
  std::string op;                    /*!< "null" or "tvm_op" */
  std::string name;                  /*!< input or parameter name; the layer's name for ops */
  std::string func_name;             /*!< kernel exported by the library ("tvm_op" only) */
  std::vector<GraphEntryRef> inputs; /*!< each refers to an earlier node */
  uint32_t num_outputs = 1;
  std::vector<int64_t> int_args; /*!< passed after the tensors, type code 0 */
};

/*! \brief A parsed, checked graph. Entries (node outputs) are numbered by node_row_ptr. */
struct Graph {
  std::vector<GraphNode> nodes;             /*!< in execution order */
  std::vector<uint32_t> arg_nodes;          /*!< "null" nodes, in input index order */
  std::vector<GraphEntryRef> heads;         /*!< outputs, in output index order */
  std::vector<uint32_t> node_row_ptr;       /*!< first entry of each node; size nodes + 1 */
  std::vector<std::vector<int64_t>> shapes; /*!< per entry */
  std::vector<DLDataType> dtypes;           /*!< per entry */

  /*! \brief Entry number of a node output. */
  uint32_t EntryId(GraphEntryRef e) const { return node_row_ptr[e.node] + e.index; }
  uint32_t EntryId(uint32_t node, uint32_t index) const { return node_row_ptr[node] + index; }
  size_t NumEntries() const { return shapes.size(); }
};

/*!
 * \brief Parses and checks the graph JSON. Throws InternalError naming the bad field or node
 *        on malformed JSON, missing fields, references to later or unknown nodes, entry
 *        counts that disagree, negative extents or unknown element types.
 */
Graph ParseGraph(const std::string& json);

/*! \brief Bytes of a compact tensor of this shape and type. */
size_t TensorBytes(const std::vector<int64_t>& shape, DLDataType type);

/*! \brief Marks "no entry" in per-entry references. */
constexpr uint32_t kNoEntry = UINT32_MAX;

/*! \brief Where an entry lives when it is written straight into a concat's output. */
struct ConcatSlice {
  uint32_t concat = kNoEntry; /*!< the concat output entry holding it; kNoEntry: not placed */
  size_t byte_offset = 0;     /*!< bytes from the start of the concat output's data */
};

/*!
 * \brief Chooses the entries that are written in place into a "concat" output: per entry, the
 *        concat output it is a channel slice of, or none. Only concats of batch 1 whose inputs
 *        are [1, c_i, H, W] of the output's type with channels adding up to the output's are
 *        considered (each input then is a contiguous slice at byte offset sum(c_j, j < i) x H
 *        x W x element size). An input is placed only when a "tvm_op" node produces it, it is
 *        not a graph output, it is not placed in an earlier concat, it is its concat's first
 *        occurrence of that entry, and it is not itself a concat output holding placed inputs.
 */
std::vector<ConcatSlice> PlaceConcatInputs(const Graph& graph);

/*!
 * \brief Which storage holds each entry. Argument nodes get storage of their own, and a head's
 *        storage is never reused after it is written; the other entries share storage when
 *        their lifetimes are disjoint: an entry's storage is reused only after the last node
 *        that reads it, and never for an output of that same node. Besides, a concat input
 *        placed in its concat's output is a view of that storage at its slice's offset.
 */
struct StoragePlan {
  std::vector<uint32_t> entry_storage; /*!< per entry: storage index */
  std::vector<size_t> entry_offset;    /*!< per entry: bytes from the start of its storage */
  std::vector<size_t> storage_bytes;   /*!< per storage: size in bytes */
};

/*!
 * \brief Plans storage sharing from the use counts of the entries, with each entry that has a
 *        concat in slices (from PlaceConcatInputs, or fewer) living at its slice of that
 *        concat's output. A concat output's storage is then held from the first write of any
 *        of its slices until the last read of it or of any of its slices.
 */
StoragePlan PlanStorage(const Graph& graph, const std::vector<ConcatSlice>& slices);

/*!
 * \brief Plans storage sharing. With place_concat_inputs, places concat inputs that
 *        PlaceConcatInputs allows, each only if the total storage does not grow (largest first,
 *        repeated until no more can be placed), so the total never exceeds the unplaced plan's.
 */
StoragePlan PlanStorage(const Graph& graph, bool place_concat_inputs = true);

/*! \brief Sum of a plan's storage sizes in bytes. */
size_t TotalBytes(const StoragePlan& plan);

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_H_
