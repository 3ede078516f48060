// model_runner: times a compiled network library in a fresh process, and optionally where the
// time of a pass goes.
//
//   model_runner LIBRARY INPUT [--passes N] [--warmup W] [--profile REPS]
//
// Prints one JSON object on standard output (milliseconds throughout):
//   load_ms, create_ms    loading the library; its "default" (executor, parameters)
//   first_pass_ms         the process's first pass: every algorithm search happens here
//   pass_ms               N steady passes after W warm-up passes
//   run_ms                the same passes, "run" alone
// A pass is what the detector does per picture: "set_input", "run", "get_output" into a
// caller's array (one bulk copy each way).
//
// With --profile REPS the first pass is made node by node instead (per-node first-pass
// times), and after the steady passes come REPS rounds of: one pass node by node, one pass
// with each convolution also timed bare (the registered convolution alone, without its bias
// and activation) right before its node, and one whole run. The figures are medians over REPS. The
// matrix-product peak (dnnl_sgemm, 2048-cube) is measured in the same process and reported as
// sgemm_gflops.
//
// The node-by-node pass follows the library's graph (docs/model-library.md): it calls the
// same kernels on the same parameters (read back from the executor) over storage of its own,
// one array per node output.
#include <dlfcn.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>
#include <tvm/runtime/data_type.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>
#include <tvm/runtime/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using tvm::runtime::Module;
using tvm::runtime::NDArray;
using tvm::runtime::PackedFunc;
using Clock = std::chrono::steady_clock;

constexpr int kDeviceType = 10;  // the detector's device {10, 0}
constexpr const char* kConvForward = "tvm.contrib.miopen.conv2d.forward";

double Ms(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : 0.5 * (v[mid - 1] + v[mid]);
}

