/*
 * Checks a parsed program and annotates its tree in place with types, resolved variables, callees
 * and literal values, reporting errors as diagnostics. One Checker runs over the whole program in
 * ordered passes: POU names, globals, each POU's variables, then the bodies, with the cycle and
 * configuration checks using what those passes gathered. Statements hand their expressions to
 * `expression`, which types them from the leaves up. A literal without a type stays open until its
 * context settles it. The error type marks what was already reported, and code that meets it stays
 * quiet.
 */
#include "compiler/sema.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "compiler/lexer.h"
#include "compiler/library_blocks.h"

namespace plcc {

// The switch has no default, so compilers that warn about unhandled enumerators will point here
// when a Section is added. The return after it covers a value outside the enumeration.
const char* section_keyword(Section s) {
  switch (s) {
    case Section::var: return "VAR";
    case Section::input: return "VAR_INPUT";
    case Section::output: return "VAR_OUTPUT";
    case Section::in_out: return "VAR_IN_OUT";
    case Section::external: return "VAR_EXTERNAL";
    case Section::global: return "VAR_GLOBAL";
    case Section::temp: return "VAR_TEMP";
  }
  return "VAR";
}

namespace {

// A constant's value: a sign and a 64-bit magnitude, so every literal of
// every integer type (-2^63 .. 2^64-1) has one, on 32-bit hosts too. An
// operation whose result leaves that range sets `overflow`.
struct Wide {
  // The sign is kept apart from the magnitude, so neither signed nor unsigned 64-bit limits apply
  // to the pair. `of` and the constructors keep zero non-negative; compare relies on that, since
  // it looks at the signs first and would put a negative zero below zero.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;

  Wide() = default;
  // The negation is done on the unsigned value because -v overflows for the smallest int64: 0 -
  // 2^63 modulo 2^64 is 2^63, the right magnitude.
  Wide(std::int64_t v) : negative(v < 0), magnitude(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v)) {}
  Wide(std::uint64_t v) : magnitude(v) {}
  // Lets plain int constants be compared with a Wide. Without it, an int would convert equally
  // well to both 64-bit constructors and the call would be ambiguous.
  Wide(int v) : Wide(static_cast<std::int64_t>(v)) {}
  static Wide of(bool negative, std::uint64_t magnitude) {
    Wide r;
    r.negative = negative && magnitude != 0;
    r.magnitude = magnitude;
    return r;
  }
  Wide operator-() const {
    Wide r = of(!negative, magnitude);
    r.overflow = overflow;
    return r;
  }
  // For two negatives the larger magnitude is the smaller number. With -3 and -5, `less` is true
  // (3 < 5) and equals a.negative, so the result is 1: -3 is greater.
  friend int compare(const Wide& a, const Wide& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    if (a.magnitude == b.magnitude) return 0;
    bool less = a.magnitude < b.magnitude;
    return (less != a.negative) ? -1 : 1;
  }
  friend bool operator<(const Wide& a, const Wide& b) { return compare(a, b) < 0; }
  friend bool operator>(const Wide& a, const Wide& b) { return compare(a, b) > 0; }
  friend bool operator<=(const Wide& a, const Wide& b) { return compare(a, b) <= 0; }
  friend bool operator>=(const Wide& a, const Wide& b) { return compare(a, b) >= 0; }
  // There is no operator!=; expressions such as `v != 0` rely on C++20 rewriting them in terms of
  // this one.
  friend bool operator==(const Wide& a, const Wide& b) { return compare(a, b) == 0; }
  friend Wide operator+(const Wide& a, const Wide& b) {
    Wide r;
    if (a.negative == b.negative) {
      r = of(a.negative, a.magnitude + b.magnitude);
      // Unsigned addition wraps, so a sum smaller than one of its operands has carried out of 64
      // bits: 2^64-1 plus 1 gives 0, which is below 2^64-1.
      r.overflow = r.magnitude < a.magnitude;
    } else if (a.magnitude >= b.magnitude) {
      r = of(a.negative, a.magnitude - b.magnitude);
    } else {
      // With unlike signs the smaller magnitude is taken from the larger, whose sign wins, so no
      // wrap is possible: 5 + -7 gives a negative 2.
      r = of(b.negative, b.magnitude - a.magnitude);
    }
    r.overflow = r.overflow || a.overflow || b.overflow;
    return r;
  }
  friend Wide operator-(const Wide& a, const Wide& b) { return a + (-b); }
  friend Wide operator*(const Wide& a, const Wide& b) {
    std::uint64_t m = 0;
    // The product is taken on the magnitudes alone and the builtin reports when it needs more than
    // 64 bits. The sign follows separately, and `of` clears it for a product of zero.
    bool over = __builtin_mul_overflow(a.magnitude, b.magnitude, &m);
    Wide r = of(a.negative != b.negative, m);
    r.overflow = over || a.overflow || b.overflow;
    return r;
  }
  // Both truncate towards zero, as C++ and the standard's integers do.
  friend Wide operator/(const Wide& a, const Wide& b) { return of(a.negative != b.negative, a.magnitude / b.magnitude); }
  // The remainder takes the sign of the dividend: -7 MOD 2 is -1, which matches -7 / 2 being -3.
  // Here and in operator/ the caller must have refused a zero divisor, as `fold` does, since the
  // division is a plain unsigned one.
  friend Wide operator%(const Wide& a, const Wide& b) { return of(a.negative, a.magnitude % b.magnitude); }
};

// The runtime's STRING cell holds this many bytes of text.
constexpr std::uint32_t kStringCapacity = 126;

struct StandardFunction {
  const char* name;
  // The formal names of the inputs, in order; "*" repeats the last one
  // numbered (IN1, IN2, ...) for the extensible functions.
  std::vector<const char*> inputs;
};

const std::vector<StandardFunction>& standard_functions() {
  // Built on first use and unchanged afterwards, so the pointers find_standard hands out stay
  // valid. A digit before the star is the first number of the series: MUX counts its inputs from
  // IN0, MIN and MAX from IN1. A function added here also needs its typing rule in standard_call,
  // whose last branch treats every name left over as a shift or rotation.
  static const std::vector<StandardFunction> kList = {
      {"ABS", {"IN"}},  {"SQRT", {"IN"}}, {"LN", {"IN"}},   {"LOG", {"IN"}},   {"EXP", {"IN"}},
      {"SIN", {"IN"}},  {"COS", {"IN"}},  {"TAN", {"IN"}},  {"ASIN", {"IN"}},  {"ACOS", {"IN"}},
      {"ATAN", {"IN"}}, {"TRUNC", {"IN"}}, {"EXPT", {"IN1", "IN2"}}, {"MOVE", {"IN"}},
      {"MIN", {"IN*"}}, {"MAX", {"IN*"}}, {"LIMIT", {"MN", "IN", "MX"}}, {"SEL", {"G", "IN0", "IN1"}},
      {"MUX", {"K", "IN0*"}}, {"SHL", {"IN", "N"}}, {"SHR", {"IN", "N"}}, {"ROL", {"IN", "N"}},
      {"ROR", {"IN", "N"}},
  };
  return kList;
}

const StandardFunction* find_standard(const std::string& upper_name) {
  // The comparison is exact, so the caller passes the name in upper case. Null means that it is
  // not a standard function.
  for (const StandardFunction& f : standard_functions()) {
    if (upper_name == f.name) return &f;
  }
  return nullptr;
}

// X_TO_Y between two elementary types.
bool conversion_types(const std::string& upper_name, Elementary& from, Elementary& to) {
  // DINT_TO_REAL splits at position 4 into DINT and, four characters further on, REAL. Both halves
  // must name elementary types, otherwise the result is false and `from` and `to` are left
  // untouched. STRING is accepted here and refused later by `conversion`, so such a name is still
  // reserved.
  std::size_t split = upper_name.find("_TO_");
  if (split == std::string::npos) return false;
  auto f = elementary_named(upper_name.substr(0, split));
  auto t = elementary_named(upper_name.substr(split + 4));
  if (!f || !t) return false;
  from = *f;
  to = *t;
  return true;
}

const char* op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::power: return "**";
    case BinaryOp::mul: return "*";
    case BinaryOp::div: return "/";
    case BinaryOp::mod: return "MOD";
    case BinaryOp::add: return "+";
    case BinaryOp::sub: return "-";
    case BinaryOp::lt: return "<";
    case BinaryOp::le: return "<=";
    case BinaryOp::gt: return ">";
    case BinaryOp::ge: return ">=";
    case BinaryOp::eq: return "=";
    case BinaryOp::ne: return "<>";
    case BinaryOp::bit_and: return "AND";
    case BinaryOp::bit_xor: return "XOR";
    case BinaryOp::bit_or: return "OR";
  }
  return "?";
}

// The is_elementary test has to come first in these helpers, because t.elementary is consulted
// only for an elementary type. An error type or a function block therefore answers false.
bool is_numeric(const Type& t) {
  return t.is_elementary() && (info(t.elementary).is_integer || info(t.elementary).is_real);
}
bool is_integer(const Type& t) { return t.is_elementary() && info(t.elementary).is_integer; }
bool is_real_type(const Type& t) { return t.is_elementary() && info(t.elementary).is_real; }
bool is_bits(const Type& t) { return t.is_elementary() && info(t.elementary).is_bit_string; }

// Reads the integer fields of a literal, so it is meant for integer literals. It goes through
// `of`, which turns the -0 that a folded sign can leave behind into a plain 0.
Wide constant_of(const Expr& e) { return Wide::of(e.negative, e.int_value); }

std::string to_string(const Wide& v) { return (v.negative ? "-" : "") + std::to_string(v.magnitude); }

