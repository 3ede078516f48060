// Writes the tiny network's data symbols (graph JSON and parameter blob) as a C++ source,
// standing in for what the model compiler emits into a network library: the float32 network,
// or with "bf16" the bfloat16 one.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tiny_network.h"

namespace {

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<int>(static_cast<unsigned char>(bytes[i])) << ",";
    if (i % 32 == 31) out << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool bf16 = argc == 3 && std::string(argv[2]) == "bf16";
  if (argc != 2 && !bf16) {
    std::cerr << "usage: tiny_network_gen OUTPUT.cc [bf16]\n";
    return 2;
  }
  namespace tiny = detector::kernels::tiny;
  const std::string graph = bf16 ? tiny::graph_json_bf16() : tiny::graph_json();
  const std::string blob = tiny::params_blob(bf16);
  std::ofstream out(argv[1]);
  out << "#include <cstdint>\n";
  out << "extern \"C\" const char detector_graph_json[] = {\n";
  write_bytes(out, graph);
  out << "};\nextern \"C\" const uint64_t detector_graph_json_size = " << graph.size() << ";\n";
  out << "extern \"C\" alignas(64) const unsigned char detector_params[] = {\n";
  write_bytes(out, blob);
  out << "};\nextern \"C\" const uint64_t detector_params_size = " << blob.size() << ";\n";
  out.close();
  if (!out) {
    std::cerr << "tiny_network_gen: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
