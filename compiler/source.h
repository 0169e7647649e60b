// Source files and diagnostics: every layer of the compiler reports through
// one Diagnostics object, which renders them as GCC and Clang do
// (file:line:column: error: message, the line, a caret under the place).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plcc {

struct SourceFile {
  std::string name;
  std::string text;
  std::vector<std::uint32_t> line_starts;  // offset of each line's first byte

  SourceFile(std::string file_name, std::string contents);
  // 1-based line and column of a byte offset (columns count bytes, tabs as one).
  std::uint32_t line_of(std::uint32_t offset) const;
  std::uint32_t column_of(std::uint32_t offset) const;
  std::string_view line_text(std::uint32_t line) const;
};

// A place in one of the compilation's files.
struct Location {
  std::uint32_t file = 0;
  std::uint32_t offset = 0;
};

enum class Severity { error, warning, note };

struct Diagnostic {
  Severity severity;
  Location where;
  std::string message;
};

class Diagnostics {
 public:
  // The files a Location's index refers to; kept by the caller.
  explicit Diagnostics(const std::vector<SourceFile>& files) : files_(files) {}

  void error(Location where, std::string message);
  void warning(Location where, std::string message);
  void note(Location where, std::string message);

  bool has_errors() const { return error_count_ > 0; }
  std::size_t error_count() const { return error_count_; }
  const std::vector<Diagnostic>& all() const { return list_; }
  // One diagnostic in GCC's form, with its line and caret.
  std::string render(const Diagnostic& d) const;
  std::string render_all() const;
  // The 1-based line of a place, for messages that point back at an opener.
  std::uint32_t line(Location where) const;
  // "file:line:column: error: message" alone, for tests and summaries.
  std::string headline(const Diagnostic& d) const;

  // Past this many errors the rest are dropped: a file of garbage must not
  // produce megabytes of output.
  static constexpr std::size_t kMaxErrors = 50;
  bool saturated() const { return error_count_ >= kMaxErrors; }

 private:
  void add(Severity s, Location where, std::string message);

  const std::vector<SourceFile>& files_;
  std::vector<Diagnostic> list_;
  std::size_t error_count_ = 0;
};

}  // namespace plcc