// Holds the symbol tables for one program and one run. The tables point into the program's tree
// and do not own it, so the tree must outlive the Checker and its POUs and variables must not be
// moved meanwhile.
class Checker {
 public:
  Checker(Program& program, Diagnostics& d) : program_(program), diag_(d) {}

  void run() {
    // Each pass needs the ones before it: variable types may name any POU, a VAR_EXTERNAL looks up
    // the globals, and the bodies need the variables and result types of every POU, also of those
    // declared later in the files. check_call_cycles comes after the bodies because checking them
    // is what fills calls_.
    declare_pous();
    if (program_.configurations.size() > 1) {
      // Reported at the second configuration. All of them are still declared and checked, so that
      // their own errors show in the same run.
      diag_.error(program_.configurations[1]->where, "only one CONFIGURATION per application");
    }
    for (auto& c : program_.configurations) declare_globals(*c);
    for (auto& p : program_.pous) declare_variables(*p);
    check_recursive_instances();
    for (auto& p : program_.pous) check_body(*p);
    check_call_cycles();
    for (auto& c : program_.configurations) check_configuration(*c);
  }

 private:
  // ---- declarations ----
  void declare_pous() {
    for (auto& p : program_.pous) {
      std::string key = upper(p->name);
      // A POU without a name cannot be looked up, so it gets no entry. Its variables and body are
      // still checked, because those passes walk program_.pous and not this table.
      if (key.empty()) continue;
      // The name is refused because call_expression tries conversions and standard functions
      // before the program's own functions: a FUNCTION named MAX could not be reached.
      if (elementary_named(key) || find_standard(key) || is_conversion(key)) {
        diag_.error(p->where, "'" + p->name + "' is the name of a standard type or function");
        continue;
      }
      static const std::set<std::string> kRuntimeBlocks = {"LOGGER", "PYTHON_EVAL", "PYTHON_POLL", "PYTHON_GEAR"};
      if (kRuntimeBlocks.count(key) || library_block(key)) {
        diag_.error(p->where, "'" + p->name + "' is the name of a block of the runtime's library");
        continue;
      }
      // emplace keeps the first declaration, so uses of the name refer to that one. The duplicate
      // still has its body checked, in its own scope, since scopes_ is keyed by the POU and not by
      // its name.
      auto [it, fresh] = pous_.emplace(key, p.get());
      if (!fresh) {
        diag_.error(p->where, "duplicate declaration of '" + p->name + "'");
        diag_.note(it->second->where, "'" + it->second->name + "' was declared here");
      }
    }
  }
  // Throws the two types away; it tells whether a name is taken by a conversion.
  static bool is_conversion(const std::string& key) {
    Elementary a, b;
    return conversion_types(key, a, b);
  }

  Type resolve_type(const TypeName& t, bool allow_blocks, bool in_function) {
    // Turns a written type name into a Type, or reports why not and returns the error type, which
    // keeps later checks from complaining about the same variable again. `allow_blocks` is false
    // for a function's result, `in_function` is true inside a FUNCTION. An empty name gives the
    // error type without a message.
    if (t.name.empty()) return Type::error();
    std::string key = upper(t.name);
    if (auto e = elementary_named(key)) {
      // A length of 0 counts as none given. A bad length is reported, but the type itself is still
      // returned: STRING[200] exceeds 126 and the variable is a STRING all the same, so its uses
      // are checked as usual.
      if (t.string_length != 0) {
        if (*e != Elementary::STRING) {
          diag_.error(t.where, "only STRING takes a length, not " + key);
        } else if (t.string_length > kStringCapacity) {
          diag_.error(t.where, "STRING[" + std::to_string(t.string_length) + "] is longer than the " +
                                   std::to_string(kStringCapacity) + " bytes a STRING holds");
        }
      }
      return Type::of(*e);
    }
    static const std::set<std::string> kLater = {"DATE", "TIME_OF_DAY", "TOD", "DATE_AND_TIME", "DT",
                                                 "LTIME", "WSTRING", "CHAR", "WCHAR"};
    // Tested before the POU table, so these names give this message even if a POU has one of them.
    if (kLater.count(key)) {
      diag_.error(t.where, "type " + key + " is not supported yet");
      return Type::error();
    }
    auto it = pous_.find(key);
    // The runtime's library is asked first. A POU of the program serves as a type only if it is a
    // FUNCTION_BLOCK; programs and functions fall through to the message below.
    const Pou* block = library_block(key);
    if (!block && it != pous_.end() && it->second->kind == PouKind::function_block) block = it->second;
    if (block) {
      if (!allow_blocks) {
        diag_.error(t.where, "a function block instance cannot be declared here");
        return Type::error();
      }
      if (in_function) {
        diag_.error(t.where, "a FUNCTION cannot hold a function block instance ('" + t.name + "')");
        return Type::error();
      }
      return Type::fb(block);
    }
    if (it != pous_.end()) {
      diag_.error(t.where, "'" + t.name + "' is a " +
                               (it->second->kind == PouKind::program ? "PROGRAM" : "FUNCTION") + ", not a type");
      return Type::error();
    }
    diag_.error(t.where, "unknown type '" + t.name + "'");
    return Type::error();
  }

  // Globals of the configuration and of all its resources go into one table, so a name may be
  // declared once across them. current_ is null here: an initial value that names a global
  // resolves, and check_initial then refuses it as not being a constant.
  void declare_globals(Configuration& c) {
    auto add_blocks = [&](std::vector<VarBlock>& blocks) {
      for (VarBlock& b : blocks) {
        for (auto& v : b.vars) {
          v->type = resolve_type(v->type_name, true, false);
          check_initial(*v);
          auto [it, fresh] = globals_.emplace(upper(v->name), v.get());
          if (!fresh) duplicate(*v, *it->second);
        }
      }
    };
    add_blocks(c.globals);
    for (Resource& r : c.resources) add_blocks(r.globals);
  }

  void duplicate(const VarDecl& v, const VarDecl& first) {
    diag_.error(v.where, "duplicate declaration of '" + v.name + "'");
    diag_.note(first.where, "'" + first.name + "' was declared here");
  }

  void declare_variables(Pou& p) {
    // Taken by reference, which also creates the scope of a POU that has no variables.
    auto& scope = scopes_[&p];
    bool in_function = p.kind == PouKind::function;
    // The result type is resolved even if the function is never called, and before any body is
    // checked, since function_call copies it into the calling expression.
    if (in_function) p.result_type = resolve_type(p.result, false, true);
    for (VarBlock& b : p.blocks) {
      if (b.section == Section::global) {
        diag_.error(b.where, "VAR_GLOBAL belongs in a CONFIGURATION or RESOURCE, not in a POU");
        continue;
      }
      if (in_function && (b.section == Section::external)) {
        diag_.error(b.where, "a FUNCTION cannot have VAR_EXTERNAL");
        continue;
      }
      if (b.retain && (b.section == Section::temp || b.section == Section::in_out || in_function)) {
        // Here and for CONSTANT below, the block is reported but its variables are declared all
        // the same. Skipping them would add an unknown-name error for each use in the body.
        diag_.error(b.where, std::string("RETAIN cannot apply to ") +
                                 (in_function ? "a FUNCTION's variables" : section_keyword(b.section)));
      }
      if (b.constant && (b.section == Section::input || b.section == Section::output || b.section == Section::in_out)) {
        diag_.error(b.where, std::string("CONSTANT cannot apply to ") + section_keyword(b.section));
      }
      for (auto& v : b.vars) {
        v->owner = &p;
        // Function blocks are let through at first so that the next test can say which section
        // they were found in. Inside a FUNCTION, resolve_type refuses them itself.
        v->type = resolve_type(v->type_name, true, in_function);
        if (v->type.kind == TypeKind::function_block && b.section != Section::var) {
          diag_.error(v->type_name.where, std::string("a function block instance is declared in VAR, not in ") +
                                              section_keyword(b.section));
          // The error type keeps the variable declared, so its name is known in the body, while
          // uses of its value pass without further messages.
          v->type = Type::error();
        }
        if (v->type.is(Elementary::STRING) && b.section == Section::external) {
          diag_.error(v->type_name.where, "a STRING global cannot be used through VAR_EXTERNAL yet");
          v->type = Type::error();
        }
        std::string key = upper(v->name);
        // Inside a function its own name stands for the result, in lvalue and in `name`. A
        // variable of that name would hide the result, so it is not entered into the scope.
        if (key == upper(p.name) && in_function) {
          diag_.error(v->where, "'" + v->name + "' is the function's own name");
          continue;
        }
        // Upper-case keys make names case-insensitive: Speed and SPEED are duplicates. The first
        // one keeps the entry.
        auto [it, fresh] = scope.emplace(key, v.get());
        if (!fresh) {
          duplicate(*v, *it->second);
          continue;
        }
        if (b.section == Section::external) {
          resolve_external(*v);
        } else {
          check_initial(*v);
        }
        // An external is exempt because its value comes from the global it refers to.
        if (b.constant && !v->initial && b.section != Section::external) {
          diag_.error(v->where, "constant '" + v->name + "' needs an initial value");
        }
        // Variables arrive here in declaration order, which bind_arguments uses for positional
        // arguments. Duplicates and refused names have been skipped by now, so the names in the
        // list are unique.
        p.variables.push_back(v.get());
      }
    }
  }

