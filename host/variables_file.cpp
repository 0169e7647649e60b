// Reading the variables file and resolving the names a user types.
#include "host/variables_file.h"

#include <cstring>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace host {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline yields nothing after a final separator, so the empty last field is added by hand:
  // "0,CONFIG0.A,value," gives four parts, and parse can then say that the type is missing instead
  // of rejecting the whole row shape.
  if (!line.empty() && line.back() == sep) parts.emplace_back();
  return parts;
}

bool parse_uint(const std::string& text, uint32_t* out) {
  // Nine digits reach at most 999999999, so the sum below cannot overflow 32 bits. Longer text is
  // refused whatever its value, and *out changes only on success.
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return name.find("..") == std::string::npos;
}

}  // namespace

std::string Variable::short_name() const {
  const auto dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string Variable::leaf_name() const { return name.substr(name.rfind('.') + 1); }

std::string Variable::owner() const {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

bool Variable::is_global() const { return std::count(name.begin(), name.end(), '.') == 1; }

std::string Variable::cell_symbol() const {
  const auto first = name.find('.');
  if (first == std::string::npos) return {};
  const auto second = name.find('.', first + 1);
  // For "RES0.PUMP.SPEED" the dots are at 4 and 9, giving "RES0__PUMP". With one dot second is
  // npos; the count is then huge and substr stops at the end, so "CONFIG0.LAMP" gives
  // "CONFIG0__LAMP".
  return name.substr(0, first) + "__" + name.substr(first + 1, second - first - 1);
}

bool VariableTable::load(const std::string& path, std::string* error) {
  std::error_code ignored;
  // Some platforms let a directory be opened as a stream, which would later look like an empty
  // file. The error_code overload does not throw; a path that does not exist gives false and fails
  // at the open below.
  if (std::filesystem::is_directory(path, ignored)) {
    *error = "the variables file '" + path + "' is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the variables file '" + path + "'";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string why;
  if (!parse(text.str(), &why)) {
    *error = "the variables file '" + path + "' is not valid: " + why;
    return false;
  }
  return true;
}

bool VariableTable::parse(const std::string& text, std::string* error) {
  // Rows are checked and added one at a time, so after a failure the table holds the rows before
  // the bad line and not its earlier contents.
  rows_.clear();
  std::unordered_set<std::string> seen;  // names in upper case
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool header = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!header) {
      if (line != "index,name,kind,type") {
        *error = "line 1 is not the header 'index,name,kind,type'";
        return false;
      }
      header = true;
      continue;
    }
    const auto fields = split(line, ',');
    const std::string where = "line " + std::to_string(number) + ": ";
    Variable v;
    if (fields.size() != 4 || !parse_uint(fields[0], &v.index)) {
      *error = where + "expected 'index,name,kind,type'";
      return false;
    }
    // Indexes must run from 0 without gaps: the third row must carry 2. find and at rely on this
    // when they use a debug index directly as a position in rows_.
    if (v.index != rows_.size()) {
      *error = where + "index " + fields[0] + " where " + std::to_string(rows_.size()) +
               " was due";
      return false;
    }
    v.name = fields[1];
    v.kind = fields[2];
    v.type = fields[3];
    if (!valid_name(v.name)) {
      *error = where + "'" + v.name + "' is not a variable name";
      return false;
    }
    if (v.kind != "value" && v.kind != "bound") {
      *error = where + "cell kind '" + v.kind + "' is neither 'value' nor 'bound'";
      return false;
    }
    if (v.type.empty()) {
      *error = where + "no IEC type";
      return false;
    }
    // A type iec_type does not know keeps its spelling and the row is accepted; the value
    // functions below handle it when they get null.
    if (const IecType* t = iec_type(v.type)) v.type = t->name;  // one spelling: TIME_OF_DAY is TOD
    // Upper case because find ignores case: two names differing only in case could not be told
    // apart there.
    if (!seen.insert(upper(v.name)).second) {
      *error = where + "'" + v.name + "' is listed twice";
      return false;
    }
    rows_.push_back(std::move(v));
  }
  if (!header) {
    *error = "it is empty";
    return false;
  }
  if (rows_.empty()) {
    *error = "it lists no variable";
    return false;
  }
  return true;
}

const Variable* VariableTable::find(const std::string& text, std::string* error) const {
  uint32_t index = 0;
  // Text of one to nine digits is always an index, so an index out of range is an error and is not
  // tried as a name.
  if (parse_uint(text, &index)) {
    if (index < rows_.size()) return &rows_[index];
    *error = "no variable has debug index " + text + " (0 to " + std::to_string(rows_.size() - 1) +
             ")";
    return nullptr;
  }
  const std::string wanted = upper(text);
  std::vector<const Variable*> matches;
  for (const Variable& v : rows_) {
    const std::string name = upper(v.name);
    // A full name wins at once, even over trailing matches already collected from earlier rows.
    if (name == wanted) return &v;
    // The tail must start at a dot: "lamp" matches "CONFIG0.LAMP" but not "CONFIG0.REDLAMP". The
    // size test comes first because the subtractions would wrap for a shorter name.
    if (name.size() > wanted.size() && name.compare(name.size() - wanted.size(), wanted.size(),
                                                    wanted) == 0 &&
        name[name.size() - wanted.size() - 1] == '.') {
      matches.push_back(&v);
    }
  }
  auto parts = [](const Variable* v) { return std::count(v->name.begin(), v->name.end(), '.'); };
  if (!matches.empty()) {
    // Parts are compared by dots: "CONFIG0.X" has one and beats "RES0.P.X" with two. "RES0.P.X"
    // and "RES0.Q.X" alone tie at two, so both stay in best and the name is ambiguous.
    const auto fewest = parts(*std::min_element(
        matches.begin(), matches.end(),
        [&](const Variable* a, const Variable* b) { return parts(a) < parts(b); }));
    std::vector<const Variable*> best;
    for (const Variable* v : matches) {
      if (parts(v) == fewest) best.push_back(v);
    }
    if (best.size() == 1) return best.front();
    std::string names;
    for (const Variable* v : best) names += (names.empty() ? "" : ", ") + v->name;
    *error = "the variable name '" + text + "' is ambiguous: " + names;
    return nullptr;
  }
  *error = "unknown variable '" + text + "' (plcctl vars lists them)";
  return nullptr;
}

bool parse_value(const std::string& type, const std::string& text, std::vector<uint8_t>* bytes,
                 std::string* why) {
  std::string ignored;
  // why may be left out, so a local string takes its place and the code below can write the reason
  // unconditionally.
  if (why == nullptr) why = &ignored;
  const IecType* t = iec_type(type);
  IecValue v;
  if (t == nullptr) {
    *why = "plcctl knows no type " + type;
    return false;
  }
  if (!iec_parse(*t, text, &v, why)) return false;
  *bytes = iec_encode(*t, v);
  return true;
}

std::size_t value_width(const std::string& type) {
  const IecType* t = iec_type(type);
  return t != nullptr ? t->width : 0;
}

std::string value_text(const std::string& type, const RawValue& value) {
  const IecType* t = iec_type(type);
  return t != nullptr && value ? iec_table_text(*t, *value) : "?";
}

std::string value_csv(const std::string& type, const RawValue& value) {
  const IecType* t = iec_type(type);
  return t != nullptr && value ? iec_csv_text(*t, *value) : "?";
}

std::string value_json(const std::string& type, const RawValue& value) {
  const IecType* t = iec_type(type);
  return t != nullptr && value ? iec_json_text(*t, *value) : "null";
}

std::string value_literal(const std::string& type, const RawValue& value) {
  const IecType* t = iec_type(type);
  return t != nullptr && value ? iec_literal(*t, *value) : std::string();
}

std::string accepted_values(const std::string& type) {
  const IecType* t = iec_type(type);
  return t != nullptr ? t->range : "nothing plcctl can write";
}

std::string bad_value_line(const Variable& v, const std::string& text, const std::string& why) {
  return "bad value '" + text + "' for " + v.name + ": a " + v.type + " takes " + accepted_values(v.type) +
         (why.empty() ? "" : " (" + why + ")");
}

std::string library_stem(const std::string& library_path) {
  const auto slash = library_path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? library_path : library_path.substr(slash + 1);
  for (const char* suffix : {".so", ".dll", ".DLL", ".dylib"}) {
    const auto at = name.find(suffix);
    const std::size_t end = at == std::string::npos ? at : at + std::strlen(suffix);
    // libNAME.so, libNAME.so.0, NAME.dll: the suffix ends the name or a version follows.
    if (at != std::string::npos && at > 0 && (end == name.size() || name[end] == '.')) {
      name.erase(at);
      // For "libplcapp.so.0", at is 9 and end is 12, where a dot stands, so the name becomes
      // "libplcapp" and then "plcapp". A .dll keeps a leading "lib", and a name that is just "lib"
      // is not emptied.
      if (std::strcmp(suffix, ".so") == 0 || std::strcmp(suffix, ".dylib") == 0) {
        if (name.rfind("lib", 0) == 0 && name.size() > 3) name.erase(0, 3);
      }
      break;
    }
  }
  return name;
}

std::string variables_path_for(const std::string& library_path) {
  const auto slash = library_path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : library_path.substr(0, slash + 1);
  const std::string file = library_stem(library_path) + "-variables.csv";
  const std::string beside = dir + file;
#ifdef PLC_VARIABLES_FROM_LIBDIR
  // Installed, the file is data (share/plcapp); a build keeps it beside the
  // library. The installed folder holds each library's file by its name.
  std::error_code ignored;
  if (!std::filesystem::exists(beside, ignored)) {
    const std::string installed = PLC_VARIABLES_FROM_LIBDIR;
    const auto folder = installed.find_last_of('/');
    // Only the folder of the configured path is used, taken relative to the library's own folder;
    // the file name comes from this library's stem.
    return dir + (folder == std::string::npos ? std::string() : installed.substr(0, folder + 1)) + file;
  }
#endif
  return beside;
}

}  // namespace host
