// The syntax tree. The parser builds it; name resolution and type checking
// fill in the resolved fields (marked "typed:"), which makes it the typed
// tree code generation reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/source.h"
#include "compiler/types.h"

namespace plcc {

struct Pou;
struct VarDecl;

// ---- Expressions --------------------------------------------------------

enum class ExprKind : std::uint8_t { literal, name, member, unary, binary, call };
enum class LiteralKind : std::uint8_t { integer, real, boolean, time, string };
enum class UnaryOp : std::uint8_t { negate, bit_not };
enum class BinaryOp : std::uint8_t {
  power, mul, div, mod, add, sub, lt, le, gt, ge, eq, ne, bit_and, bit_xor, bit_or,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One argument of a call: positional, formal input (name := value) or
// formal output (name => variable).
struct Argument {
  Location where;
  std::string name;  // empty: positional
  bool is_output = false;
  ExprPtr value;
};

struct Expr {
  ExprKind kind;
  Location where;

  // literal
  LiteralKind literal = LiteralKind::integer;
  bool negative = false;           // a typed literal's sign (INT#-5)
  std::uint64_t int_value = 0;     // magnitude
  bool int_overflow = false;
  double real_value = 0.0;
  std::int64_t time_ns = 0;
  std::string string_value;
  std::string type_prefix;         // INT# of INT#5, upper case; empty when untyped
  bool malformed = false;          // a literal the lexer reported

  // name, member (base.name), call (callee name)
  std::string name;
  ExprPtr base;                    // member: the instance
  std::vector<Argument> args;      // call

  UnaryOp unary = UnaryOp::negate;
  BinaryOp binary = BinaryOp::add;
  ExprPtr left, right;             // unary: left only

  // typed:
  Type type;                       // the expression's type once checked
  Type operand_type;               // binary: the type its operands are converted to
  bool untyped_literal = false;    // an integer or real literal no context has typed yet
  const VarDecl* variable = nullptr;  // name, member: the variable it denotes
  const Pou* callee = nullptr;        // call of a user function
  std::string builtin;                // call of a standard function: its upper-case name

  Expr(ExprKind k, Location w) : kind(k), where(w) {}
};

// ---- Statements ---------------------------------------------------------

enum class StmtKind : std::uint8_t { assign, call, if_, case_, for_, while_, repeat, exit, return_, empty };

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Block = std::vector<StmtPtr>;

struct CaseLabel {
  Location where;
  ExprPtr low, high;  // high null: one value
  // typed:
  std::int64_t low_value = 0, high_value = 0;
};

struct CaseArm {
  std::vector<CaseLabel> labels;
  Block body;
};

struct ElsIf {
  ExprPtr condition;
  Block body;
};

struct Stmt {
  StmtKind kind;
  Location where;

  ExprPtr target;   // assign: the variable; for: the control variable
  ExprPtr value;    // assign: the value; call: the call; if/while/repeat: condition; case: selector; for: start
  ExprPtr to, by;   // for
  Block body;       // if: THEN part; for/while/repeat: body
  std::vector<ElsIf> elsifs;
  Block else_body;  // if/case: ELSE part
  bool has_else = false;
  std::vector<CaseArm> arms;

  Stmt(StmtKind k, Location w) : kind(k), where(w) {}
};

// ---- Declarations -------------------------------------------------------

enum class Section : std::uint8_t { var, input, output, in_out, external, global, temp };

struct TypeName {
  Location where;
  std::string name;  // as written
  // STRING[n]: the length given, 0 when none
  std::uint32_t string_length = 0;
};

struct VarDecl {
  Location where;
  std::string name;  // as written
  TypeName type_name;
  ExprPtr initial;   // may be null
  Section section = Section::var;
  bool retain = false;
  bool constant = false;
  // typed:
  Type type;
  const Pou* owner = nullptr;  // null: a global of the configuration
  const VarDecl* global = nullptr;  // external: the global it names
};

struct VarBlock {
  Location where;
  Section section;
  bool retain = false;
  bool constant = false;
  std::vector<std::unique_ptr<VarDecl>> vars;
};

enum class PouKind : std::uint8_t { program, function_block, function };

struct Pou {
  Location where;
  PouKind kind;
  std::string name;
  TypeName result;  // function
  std::vector<VarBlock> blocks;
  Block body;
  // A block of the runtime's library (compiler/library_blocks.h): its
  // struct and operations are the runtime's, nothing is generated for it.
  bool in_library = false;
  // typed:
  Type result_type;
  std::vector<const VarDecl*> variables;  // every declared variable, in declaration order
};

struct TaskDecl {
  Location where;
  std::string name;
  ExprPtr interval, priority;  // may be null
  // typed:
  std::int64_t interval_ns = 0;
};

struct ProgramInstance {
  Location where;
  std::string name;
  std::string task;  // empty: no WITH
  Location task_where;
  std::string type_name;
  Location type_where;
  bool retain = false;
  // typed:
  const Pou* program = nullptr;
};

struct Resource {
  Location where;
  std::string name;
  std::string processor;
  std::vector<VarBlock> globals;
  std::vector<TaskDecl> tasks;
  std::vector<ProgramInstance> programs;
};

struct Configuration {
  Location where;
  std::string name;
  std::vector<VarBlock> globals;
  std::vector<Resource> resources;
};

// A whole compilation: every file's POUs and configurations.
struct Program {
  std::vector<std::unique_ptr<Pou>> pous;
  std::vector<std::unique_ptr<Configuration>> configurations;
};

const char* section_keyword(Section s);

}  // namespace plcc