  void resolve_external(VarDecl& v) {
    if (v.initial) diag_.error(v.initial->where, "a VAR_EXTERNAL takes no initial value");
    auto it = globals_.find(upper(v.name));
    if (it == globals_.end()) {
      // Without any CONFIGURATION among the inputs there is nothing to compare with, so POUs can
      // be checked on their own. v.global then stays unset.
      if (!program_.configurations.empty()) {
        diag_.error(v.where, "VAR_EXTERNAL '" + v.name + "' names no VAR_GLOBAL of the configuration");
      }
      return;
    }
    v.global = it->second;
    // The types must be equal; widening does not help, because the external and the global are one
    // variable that may be both read and written.
    if (!v.type.is_error() && !it->second->type.is_error() && !(v.type == it->second->type)) {
      diag_.error(v.where, "VAR_EXTERNAL '" + v.name + "' is declared " + v.type.name() + " but the global is " +
                               it->second->type.name());
    }
    // The reverse is accepted: an external declared CONSTANT over an ordinary global is a
    // read-only view, and `writable` refuses assignments through it.
    if (it->second->constant && !v.constant) {
      diag_.error(v.where, "VAR_EXTERNAL '" + v.name + "' names a constant global: declare it VAR_EXTERNAL CONSTANT");
    }
  }

  // Initial values are constants of the variable's type.
  void check_initial(VarDecl& v) {
    if (!v.initial) return;
    if (v.type.kind == TypeKind::function_block) {
      diag_.error(v.initial->where, "a function block instance takes no initial value");
      return;
    }
    if (v.type.is_error()) return;
    // Typing comes before the constant test because it folds: -1 or 2 * 3 is a single literal
    // afterwards and passes is_constant. A division by zero such as 1 / 0 is left unfolded and is
    // refused as not constant.
    Type t = expression(*v.initial, nullptr);
    if (t.is_error()) return;
    if (!is_constant(*v.initial)) {
      diag_.error(v.initial->where, "the initial value of '" + v.name + "' must be a constant");
      return;
    }
    assign_compatible(*v.initial, v.type, "initialise '" + v.name + "'");
  }
  // Valid once `expression` has run on `e`. A name is not a constant here, even if it refers to a
  // CONSTANT variable.
  static bool is_constant(const Expr& e) { return e.kind == ExprKind::literal; }

  // A function block that holds an instance of itself, directly or not, has no size.
  void check_recursive_instances() {
    for (auto& p : program_.pous) {
      if (p->kind != PouKind::function_block) continue;
      // A fresh set for each start, since the question is whether this very block is reached
      // again. If A holds B and B holds A, both are reported; a C that merely holds an A is not.
      std::set<const Pou*> seen;
      if (contains_instance_of(*p, p.get(), seen)) {
        diag_.error(p->where, "function block '" + p->name + "' contains an instance of itself");
      }
    }
  }
  bool contains_instance_of(const Pou& holder, const Pou* target, std::set<const Pou*>& seen) {
    for (const VarDecl* v : holder.variables) {
      if (v->type.kind != TypeKind::function_block || v->section == Section::in_out) continue;
      if (v->type.block == target) return true;
      // `seen` ends the walk when it meets a cycle that does not pass through `target`; without it
      // the recursion would not stop. It also spares a second visit to a block reached by two
      // paths.
      if (seen.insert(v->type.block).second && contains_instance_of(*v->type.block, target, seen)) return true;
    }
    return false;
  }

  // Recursion is not allowed in IEC 61131-3: refuse cycles in the call graph.
  void check_call_cycles() {
    for (auto& p : program_.pous) {
      // The same search as for instances, over the calls recorded while checking the bodies. Every
      // POU on a cycle gets its own message.
      std::set<const Pou*> seen;
      if (calls_reach(p.get(), p.get(), seen)) {
        diag_.error(p->where, "'" + p->name + "' calls itself (directly or through others); recursion is not allowed");
      }
    }
  }
  bool calls_reach(const Pou* from, const Pou* target, std::set<const Pou*>& seen) {
    // calls_[from] adds an empty set for a POU that calls nothing. The recursion may thus insert
    // into calls_ while this loop walks one of its sets, which is fine because std::map insertions
    // leave existing elements in place.
    for (const Pou* callee : calls_[from]) {
      if (callee == target) return true;
      if (seen.insert(callee).second && calls_reach(callee, target, seen)) return true;
    }
    return false;
  }

  // ---- bodies ----
  void check_body(Pou& p) {
    // current_ decides how names resolve: with a POU set, its scope; with null, the globals. It is
    // cleared at the end so that check_configuration, which also types expressions, does not look
    // into the last POU's variables.
    current_ = &p;
    loop_depth_ = 0;
    block(p.body);
    current_ = nullptr;
  }

  void block(Block& b) {
    for (auto& s : b) statement(*s);
  }

  void condition(Expr* e, const char* what) {
    // A condition may be absent from the tree, in which case there is nothing to check here. One
    // whose type is an error has already been reported.
    if (!e) return;
    Type t = expression(*e, nullptr);
    if (t.is_error()) return;
    // The test is on the exact type, so an untyped 1 is refused as a condition: its placeholder
    // type is DINT. TRUE and BOOL#1 are accepted.
    if (!t.is(Elementary::BOOL)) diag_.error(e->where, std::string("the condition of ") + what + " is " + t.name() + ", not BOOL");
  }

  void statement(Stmt& s) {
    switch (s.kind) {
      case StmtKind::assign: assignment(s); break;
      case StmtKind::call:
        if (s.value) call_statement(*s.value);
        break;
      case StmtKind::if_:
        condition(s.value.get(), "IF");
        block(s.body);
        for (ElsIf& e : s.elsifs) {
          condition(e.condition.get(), "ELSIF");
          block(e.body);
        }
        block(s.else_body);
        break;
      case StmtKind::case_: case_statement(s); break;
      case StmtKind::for_: for_statement(s); break;
      case StmtKind::while_:
        condition(s.value.get(), "WHILE");
        // The depth counts the loops around the current statement, so that an EXIT at depth 0 can
        // be refused. Each increment needs its decrement, or an EXIT after the loop would be
        // accepted.
        ++loop_depth_;
        block(s.body);
        --loop_depth_;
        break;
      case StmtKind::repeat:
        ++loop_depth_;
        // The body comes before the condition, as in the source, so the messages come out in
        // reading order.
        block(s.body);
        --loop_depth_;
        condition(s.value.get(), "REPEAT ... UNTIL");
        break;
      case StmtKind::exit:
        if (loop_depth_ == 0) diag_.error(s.where, "EXIT outside a loop");
        break;
      case StmtKind::return_:
      case StmtKind::empty:
        break;
    }
  }

  // What an assignment may write: a variable of this POU that is not an
  // input or a constant, an external, or an input of an instance.
  bool writable(const Expr& target, std::string& why) {
    // `target` must have been through lvalue, which sets target.variable. The function's own name
    // is the one target that lvalue accepts without a variable. On refusal `why` describes the
    // target for the message, or stays empty if there is nothing to describe.
    if (target.kind == ExprKind::name && target.variable == nullptr && current_ &&
        current_->kind == PouKind::function && upper(target.name) == upper(current_->name)) {
      return true;  // the function's result
    }
    const VarDecl* v = target.variable;
    if (!v) return false;
    // Both flags are tested because an external can be read-only by its own declaration or through
    // the global behind it.
    if (v->constant || (v->global && v->global->constant)) {
      why = "constant '" + v->name + "'";
      return false;
    }
    // For a plain name, everything but an input may be written here: locals, outputs, temporaries,
    // in-outs and externals.
    if (target.kind == ExprKind::name) {
      if (v->section == Section::input) {
        why = "input '" + v->name + "' of '" + current_->name + "'";
        return false;
      }
      return true;
    }
    // inst.member: inputs may be set from outside, outputs and locals not.
    if (v->section != Section::input) {
      why = "'" + target.base->name + "." + v->name + "', which is not an input of the instance";
      return false;
    }
    return true;
  }

  void assignment(Stmt& s) {
    // Both sides are typed before either result is looked at, so that errors on the left and on
    // the right show in one run.
    Type target = lvalue(*s.target);
    Type value = s.value ? expression(*s.value, target.is_error() ? nullptr : &target) : Type::error();
    if (target.is_error() || value.is_error()) return;
    std::string why;
    if (!writable(*s.target, why)) {
      diag_.error(start_of(*s.target), "cannot assign to " + (why.empty() ? "'" + s.target->name + "'" : why));
      return;
    }
    if (target.kind == TypeKind::function_block) {
      diag_.error(s.target->where, "cannot assign to a function block instance ('" + s.target->name + "')");
      return;
    }
    // This is where a literal on the right gets its type: for an INT x, `x := 5` arrives with 5
    // still untyped, and coerce_literal makes it an INT after checking the range.
    assign_compatible(*s.value, target, "assign to '" + s.target->name + "'");
  }

  // Where an expression begins: a member access begins at its instance.
  static Location start_of(const Expr& e) {
    // The node of a member access can carry a location further right than its instance, so the
    // chain is followed down to the innermost base.
    const Expr* x = &e;
    while (x->kind == ExprKind::member && x->base) x = x->base.get();
    return x->where;
  }

  // The target of an assignment or an output: a variable, not a call.
  Type lvalue(Expr& e) {
    // Assigning to the function's name sets its result. e.variable stays null, and that is how
    // `writable` recognises this case.
    if (e.kind == ExprKind::name && current_ && current_->kind == PouKind::function &&
        upper(e.name) == upper(current_->name) && !find_local(e.name)) {
      e.type = current_->result_type;
      return e.type;
    }
    if (e.kind != ExprKind::name && e.kind != ExprKind::member) {
      diag_.error(e.where, "expected a variable");
      return Type::error();
    }
    return expression(e, nullptr);
  }

