/*!
 * \file graph_executor.h
 * \brief The graph executor: runs a model library's graph (docs/model-library.md) by calling
 *        the library's kernels node after node over storage it plans and owns.
 *
 * Created by the global "tvm.graph_executor.create" (graph JSON, library module, device type,
 * device id). As a module it offers:
 *   "set_input"(name or index, tensor)   copies the tensor into the input (or parameter)
 *   "run"()                               runs every node in order
 *   "get_output"(index, tensor)           copies output index into the caller's tensor
 *   "get_output"(index)                   the output itself, as an NDArray
 *   "get_input"(name or index)            the input, as an NDArray
 *   "get_num_outputs"(), "get_num_inputs"()
 *   "get_input_index"(name)               index of an input, -1 when unknown
 *   "load_params"(bytes)                  sets parameters from a blob (layout in the doc)
 *   "get_storage_bytes"()                 bytes of all the storage the executor holds
 * Unknown names, out-of-range indices, wrong shapes and wrong element types raise
 * InternalError naming them.
 */
#ifndef TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_EXECUTOR_H_
#define TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_EXECUTOR_H_

#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph.h"

namespace tvm {
namespace runtime {

/*! \brief Magic number at the start of a parameter blob: "DETPARM1" read as little-endian. */
constexpr uint64_t kParamsMagic = 0x314D524150544544ULL;

class GraphExecutor : public ModuleNode {
 public:
  /*!
   * \brief Parses the graph, finds every kernel in lib (an unknown one is an error naming it)
   *        and allocates the planned storage on dev, all of it zero.
   */
  GraphExecutor(const std::string& graph_json, Module lib, Device dev);

  const char* type_key() const override { return "GraphExecutor"; }
  PackedFunc GetFunction(const String& name, const ObjectPtr<Object>& sptr_to_self) override;

  /*! \brief Index of the input (arg node) called name, or -1. */
  int GetInputIndex(const std::string& name) const;
  /*! \brief Copies data into input index; its shape and element type must be the input's. */
  void SetInput(int index, const DLTensor* data);
  /*! \brief The storage of input index (a view; valid while the executor lives). */
  NDArray GetInput(int index) const;
  /*! \brief Runs every node in order. */
  void Run();
  /*! \brief The storage of output index (a view; overwritten by the next Run). */
  NDArray GetOutput(int index) const;
  /*! \brief Copies output index into out, whose shape and element type must match. */
  void CopyOutputTo(int index, DLTensor* out) const;
  /*! \brief Sets parameters from a blob; checks all of it before changing anything. */
  void LoadParams(const char* data, size_t size);

  int NumInputs() const { return static_cast<int>(graph_.arg_nodes.size()); }
  int NumOutputs() const { return static_cast<int>(graph_.heads.size()); }
  /*! \brief Bytes of all storage: inputs, parameters and the shared intermediates. */
  size_t StorageBytes() const;

 private:
  // One kernel call, with its argument arrays prepared once.
  struct OpCall {
    uint32_t node;
    PackedFunc kernel;
    std::vector<TVMValue> values;
    std::vector<int> type_codes;
  };

  uint32_t InputEntry(int index, const char* caller) const;
  uint32_t OutputEntry(int index, const char* caller) const;

  Graph graph_;
  Module lib_;  // keeps the kernels' code loaded
  Device device_;
  StoragePlan plan_;
  std::vector<NDArray> storage_;  // per storage
  std::vector<NDArray> entries_;  // per entry: a view of its storage
  std::vector<OpCall> ops_;
};

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_GRAPH_EXECUTOR_GRAPH_EXECUTOR_H_
