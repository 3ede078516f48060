// The process-wide table of global functions.
#include <tvm/runtime/registry.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tvm {
namespace runtime {

// The unique_ptr entries keep each Registry at a fixed address across rehashes, so references
// returned by Register stay valid until Remove. The mutex guards both the map and every body.
struct RegistryTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Registry>> entries;

  // Created on first use and never destroyed: libraries and executables register during
  // their static initialisation and may look up during static destruction.
  static RegistryTable* Global() {
    static RegistryTable* table = new RegistryTable();
    return table;
  }
};

Registry& Registry::set_body(PackedFunc f) {
  std::lock_guard<std::mutex> lock(RegistryTable::Global()->mutex);
  func_ = std::move(f);
  return *this;
}

Registry& Registry::set_body(PackedFunc::FType f) { return set_body(PackedFunc(std::move(f))); }

// A repeated name either throws or, when overriding is allowed, returns the existing entry. A new
// entry has no body, so Get returns null until set_body is called.
Registry& Registry::Register(const String& name, bool can_override) {
  RegistryTable* table = RegistryTable::Global();
  std::lock_guard<std::mutex> lock(table->mutex);
  auto it = table->entries.find(name);
  if (it != table->entries.end()) {
    ICHECK(can_override) << "Global PackedFunc " << name
                         << " is already registered and overriding is not allowed";
    return *it->second;
  }
  auto* entry = new Registry(name);
  table->entries.emplace(name, std::unique_ptr<Registry>(entry));
  return *entry;
}

bool Registry::Remove(const String& name) {
  RegistryTable* table = RegistryTable::Global();
  std::lock_guard<std::mutex> lock(table->mutex);
  return table->entries.erase(name) > 0;
}

// Returns null both for an unknown name and for an entry that has no body yet.
const PackedFunc* Registry::Get(const String& name) {
  RegistryTable* table = RegistryTable::Global();
  std::lock_guard<std::mutex> lock(table->mutex);
  auto it = table->entries.find(name);
  if (it == table->entries.end() || !it->second->func_.defined()) return nullptr;
  return &it->second->func_;
}

// Names are copied while the lock is held and sorted after it is released.
std::vector<String> Registry::ListNames() {
  RegistryTable* table = RegistryTable::Global();
  std::vector<String> names;
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    names.reserve(table->entries.size());
    for (const auto& kv : table->entries) names.push_back(kv.first);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace runtime
}  // namespace tvm