  // Whether `value` (already typed) may be stored into `target`; reports why not.
  bool assign_compatible(Expr& value, const Type& target, const std::string& what) {
    // Nothing is reported if either type is an error, since that already was. The caller gets
    // false all the same.
    if (value.type.is_error() || target.is_error()) return false;
    // Has to precede the type comparisons, because an untyped literal carries a placeholder: 5 is
    // marked DINT and would otherwise be refused for an INT variable.
    if (value.untyped_literal) return coerce_literal(value, target, what);
    if (value.type == target) return true;
    // Widening leaves value.type as it is, so the node keeps its own type and differs from its
    // target's.
    if (value.type.is_elementary() && target.is_elementary() && widens_to(value.type.elementary, target.elementary)) {
      return true;
    }
    diag_.error(value.where, "cannot " + what + ": " + value.type.name() + " does not convert implicitly to " +
                                 target.name() + (value.type.is_elementary() && target.is_elementary()
                                                      ? " (use " + value.type.name() + "_TO_" + target.name() + ")"
                                                      : ""));
    return false;
  }

  // Gives an untyped literal its type, checking that its value fits.
  bool coerce_literal(Expr& e, const Type& target, const std::string& what) {
    // On success the literal has `target` as its type and is no longer untyped. On failure both
    // fields are unchanged. e.literal is not touched either way: an integer literal used as a REAL
    // is still LiteralKind::integer with a real type.
    if (!target.is_elementary()) {
      diag_.error(e.where, "cannot " + what + ": a number is not a " + target.name());
      return false;
    }
    const ElementaryInfo& t = info(target.elementary);
    if (e.literal == LiteralKind::real) {
      if (!t.is_real) {
        diag_.error(e.where, "cannot " + what + ": a real literal does not convert implicitly to " + target.name());
        return false;
      }
    } else {
      Wide v = constant_of(e);
      // The flag says that the digits did not fit 64 bits, so int_value cannot be trusted and is
      // not compared with any range.
      if (e.int_overflow) {
        diag_.error(e.where, "the literal does not fit any integer type");
        return false;
      }
      if (t.is_real) {
        // any integer literal is a valid real
      } else if (target.is(Elementary::BOOL)) {
        if (v != 0 && v != 1) {
          diag_.error(e.where, "cannot " + what + ": " + to_string(v) + " is not a BOOL (0 or 1)");
          return false;
        }
      } else if (t.is_integer || t.is_bit_string) {
        // Unsigned types and bit strings start at 0. For a UINT the limits are 0 and 65535, so
        // 70000 is refused and so is -1. Comparing as Wide avoids the mixed signed and unsigned
        // comparison that would make -1 look large.
        Wide low = t.is_signed ? Wide(min_signed(target.elementary)) : Wide(0);
        Wide high = Wide(max_unsigned(target.elementary));
        if (v < low || v > high) {
          diag_.error(e.where, "cannot " + what + ": " + to_string(v) + " is out of the range of " + target.name() +
                                   " (" + to_string(low) + ".." + to_string(high) + ")");
          return false;
        }
      } else {
        diag_.error(e.where, "cannot " + what + ": an integer does not convert implicitly to " + target.name());
        return false;
      }
    }
    e.untyped_literal = false;
    e.type = target;
    return true;
  }

  // The type an untyped literal takes with nothing else to decide.
  void settle(Expr& e) {
    // Does nothing to a typed expression, so callers may use it without asking first.
    if (!e.untyped_literal) return;
    if (e.literal == LiteralKind::real) {
      coerce_literal(e, Type::of(Elementary::LREAL), "use the literal");
      return;
    }
    Wide v = constant_of(e);
    // Takes the first of DINT, LINT and ULINT that holds the value. 5 becomes a DINT, 3000000000 a
    // LINT since it exceeds 2147483647, and 2^63 a ULINT.
    Elementary t = v >= Wide(INT32_MIN) && v <= Wide(INT32_MAX)                       ? Elementary::DINT
                   : v >= Wide(std::int64_t{INT64_MIN}) && v <= Wide(std::int64_t{INT64_MAX}) ? Elementary::LINT
                                                                                              : Elementary::ULINT;
    coerce_literal(e, Type::of(t), "use the literal");
  }

  const VarDecl* find_local(const std::string& name) const {
    // Looks in the scope of the POU being checked, without regard to case. Outside a body it finds
    // nothing, which sends `name` to the globals.
    if (!current_) return nullptr;
    auto s = scopes_.find(current_);
    if (s == scopes_.end()) return nullptr;
    auto it = s->second.find(upper(name));
    return it == s->second.end() ? nullptr : it->second;
  }

  // ---- expressions ----
  // `expected` is the type the context wants, used only to type literals early.
  Type expression(Expr& e, const Type* expected) {
    // Each branch stores its result in e.type as well as returning it, and may rewrite the node: a
    // folded operation comes back with the kind literal. A caller that depends on e.kind has to
    // look after this call.
    switch (e.kind) {
      case ExprKind::literal: return literal(e);
      case ExprKind::name: return name(e);
      case ExprKind::member: return member(e);
      case ExprKind::unary: return unary(e, expected);
      case ExprKind::binary: return binary(e, expected);
      case ExprKind::call: return call_expression(e);
    }
    return Type::error();
  }

  Type literal(Expr& e) {
    if (e.malformed) return e.type = Type::error();  // reported by the lexer
    if (!e.type_prefix.empty()) return typed_literal(e);
    switch (e.literal) {
      case LiteralKind::integer:
      case LiteralKind::real:
        // Caught here as well as in coerce_literal, so that an oversized literal has the error
        // type from the start and does not take part in folding.
        if (e.int_overflow) {
          diag_.error(e.where, "the literal does not fit any integer type");
          return e.type = Type::error();
        }
        // Untyped means that the context may still choose. Code that reads e.type for a final
        // answer has to settle or coerce the literal first.
        e.untyped_literal = true;
        // An untyped literal's type is settled by its context; this one is a placeholder.
        e.type = Type::of(e.literal == LiteralKind::real ? Elementary::LREAL : Elementary::DINT);
        return e.type;
      case LiteralKind::boolean: return e.type = Type::of(Elementary::BOOL);
      case LiteralKind::time: return e.type = Type::of(Elementary::TIME);
      case LiteralKind::string:
        if (e.string_value.size() > kStringCapacity) {
          // The type is still STRING after this message, so the expression around the literal is
          // checked as usual.
          diag_.error(e.where, "the string literal is " + std::to_string(e.string_value.size()) +
                                   " bytes, longer than the " + std::to_string(kStringCapacity) + " a STRING holds");
        }
        return e.type = Type::of(Elementary::STRING);
    }
    return Type::error();
  }

  Type typed_literal(Expr& e) {
    // The optional is read without a test: the prefix must name an elementary type in the form
    // elementary_named expects.
    Elementary t = *elementary_named(e.type_prefix);
    std::string what = "write " + e.type_prefix + "#";
    if (e.literal == LiteralKind::string) {
      if (t != Elementary::STRING) {
        diag_.error(e.where, e.type_prefix + "# takes a number, not a string");
        return e.type = Type::error();
      }
      return literal(e);
    }
    if (t == Elementary::STRING) {
      diag_.error(e.where, "STRING# takes a string");
      return e.type = Type::error();
    }
    if (e.literal == LiteralKind::boolean) {
      if (t != Elementary::BOOL) {
        diag_.error(e.where, e.type_prefix + "# takes a number, not TRUE or FALSE");
        return e.type = Type::error();
      }
      if (e.negative) {
        diag_.error(e.where, "BOOL# takes no sign");
        return e.type = Type::error();
      }
      return e.type = Type::of(t);
    }
    // Marked untyped so that coerce_literal can apply its range check, as for a plain literal:
    // BYTE#300 is out of 0..255. Success clears the mark, and the prefix then fixes the type:
    // INT#5 is an INT in every context.
    e.untyped_literal = true;
    if (e.literal == LiteralKind::real && !info(t).is_real) {
      diag_.error(e.where, e.type_prefix + "# takes an integer, not a real number");
      return e.type = Type::error();
    }
    if (e.negative && !info(t).is_signed) {
      diag_.error(e.where, e.type_prefix + " is unsigned: a negative value is out of its range");
      return e.type = Type::error();
    }
    if (!coerce_literal(e, Type::of(t), "write " + e.type_prefix + "#")) return e.type = Type::error();
    return e.type;
  }

  Type name(Expr& e) {
    const VarDecl* v = find_local(e.name);
    // Reached with no POU current, that is from an initial value or a configuration. Inside a body
    // a global is not found this way: it must be declared VAR_EXTERNAL, and the branch below says
    // so.
    if (!v && !current_) {
      auto it = globals_.find(upper(e.name));
      if (it != globals_.end()) v = it->second;
    }
    if (!v) {
      std::string key = upper(e.name);
      if (current_ && current_->kind == PouKind::function && key == upper(current_->name)) {
        // Reading the function's name yields its result variable. e.variable stays null because no
        // declaration stands for it.
        return e.type = current_->result_type;  // the result so far
      }
      if (globals_.count(key)) {
        diag_.error(e.where, "'" + e.name + "' is a global: declare it in VAR_EXTERNAL to use it here");
      } else if (pous_.count(key) || library_block(key) || find_standard(key) || is_conversion(key)) {
        diag_.error(e.where, "'" + e.name + "' is a POU or a function, not a variable");
      } else {
        diag_.error(e.where, "unknown name '" + e.name + "'");
      }
      return e.type = Type::error();
    }
    // Recorded for later users of the node, among them `writable` and for_statement.
    e.variable = v;
    return e.type = v->type;
  }

