// One owner per handle type of the C API for its C++ callers (tests, benchmarks):
// std::unique_ptr with the type's destroy function as its deleter, so that a set of objects
// built in part unwinds itself, in reverse order of creation.
#pragma once

#include <miopen/miopen.h>

#include <memory>
#include <type_traits>

namespace miopen_test {

struct HandleDeleter {
  void operator()(miopenHandle_t h) const { miopenDestroy(h); }
};
struct TensorDeleter {
  void operator()(miopenTensorDescriptor_t d) const { miopenDestroyTensorDescriptor(d); }
};
struct ConvDeleter {
  void operator()(miopenConvolutionDescriptor_t d) const { miopenDestroyConvolutionDescriptor(d); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<miopenHandle_t>, HandleDeleter>;
using UniqueTensor =
    std::unique_ptr<std::remove_pointer_t<miopenTensorDescriptor_t>, TensorDeleter>;
using UniqueConv =
    std::unique_ptr<std::remove_pointer_t<miopenConvolutionDescriptor_t>, ConvDeleter>;

// Creates a new object into owner (destroying what it held before); returns the create call's
// status, and leaves owner empty when it fails.
inline miopenStatus_t create(UniqueHandle& owner) {
  miopenHandle_t h = nullptr;
  const miopenStatus_t s = miopenCreate(&h);
  owner.reset(s == miopenStatusSuccess ? h : nullptr);
  return s;
}
inline miopenStatus_t create(UniqueTensor& owner) {
  miopenTensorDescriptor_t d = nullptr;
  const miopenStatus_t s = miopenCreateTensorDescriptor(&d);
  owner.reset(s == miopenStatusSuccess ? d : nullptr);
  return s;
}
inline miopenStatus_t create(UniqueConv& owner) {
  miopenConvolutionDescriptor_t d = nullptr;
  const miopenStatus_t s = miopenCreateConvolutionDescriptor(&d);
  owner.reset(s == miopenStatusSuccess ? d : nullptr);
  return s;
}

}  // namespace miopen_test
