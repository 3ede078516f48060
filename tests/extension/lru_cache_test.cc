// The bounded least-recently-used map and its key hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "miopen_utils.h"

namespace {

using tvm::contrib::miopen::lru_unordered_map;
using tvm::contrib::miopen::vector_hash;
using Key = std::vector<int>;
using Cache = lru_unordered_map<Key, int, vector_hash>;

// Pins vector_hash to fixed outputs, so any change in how it combines elements fails here; the
// cases cover the empty key, single elements including a negative one, and a key of three
// elements.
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
    // Failures name the key's size, since the expected hash alone does not show which case broke.
    EXPECT_EQ(vector_hash()(c.key), c.hash) << "key of size " << c.key.size();
  }
}

// contains must answer false even for the empty key, and get of a missing key must throw
// std::out_of_range with exactly this message.
TEST(LruUnorderedMap, EmptyMapHoldsNothing) {
  Cache cache(3);
  EXPECT_FALSE(cache.contains({1}));
  EXPECT_FALSE(cache.contains({}));
  try {
    cache.get({1});
    FAIL() << "get of a missing key returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "There is no such key in cache");
  }
}

// A map of capacity zero is rejected at construction.
TEST(LruUnorderedMap, RefusesCapacityZero) { EXPECT_THROW(Cache cache(0), std::invalid_argument); }

// Each script runs on a map of capacity 3; keys are {k}. After the script, `held` are the keys
// the map must hold (checked with contains, which changes nothing).
TEST(LruUnorderedMap, RecencyAndEviction) {
  struct Op {
    char what;  // 'p' put, 'g' get, 'c' contains
    int key;
    int value;  // for put
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<int> held;
    std::vector<int> not_held;
  };
  // Worked example for "get is a use": after puts of 1, 2, 3 the order, most recent first, is 3,
  // 2, 1; get 1 makes it 1, 3, 2; put 4 evicts the last, 2, leaving 1, 3, 4.
  const Case cases[] = {
      {"fills up to capacity", {{'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}}, {1, 2, 3}, {}},
      {"oldest is evicted first",
       {{'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}, {'p', 4, 0}, {'p', 5, 0}},
       {3, 4, 5},
       {1, 2}},
      {"get is a use",
       {{'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}, {'g', 1, 0}, {'p', 4, 0}},
       {1, 3, 4},
       {2}},
      {"contains is not a use",
       {{'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}, {'c', 1, 0}, {'p', 4, 0}},
       {2, 3, 4},
       {1}},
      {"put of a held key is a use and evicts nothing",
       {{'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}, {'p', 1, 9}, {'p', 4, 0}},
       {1, 3, 4},
       {2}},
      {"get of the most recent key changes nothing",
       {{'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}, {'g', 3, 0}, {'p', 4, 0}},
       {2, 3, 4},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map per case keeps scripts independent.
    Cache cache(3);
    for (const Op& op : c.ops) {
      if (op.what == 'p') cache.put({op.key}, op.value);
      if (op.what == 'g') cache.get({op.key});
      if (op.what == 'c') cache.contains({op.key});
      // Checked after every step, so a put that overflows capacity before evicting is caught.
      EXPECT_LE(cache.size(), 3u);
    }
    // Equal size plus contains on every held key means the map holds exactly those keys.
    EXPECT_EQ(cache.size(), c.held.size());
    for (int k : c.held) EXPECT_TRUE(cache.contains({k})) << "key " << k;
    for (int k : c.not_held) EXPECT_FALSE(cache.contains({k})) << "key " << k;
  }
}

TEST(LruUnorderedMap, PutOfHeldKeyReplacesValueWithoutEvictingOnFullMap) {
  Cache cache(3);
  cache.put({1}, 10);
  cache.put({2}, 20);
  cache.put({3}, 30);
  // Key 2 is replaced on a full map: size stays 3 and key 1, the least recent, keeps its value.
  cache.put({2}, 21);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get({1}), 10);
  EXPECT_EQ(cache.get({2}), 21);
  EXPECT_EQ(cache.get({3}), 30);
}

// Reordered, shortened, lengthened, empty and negative keys must all be separate entries; capacity
// 10 exceeds the seven keys, so nothing is evicted.
TEST(LruUnorderedMap, KeysDifferByOrderAndLength) {
  Cache cache(10);
  const Key keys[] = {{1, 2}, {2, 1}, {1}, {1, 2, 0}, {}, {-1}, {0}};
  for (size_t i = 0; i < std::size(keys); ++i) cache.put(keys[i], static_cast<int>(i));
  EXPECT_EQ(cache.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(cache.get(keys[i]), static_cast<int>(i));
}

TEST(LruUnorderedMap, CapacityOneKeepsOnlyTheLatest) {
  Cache cache(1);
  cache.put({1}, 1);
  cache.put({2}, 2);
  EXPECT_FALSE(cache.contains({1}));
  EXPECT_EQ(cache.get({2}), 2);
  EXPECT_EQ(cache.size(), 1u);
}

// Many keys through a small map: the result must match a plain list-based model of the policy.
TEST(LruUnorderedMap, AgreesWithPlainModelOnLongSequence) {
  const size_t capacity = 7;
  Cache cache(capacity);
  std::vector<int> model;  // most recently used first
  uint32_t state = 12345;
  // A fixed-seed linear congruential generator, upper bits taken, makes the 5000 steps identical
  // on every run.
  auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int step = 0; step < 5000; ++step) {
    // Twenty keys over capacity 7 force frequent evictions and misses.
    const int k = static_cast<int>(next() % 20);
    auto pos = std::find(model.begin(), model.end(), k);
    switch (next() % 3) {
      case 0:  // put
        cache.put({k}, step);
        // The model of put moves k to the front, inserting it if new, then drops the back when
        // over capacity.
        if (pos != model.end()) model.erase(pos);
        model.insert(model.begin(), k);
        if (model.size() > capacity) model.pop_back();
        break;
      case 1:  // get
        // A get of a key the model lacks must throw; a hit moves the key to the front.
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
    // ASSERT stops at the first divergence, as every later step would fail too.
    ASSERT_EQ(cache.size(), model.size()) << "step " << step;
  }
  // Membership of all twenty keys must match the model at the end.
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(cache.contains({k}), std::find(model.begin(), model.end(), k) != model.end());
  }
}

}  // namespace
