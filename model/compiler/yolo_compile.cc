// yolo-compile: YOLOv5 checkpoint -> model library (shared object) for the cpu platform.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "graph_writer.h"
#include "link.h"
#include "network.h"

#ifndef YOLO_COMPILE_CXX
// Build-time default, overridable with -D: the compiler driver for the link step when --cxx is not
// given.
#define YOLO_COMPILE_CXX "c++"
#endif
// Where the kernel archive and the runtime library are, relative to this executable's folder:
// ':'-separated candidates, the first that names a file wins (installed layout, build tree).
#ifndef YOLO_COMPILE_MODEL_KERNELS_BESIDE
#define YOLO_COMPILE_MODEL_KERNELS_BESIDE ""
#endif
#ifndef YOLO_COMPILE_TVM_RUNTIME_BESIDE
#define YOLO_COMPILE_TVM_RUNTIME_BESIDE ""
#endif
#ifndef YOLO_COMPILE_LINK_FLAGS
// Split on whitespace in parse_command_line and added to every link; the empty default adds none.
#define YOLO_COMPILE_LINK_FLAGS ""
#endif

namespace {

using namespace model_compiler;

// The default driver is joined into the text by string-literal concatenation, so the help shows
// the built-in value, not one given with --cxx.
void print_help(std::ostream& out) {
  out << "usage: yolo-compile CHECKPOINT -o LIBRARY [options]\n"
         "\n"
         "Compiles a YOLOv5 P5 checkpoint (n, s, m, l or x, any class count, as saved by its\n"
         "training code) into one self-contained model library: a shared object holding the\n"
         "graph, the parameters (batch norm folded) and the kernels, loadable by the runtime\n"
         "layer. Its \"default\" function, called with a device, returns a graph executor with\n"
         "input \"images\" [1, 3, H, W] float32 and output 0 [1, rows, 5 + classes] float32.\n"
         "The input planes are taken in (blue, green, red) order. When the checkpoint names\n"
         "its classes, the library also exports \"class_names\", returning them one a line.\n"
         "The library is written atomically: a failed compile leaves no file behind.\n"
         "\n"
         "options:\n"
         "  -o, --output PATH   library to write (its folder must exist)\n"
         "  --size N[xM]        network input height (and width) in pixels, multiples of the\n"
         "                      largest stride (default 640)\n"
         "  --rgb               take the input planes in (red, green, blue) order instead\n"
         "  --precision P       fp32 (default): float32 throughout; bf16: convolution weights\n"
         "                      and the feature maps between layers in bfloat16 (weights\n"
         "                      rounded to nearest even), biases and arithmetic in float32;\n"
         "                      input and output stay float32, and so do the layers that\n"
         "                      decide the boxes (see --keep-float32)\n"
         "  --keep-float32 MODULES\n"
         "                      with bf16: the modules that stay float32, as module paths\n"
         "                      separated by commas (model.0 is the first layer and all in\n"
         "                      it, model.23.cv3 one convolution), or none; default: the\n"
         "                      layers from the first on whose outputs have a stride of 8 or\n"
         "                      less (model.0 to model.4 in YOLOv5), which the smallest\n"
         "                      boxes depend on most\n"
         "  --kernels PATH      kernel archive to link whole (default: the one installed or\n"
         "                      built beside this program)\n"
         "  --runtime PATH      runtime shared library (default: the one installed or built\n"
         "                      beside this program)\n"
         "  --cxx PATH          compiler driver for the link step (default " YOLO_COMPILE_CXX
         ")\n"
         "  -q, --quiet         print nothing on success\n"
         "  -h, --help          show this help\n";
}

// Exit status 2 marks a usage error, apart from the 1 that main returns when compiling fails.
[[noreturn]] void usage_error(const std::string& what) {
  std::cerr << "yolo-compile: " << what << "\n(try yolo-compile --help)\n";
  std::exit(2);
}

// Only a whole decimal in 1..65536 passes: trailing text fails the *end test, so '64a' and '' are
// refused. whole is the full --size value, used only in the message.
int64_t parse_size(const std::string& text, const std::string& whole) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1 || v > 65536) usage_error("bad --size '" + whole + "'");
  return v;
}

// "none" or module paths separated by commas, none of them empty.
std::vector<std::string> parse_module_list(const std::string& text) {
  std::vector<std::string> paths;
  // An explicit empty list; without the option build.float32_modules is left as it was.
  if (text == "none") return paths;
  std::istringstream in(text);
  for (std::string path; std::getline(in, path, ',');) {
    if (path.empty()) usage_error("bad --keep-float32 '" + text + "' (an empty module path)");
    paths.push_back(path);
  }
  // getline yields no token after a trailing comma, so 'model.0,' would pass the loop; the back()
  // test refuses it and paths.empty() catches ''. ',model.0' and 'a,,b' fail inside the loop.
  if (paths.empty() || text.back() == ',') {
    usage_error("bad --keep-float32 '" + text + "' (an empty module path)");
  }
  return paths;
}

// What the command line asks for.
struct Command {
  std::string checkpoint_path, out_path;
  BuildOptions build;
  // The kernel and runtime paths start empty and are filled after parsing when no option set them.
  LinkOptions link{YOLO_COMPILE_CXX, "", "", {}};
  bool quiet = false;
};

