/*
 * Turns byte offsets into lines and columns, and collected diagnostics into text. The constructor
 * records where each line starts, and the lookups search that table, so the text must not change
 * afterwards. Diagnostics go into one list in the order reported, which matters because a note
 * belongs to the entry before it; rendering then finds each place through its file index and the
 * table.
 */
#include "compiler/source.h"

#include <algorithm>

namespace plcc {

SourceFile::SourceFile(std::string file_name, std::string contents)
    : name(std::move(file_name)), text(std::move(contents)) {
  line_starts.push_back(0);
  for (std::uint32_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
}

std::uint32_t SourceFile::line_of(std::uint32_t offset) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<std::uint32_t>(it - line_starts.begin());
}

std::uint32_t SourceFile::column_of(std::uint32_t offset) const {
  return offset - line_starts[line_of(offset) - 1] + 1;
}

std::string_view SourceFile::line_text(std::uint32_t line) const {
  if (line == 0 || line > line_starts.size()) return {};
  std::uint32_t begin = line_starts[line - 1];
  std::uint32_t end = line < line_starts.size() ? line_starts[line] : static_cast<std::uint32_t>(text.size());
  // The view points into text, so it is valid only as long as this SourceFile is.
  std::string_view view(text.data() + begin, end - begin);
  while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) view.remove_suffix(1);
  return view;
}

void Diagnostics::add(Severity s, Location where, std::string message) {
  if (s == Severity::error) {
    if (saturated()) return;
    ++error_count_;
  }
  list_.push_back({s, where, std::move(message)});
}

void Diagnostics::error(Location where, std::string message) { add(Severity::error, where, std::move(message)); }
void Diagnostics::warning(Location where, std::string message) { add(Severity::warning, where, std::move(message)); }
void Diagnostics::note(Location where, std::string message) { add(Severity::note, where, std::move(message)); }

static const char* severity_name(Severity s) {
  switch (s) {
    case Severity::error: return "error";
    case Severity::warning: return "warning";
    case Severity::note: return "note";
  }
  return "error";
}

std::string Diagnostics::headline(const Diagnostic& d) const {
  const SourceFile& file = files_.at(d.where.file);
  // An offset past the end is reported at the end of the text; a file index out of range makes
  // at() throw.
  std::uint32_t offset = std::min<std::uint32_t>(d.where.offset, static_cast<std::uint32_t>(file.text.size()));
  return file.name + ":" + std::to_string(file.line_of(offset)) + ":" + std::to_string(file.column_of(offset)) +
         ": " + severity_name(d.severity) + ": " + d.message;
}

std::string Diagnostics::render(const Diagnostic& d) const {
  const SourceFile& file = files_.at(d.where.file);
  std::uint32_t offset = std::min<std::uint32_t>(d.where.offset, static_cast<std::uint32_t>(file.text.size()));
  std::string out = headline(d) + "\n";
  std::string_view line = file.line_text(file.line_of(offset));
  std::uint32_t column = file.column_of(offset);
  out += " ";
  out += line;
  // The same one-space margin as the source line, so column - 1 characters of padding put the
  // caret under its column.
  out += "\n ";
  // Keep tabs under tabs so the caret lines up in a terminal.
  for (std::uint32_t i = 0; i + 1 < column && i < line.size(); ++i) out += line[i] == '\t' ? '\t' : ' ';
  out += "^\n";
  return out;
}

std::uint32_t Diagnostics::line(Location where) const {
  const SourceFile& file = files_.at(where.file);
  return file.line_of(std::min<std::uint32_t>(where.offset, static_cast<std::uint32_t>(file.text.size())));
}

std::string Diagnostics::render_all() const {
  // In source order, as a one-pass compiler would print them; each error
  // keeps the notes that follow it.
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, end) of list_
  // Error, note, error become the groups [0, 2) and [2, 3); a note with nothing before it starts
  // its own group.
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].severity == Severity::note && !groups.empty()) {
      groups.back().second = i + 1;
    } else {
      groups.emplace_back(i, i + 1);
    }
  }
  // Only a group's first entry decides its position, and the stable sort leaves groups at the same
  // place in the order reported.
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    const Location& x = list_[a.first].where;
    const Location& y = list_[b.first].where;
    return x.file != y.file ? x.file < y.file : x.offset < y.offset;
  });
  std::string out;
  for (const auto& [first, end] : groups) {
    for (std::size_t i = first; i < end; ++i) out += render(list_[i]);
  }
  if (error_count_ >= kMaxErrors) out += "too many errors; stopped after " + std::to_string(kMaxErrors) + "\n";
  return out;
}

}  // namespace plcc
