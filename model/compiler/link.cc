/*
 * Links a network library. It writes the graph JSON and parameter blob into a scratch folder and
 * wraps them in an assembly file that embeds them with .incbin under exported symbols with their
 * sizes. When names are given, it adds generated C++ returning the class names. It then runs the
 * compiler driver against the kernel archive and runtime library, loads the result once to check
 * its symbols, and only then renames it into place. PendingFile keeps the output under a hidden
 * temporary name beside the destination, so a failed link leaves the destination untouched and the
 * temporary is removed.
 */
#include "link.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace model_compiler {

namespace {

// Backslash-escapes each quote and backslash so that a path survives inside the assembler's
// .incbin string.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Returns true only for an existing regular file; stat follows symlinks, so a folder or a broken
// link gives false.
bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stream is checked after close, so a failed final flush is caught as well as a failed write.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
  out.close();
  if (!out) throw LinkError("cannot write " + path + ": " + std::strerror(errno));
}

// A scratch folder for the link's inputs, removed with everything in it.
class ScratchDir {
 public:
  // mkdtemp fills in the XXXXXX in place, which is why the pattern is a mutable string; TMPDIR is
  // used only when it is set and non-empty.
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/yolo-compile.XXXXXX";
    if (!mkdtemp(pattern.data())) {
      throw LinkError("cannot create a scratch folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  // Removes only the files added through add(), then the folder; rmdir quietly fails if anything
  // else remains.
  ~ScratchDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  // The path is recorded before writing, so a file that write_file fails partway through is still
  // removed.
  std::string add(const std::string& name, const std::string& data) {
    files_.push_back(path_ + "/" + name);
    write_file(files_.back(), data);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Runs argv through fork and execvp (which searches PATH for argv[0]) and waits for it. The joined
// line is used only in the error message. Throws LinkError unless the child exits with status 0. A
// failed exec reports to stderr and exits with 127.
void run(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw LinkError("cannot start " + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    execvp(args[0], args.data());
    std::fprintf(stderr, "yolo-compile: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw LinkError("cannot wait for " + argv[0] + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream msg;
    msg << "link step failed (";
    if (WIFEXITED(status))
      msg << "exit status " << WEXITSTATUS(status);
    else
      msg << "signal " << WTERMSIG(status);
    msg << "): " << line;
    throw LinkError(msg.str());
  }
}

// Loads the linked library once: every symbol must resolve and the exports must be there.
void check_library(const std::string& path, bool has_class_names) {
  // A name without a slash would send dlopen searching the library path.
  const std::string local = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves every symbol at load time, so a library with unresolved references fails
  // here instead of at its first call.
  void* handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw LinkError(std::string("the linked library does not load: ") + dlerror());
  std::string missing;
  // class_names is looked up only when names were linked in; every missing symbol is collected so
  // that the error lists all of them.
  for (const char* sym : {"default", "detector_graph_json", "detector_graph_json_size",
                          "detector_params", "detector_params_size", "class_names"}) {
    if (std::strcmp(sym, "class_names") == 0 && !has_class_names) continue;
    if (!dlsym(handle, sym)) missing += std::string(missing.empty() ? "" : ", ") + sym;
  }
  dlclose(handle);
  if (!missing.empty()) throw LinkError("the linked library does not export " + missing);
}

// The folder of the running executable ("" when /proc/self/exe cannot be read).
std::string own_folder() {
  // readlink does not add a terminator, so one byte of the buffer is kept free for the NUL.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const std::string exe(path);
  return exe.substr(0, exe.find_last_of('/'));
}

}  // namespace

// Creates an empty file named .<base>.XXXXXX in the destination's folder, so that the later rename
// stays on one filesystem and replaces dest in a single step; for example, out/lib.so uses the
// pattern out/.lib.so.XXXXXX.
PendingFile::PendingFile(const std::string& dest) : dest_(dest) {
  const size_t slash = dest.find_last_of('/');
  // dir keeps its trailing slash so it joins directly onto the hidden name; with no slash, the
  // file goes into the working folder.
  const std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  struct stat st;
  // A destination ending in a slash leaves base empty.
  if (base.empty()) throw LinkError("output path " + dest + " names a folder");
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw LinkError("cannot write " + dest + ": folder " + dir + " does not exist");
  }
  std::string pattern = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw LinkError("cannot create a file beside " + dest + ": " + std::strerror(errno));
  close(fd);
  path_ = pattern;
}

// Deletes the temporary file unless commit has already moved it.
PendingFile::~PendingFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

// Sets mode 0755 (mkstemp creates the file as 0600) and renames it over dest; clearing path_ stops
// the destructor from deleting the moved file.
void PendingFile::commit() {
  if (chmod(path_.c_str(), 0755) != 0 || rename(path_.c_str(), dest_.c_str()) != 0) {
    throw LinkError("cannot move the library to " + dest_ + ": " + std::strerror(errno));
  }
  path_.clear();
}

std::string executable_folder() { return own_folder(); }

std::string find_beside_executable(const std::string& candidates) {
  return find_beside(own_folder(), candidates);
}

// Tries each colon-separated candidate in order. Absolute candidates are used as given; relative
// ones are joined to folder and skipped when folder is empty. Returns the first regular file
// found, or "" if there is none.
std::string find_beside(const std::string& folder, const std::string& candidates) {
  std::istringstream list(candidates);
  for (std::string candidate; std::getline(list, candidate, ':');) {
    if (candidate.empty() || (candidate[0] != '/' && folder.empty())) continue;
    const std::string path = candidate[0] == '/' ? candidate : folder + "/" + candidate;
    if (is_file(path)) return path;
  }
  return "";
}

// Emits GNU assembler text placing each blob in .rodata under a global symbol, plus a <name>_size
// quad holding its byte count. The params start on a 64-byte boundary, so the data alignment
// counted from the blob's start also holds in memory. The GNU-stack note marks the object as not
// needing an executable stack.
std::string data_assembly(const std::string& graph_path, uint64_t graph_size,
                          const std::string& params_path, uint64_t params_size) {
  std::ostringstream s;
  auto blob = [&](const char* name, const std::string& path, uint64_t size, int align) {
    s << "  .globl " << name << "\n  .type " << name << ", @object\n  .balign " << align << "\n"
      << name << ":\n  .incbin " << quoted(path) << "\n  .size " << name << ", . - " << name
      << "\n";
    s << "  .globl " << name << "_size\n  .type " << name << "_size, @object\n  .balign 8\n"
      << name << "_size:\n  .quad " << size << "\n  .size " << name << "_size, 8\n";
  };
  s << "  .section .rodata\n";
  blob("detector_graph_json", graph_path, graph_size, 8);
  blob("detector_params", params_path, params_size, 64);
  s << "  .section .note.GNU-stack,\"\",@progbits\n";
  return s.str();
}

// The generated function is exported under the name class_names through an asm label, which is the
// symbol check_library looks for.
std::string class_names_source(const std::string& names) {
  // Every byte as an octal escape: names are any bytes but NUL, and the text is C++ as written.
  std::string literal;
  for (unsigned char c : names) {
    // Each byte becomes a three-digit octal escape; for example, 'A' (65) becomes \101. Quotes,
    // newlines and high bytes then cannot break the literal, and a following digit cannot extend
    // an escape.
    const char digits[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)),
                           char('0' + (c & 7)), '\0'};
    literal += digits;
  }
  // The packed C calling convention of docs/model-library.md, declared here: the link step has
  // the runtime's library but not its headers.
  return R"(// Generated by yolo-compile: the checkpoint's class names.
#include <cstdint>
#include <cstdio>
union PackedValue {
  int64_t v_int64;
  double v_float64;
  void* v_handle;
  const char* v_str;
};
extern "C" void TVMAPISetLastError(const char* message);
static const char kClassNames[] = ")" +
         literal + R"(";
extern "C" int detector_class_names(PackedValue*, int*, int num_args, PackedValue* ret,
                                    int* ret_code, void*) __asm__("class_names");
extern "C" int detector_class_names(PackedValue*, int*, int num_args, PackedValue* ret,
                                    int* ret_code, void*) {
  if (num_args != 0) {
    char message[96];
    std::snprintf(message, sizeof message, "class_names: takes no arguments, %d given", num_args);
    TVMAPISetLastError(message);
    return -1;
  }
  ret->v_str = kClassNames;
  *ret_code = 11;  // a string
  return 0;
}
)";
}