  Type member(Expr& e) {
    // The base is a full expression, so its own errors are reported there and the member is then
    // not looked up.
    Type base = expression(*e.base, nullptr);
    if (base.is_error()) return e.type = Type::error();
    if (base.kind != TypeKind::function_block) {
      diag_.error(e.where, "'" + e.base->name + "' is " + base.name() + ", which has no members");
      return e.type = Type::error();
    }
    const Pou* fb = base.block;
    for (const VarDecl* v : fb->variables) {
      if (upper(v->name) == upper(e.name)) {
        // Locals, temporaries and externals of the block are hidden from outside. They are found
        // first and refused with their own message, so they do not appear as missing.
        if (v->section != Section::input && v->section != Section::output && v->section != Section::in_out) {
          diag_.error(e.where, "'" + e.name + "' is internal to function block '" + fb->name +
                                   "'; only its inputs and outputs are visible");
          return e.type = Type::error();
        }
        // This is the declaration inside the block type, shared by all its instances. Which
        // instance is meant is told by e.base alone.
        e.variable = v;
        return e.type = v->type;
      }
    }
    diag_.error(e.where, "function block '" + fb->name + "' has no member '" + e.name + "'");
    return e.type = Type::error();
  }

  Type unary(Expr& e, const Type* expected) {
    Type t = expression(*e.left, expected);
    if (t.is_error()) return e.type = Type::error();
    if (e.unary == UnaryOp::negate) {
      if (e.left->untyped_literal) {
        // Fold the sign into the literal, so -128 is a SINT.
        Expr& lit = *e.left;
        e.kind = ExprKind::literal;
        e.literal = lit.literal;
        e.int_value = lit.int_value;
        // Flips the sign instead of setting it, so a double negation cancels: -(-5) folds from the
        // inside to a positive 5. The range is checked later, with the sign included, which is how
        // 128 gets into a SINT as -128.
        e.negative = !lit.negative;
        e.int_overflow = lit.int_overflow;
        e.real_value = -lit.real_value;
        e.untyped_literal = true;
        e.type = lit.type;
        // Comes last because `lit` refers to the node that is destroyed here.
        e.left.reset();
        return e.type;
      }
      // A typed literal is not folded above, so it reaches these tests like a variable of its type
      // would.
      if (is_integer(t) && !info(t.elementary).is_signed) {
        diag_.error(e.where, "cannot negate " + t.name() + ": it is unsigned");
        return e.type = Type::error();
      }
      if (!is_numeric(t) && !t.is(Elementary::TIME)) {
        diag_.error(e.where, "cannot negate " + t.name());
        return e.type = Type::error();
      }
      return e.type = t;
    }
    // NOT has no other operand to take a type from, so an untyped literal becomes a DINT or wider
    // and is refused as no bit string. BYTE#1 is accepted.
    settle(*e.left);
    t = e.left->type;
    if (!is_bits(t)) {
      diag_.error(e.where, "NOT takes BOOL or a bit string (BYTE..LWORD), not " + t.name());
      return e.type = Type::error();
    }
    return e.type = t;
  }

  // Folds an operation on two untyped literals into one literal.
  bool fold(Expr& e) {
    Expr& a = *e.left;
    Expr& b = *e.right;
    // One real operand makes the whole operation real: 7 / 2.0 folds to 3.5, whereas 7 / 2 stays
    // in integers and folds to 3.
    bool real = a.literal == LiteralKind::real || b.literal == LiteralKind::real;
    if (real) {
      auto as_real = [](const Expr& x) {
        if (x.literal == LiteralKind::real) return x.real_value;
        double m = static_cast<double>(x.int_value);
        return x.negative ? -m : m;
      };
      double x = as_real(a), y = as_real(b);
      double r;
      switch (e.binary) {
        case BinaryOp::add: r = x + y; break;
        case BinaryOp::sub: r = x - y; break;
        case BinaryOp::mul: r = x * y; break;
        case BinaryOp::div:
          if (y == 0) return false;
          r = x / y;
          break;
        // False means "not folded", not an error. `binary` goes on to type the operation as it
        // stands; comparisons, powers and divisions by zero take that way.
        default: return false;
      }
      e.kind = ExprKind::literal;
      e.literal = LiteralKind::real;
      e.real_value = r;
    } else {
      Wide x = constant_of(a), y = constant_of(b), r;
      switch (e.binary) {
        case BinaryOp::add: r = x + y; break;
        case BinaryOp::sub: r = x - y; break;
        case BinaryOp::mul: r = x * y; break;
        case BinaryOp::div:
          if (y == Wide(0)) return false;
          r = x / y;
          break;
        case BinaryOp::mod:
          if (y == Wide(0)) return false;
          r = x % y;
          break;
        default: return false;
      }
      // A result that does not fit the 64-bit magnitude is dropped and the operands are left as
      // they were, so nothing is stored in the node before this test.
      if (r.overflow) return false;
      e.kind = ExprKind::literal;
      e.literal = LiteralKind::integer;
      e.negative = r.negative;
      e.int_value = r.magnitude;
    }
    // The result is untyped again, so folding continues upwards and the context still decides: in
    // 2 + 3 * 4 the product becomes 12, then the sum 14, which may be stored in a SINT.
    e.untyped_literal = true;
    e.type = Type::of(real ? Elementary::LREAL : Elementary::DINT);
    // `a` and `b` refer to these nodes and must not be used after this point.
    e.left.reset();
    e.right.reset();
    return true;
  }

  // The type two operands combine in, converting literals and widening.
  Type common(Expr& e, Expr& a, Expr& b) {
    // Two untyped operands get this far when `fold` declined, for example in 1 < 2. They are
    // settled first, to LREAL if either is real, and the rest of the function then treats them as
    // typed.
    if (a.untyped_literal && b.untyped_literal) {
      if (a.literal == LiteralKind::real || b.literal == LiteralKind::real) {
        coerce_literal(a, Type::of(Elementary::LREAL), "use the literal");
        coerce_literal(b, Type::of(Elementary::LREAL), "use the literal");
      } else {
        settle(a);
        settle(b);
      }
    }
    std::string what = std::string("use it with '") + op_text(e.binary) + "'";
    if (a.untyped_literal) {
      // A single literal adapts to the other operand and not the other way round: for a BYTE b, b
      // = 16#FF compares as BYTE. With an INT variable, 1.5 is refused, since a real literal does
      // not become an INT.
      if (!coerce_literal(a, b.type, what)) return Type::error();
      return b.type;
    }
    if (b.untyped_literal) {
      if (!coerce_literal(b, a.type, what)) return Type::error();
      return a.type;
    }
    if (a.type == b.type) return a.type;
    if (a.type.is_elementary() && b.type.is_elementary()) {
      // Of two different types the wider one is used, if one widens to the other at all: INT +
      // DINT works in DINT. The nodes keep their own types; the common one is returned for
      // operand_type.
      if (widens_to(a.type.elementary, b.type.elementary)) return b.type;
      if (widens_to(b.type.elementary, a.type.elementary)) return a.type;
    }
    diag_.error(e.where, std::string("the operands of '") + op_text(e.binary) + "' are " + a.type.name() + " and " +
                             b.type.name() + ", which do not combine implicitly");
    return Type::error();
  }

  Type binary(Expr& e, const Type* expected) {
    // Both sides are typed before the error test so that each can report its own errors.
    Type lt = expression(*e.left, expected);
    Type rt = expression(*e.right, expected);
    if (lt.is_error() || rt.is_error()) return e.type = Type::error();
    Expr& a = *e.left;
    Expr& b = *e.right;
    const char* op = op_text(e.binary);
    auto refuse = [&](const std::string& why) {
      diag_.error(e.where, std::string("'") + op + "' " + why);
      return e.type = Type::error();
    };
    // After a successful fold the operands are gone and `a` and `b` dangle, hence the immediate
    // return.
    if (a.untyped_literal && b.untyped_literal && fold(e)) return e.type;
    switch (e.binary) {
      case BinaryOp::power: {
        // Base and exponent are typed independently and not brought to a common type. In 2 ** 3
        // the base becomes an LREAL and the exponent a DINT, and the result has the type of the
        // base.
        if (a.untyped_literal) coerce_literal(a, Type::of(Elementary::LREAL), "use it with '**'");
        if (b.untyped_literal) settle(b);
        if (!is_real_type(a.type)) return refuse("takes a REAL or LREAL base, not " + a.type.name());
        if (!is_numeric(b.type)) return refuse("takes a numeric exponent, not " + b.type.name());
        e.operand_type = a.type;
        return e.type = a.type;
      }
      case BinaryOp::add:
      case BinaryOp::sub:
        // TIME plus or minus TIME is settled here. Anything else with a TIME falls through to the
        // tests for numbers.
        if (a.type.is(Elementary::TIME) && (b.type.is(Elementary::TIME))) {
          e.operand_type = a.type;
          return e.type = a.type;
        }
        [[fallthrough]];
      case BinaryOp::mul:
      case BinaryOp::div: {
        // A duration may be scaled by a number, which keeps its own type: in T#1s * 3 the 3
        // becomes a DINT. This must come before `common`, which would try to turn the literal into
        // a TIME.
        if ((e.binary == BinaryOp::mul || e.binary == BinaryOp::div) && a.type.is(Elementary::TIME) &&
            (is_numeric(b.type) || b.untyped_literal)) {
          settle(b);
          e.operand_type = a.type;
          return e.type = a.type;
        }
        // The number may also stand first, but for a product alone: dividing a number by a TIME is
        // not accepted here.
        if (e.binary == BinaryOp::mul && b.type.is(Elementary::TIME) && (is_numeric(a.type) || a.untyped_literal)) {
          settle(a);
          e.operand_type = b.type;
          return e.type = b.type;
        }
        if (!is_numeric(a.type) && !a.untyped_literal) return refuse("takes numbers, not " + a.type.name());
        if (!is_numeric(b.type) && !b.untyped_literal) return refuse("takes numbers, not " + b.type.name());
        Type t = common(e, a, b);
        if (t.is_error()) return e.type = t;
        e.operand_type = t;
        return e.type = t;
      }
      case BinaryOp::mod: {
        // An untyped integer literal is let through because its type is still open. A real one is
        // refused at once, before `common` could settle it.
        if ((!is_integer(a.type) && !a.untyped_literal) || (a.untyped_literal && a.literal == LiteralKind::real)) {
          return refuse("takes integers, not " + a.type.name());
        }
        if ((!is_integer(b.type) && !b.untyped_literal) || (b.untyped_literal && b.literal == LiteralKind::real)) {
          return refuse("takes integers, not " + b.type.name());
        }
        Type t = common(e, a, b);
        e.operand_type = t;
        return e.type = t;
      }
      case BinaryOp::lt: case BinaryOp::le: case BinaryOp::gt: case BinaryOp::ge:
      case BinaryOp::eq: case BinaryOp::ne: {
        Type t = common(e, a, b);
        if (t.is_error()) return e.type = t;
        if (t.kind == TypeKind::function_block) return refuse("cannot compare function block instances");
        bool ordered = e.binary != BinaryOp::eq && e.binary != BinaryOp::ne;
        if (ordered && t.is(Elementary::BOOL)) {
          // BOOL is ordered in the standard (FALSE < TRUE); allowed.
        }
        // operand_type and type differ for comparisons: the operands are compared in their common
        // type, while the expression itself is a BOOL.
        e.operand_type = t;
        return e.type = Type::of(Elementary::BOOL);
      }
      case BinaryOp::bit_and: case BinaryOp::bit_xor: case BinaryOp::bit_or: {
        // The literal has to take the other side's type before it is settled: for a WORD w, w AND
        // 16#FF makes 16#FF a WORD. Settled first, it would be a DINT and be refused.
        if (a.untyped_literal && is_bits(b.type)) coerce_literal(a, b.type, std::string("use it with '") + op + "'");
        if (b.untyped_literal && is_bits(a.type)) coerce_literal(b, a.type, std::string("use it with '") + op + "'");
        settle(a);
        settle(b);
        if (!is_bits(a.type)) return refuse("takes BOOL or a bit string (BYTE..LWORD), not " + a.type.name());
        if (!is_bits(b.type)) return refuse("takes BOOL or a bit string (BYTE..LWORD), not " + b.type.name());
        Type t = common(e, a, b);
        e.operand_type = t;
        return e.type = t;
      }
    }
    return e.type = Type::error();
  }

