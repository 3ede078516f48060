// Random mutations of a small synthetic checkpoint, seeded and bounded: every one is either
// compiled or refused with a CheckpointError or a NetworkError, never anything else (and,
// in the sanitizer build, never a memory or undefined-behaviour report).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "network.h"
#include "synthetic_checkpoint.h"
#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::synthetic_checkpoint;
using model_compiler_test::zip_in_memory;
using model_compiler_test::ZipEntry;

constexpr uint64_t kSeed = 20261214;
constexpr int kRoundsPerKind = 150;

// The opcodes the reader knows, and a few it refuses.
const std::string kOpcodes =
    "(.012JKMNQRTUXabcd}ejl]qrst)uGBC\x80\x81\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8f\x90\x93"
    "\x94\x95ipI";

using Rng = std::mt19937_64;
size_t below(Rng& rng, size_t n) { return n ? size_t(rng() % n) : 0; }

void flip_bytes(std::string& s, Rng& rng) {
  for (int n = 1 + int(below(rng, 8)); n > 0 && !s.empty(); --n) {
    s[below(rng, s.size())] ^= char(1 + below(rng, 255));
  }
}
void truncate(std::string& s, Rng& rng) { s.resize(below(rng, s.size())); }
// Overwrites, inserts or deletes opcodes at random places of a pickle.
void mutate_opcodes(std::string& s, Rng& rng) {
  for (int n = 1 + int(below(rng, 4)); n > 0 && !s.empty(); --n) {
    const size_t at = below(rng, s.size());
    const char op = kOpcodes[below(rng, kOpcodes.size())];
    switch (below(rng, 3)) {
      case 0:
        s[at] = op;
        break;
      case 1:
        s.insert(s.begin() + long(at), op);
        break;
      default:
        s.erase(at, 1 + below(rng, 16));
    }
  }
}

TEST(CheckpointMutation, EveryMutantIsCompiledOrRefusedCleanly) {
  const std::vector<ZipEntry> original = synthetic_checkpoint();
  const std::string file = zip_in_memory(original);
  // Each kind makes the file to read from a fresh random generator state.
  struct Kind {
    const char* what;
    std::function<std::string(Rng&)> make;
  };
  auto repacked = [&](size_t entry, void (*mutate)(std::string&, Rng&)) {
    return [&original, entry, mutate](Rng& rng) {
      std::vector<ZipEntry> entries = original;
      const size_t i = entry < entries.size() ? entry : 1 + below(rng, entries.size() - 2);
      mutate(entries[i].data, rng);
      return zip_in_memory(entries);
    };
  };
  const size_t kAnyStorage = size_t(-1);
  const Kind kinds[] = {
      {"bytes of the file",
       [&](Rng& rng) {
         std::string s = file;
         flip_bytes(s, rng);
         return s;
       }},
      {"file cut short",
       [&](Rng& rng) {
         std::string s = file;
         truncate(s, rng);
         return s;
       }},
      {"bytes of data.pkl", repacked(0, flip_bytes)},
      {"opcodes of data.pkl", repacked(0, mutate_opcodes)},
      {"data.pkl cut short", repacked(0, truncate)},
      {"bytes of a storage", repacked(kAnyStorage, flip_bytes)},
      {"a storage cut short", repacked(kAnyStorage, truncate)},
  };
  Rng rng(kSeed);
  std::map<std::string, int> compiled;
  for (const Kind& kind : kinds) {
    for (int round = 0; round < kRoundsPerKind; ++round) {
      const std::string bytes = kind.make(rng);
      try {
        read_network_in_memory("mutant.pt", bytes, BuildOptions());
        compiled[kind.what]++;
      } catch (const CheckpointError& e) {
        ASSERT_NE(std::string(e.what()).find("mutant.pt"), std::string::npos) << e.what();
      } catch (const NetworkError& e) {
        ASSERT_NE(std::string(e.what()).find("mutant.pt"), std::string::npos) << e.what();
      } catch (const std::exception& e) {
        FAIL() << kind.what << ", round " << round << " (seed " << kSeed
               << "): escaped as another exception: " << e.what();
      }
    }
  }
  for (const auto& [what, n] : compiled) std::cout << what << ": " << n << " compiled\n";
}

}  // namespace
}  // namespace model_compiler