// Parses the command line; prints the help and exits 0 for -h, exits 2 on a usage error.
Command parse_command_line(int argc, char** argv) {
  Command c;
  // The built-in flags are gathered before argv is read, so they are present whatever the options.
  std::istringstream flags(YOLO_COMPILE_LINK_FLAGS);
  for (std::string f; flags >> f;) c.link.extra_flags.push_back(f);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i, so the loop skips the consumed value; an option in last place has none and is a
    // usage error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    // Exits at once even with arguments left unread; an earlier bad option has already exited with
    // 2.
    if (arg == "-h" || arg == "--help") {
      print_help(std::cout);
      std::exit(0);
    } else if (arg == "-o" || arg == "--output") {
      c.out_path = value();
    } else if (arg == "--size") {
      const std::string v = value();
      // '640' gives npos and a square 640 x 640; '640x480' gives height 640 and width 480; '640x'
      // or 'x640' leaves an empty side, which parse_size refuses.
      const size_t x = v.find('x');
      c.build.input_height = parse_size(v.substr(0, x), v);
      c.build.input_width =
          x == std::string::npos ? c.build.input_height : parse_size(v.substr(x + 1), v);
    } else if (arg == "--rgb") {
      c.build.swap_input_channels = false;
    } else if (arg == "--precision") {
      const std::string v = value();
      if (!parse_precision(v, &c.build.precision))
        usage_error("bad --precision '" + v + "' (fp32 or bf16)");
    } else if (arg == "--keep-float32") {
      c.build.float32_modules = parse_module_list(value());
    } else if (arg == "--kernels") {
      c.link.kernels = value();
    } else if (arg == "--runtime") {
      c.link.runtime = value();
    } else if (arg == "--cxx") {
      c.link.cxx = value();
    } else if (arg == "-q" || arg == "--quiet") {
      c.quiet = true;
    } else if (!arg.empty() && arg[0] == '-') {
      usage_error("unknown option " + arg);
    } else if (c.checkpoint_path.empty()) {
      c.checkpoint_path = arg;
    } else {
      usage_error("more than one checkpoint given: " + c.checkpoint_path + ", " + arg);
    }
  }
  // Resolved only after the loop, so an explicit --kernels or --runtime anywhere on the line wins
  // and the search runs only when needed.
  if (c.link.kernels.empty())
    c.link.kernels = find_beside_executable(YOLO_COMPILE_MODEL_KERNELS_BESIDE);
  if (c.link.runtime.empty())
    c.link.runtime = find_beside_executable(YOLO_COMPILE_TVM_RUNTIME_BESIDE);
  // The required arguments are checked last, so -h works on its own.
  if (c.checkpoint_path.empty()) usage_error("no checkpoint given");
  if (c.out_path.empty()) usage_error("no output library given (-o)");
  return c;
}

void print_summary(const Command& c, const NetworkInfo& info, const Graph& graph,
                   size_t params_bytes) {
  int convolutions = 0, float32_convolutions = 0;
  for (const Node& n : graph.nodes) {
    // rfind at position 0 is a prefix test: every kernel call whose name starts with conv2d
    // counts, with or without activation.
    const bool conv = n.func.rfind("conv2d", 0) == 0;
    convolutions += conv;
    float32_convolutions += conv && n.type == ElementType::kFloat32;
  }
  std::string precision = precision_name(c.build.precision);
  // The float32 count is shown only for a non-float32 precision, where it tells how many
  // convolutions stayed float32.
  if (c.build.precision != ElementType::kFloat32) {
    precision += " (" + std::to_string(float32_convolutions) + " convolutions float32)";
  }
  // Reads three entries, matching the [1, rows, 5 + classes] output the help describes.
  const auto& out = graph.shape(graph.output);
  std::cout << "yolo-compile: " << c.checkpoint_path << " ('" << info.source
            << "'): " << info.num_classes << " classes, depth " << info.depth_multiple << ", width "
            << info.width_multiple << ", precision " << precision << ", " << convolutions
            << " convolutions, " << graph.nodes.size() << " kernel calls, " << graph.params.size()
            << " parameters (" << params_bytes << " bytes); output [" << out[0] << ", " << out[1]
            << ", " << out[2] << "]\n"
            << "yolo-compile: wrote " << c.out_path << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the try: usage errors exit with 2 from inside parsing and never reach the handlers.
  const Command c = parse_command_line(argc, argv);
  try {
    NetworkInfo info;
    // Each step needs the one before: the graph from the checkpoint, its JSON and parameter blob,
    // then the link that writes out_path.
    const Graph graph = read_network(c.checkpoint_path, c.build, &info);
    const std::string json = graph_json(graph);
    const std::string params = param_blob(graph);
    link_library(json, params, c.link, c.out_path, class_names_text(info.class_names));
    // The summary follows a successful link, so 'wrote' is printed only when the library exists.
    if (!c.quiet) print_summary(c, info, graph, params.size());
  } catch (const std::bad_alloc&) {
    std::cerr << "yolo-compile: out of memory while compiling " << c.checkpoint_path << " into "
              << c.out_path << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "yolo-compile: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