// The process's resident memory now and at its peak (VmRSS, VmHWM), in KiB.
json Memory() {
  std::ifstream status("/proc/self/status");
  json m;
  std::string line;
  while (std::getline(status, line)) {
    for (const char* field : {"VmRSS", "VmHWM"}) {
      if (line.rfind(std::string(field) + ":", 0) == 0) m[field] = std::stol(line.substr(6));
    }
  }
  return m;
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The graph JSON embedded in a loaded network library.
json GraphOf(const std::string& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("library " + library + " is not loaded");
  const auto* text = static_cast<const char*>(dlsym(handle, "detector_graph_json"));
  const auto* size = static_cast<const uint64_t*>(dlsym(handle, "detector_graph_json_size"));
  if (text == nullptr || size == nullptr) {
    dlclose(handle);
    throw std::runtime_error(library + " exports no detector_graph_json: not a network library");
  }
  json graph = json::parse(text, text + *size);
  dlclose(handle);  // drops the reference taken above; the runtime keeps its own
  return graph;
}

// One node of the graph, ready to be called on its own.
struct NodeCall {
  std::string name, kernel;
  PackedFunc func;
  std::vector<TVMValue> values;
  std::vector<int> codes;
  // Convolution nodes: the bare convolution's twelve arguments, the FLOP count, a label.
  bool is_conv = false;
  std::vector<TVMValue> conv_values;
  std::vector<int> conv_codes;
  double flop = 0;
  json conv;
};

// Every node of the graph over arrays of its own; parameters and the input come from the
// executor, so the kernels see the same values as in a run.
class NodeByNode {
 public:
  NodeByNode(const json& graph, Module& lib, Module& executor, DLDevice dev) {
    const json& nodes = graph.at("nodes");
    const json& row_ptr = graph.at("node_row_ptr");
    const json& shapes = graph.at("attrs").at("shape").at(1);
    const json& dtypes = graph.at("attrs").at("dltype").at(1);
    PackedFunc get_input = executor.GetFunction("get_input");
    entries_.resize(shapes.size());
    for (size_t nid = 0; nid < nodes.size(); ++nid) {
      const json& node = nodes[nid];
      const size_t first = row_ptr[nid].get<size_t>();
      if (node.at("op") == "null") {
        entries_[first] = get_input(node.at("name").get<std::string>());
        continue;
      }
      const size_t outputs = row_ptr[nid + 1].get<size_t>() - first;
      for (size_t i = 0; i < outputs; ++i) {
        entries_[first + i] =
            NDArray::Empty(shapes[first + i].get<std::vector<int64_t>>(),
                           tvm::runtime::String2DLDataType(dtypes[first + i]), dev);
      }
      calls_.push_back(MakeCall(node, row_ptr, first, outputs, lib));
    }
  }

  std::vector<NodeCall>& calls() { return calls_; }

  // Runs node i; returns its time in milliseconds.
  double Run(size_t i) {
    NodeCall& c = calls_[i];
    tvm::runtime::TVMRetValue rv;
    const auto start = Clock::now();
    c.func.CallPacked(
        tvm::runtime::TVMArgs(c.values.data(), c.codes.data(), static_cast<int>(c.values.size())),
        &rv);
    return Ms(start, Clock::now());
  }

  // Runs the bare convolution of convolution node i; returns its time in milliseconds.
  double RunConv(size_t i) {
    NodeCall& c = calls_[i];
    tvm::runtime::TVMRetValue rv;
    const auto start = Clock::now();
    conv_forward_->CallPacked(tvm::runtime::TVMArgs(c.conv_values.data(), c.conv_codes.data(), 12),
                              &rv);
    return Ms(start, Clock::now());
  }

 private:
  DLTensor* Entry(const json& ref, const json& row_ptr) {
    return entries_[row_ptr[ref[0].get<size_t>()].get<size_t>() + ref[1].get<size_t>()].dltensor();
  }

  NodeCall MakeCall(const json& node, const json& row_ptr, size_t first, size_t outputs,
                    Module& lib) {
    NodeCall c;
    c.name = node.at("name").get<std::string>();
    c.kernel = node.at("attrs").at("func_name").get<std::string>();
    c.func = lib.GetFunction(c.kernel);
    if (c.func == nullptr) throw std::runtime_error("the library has no kernel " + c.kernel);
    std::vector<DLTensor*> tensors;
    for (const json& in : node.at("inputs")) tensors.push_back(Entry(in, row_ptr));
    for (size_t i = 0; i < outputs; ++i) {
      tensors.push_back(entries_[first + i].dltensor());
    }
    std::vector<int64_t> ints;
    if (node.at("attrs").contains("int_args")) {
      ints = node.at("attrs").at("int_args").get<std::vector<int64_t>>();
    }
    for (DLTensor* t : tensors) {
      TVMValue v;
      v.v_handle = t;
      c.values.push_back(v);
      c.codes.push_back(kTVMDLTensorHandle);
    }
    for (int64_t a : ints) {
      TVMValue v;
      v.v_int64 = a;
      c.values.push_back(v);
      c.codes.push_back(kTVMArgInt);
    }
    if (c.kernel == "conv2d_bias_silu" || c.kernel == "conv2d_bias") {
      MakeConv(c, tensors[0], tensors[1], tensors[3], ints);
    }
    return c;
  }

  // ints: pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, groups.
  void MakeConv(NodeCall& c, DLTensor* x, DLTensor* w, DLTensor* y,
                const std::vector<int64_t>& ints) {
    if (conv_forward_ == nullptr) {
      conv_forward_ = tvm::runtime::Registry::Get(kConvForward);
      if (conv_forward_ == nullptr)
        throw std::runtime_error(std::string(kConvForward) + " is not registered");
    }
    const int64_t groups = ints.at(6);
    // The convolution library's data type of the node's tensors: 5 bfloat16, 1 float.
    const int64_t data_type = x->dtype.code == kDLBfloat ? 5 : 1;
    const int64_t head[9] = {groups > 1 ? 2 : 0,
                             data_type,
                             ints[0],
                             ints[1],
                             ints[2],
                             ints[3],
                             ints[4],
                             ints[5],
                             groups};
    for (int64_t v : head) {
      TVMValue tv;
      tv.v_int64 = v;
      c.conv_values.push_back(tv);
      c.conv_codes.push_back(kTVMArgInt);
    }
    for (DLTensor* t : {x, w, y}) {
      TVMValue tv;
      tv.v_handle = t;
      c.conv_values.push_back(tv);
      c.conv_codes.push_back(kTVMDLTensorHandle);
    }
    c.is_conv = true;
    // 2 N K OH OW (C / groups) KH KW: one multiply and one add per weight per output.
    c.flop = 2.0 * y->shape[0] * y->shape[1] * y->shape[2] * y->shape[3] * w->shape[1] *
             w->shape[2] * w->shape[3];
    c.conv = {{"x", std::vector<int64_t>(x->shape, x->shape + 4)},
              {"w", std::vector<int64_t>(w->shape, w->shape + 4)},
              {"y", std::vector<int64_t>(y->shape, y->shape + 4)},
              {"pad", ints[0]},
              {"stride", ints[2]},
              {"groups", groups}};
  }

  std::vector<NDArray> entries_;
  std::vector<NodeCall> calls_;
  const PackedFunc* conv_forward_ = nullptr;
};

// dnnl_sgemm on 2048-cube matrices: GFLOP/s of each of `reps` products.
std::vector<double> SgemmGflops(int reps) {
  const dnnl_dim_t n = 2048;
  std::vector<float> a(n * n), b(n * n), c(n * n);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(i % 97) * 0.01f;
    b[i] = static_cast<float>(i % 89) * 0.01f;
  }
  std::vector<double> out;
  for (int r = 0; r <= reps; ++r) {
    const auto start = Clock::now();
    dnnl_sgemm('N', 'N', n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    const double ms = Ms(start, Clock::now());
    if (r > 0) out.push_back(2.0 * n * n * n / (ms * 1e6));  // the first call warms up
  }
  return out;
}

int Usage(std::ostream& out, const char* argv0) {
  out << "usage: " << argv0 << " LIBRARY INPUT [--passes N] [--warmup W] [--profile REPS]\n"
      << "Times a network library (input: raw float32 [1, 3, 640, 640]); prints JSON.\n";
  return 2;
}

int Run(const std::string& library_arg, const std::string& input_path, int passes, int warmup,
        int profile_reps) {
  const std::string library = std::filesystem::absolute(library_arg).string();
  const DLDevice dev{static_cast<DLDeviceType>(kDeviceType), 0};
  const DLDataType f32{kDLFloat, 32, 1};
  const std::vector<char> input_bytes = ReadFile(input_path);
  json out;
  out["engine"] = "detector";
  out["threads"] = omp_get_max_threads();

  json memory;
  memory["start"] = Memory();
  auto t0 = Clock::now();
  Module lib = Module::LoadFromFile(library, "");
  auto t1 = Clock::now();
  Module executor = lib.GetFunction("default")(dev);
  auto t2 = Clock::now();
  out["load_ms"] = Ms(t0, t1);
  out["create_ms"] = Ms(t1, t2);
  memory["created"] = Memory();
  out["executor_storage_bytes"] = executor.GetFunction("get_storage_bytes")().operator int64_t();

  PackedFunc set_input = executor.GetFunction("set_input");
  PackedFunc run = executor.GetFunction("run");
  PackedFunc get_output = executor.GetFunction("get_output");
  NDArray output_view = get_output(0);
  NDArray in = NDArray::Empty({1, 3, 640, 640}, f32, dev);
  NDArray result = NDArray::Empty(output_view.Shape(), f32, dev);
  if (input_bytes.size() != 1 * 3 * 640 * 640 * sizeof(float)) {
    throw std::runtime_error("input " + input_path + " is not float32 [1, 3, 640, 640]");
  }
  in.CopyFromBytes(input_bytes.data(), input_bytes.size());

  std::unique_ptr<NodeByNode> nodes;
  if (profile_reps > 0) {
    set_input("images", in);
    nodes = std::make_unique<NodeByNode>(GraphOf(library), lib, executor, dev);
    // The first pass, node by node: where the searches and other first-call costs go.
    json first_nodes = json::array();
    const auto start = Clock::now();
    for (size_t i = 0; i < nodes->calls().size(); ++i) first_nodes.push_back(nodes->Run(i));
    out["first_pass_ms"] = Ms(start, Clock::now());
    out["first_pass_node_ms"] = first_nodes;
  }

  // Without a profile the first of these passes is the process's first pass.
  const int first = profile_reps > 0 ? 0 : 1;
  std::vector<double> pass_ms, run_ms;
  for (int i = 0; i < first + warmup + passes; ++i) {
    const auto a = Clock::now();
    set_input("images", in);
    const auto b = Clock::now();
    run();
    const auto c = Clock::now();
    get_output(0, result);
    const auto d = Clock::now();
    if (i < first) {
      out["first_pass_ms"] = Ms(a, d);
      memory["first_pass"] = Memory();
    }
    if (i >= first + warmup) {
      pass_ms.push_back(Ms(a, d));
      run_ms.push_back(Ms(b, c));
    }
  }
  memory["steady"] = Memory();
  out["memory_kib"] = memory;
  out["pass_ms"] = pass_ms;
  out["run_ms"] = run_ms;
  {
    std::vector<float> values(tvm::runtime::GetDataSize(*result.dltensor()) / sizeof(float));
    result.CopyToBytes(values.data(), values.size() * sizeof(float));
    double sum = 0;
    for (float v : values) sum += v;
    out["checksum"] = sum;
  }

  if (nodes) {
    const size_t count = nodes->calls().size();
    std::vector<std::vector<double>> node_ms(count), conv_ms(count);
    std::vector<double> run_between;
    for (int r = 0; r < profile_reps; ++r) {
      // Nodes alone, as in a run: each node finds the caches as its predecessor left them.
      for (size_t i = 0; i < count; ++i) node_ms[i].push_back(nodes->Run(i));
      // Bare convolutions, each followed by its node (which overwrites the output with the
      // real one); the node's time is not kept here, as the convolution has just warmed its
      // caches.
      for (size_t i = 0; i < count; ++i) {
        if (nodes->calls()[i].is_conv) conv_ms[i].push_back(nodes->RunConv(i));
        nodes->Run(i);
      }
      const auto a = Clock::now();
      run();  // a whole run between the node-by-node passes, for comparison
      run_between.push_back(Ms(a, Clock::now()));
    }
    json list = json::array();
    for (size_t i = 0; i < count; ++i) {
      const NodeCall& c = nodes->calls()[i];
      json n = {{"name", c.name}, {"kernel", c.kernel}, {"ms", Median(node_ms[i])}};
      if (c.is_conv) {
        n["conv"] = c.conv;
        n["gflop"] = c.flop * 1e-9;
        n["conv_ms"] = Median(conv_ms[i]);
      }
      list.push_back(n);
    }
    out["nodes"] = list;
    out["profile_reps"] = profile_reps;
    out["run_between_ms"] = run_between;
    const std::vector<double> gflops = SgemmGflops(5);
    out["sgemm_gflops"] = gflops;
  }
  std::cout << out.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int passes = 20, warmup = 3, profile = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](int& target) {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      target = std::stoi(argv[++i]);
    };
    try {
      if (arg == "--help" || arg == "-h") return Usage(std::cout, argv[0]), 0;
      if (arg == "--passes") {
        value(passes);
      } else if (arg == "--warmup") {
        value(warmup);
      } else if (arg == "--profile") {
        value(profile);
      } else if (arg.rfind("--", 0) == 0) {
        std::cerr << "model_runner: unknown option " << arg << "\n";
        return Usage(std::cerr, argv[0]);
      } else {
        positional.push_back(arg);
      }
    } catch (const std::exception& e) {
      std::cerr << "model_runner: " << e.what() << "\n";
      return 2;
    }
  }
  if (positional.size() != 2 || passes < 1 || warmup < 0 || profile < 0) {
    return Usage(std::cerr, argv[0]);
  }
  try {
    return Run(positional[0], positional[1], passes, warmup, profile);
  } catch (const std::exception& e) {
    std::cerr << "model_runner: " << e.what() << "\n";
    return 1;
  }
}
