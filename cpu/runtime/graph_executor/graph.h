/*!
 * \file graph.h
 * \brief The graph executor's graph (docs/model-library.md, "Graph JSON") and its parser.
 *
 * Pure data: nothing here touches a device or a module, so the parser can be tested on its
 * own. The storage planner (storage_plan.h) works on the parsed graph.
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
  /*!
   * \brief attrs.inputs_in_place: the node's one output is its inputs laid end to end along
   *        axis 1, and its kernel accepts an input whose data already is its slice of the
   *        output (and leaves that slice as it is), so the planner may place inputs there.
   */
  bool inputs_in_place = false;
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
 *        counts that disagree, negative extents, unknown element types, or an inputs_in_place
 *        other than 0 or 1 (or 1 on a node without exactly one output).
 */
Graph ParseGraph(const std::string& json);

/*! \brief Bytes of a compact tensor of this shape and type. */
size_t TensorBytes(const std::vector<int64_t>& shape, DLDataType type);

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_H_