  // ---- calls ----
  // Orders a call's arguments by the callee's formal names; reports mixing.
  bool formal_or_positional(const Expr& e) {
    bool any_formal = false, any_positional = false;
    // The conditional expression is an lvalue, so each argument sets the flag for its kind. A call
    // without arguments sets neither and passes.
    for (const Argument& a : e.args) (a.name.empty() ? any_positional : any_formal) = true;
    if (any_formal && any_positional) {
      diag_.error(e.where, "the call to '" + e.name + "' mixes formal (name :=) and positional arguments");
      return false;
    }
    return true;
  }

  Type call_expression(Expr& e) {
    std::string key = upper(e.name);
    if (!formal_or_positional(e)) return e.type = Type::error();
    Elementary from, to;
    // Conversions and standard functions come first; declare_pous refuses POUs with such names, so
    // none is hidden. The branches after function_call all report an error and differ in how well
    // they can say what the name is.
    if (conversion_types(key, from, to)) return conversion(e, from, to);
    if (const StandardFunction* f = find_standard(key)) return standard_call(e, *f);
    auto it = pous_.find(key);
    if (it != pous_.end() && it->second->kind == PouKind::function) return function_call(e, *it->second);
    if (it != pous_.end() && it->second->kind == PouKind::program) {
      diag_.error(e.where, "PROGRAM '" + e.name + "' cannot be called; instantiate it in a RESOURCE");
      return e.type = Type::error();
    }
    if (const VarDecl* v = find_local(e.name); v && v->type.kind == TypeKind::function_block) {
      diag_.error(e.where, "the call of instance '" + e.name + "' is a statement, not a value; read its outputs as " +
                               e.name + ".Q");
      return e.type = Type::error();
    }
    if (it != pous_.end() || library_block(key)) {
      diag_.error(e.where, "'" + e.name + "' is a FUNCTION_BLOCK type; call an instance of it");
      return e.type = Type::error();
    }
    diag_.error(e.where, "unknown function '" + e.name + "'");
    return e.type = Type::error();
  }

