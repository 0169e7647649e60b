// plcc: the Structured Text compiler's command.
//   plcc check FILE.st...                          check only
//   plcc generate FILE.st... -o DIR [--name NAME]  write the application folder
//   plcc build FILE.st... -o LIBRARY [--target T]  generate and compile a PLC library
// Exit status: 0 when the program is correct (and built), 1 when it has
// errors (or the C++ compiler failed), 2 for a bad command line or an
// unreadable file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/build.h"
#include "compiler/codegen.h"
#include "compiler/driver.h"

namespace fs = std::filesystem;

namespace {

// One text serves both usage_error, which sends it to stderr after the reason, and --help, which
// sends it to stdout with status 0. The option loop in main does not read it, so a new option has
// to be described here by hand.
constexpr const char* kUsage =
    "usage: plcc check FILE.st...\n"
    "       plcc generate FILE.st... -o DIR [--name NAME]\n"
    "       plcc build FILE.st... -o LIBRARY [--target native|mingw32|aarch64|armhf] [--runtime DIR]\n"
    "  check     parse and check Structured Text; errors as FILE:LINE:COLUMN: error: MESSAGE\n"
    "  generate  write the application folder (NAME_app.h, NAME.cpp) that the\n"
    "            runtime's build (plc_add_application) turns into a library\n"
    "  build     generate and compile lib<NAME>.so (NAME.dll for mingw32) with\n"
    "            the runtime kit beside plcc (or --runtime DIR)\n"
    "  NAME defaults to the output's file name without lib and its extension.\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "plcc: %s\n%s", message.c_str(), kUsage);
  return 2;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // An empty file inserts no characters, which sets failbit on `s` and not on `in`. Success is
  // therefore judged by `in`, and an empty source reads as an empty string.
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

bool write_file(const fs::path& path, const std::string& text) {
  // Binary mode keeps the line ends as generated. A file that cannot be opened leaves the stream
  // failed, so the test at the end covers that case too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A library name: a C identifier, since it names the header and the descriptor.
bool valid_name(const std::string& name) {
  // isalpha and isalnum are undefined for negative values, which a plain char holding a non-ASCII
  // byte can have, hence the casts. The empty test comes first because name[0] is read next.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string name_from_output(const std::string& output) {
  // stem() drops the last extension, and the prefix goes only if something remains: out/libpump.so
  // gives pump, lib.so stays lib. The result is not checked here: libpump.so.1 gives pump.so,
  // which valid_name then refuses in main.
  std::string stem = fs::path(output).stem().string();
  if (stem.rfind("lib", 0) == 0 && stem.size() > 3) stem = stem.substr(3);
  return stem;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command");
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string command = args[0];
  if (command != "check" && command != "generate" && command != "build") {
    return usage_error("unknown command '" + command + "'");
  }
  std::vector<std::string> inputs;
  std::string output, name, target = "native", runtime;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` onto the option's value, so that the loop's own ++i steps past it. `a` stays bound
    // to the option itself, which is why the messages can still name it.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "-o" || a == "--output") {
      if (!value(output)) return usage_error(a + " needs a value");
    } else if (a == "--name") {
      if (!value(name)) return usage_error("--name needs a value");
    } else if (a == "--target") {
      if (!value(target)) return usage_error("--target needs a value");
    } else if (a == "--runtime") {
      if (!value(runtime)) return usage_error("--runtime needs a value");
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option '" + a + "'");
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) return usage_error("no input files");
  if (command != "check" && output.empty()) return usage_error(command + " needs -o");
  if (command == "build" && !plcc::known_target(target)) {
    return usage_error("unknown target '" + target + "' (native, mingw32, aarch64 or armhf)");
  }
  // For generate the output is a folder, so its whole last component is the name: -o out/pump
  // gives pump, while out/pump/ gives an empty name that valid_name refuses.
  if (name.empty() && !output.empty()) name = command == "generate" ? fs::path(output).filename().string() : name_from_output(output);
  if (command != "check" && !valid_name(name)) {
    return usage_error("'" + name + "' cannot name an application: use letters, digits and '_' (--name)");
  }

  plcc::Compilation c;
  for (const std::string& path : inputs) {
    std::string text;
    if (!read_file(path, text)) {
      std::fprintf(stderr, "plcc: cannot read '%s'\n", path.c_str());
      return 2;
    }
    c.files.emplace_back(path, std::move(text));
  }
  plcc::compile(c);
  if (!c.diagnostics.has_errors() && command != "check" && c.program.configurations.empty()) {
    std::fprintf(stderr, "plcc: the program has no CONFIGURATION: nothing to run\n");
    return 1;
  }
  // Rendered before the error test, so whatever was collected is also shown when the program is
  // correct.
  std::fputs(c.diagnostics.render_all().c_str(), stderr);
  if (c.diagnostics.has_errors()) return 1;
  if (command == "check") return 0;

  plcc::GeneratedApplication app = plcc::generate(c.program, c.files, name);
  // generate writes into the user's folder, build into a scratch folder that is removed again
  // below.
  fs::path dir = command == "generate" ? fs::path(output) : plcc::scratch_folder(output);
  std::error_code ec;
  // The error_code form does not throw, and a folder that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec || !write_file(dir / app.header_name, app.header) || !write_file(dir / app.source_name, app.source)) {
    std::fprintf(stderr, "plcc: cannot write the application into '%s'\n", dir.string().c_str());
    return 2;
  }
  if (command == "generate") return 0;
  int status = plcc::build_library(dir, app, name, output, target, runtime, argv[0]);
  // The generated sources stay only when the C++ compiler refused them.
  if (status == 0) fs::remove_all(dir, ec);
  return status;
}
