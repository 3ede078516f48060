// The bounded least-recently-used map and its key hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "miopen_utils.h"

namespace {

using tvm::contrib::miopen::lru_unordered_map;
using tvm::contrib::miopen::vector_hash;
using Key = std::vector<int>;
using Cache = lru_unordered_map<Key, int, vector_hash>;

// Pins exact hash outputs for fixed keys, so any change in how vector_hash combines elements fails
// here; the empty key is listed because the map accepts it as a key.
TEST(VectorHash, KnownValues) {
  struct Case {
    Key key;
    uint64_t hash;
  };
  const Case cases[] = {
      {{}, 0x0},
      {{0}, 0x9E3779F8},
      {{1}, 0x9E3779FB},
      {{-1}, 0x9E3779F9},  // the element is sign-widened to 64 bits
      {{1, 2, 3}, 0xA16FB2B5814},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_hash()(c.key), c.hash) << "key of size " << c.key.size();
  }
}

TEST(LruUnorderedMap, EmptyMapHoldsNothing) {
  Cache cache(3);
  EXPECT_FALSE(cache.contains({1}));
  EXPECT_FALSE(cache.contains({}));
  // A try block rather than EXPECT_THROW, so the exception's text can be checked too; FAIL()
  // catches a get that returns instead of throwing.
  try {
    cache.get({1});
    FAIL() << "get of a missing key returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "There is no such key in cache");
  }
}

// Capacity zero is refused at construction with std::invalid_argument, so no map ever exists that
// could hold nothing.
TEST(LruUnorderedMap, RefusesCapacityZero) { EXPECT_THROW(Cache cache(0), std::invalid_argument); }

// Each script runs on a map of the case's capacity (3 unless given); keys are {k}. After the
// script, `held` are the keys the map must hold with their values (checked with contains,
// which changes nothing, before get), `not_held` the keys it must not.
TEST(LruUnorderedMap, RecencyAndEviction) {
  struct Op {
    char what;  // 'p' put, 'g' get, 'c' contains
    int key;
    int value;  // for put
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::pair<int, int>> held;  // key, value
    std::vector<int> not_held;
    size_t capacity = 3;
  };
  // Trace of "get is a use": after puts 1, 2, 3 the order from most recent is 3, 2, 1; get 1 makes
  // it 1, 3, 2, so put 4 evicts 2. In "contains is not a use" the order stays 3, 2, 1 and put 4
  // evicts 1.
  const Case cases[] = {
      {"fills up to capacity",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}},
       {{1, 10}, {2, 20}, {3, 30}},
       {}},
      {"oldest is evicted first",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}, {'p', 4, 40}, {'p', 5, 50}},
       {{3, 30}, {4, 40}, {5, 50}},
       {1, 2}},
      {"get is a use",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}, {'g', 1, 0}, {'p', 4, 40}},
       {{1, 10}, {3, 30}, {4, 40}},
       {2}},
      {"contains is not a use",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}, {'c', 1, 0}, {'p', 4, 40}},
       {{2, 20}, {3, 30}, {4, 40}},
       {1}},
      {"put of a held key on a full map replaces its value and evicts nothing",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}, {'p', 2, 21}},
       {{1, 10}, {2, 21}, {3, 30}},
       {}},
      {"put of a held key is a use",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}, {'p', 1, 11}, {'p', 4, 40}},
       {{1, 11}, {3, 30}, {4, 40}},
       {2}},
      {"get of the most recent key changes nothing",
       {{'p', 1, 10}, {'p', 2, 20}, {'p', 3, 30}, {'g', 3, 0}, {'p', 4, 40}},
       {{2, 20}, {3, 30}, {4, 40}},
       {1}},
      {"capacity one keeps only the latest", {{'p', 1, 10}, {'p', 2, 20}}, {{2, 20}}, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(c.capacity);
    for (const Op& op : c.ops) {
      if (op.what == 'p') cache.put({op.key}, op.value);
      if (op.what == 'g') cache.get({op.key});
      if (op.what == 'c') cache.contains({op.key});
      // Checked after every operation, not only at the end, so a size above capacity between calls
      // is caught even if a later call brings it back.
      EXPECT_LE(cache.size(), c.capacity);
    }
    EXPECT_EQ(cache.size(), c.held.size());
    // Every held key is tested with contains before any get, because contains leaves the order
    // alone while get would reorder. The guard on get turns a missing key into a failed
    // expectation rather than an out_of_range that ends the loop over cases.
    for (const auto& [k, v] : c.held) EXPECT_TRUE(cache.contains({k})) << "key " << k;
    for (int k : c.not_held) EXPECT_FALSE(cache.contains({k})) << "key " << k;
    for (const auto& [k, v] : c.held) {
      if (cache.contains({k})) {
        EXPECT_EQ(cache.get({k}), v) << "key " << k;
      }
    }
  }
}

// Permutations, prefixes, extensions, the empty key and -1 against 0 must all be separate entries;
// capacity 10 exceeds the seven keys, so nothing is evicted and each get returns its own index.
TEST(LruUnorderedMap, KeysDifferByOrderAndLength) {
  Cache cache(10);
  const Key keys[] = {{1, 2}, {2, 1}, {1}, {1, 2, 0}, {}, {-1}, {0}};
  for (size_t i = 0; i < std::size(keys); ++i) cache.put(keys[i], static_cast<int>(i));
  EXPECT_EQ(cache.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(cache.get(keys[i]), static_cast<int>(i));
}

// Many keys through a small map: the result must match a plain list-based model of the policy.
TEST(LruUnorderedMap, AgreesWithPlainModelOnLongSequence) {
  const size_t capacity = 7;
  Cache cache(capacity);
  std::vector<int> model;  // most recently used first
  uint32_t state = 12345;
  // A fixed seed makes the sequence the same on every run, so a failing step number reproduces;
  // the shift keeps the upper bits of the 32-bit state.
  auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int step = 0; step < 5000; ++step) {
    const int k = static_cast<int>(next() % 20);
    auto pos = std::find(model.begin(), model.end(), k);
    switch (next() % 3) {
      case 0:  // put
        cache.put({k}, step);
        if (pos != model.end()) model.erase(pos);
        model.insert(model.begin(), k);
        // Only a new key can push the model past capacity, and then its back, the least recently
        // used key, is dropped, as the map must evict.
        if (model.size() > capacity) model.pop_back();
        break;
      case 1:  // get
        if (pos == model.end()) {
          EXPECT_THROW(cache.get({k}), std::out_of_range);
        } else {
          cache.get({k});
          model.erase(pos);
          model.insert(model.begin(), k);
        }
        break;
      default:
        EXPECT_EQ(cache.contains({k}), pos != model.end()) << "step " << step;
    }
    ASSERT_EQ(cache.size(), model.size()) << "step " << step;
  }
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(cache.contains({k}), std::find(model.begin(), model.end(), k) != model.end());
  }
}

}  // namespace
