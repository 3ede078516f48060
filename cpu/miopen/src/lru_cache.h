// A bounded map that drops its least recently used entry first. Not locked: its owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace miopen_cpu {

template <typename Key, typename Value, typename Hash>
class LruCache {
 public:
  // Holds at most capacity entries; a capacity of 0 keeps nothing.
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  // The value stored under key, now the most recently used, or null when there is none.
  const Value* get(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Stores value under key as the most recently used (replacing any value there), first dropping
  // the least recently used entry when full.
  void put(const Key& key, Value value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }

  // Keys from the most to the least recently used.
  template <typename Visit>
  void for_each_key(Visit&& visit) const {
    for (const auto& entry : order_) visit(entry.first);
  }

 private:
  using Entry = std::pair<Key, Value>;
  size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace miopen_cpu
