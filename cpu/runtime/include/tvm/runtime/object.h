/*!
 * \file tvm/runtime/object.h
 * \brief Intrusively reference-counted objects (Object), owning pointers (ObjectPtr)
 *        and the base of typed references (ObjectRef).
 *
 * An object is created with make_object<T>() and deleted when its last reference goes.
 * The reference count is atomic: references may be copied and dropped on any thread.
 * In the C interface an object's handle is its Object* and holds one reference.
 */
#ifndef TVM_RUNTIME_OBJECT_H_
#define TVM_RUNTIME_OBJECT_H_

#include <tvm/runtime/c_runtime_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tvm {
namespace runtime {

/*! \brief Text type of the runtime's API (a plain std::string on this platform). */
using String = std::string;

/*! \brief Base of every reference-counted runtime object. */
class TVM_DLL Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  /*! \brief Adds one reference. */
  void IncRef() { ref_counter_.fetch_add(1, std::memory_order_relaxed); }
  /*! \brief Drops one reference; deletes the object when it was the last. */
  void DecRef() {
    if (ref_counter_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  /*! \brief Current number of references (for tests and diagnostics). */
  int use_count() const { return ref_counter_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> ref_counter_{0};
};

/*! \brief Owning pointer to an Object: copying adds a reference, destruction drops one. */
template <typename T>
class ObjectPtr {
 public:
  ObjectPtr() = default;
  ObjectPtr(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  /*! \brief Takes a new reference to p (null allowed). */
  explicit ObjectPtr(T* p) : data_(p) {
    if (data_) data_->IncRef();
  }
  ObjectPtr(const ObjectPtr& other) : ObjectPtr(other.data_) {}
  ObjectPtr(ObjectPtr&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  template <typename U, typename = std::enable_if_t<std::is_base_of<T, U>::value>>
  ObjectPtr(const ObjectPtr<U>& other) : ObjectPtr(static_cast<T*>(other.get())) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_base_of<T, U>::value>>
  ObjectPtr(ObjectPtr<U>&& other) noexcept  // NOLINT(runtime/explicit)
      : data_(static_cast<T*>(other.release())) {}
  ~ObjectPtr() { reset(); }

  ObjectPtr& operator=(ObjectPtr other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }

  /*! \brief Wraps p without adding a reference: the pointer takes over one reference. */
  static ObjectPtr Adopt(T* p) {
    ObjectPtr r;
    r.data_ = p;
    return r;
  }
  /*! \brief Gives up the pointer without dropping its reference. */
  T* release() {
    T* p = data_;
    data_ = nullptr;
    return p;
  }
  /*! \brief Drops the reference, if any. */
  void reset() {
    if (data_) data_->DecRef();
    data_ = nullptr;
  }

  T* get() const { return data_; }
  T* operator->() const { return data_; }
  T& operator*() const { return *data_; }
  explicit operator bool() const { return data_ != nullptr; }
  bool operator==(std::nullptr_t) const { return data_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return data_ != nullptr; }
  bool operator==(const ObjectPtr& o) const { return data_ == o.data_; }
  bool operator!=(const ObjectPtr& o) const { return data_ != o.data_; }
  int use_count() const { return data_ ? data_->use_count() : 0; }

 private:
  T* data_ = nullptr;
};

/*! \brief Creates an object of type T and returns the first reference to it. */
template <typename T, typename... Args>
ObjectPtr<T> make_object(Args&&... args) {
  return ObjectPtr<T>(new T(std::forward<Args>(args)...));
}

/*! \brief Returns a new owning pointer to an object that already has a reference. */
template <typename T>
ObjectPtr<T> GetObjectPtr(T* p) {
  return ObjectPtr<T>(p);
}

/*! \brief Base of typed references (Module, PackedFunc, NDArray); may be empty. */
class TVM_DLL ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(ObjectPtr<Object> data) : data_(std::move(data)) {}

  /*! \brief True when the reference points at an object. */
  bool defined() const { return data_ != nullptr; }
  /*! \brief The object, or null. */
  const Object* get() const { return data_.get(); }
  const Object* operator->() const { return data_.get(); }
  /*! \brief Number of references to the object (0 when empty). */
  int use_count() const { return data_.use_count(); }
  /*! \brief True when both refer to the same object (or are both empty). */
  bool same_as(const ObjectRef& other) const { return data_ == other.data_; }
  bool operator==(const ObjectRef& other) const { return data_ == other.data_; }
  bool operator!=(const ObjectRef& other) const { return data_ != other.data_; }

 protected:
  ObjectPtr<Object> data_;
};

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_OBJECT_H_
