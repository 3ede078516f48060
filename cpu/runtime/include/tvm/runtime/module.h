/*!
 * \file tvm/runtime/module.h
 * \brief Modules: named collections of functions (a loaded model library, a graph
 *        executor, ...), and loading them from files.
 */
#ifndef TVM_RUNTIME_MODULE_H_
#define TVM_RUNTIME_MODULE_H_

#include <tvm/runtime/c_runtime_api.h>
#include <tvm/runtime/object.h>

#include <string>
#include <vector>

namespace tvm {
namespace runtime {

class Module;
class PackedFunc;
class ModuleNode;

/*! \brief Reference to a module; may be empty. */
class TVM_DLL Module : public ObjectRef {
 public:
  Module() = default;
  explicit Module(ObjectPtr<Object> data) : ObjectRef(std::move(data)) {}

  /*! \brief Same as (*this)->GetFunction(name, query_imports); empty for an unknown name. */
  PackedFunc GetFunction(const String& name, bool query_imports = false);
  /*! \brief Adds other to this module's imports (searched by query_imports lookups). */
  void Import(Module other);
  /*! \brief The module (undefined on an empty Module). */
  ModuleNode* operator->() const;

  /*!
   * \brief Loads a module from a file with the loader registered as
   *        "runtime.module.loadfile_<format>"; format "" takes the file name's extension
   *        ("so" for shared objects). Throws InternalError for an unknown format or a file
   *        the loader refuses.
   *
   *        Shared objects: GetFunction(name) wraps the library's own exported symbol name
   *        (TVMBackendPackedCFunc), called with the library module's handle as
   *        resource_handle; the function holds a reference to the module. A loaded
   *        library's code stays mapped until the process ends, even after its last module
   *        reference goes, so objects made by the library can never outlive their code.
   */
  static Module LoadFromFile(const String& file_name, const String& format = "");

  /*! \brief The module for a C handle (adds a reference; null gives an empty Module). */
  static Module FromHandle(TVMModuleHandle handle);
  /*! \brief Gives up this reference as a C handle (release with TVMModFree). */
  TVMModuleHandle MoveToHandle();
};

/*!
 * \brief Base of modules. A module offers functions by name; subclasses override one of the
 *        two GetFunction forms: the one taking sptr_to_self (a reference to the module itself,
 *        for functions that must keep it alive) or the one taking query_imports.
 */
class TVM_DLL ModuleNode : public Object {
 public:
  ~ModuleNode() override;
  /*! \brief Kind of module, e.g. "library" or "GraphExecutor". */
  virtual const char* type_key() const = 0;
  /*! \brief This module's own function name, or an empty PackedFunc. Default: empty. */
  virtual PackedFunc GetFunction(const String& name, const ObjectPtr<Object>& sptr_to_self);
  /*!
   * \brief The function name of this module, else (when query_imports) of its imports, depth
   *        first; an empty PackedFunc when none has it. Default: the sptr_to_self form first.
   */
  virtual PackedFunc GetFunction(const String& name, bool query_imports = false);
  /*! \brief Adds other to the imports. */
  void Import(Module other);
  /*! \brief The imported modules, in order of import. */
  const std::vector<Module>& imports() const { return imports_; }

 protected:
  std::vector<Module> imports_;
};

}  // namespace runtime
}  // namespace tvm

// PackedFunc completes the types used above; it includes this header first.
#include <tvm/runtime/packed_func.h>

#endif  // TVM_RUNTIME_MODULE_H_
