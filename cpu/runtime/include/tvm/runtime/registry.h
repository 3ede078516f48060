/*!
 * \file tvm/runtime/registry.h
 * \brief The process-wide table of global functions, from name to PackedFunc.
 *
 * The table lives in the runtime library (one per process) and may be used during the
 * static initialisation of any library or executable. It is safe to use from several
 * threads. Registration:
 *
 *     TVM_REGISTER_GLOBAL("my.add").set_body([](TVMArgs args, TVMRetValue* rv) {
 *       int a = args[0], b = args[1];
 *       *rv = a + b;
 *     });
 */
#ifndef TVM_RUNTIME_REGISTRY_H_
#define TVM_RUNTIME_REGISTRY_H_

#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tvm {
namespace runtime {

namespace detail {

/*! \brief Return and argument types of a callable (function, pointer, lambda). */
template <typename F>
struct function_signature : function_signature<decltype(&F::operator())> {};
template <typename R, typename... A>
struct function_signature<R(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct function_signature<R (*)(A...)> : function_signature<R(A...)> {};
template <typename C, typename R, typename... A>
struct function_signature<R (C::*)(A...)> : function_signature<R(A...)> {};
template <typename C, typename R, typename... A>
struct function_signature<R (C::*)(A...) const> : function_signature<R(A...)> {};

/*! \brief Converts an argument with the same rules as `T v = arg;`. */
template <typename T>
T ArgAs(const TVMArgValue& arg) {
  T v = arg;
  return v;
}

template <typename F, typename R, typename... A, size_t... I>
PackedFunc MakeTypedBody(F f, std::string name, std::tuple<A...>*, std::index_sequence<I...>) {
  return PackedFunc([f, name](TVMArgs args, TVMRetValue* rv) {
    ICHECK_EQ(args.size(), static_cast<int>(sizeof...(A)))
        << "function " << name << " expects " << sizeof...(A) << " arguments but got "
        << args.size();
    if constexpr (std::is_void<R>::value) {
      f(ArgAs<std::decay_t<A>>(args[I])...);
    } else {
      *rv = f(ArgAs<std::decay_t<A>>(args[I])...);
    }
  });
}

}  // namespace detail

/*! \brief One entry of the global function table. */
class TVM_DLL Registry {
 public:
  /*! \brief Sets the entry's function. */
  Registry& set_body(PackedFunc f);
  /*! \brief Sets the entry's function from a body taking (TVMArgs, TVMRetValue*). */
  Registry& set_body(PackedFunc::FType f);
  /*!
   * \brief Sets the entry's function from a typed callable, e.g. [](int a, int b) { ... }:
   *        arguments are converted as TVMArgValue converts them; the count must match.
   */
  template <typename FLambda>
  Registry& set_body_typed(FLambda f) {
    using Sig = detail::function_signature<std::decay_t<FLambda>>;
    using Args = typename Sig::args;
    return set_body(detail::MakeTypedBody<FLambda, typename Sig::ret>(
        std::move(f), name_, static_cast<Args*>(nullptr),
        std::make_index_sequence<std::tuple_size<Args>::value>()));
  }

  /*!
   * \brief Creates the entry name. When it exists already, can_override returns the existing
   *        entry (whose body the next set_body replaces); otherwise throws InternalError
   *        naming the function.
   */
  static Registry& Register(const String& name, bool can_override = false);
  /*! \brief Removes the entry name; false when there was none. Earlier Get pointers dangle. */
  static bool Remove(const String& name);
  /*!
   * \brief The function registered as name, or null for an unknown name or an entry without
   *        a body. The pointer stays valid until the entry is removed.
   */
  static const PackedFunc* Get(const String& name);
  /*! \brief Names of all entries, sorted. */
  static std::vector<String> ListNames();

 private:
  explicit Registry(std::string name) : name_(std::move(name)) {}
  friend struct RegistryTable;
  std::string name_;
  PackedFunc func_;
};

}  // namespace runtime
}  // namespace tvm

#define TVM_STR_CONCAT_(a, b) a##b
#define TVM_STR_CONCAT(a, b) TVM_STR_CONCAT_(a, b)

/*!
 * \brief Registers a global function during static initialisation:
 *        TVM_REGISTER_GLOBAL("name").set_body(...);
 */
#define TVM_REGISTER_GLOBAL(OpName)                                                                \
  static __attribute__((unused)) ::tvm::runtime::Registry& TVM_STR_CONCAT(__mk_TVM, __COUNTER__) = \
      ::tvm::runtime::Registry::Register(OpName)

#endif  // TVM_RUNTIME_REGISTRY_H_
