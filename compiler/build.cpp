/*
 * Turns a generated application into a PLC library by running the C++ compiler that a runtime kit
 * names. build_library locates the kit folder, reads its kit.txt into a multimap, assembles one
 * shell command from the entries and runs it, then writes the variables text beside the library.
 * The generated sources must already be on disk, since only their paths reach the compiler.
 */
#include "compiler/build.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace plcc {

bool known_target(const std::string& target) {
  return target == "native" || target == "mingw32" || target == "aarch64" || target == "armhf";
}

// Only computes the path and creates nothing: out/libpump.so gives .libpump.so.plcc in the
// absolute form of out.
fs::path scratch_folder(const std::string& output) {
  fs::path out = fs::absolute(output);
  return out.parent_path() / ("." + out.filename().string() + ".plcc");
}

namespace {

// kit.txt: key=value lines; keys may repeat (include=, flag=, link=).
std::multimap<std::string, std::string> read_kit(const fs::path& file) {
  std::multimap<std::string, std::string> kit;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' keeps later ones in the value: flag=-DMODE=1 gives key flag and
    // value -DMODE=1.
    std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    kit.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return kit;
}

// Single quotes for the shell, every quote inside escaped.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single-quoted shell string cannot hold a quote, so this closes it, adds an escaped quote
    // and opens it again.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A runtime argument is the kit folder itself, while PLCC_RUNTIME is a parent to which the target
// is added. Two places relative to the executable come next. If neither has a kit.txt, the first
// is still returned, so the caller's error can name a folder.
fs::path find_kit(const std::string& target, const std::string& runtime, const char* argv0) {
  if (!runtime.empty()) return runtime;
  if (const char* env = std::getenv("PLCC_RUNTIME")) return fs::path(env) / target;
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  fs::path dir = exe.parent_path();
  for (const fs::path& candidate : {dir / "plcc-runtime" / target, dir.parent_path() / "lib" / "plcc" / target}) {
    if (fs::exists(candidate / "kit.txt")) return candidate;
  }
  return dir / "plcc-runtime" / target;
}

}  // namespace

int build_library(const fs::path& generated, const GeneratedApplication& app, const std::string& name,
                  const std::string& output, const std::string& target, const std::string& runtime,
                  const char* argv0) {
  fs::path kit_dir = find_kit(target, runtime, argv0);
  if (!fs::exists(kit_dir / "kit.txt")) {
    std::fprintf(stderr, "plcc: no runtime kit for target '%s' in %s (build the runtime for it, or give --runtime DIR)\n",
                 target.c_str(), kit_dir.string().c_str());
    return 1;
  }
  auto kit = read_kit(kit_dir / "kit.txt");
  auto one = [&](const char* key) {
    auto it = kit.find(key);
    return it == kit.end() ? std::string() : it->second;
  };
  std::string compiler = one("compiler");
  if (compiler.empty()) {
    std::fprintf(stderr, "plcc: %s names no compiler\n", (kit_dir / "kit.txt").string().c_str());
    return 1;
  }
  std::string command = shell_quoted(compiler);
  auto range = [&](const char* key, const std::string& prefix) {
    // Entries with the same key come back in insertion order, so repeated flags keep their order
    // from kit.txt.
    auto [a, b] = kit.equal_range(key);
    for (auto it = a; it != b; ++it) command += " " + shell_quoted(prefix + it->second);
  };
  range("flag", "");
  range("include", "-I");
  command += " " + shell_quoted("-I" + generated.string());
  command += " " + shell_quoted("-DPLC_APP_NAME=" + name);
  command += " " + shell_quoted((generated / app.source_name).string());
  // Archives follow the source because many linkers take from a static archive only what earlier
  // inputs left undefined.
  range("archive", "");
  range("link", "");
  command += " -o " + shell_quoted(fs::absolute(output).string());
  // Output still buffered here must go out before the child process writes its own.
  std::fflush(stdout);
  int status = std::system(command.c_str());
  if (status != 0) {
    std::fprintf(stderr, "plcc: the C++ compiler failed (%s); the generated sources are in %s\n", compiler.c_str(),
                 generated.string().c_str());
    return 1;
  }
  // Hosts find the variables file beside the library, named after its stem.
  fs::path out = fs::absolute(output);
  std::string stem = out.stem().string();
  // libpump.so gives pump-variables.csv; lib.so keeps its stem, as nothing would be left of it.
  if (stem.rfind("lib", 0) == 0 && stem.size() > 3 && out.extension() == ".so") stem = stem.substr(3);
  fs::path csv = out.parent_path() / (stem + "-variables.csv");
  std::ofstream file(csv, std::ios::binary | std::ios::trunc);
  file << app.variables;
  if (!file) {
    std::fprintf(stderr, "plcc: cannot write %s\n", csv.string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace plcc