// Checks that every option is given and every file exists before any work starts.
void link_library(const std::string& graph_json, const std::string& params,
                  const LinkOptions& options, const std::string& out_path,
                  const std::string& class_names) {
  if (options.cxx.empty()) throw LinkError("no compiler driver given (--cxx)");
  if (options.kernels.empty()) {
    throw LinkError("no kernel archive found beside yolo-compile or given (--kernels)");
  }
  if (options.runtime.empty()) {
    throw LinkError("no runtime library found beside yolo-compile or given (--runtime)");
  }
  if (!is_file(options.kernels)) {
    throw LinkError("kernel archive '" + options.kernels + "' not found (--kernels)");
  }
  if (!is_file(options.runtime)) {
    throw LinkError("runtime library '" + options.runtime + "' not found (--runtime)");
  }
  ScratchDir scratch;
  const std::string graph_path = scratch.add("graph.json", graph_json);
  const std::string params_path = scratch.add("params.bin", params);
  const std::string asm_path = scratch.add(
      "library.s", data_assembly(graph_path, graph_json.size(), params_path, params.size()));

  std::string runtime = options.runtime;
  // A relative runtime path is made absolute so the rpath names a fixed folder; if realpath fails,
  // the path stays as given.
  if (runtime[0] != '/') {
    char* real = realpath(runtime.c_str(), nullptr);
    if (real) runtime = real;
    std::free(real);
  }
  const std::string runtime_dir = runtime.substr(0, runtime.find_last_of('/'));

  PendingFile out(out_path);
  // The kernel archive sits inside --whole-archive so every kernel object is kept even though
  // nothing references it; --no-undefined makes the link itself fail on unresolved symbols.
  std::vector<std::string> argv{options.cxx,
                                "-shared",
                                "-o",
                                out.path(),
                                asm_path,
                                "-Wl,--whole-archive",
                                options.kernels,
                                "-Wl,--no-whole-archive",
                                runtime,
                                "-Wl,-rpath," + runtime_dir,
                                "-Wl,--no-undefined",
                                "-Wl,-z,noexecstack"};
  if (!class_names.empty()) {
    // Index 5 is right after the assembly file and before --whole-archive, so the generated source
    // is compiled as position-independent code along with the other inputs.
    argv.insert(argv.begin() + 5,
                {"-fPIC", scratch.add("class_names.cc", class_names_source(class_names))});
  }
  // Extra flags go last, after all inputs.
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  run(argv);
  // The check runs before commit, so a library that fails it never replaces the destination, and
  // out's destructor deletes it.
  check_library(out.path(), !class_names.empty());
  out.commit();
}

}  // namespace model_compiler
