// Writes the fuzz target's seed corpus into the folder given, from the synthetic checkpoint:
// the whole file with its entries stored (as torch.save writes them) and deflated, and its
// data.pkl alone. Each seed starts with the byte that tells the target what follows.
#include <fstream>
#include <iostream>
#include <string>

#include "synthetic_checkpoint.h"
#include "test_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: checkpoint_fuzz_seeds FOLDER\n";
    return 2;
  }
  using namespace model_compiler_test;
  const std::string folder = argv[1];
  try {
    std::vector<ZipEntry> entries = synthetic_checkpoint();
    write_file(folder + "/pickle", "\x01" + entries[0].data);
    write_file(folder + "/stored", "\x00" + zip_in_memory(entries));
    for (ZipEntry& e : entries) e.deflate = true;
    const std::string path = folder + "/deflated.zip";
    write_zip(path, entries);
    write_file(folder + "/deflated", std::string(1, '\0') + read_file(path));
    std::remove(path.c_str());
  } catch (const std::exception& e) {
    std::cerr << "checkpoint_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
