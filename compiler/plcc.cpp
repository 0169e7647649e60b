// plcc: the Structured Text compiler's command.
//   plcc check FILE.st...    checks the program, prints diagnostics
// Exit status: 0 when the program is correct, 1 when it has errors, 2 for
// a bad command line or an unreadable file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/driver.h"

namespace {

constexpr const char* kUsage =
    "usage: plcc check FILE.st...\n"
    "  check   parse and check Structured Text files; errors are printed as\n"
    "          FILE:LINE:COLUMN: error: MESSAGE\n";

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] != "check") {
    std::fprintf(stderr, "plcc: unknown command '%s'\n%s", args[0].c_str(), kUsage);
    return 2;
  }
  if (args.size() < 2) {
    std::fprintf(stderr, "plcc check: no input files\n%s", kUsage);
    return 2;
  }
  plcc::Compilation c;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string text;
    if (!read_file(args[i], text)) {
      std::fprintf(stderr, "plcc: cannot read '%s'\n", args[i].c_str());
      return 2;
    }
    c.files.emplace_back(args[i], std::move(text));
  }
  plcc::compile(c);
  std::fputs(c.diagnostics.render_all().c_str(), stderr);
  return c.diagnostics.has_errors() ? 1 : 0;
}