  // The arguments of a standard function in formal order (nulls for gaps).
  std::vector<Expr*> standard_arguments(Expr& e, const StandardFunction& f, std::size_t& count_ok) {
    // Collects the arguments by position. On any error count_ok is 0; otherwise it is the number
    // of arguments and the list has no null in it. Positional and formal arguments do not meet
    // here, since call_expression has refused the mixture before.
    std::vector<Expr*> ordered;
    bool extensible = !f.inputs.empty() && std::string(f.inputs.back()).back() == '*';
    for (Argument& a : e.args) {
      if (a.is_output) {
        diag_.error(a.where, "'" + e.name + "' has no outputs");
        count_ok = 0;
        return {};
      }
      if (a.name.empty()) {
        ordered.push_back(a.value.get());
        continue;
      }
      std::string n = upper(a.name);
      std::size_t index = SIZE_MAX;
      for (std::size_t i = 0; i < f.inputs.size(); ++i) {
        std::string formal = f.inputs[i];
        if (formal.back() == '*') {
          formal.pop_back();
          std::string stem = formal;
          while (!stem.empty() && isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
          // Separates the stem from the number the series starts with. For MUX, IN0 gives the stem
          // IN and first 0, so IN2 lands at index 1 + 2 = 3, after K. For MIN, IN has no digits
          // and first is 1, so IN2 lands at index 1.
          int first = formal.size() > stem.size() ? std::stoi(formal.substr(stem.size())) : 1;
          // At most three digits are accepted, which keeps stoi in range and bounds the resize
          // below for an input name with a huge number.
          if (n.rfind(stem, 0) == 0 && n.size() > stem.size() && n.size() - stem.size() <= 3 &&
              std::all_of(n.begin() + static_cast<long>(stem.size()), n.end(), [](char c) { return isdigit(c); })) {
            int k = std::stoi(n.substr(stem.size()));
            if (k >= first) index = i + static_cast<std::size_t>(k - first);
          }
        } else if (n == formal) {
          index = i;
        }
      }
      if (index == SIZE_MAX) {
        diag_.error(a.where, "'" + e.name + "' has no input '" + a.name + "'");
        count_ok = 0;
        return {};
      }
      // Formal arguments may come in any order, so the list grows with nulls that later arguments
      // can fill.
      if (ordered.size() <= index) ordered.resize(index + 1, nullptr);
      if (ordered[index]) {
        diag_.error(a.where, "input '" + a.name + "' is given twice");
        count_ok = 0;
        return {};
      }
      ordered[index] = a.value.get();
    }
    std::size_t fixed = extensible ? f.inputs.size() - 1 : f.inputs.size();
    // The extensible functions need at least two of the repeated input: MIN takes two arguments or
    // more, MUX three with its selector. MAX(IN1 := a, IN3 := b) has the length 3 but a null in
    // the middle, and is refused by the last test.
    std::size_t minimum = extensible ? fixed + 2 : fixed;
    if (ordered.size() < minimum || (!extensible && ordered.size() > fixed) ||
        std::find(ordered.begin(), ordered.end(), nullptr) != ordered.end()) {
      diag_.error(e.where, "'" + e.name + "' takes " +
                               (extensible ? "at least " + std::to_string(minimum) : std::to_string(fixed)) +
                               " argument" + (minimum == 1 && !extensible ? "" : "s") + ", given " +
                               std::to_string(e.args.size()));
      count_ok = 0;
      return {};
    }
    count_ok = ordered.size();
    return ordered;
  }

  Type conversion(Expr& e, Elementary from, Elementary to) {
    e.builtin = upper(e.name);
    if (from == Elementary::STRING || to == Elementary::STRING) {
      diag_.error(e.where, "'" + e.name + "': conversions to and from STRING are not supported yet");
      return e.type = Type::error();
    }
    if (e.args.size() != 1 || e.args[0].is_output || (!e.args[0].name.empty() && upper(e.args[0].name) != "IN")) {
      diag_.error(e.where, "'" + e.name + "' takes one input, IN");
      return e.type = Type::error();
    }
    // The argument must fit the type before _TO_, by the rules of an assignment: DINT_TO_REAL
    // accepts an INT because it widens, and BYTE_TO_INT(300) is refused because 300 is no BYTE.
    Expr& arg = *e.args[0].value;
    Type t = expression(arg, nullptr);
    if (t.is_error()) return e.type = Type::error();
    if (!assign_compatible(arg, Type::of(from), "convert with '" + e.name + "'")) return e.type = Type::error();
    return e.type = Type::of(to);
  }

  Type standard_call(Expr& e, const StandardFunction& f) {
    e.builtin = f.name;
    std::size_t count = 0;
    // Typed without a context, so that literals stay open until the rule for the function at hand
    // decides about them. From here on `args` is complete, and the branches index it without
    // further tests.
    std::vector<Expr*> args = standard_arguments(e, f, count);
    if (count == 0) return e.type = Type::error();
    for (Expr* a : args) {
      if (expression(*a, nullptr).is_error()) return e.type = Type::error();
    }
    // Copied into a std::string so that the comparisons below compare text and not pointers.
    std::string name = f.name;
    auto wrong = [&](Expr& a, const std::string& want) {
      diag_.error(a.where, "'" + name + "' takes " + want + ", not " + a.type.name());
      return e.type = Type::error();
    };
    // Combines a run of arguments into one type, widening as operators do.
    auto unify = [&](std::size_t first) -> Type {
      // Works in two rounds: first the widest type among the typed arguments from `first` on, then
      // every argument is fitted to it. For an INT i and a DINT d, MAX(i, 5, d) goes from INT to
      // DINT, and the 5 becomes a DINT in the second round.
      Type t = Type::error();
      Expr* typed = nullptr;
      for (std::size_t i = first; i < args.size(); ++i) {
        if (!args[i]->untyped_literal) {
          if (!typed) {
            typed = args[i];
            t = args[i]->type;
          } else if (!(t == args[i]->type)) {
            if (t.is_elementary() && args[i]->type.is_elementary() && widens_to(t.elementary, args[i]->type.elementary)) {
              t = args[i]->type;
            } else if (!(t.is_elementary() && args[i]->type.is_elementary() &&
                         widens_to(args[i]->type.elementary, t.elementary))) {
              diag_.error(args[i]->where, "the inputs of '" + name + "' are " + t.name() + " and " +
                                              args[i]->type.name() + ", which do not combine implicitly");
              return Type::error();
            }
          }
        }
      }
      // With literals alone, one real makes them all LREAL, as in MAX(1, 2.5). Otherwise the first
      // one is settled and its type is used for the rest.
      if (!typed) {
        bool real = false;
        for (std::size_t i = first; i < args.size(); ++i) real = real || args[i]->literal == LiteralKind::real;
        Expr& a = *args[first];
        if (real) {
          t = Type::of(Elementary::LREAL);
        } else {
          settle(a);
          t = a.type;
        }
      }
      for (std::size_t i = first; i < args.size(); ++i) {
        if (!assign_compatible(*args[i], t, "use it with '" + name + "'")) return Type::error();
      }
      return t;
    };
    if (name == "ABS") {
      Type t = unify(0);
      if (t.is_error()) return e.type = t;
      if (!is_numeric(t)) return wrong(*args[0], "a number");
      return e.type = t;
    }
    if (name == "TRUNC") {
      if (args[0]->untyped_literal) coerce_literal(*args[0], Type::of(Elementary::LREAL), "use it with 'TRUNC'");
      if (!is_real_type(args[0]->type)) return wrong(*args[0], "REAL or LREAL");
      // The result is a DINT for both REAL and LREAL.
      return e.type = Type::of(Elementary::DINT);
    }
    if (name == "SQRT" || name == "LN" || name == "LOG" || name == "EXP" || name == "SIN" || name == "COS" ||
        name == "TAN" || name == "ASIN" || name == "ACOS" || name == "ATAN") {
      // A literal becomes an LREAL, so SQRT(2) is accepted. An INT variable is not widened here
      // and is refused.
      if (args[0]->untyped_literal) coerce_literal(*args[0], Type::of(Elementary::LREAL), "use it with '" + name + "'");
      if (!is_real_type(args[0]->type)) return wrong(*args[0], "REAL or LREAL");
      return e.type = args[0]->type;
    }
    if (name == "EXPT") {
      // Follows the same rule as the ** operator: a real base, an independent numeric exponent,
      // and the result in the type of the base.
      if (args[0]->untyped_literal) coerce_literal(*args[0], Type::of(Elementary::LREAL), "use it with 'EXPT'");
      settle(*args[1]);
      if (!is_real_type(args[0]->type)) return wrong(*args[0], "a REAL or LREAL base");
      if (!is_numeric(args[1]->type)) return wrong(*args[1], "a numeric exponent");
      return e.type = args[0]->type;
    }
    if (name == "MOVE") {
      settle(*args[0]);
      if (args[0]->type.kind == TypeKind::function_block) return wrong(*args[0], "a value");
      return e.type = args[0]->type;
    }
    if (name == "MIN" || name == "MAX" || name == "LIMIT") {
      Type t = unify(0);
      if (t.is_error()) return e.type = t;
      if (!t.is_elementary() || t.is(Elementary::STRING)) return wrong(*args[0], "numbers, bit strings or TIME");
      return e.type = t;
    }
    if (name == "SEL") {
      // The selector is checked apart from the inputs, which are unified from index 1 on. A
      // literal 0 or 1 is accepted as the BOOL.
      if (expression_is_not(*args[0], Elementary::BOOL)) return wrong(*args[0], "a BOOL selector G");
      Type t = unify(1);
      if (t.is_error()) return e.type = t;
      return e.type = t;
    }
    if (name == "MUX") {
      // Settled on its own, so the type of K has no influence on the type of the inputs or the
      // result.
      settle(*args[0]);
      if (!is_integer(args[0]->type)) return wrong(*args[0], "an integer selector K");
      Type t = unify(1);
      if (t.is_error()) return e.type = t;
      return e.type = t;
    }
    // SHL, SHR, ROL, ROR
    if (args[0]->untyped_literal) {
      diag_.error(args[0]->where, "'" + name + "' needs a typed bit string: write WORD#" + to_string(constant_of(*args[0])));
      return e.type = Type::error();
    }
    // BOOL is excluded by name here, whereas the logical operators accept it.
    if (!is_bits(args[0]->type) || args[0]->type.is(Elementary::BOOL)) return wrong(*args[0], "a bit string (BYTE..LWORD)");
    settle(*args[1]);
    if (!is_integer(args[1]->type)) return wrong(*args[1], "an integer count N");
    return e.type = args[0]->type;
  }

  bool expression_is_not(Expr& e, Elementary t) {
    // Gives an untyped literal the wanted type on the way, so a caller may read e.type afterwards.
    if (e.untyped_literal) return !coerce_literal(e, Type::of(t), "use it as a selector");
    return !e.type.is(t);
  }

  Type function_call(Expr& e, const Pou& f) {
    e.callee = &f;
    // Records the edge for check_call_cycles. Outside a body there is no caller to record.
    if (current_) calls_[current_].insert(&f);
    std::vector<const VarDecl*> inputs;
    // Keeps inputs and in-outs in declaration order, which is the order positional arguments are
    // matched in. Outputs can be given by name alone.
    for (const VarDecl* v : f.variables) {
      if (v->section == Section::input || v->section == Section::in_out) inputs.push_back(v);
    }
    bind_arguments(e, f, inputs, true);
    return e.type = f.result_type;
  }

  // Checks a call's arguments against the callee's inputs (and, for
  // formal calls, its outputs); positional arguments follow declaration order.
  void bind_arguments(Expr& e, const Pou& callee, const std::vector<const VarDecl*>& positional, bool is_function) {
    // `given` catches a parameter named twice and later tells which in-outs are absent. `next` is
    // the position of the next unnamed argument. An error in one argument does not stop the others
    // from being checked, except when there are too many.
    std::set<const VarDecl*> given;
    std::size_t next = 0;
    for (Argument& a : e.args) {
      const VarDecl* param = nullptr;
      if (a.name.empty()) {
        if (next >= positional.size()) {
          diag_.error(a.where, "too many arguments to '" + callee.name + "' (it takes " +
                                   std::to_string(positional.size()) + ")");
          return;
        }
        param = positional[next++];
      } else {
        for (const VarDecl* v : callee.variables) {
          if (upper(v->name) == upper(a.name)) param = v;
        }
        if (!param || (param->section != Section::input && param->section != Section::output &&
                       param->section != Section::in_out)) {
          diag_.error(a.where, "'" + callee.name + "' has no input or output '" + a.name + "'");
          continue;
        }
      }
      if (!given.insert(param).second) {
        diag_.error(a.where, "'" + param->name + "' is given twice");
        continue;
      }
      if (a.is_output) {
        if (param->section != Section::output) {
          diag_.error(a.where, "'" + param->name + "' is not an output of '" + callee.name + "': use ':='");
          continue;
        }
        Type target = lvalue(*a.value);
        if (target.is_error()) continue;
        std::string why;
        if (!writable(*a.value, why)) {
          diag_.error(a.value->where, "cannot write output '" + param->name + "' to " + (why.empty() ? "this" : why));
          continue;
        }
        // The value flows from the callee to the caller, so the widening is tested in that
        // direction: an INT output may go into a DINT variable, a DINT output not into an INT one.
        if (!(param->type == target) &&
            !(param->type.is_elementary() && target.is_elementary() && widens_to(param->type.elementary, target.elementary))) {
          diag_.error(a.value->where, "output '" + param->name + "' is " + param->type.name() + " and cannot be stored in " +
                                          target.name());
        }
        continue;
      }
      if (param->section == Section::output) {
        diag_.error(a.where, "'" + param->name + "' is an output of '" + callee.name + "': use '=>'");
        continue;
      }
      if (param->section == Section::in_out) {
        // An in-out is both read and written, so it needs a variable that may be assigned to, of
        // exactly the parameter's type; widening would work in one direction alone.
        Type t = lvalue(*a.value);
        if (t.is_error()) continue;
        if (a.value->kind != ExprKind::name && a.value->kind != ExprKind::member) {
          diag_.error(a.value->where, "VAR_IN_OUT '" + param->name + "' needs a variable");
          continue;
        }
        std::string why;
        if (!writable(*a.value, why)) {
          diag_.error(a.value->where, "VAR_IN_OUT '" + param->name + "' needs a writable variable, not " + why);
          continue;
        }
        if (!(t == param->type)) {
          diag_.error(a.value->where, "VAR_IN_OUT '" + param->name + "' is " + param->type.name() + ", given " + t.name());
        }
        continue;
      }
      Type t = expression(*a.value, &param->type);
      if (t.is_error()) continue;
      // Inputs follow the rules of an assignment, so literals are range-checked against the
      // parameter's type and smaller types widen.
      assign_compatible(*a.value, param->type, "pass it as '" + param->name + "'");
    }
    for (const VarDecl* v : positional) {
      // An in-out has nothing to fall back on, so every call must give it. Plain inputs may be
      // left out in formal calls and in calls of instances; a function called by position with too
      // few arguments is reported once.
      if (v->section == Section::in_out && !given.count(v)) {
        diag_.error(e.where, "the call to '" + callee.name + "' does not give VAR_IN_OUT '" + v->name + "'");
      } else if (is_function && v->section == Section::input && !given.count(v) && !v->initial &&
                 e.args.size() < positional.size() && !e.args.empty() && e.args[0].name.empty()) {
        diag_.error(e.where, "too few arguments to '" + callee.name + "' (it takes " + std::to_string(positional.size()) + ")");
        return;
      }
    }
  }

  void call_statement(Expr& e) {
    if (e.kind != ExprKind::call) return;
    if (!formal_or_positional(e)) return;
    // Local names are looked up first, so an instance is found before any function. Statements are
    // checked within check_body, so current_ is set when it is used as a key below.
    const VarDecl* v = find_local(e.name);
    if (v && v->type.kind == TypeKind::function_block) {
      e.variable = v;
      const Pou& fb = *v->type.block;
      // The edge goes to the block's type and not to the instance, so two instances of one type
      // count as the same node in the search for cycles.
      calls_[current_].insert(&fb);
      std::vector<const VarDecl*> inputs;
      for (const VarDecl* p : fb.variables) {
        if (p->section == Section::input || p->section == Section::in_out) inputs.push_back(p);
      }
      bind_arguments(e, fb, inputs, false);
      e.type = Type::error();  // a call statement has no value
      e.callee = &fb;
      return;
    }
    if (v) {
      diag_.error(e.where, "'" + e.name + "' is " + v->type.name() + ", not a function block instance");
      return;
    }
    Type t = call_expression(e);
    (void)t;  // a function's result may be dropped
  }

  void case_statement(Stmt& s) {
    Type t = expression(*s.value, nullptr);
    if (!t.is_error()) {
      // A literal selector is still untyped at this point and needs a definite type before the
      // labels are compared with it.
      settle(*s.value);
      t = s.value->type;
      if (!is_integer(t)) {
        diag_.error(s.value->where, "the CASE selector is " + t.name() + ", not an integer");
        t = Type::error();
      }
    }
    std::vector<std::pair<Wide, Wide>> seen;
    for (CaseArm& arm : s.arms) {
      for (CaseLabel& label : arm.labels) {
        Wide low, high;
        // A bad label is skipped, and the loop goes on with the next one. The arm's body is
        // checked in any case.
        if (!case_value(*label.low, t, low)) continue;
        high = low;
        if (label.high && !case_value(*label.high, t, high)) continue;
        if (high < low) {
          diag_.error(label.where, "the CASE range " + to_string(low) + ".." + to_string(high) + " is empty");
          continue;
        }
        for (auto& [a, b] : seen) {
          // Two ranges overlap when each starts no later than the other ends. With 1..5 seen, 4..8
          // gives 4 <= 5 and 1 <= 8, and the message names the larger of the two starts, 4.
          if (low <= b && a <= high) {
            diag_.error(label.where, "CASE value " + to_string(a < low ? low : a) + " appears twice");
            break;
          }
        }
        seen.emplace_back(low, high);
        // Stores the 64-bit pattern: -5 becomes 2^64 - 5, which reads back as -5. A ULINT label
        // above 2^63-1 therefore appears as a negative number, 2^64-1 as -1, and has to be read by
        // the selector's type.
        label.low_value = static_cast<std::int64_t>(low.negative ? 0 - low.magnitude : low.magnitude);
        label.high_value = static_cast<std::int64_t>(high.negative ? 0 - high.magnitude : high.magnitude);
      }
      block(arm.body);
    }
    block(s.else_body);
  }

  bool case_value(Expr& e, const Type& selector, Wide& value) {
    Type t = expression(e, nullptr);
    if (t.is_error()) return false;
    // Tested after typing, so a folded label such as 2 + 1 is accepted. The name of a constant is
    // not.
    if (e.kind != ExprKind::literal || e.literal != LiteralKind::integer) {
      diag_.error(e.where, "a CASE label is an integer constant");
      return false;
    }
    // Without a valid selector there is nothing to compare with. The label has had its own errors
    // reported by then.
    if (selector.is_error()) return false;
    if (!assign_compatible(e, selector, "compare it with the selector")) return false;
    value = constant_of(e);
    return true;
  }

  void for_statement(Stmt& s) {
    Type t = lvalue(*s.target);
    if (!t.is_error()) {
      const VarDecl* v = s.target->variable;
      std::string why;
      if (!is_integer(t)) {
        diag_.error(s.target->where, "the FOR control variable '" + s.target->name + "' is " + t.name() +
                                         ", not an integer");
        // With `t` set to the error type, the bounds and the body are still checked, but the
        // bounds are no longer compared with a control variable that was refused.
        t = Type::error();
      } else if (!writable(*s.target, why)) {
        diag_.error(s.target->where, "cannot use " + why + " as the FOR control variable");
        t = Type::error();
      } else if (v && v->section == Section::external) {
        diag_.error(s.target->where, "the FOR control variable must be local, not VAR_EXTERNAL");
      }
    }
    for (Expr* part : {s.value.get(), s.to.get(), s.by.get()}) {
      // A null part is skipped; BY, for one, is optional.
      if (!part) continue;
      Type pt = expression(*part, t.is_error() ? nullptr : &t);
      // Reached after typing the bound, so its own errors show even if the control variable is
      // unusable.
      if (pt.is_error() || t.is_error()) continue;
      assign_compatible(*part, t, "use it as a bound of the FOR over " + t.name());
    }
    if (s.by && s.by->kind == ExprKind::literal && s.by->int_value == 0 && !s.by->type.is_error()) {
      diag_.error(s.by->where, "a FOR loop's BY step of 0 never ends");
    }
    ++loop_depth_;
    block(s.body);
    --loop_depth_;
  }

  // ---- configuration ----
  void check_configuration(Configuration& c) {
    if (c.resources.empty()) diag_.error(c.where, "CONFIGURATION '" + c.name + "' has no RESOURCE");
    // Declared outside the loop over the resources, so the name of a program instance must be
    // unique in the whole configuration.
    std::set<std::string> instance_names;
    for (Resource& r : c.resources) {
      if (r.tasks.size() > 1) {
        diag_.error(r.tasks[1].where, "only one TASK per resource is supported; its interval is the runtime's tick");
      }
      for (TaskDecl& t : r.tasks) {
        if (pous_.count(upper(t.name))) diag_.error(t.where, "task '" + t.name + "' has the name of a POU");
        if (t.interval) {
          Type it = expression(*t.interval, nullptr);
          if (!it.is_error()) {
            // The INTERVAL must be one TIME literal: a product such as T#10ms * 2 has the type
            // TIME but is not folded, so it is refused.
            if (!it.is(Elementary::TIME) || t.interval->kind != ExprKind::literal) {
              diag_.error(t.interval->where, "a task's INTERVAL is a TIME literal such as T#20ms");
            } else if (t.interval->time_ns <= 0) {
              diag_.error(t.interval->where, "a task's INTERVAL must be longer than 0");
            } else {
              // Set for a valid interval alone, so interval_ns keeps its initial value after any
              // of the errors above.
              t.interval_ns = t.interval->time_ns;
            }
          }
        } else {
          diag_.error(t.where, "TASK '" + t.name + "' needs an INTERVAL");
        }
        if (t.priority) {
          Type pt = expression(*t.priority, nullptr);
          if (!pt.is_error() && !(t.priority->kind == ExprKind::literal && t.priority->literal == LiteralKind::integer)) {
            diag_.error(t.priority->where, "a task's PRIORITY is an integer constant");
          } else {
            // The priority ends up with a definite type like any other literal.
            settle(*t.priority);
          }
        }
      }
      for (ProgramInstance& p : r.programs) {
        if (!instance_names.insert(upper(p.name)).second) {
          diag_.error(p.where, "duplicate program instance '" + p.name + "'");
        }
        if (!p.task.empty()) {
          bool found = false;
          // The task is looked up in the same resource as the instance, without regard to case. An
          // instance that names no task is accepted.
          for (const TaskDecl& t : r.tasks) found = found || upper(t.name) == upper(p.task);
          if (!found) diag_.error(p.task_where, "unknown task '" + p.task + "'");
        }
        auto it = pous_.find(upper(p.type_name));
        if (it == pous_.end()) {
          if (!p.type_name.empty()) diag_.error(p.type_where, "unknown program '" + p.type_name + "'");
        } else if (it->second->kind != PouKind::program) {
          diag_.error(p.type_where, "'" + p.type_name + "' is not a PROGRAM");
        } else {
          // Left unset when the type is unknown or not a PROGRAM; both cases have been reported.
          p.program = it->second;
        }
      }
    }
  }

  Program& program_;
  Diagnostics& diag_;
  // Keyed by the upper-case name, first declaration only. A POU refused by declare_pous has no
  // entry but is still in program_.
  std::map<std::string, Pou*> pous_;
  std::map<std::string, VarDecl*> globals_;
  // Keyed by address, so two POUs of the same name keep separate scopes. The inner keys are
  // upper-case names.
  std::map<const Pou*, std::map<std::string, const VarDecl*>> scopes_;
  // Caller to the functions and block types it calls, filled while the bodies are checked.
  std::map<const Pou*, std::set<const Pou*>> calls_;
  // The POU whose body is being checked, null in between.
  Pou* current_ = nullptr;
  int loop_depth_ = 0;
};

}  // namespace

bool is_standard_function(const std::string& upper_name) {
  Elementary a, b;
  // The name has to be in upper case already. A conversion with STRING also counts, although
  // checking a call of it reports an error.
  return find_standard(upper_name) != nullptr || conversion_types(upper_name, a, b);
}

// A new Checker for each call, so no table survives from one program to the next. The results stay
// behind in `program` and `diagnostics`.
void check(Program& program, Diagnostics& diagnostics) { Checker(program, diagnostics).run(); }

}  // namespace plcc
