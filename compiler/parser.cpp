/*
 * Turns one file's token list into the syntax tree by recursive descent with up to two tokens of
 * lookahead. The top-level loop picks a construct by its keyword; declarations, statements and
 * expressions then call one another, all moving one shared cursor that never goes back. After an
 * error the cursor is usually skipped to a point where parsing can go on, so one run can report
 * several errors. The tree may therefore hold empty names and null expressions where an error was
 * reported, and later passes have to expect them.
 */
#include "compiler/parser.h"

#include <utility>

namespace plcc {

namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

// Lives for one parse and keeps references, so the tokens, the program and the diagnostics must
// outlive it. The token list must not be empty and must end with end_of_file: lookahead past the
// end and the loops that skip tokens rely on that.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, Program& program, Diagnostics& d)
      : toks_(tokens), program_(program), diag_(d) {}

  void run() {
    while (!at(Tok::end_of_file) && !diag_.saturated()) {
      switch (kind()) {
        case Tok::kw_program: program_.pous.push_back(pou(PouKind::program)); break;
        case Tok::kw_function_block: program_.pous.push_back(pou(PouKind::function_block)); break;
        case Tok::kw_function: program_.pous.push_back(pou(PouKind::function)); break;
        case Tok::kw_configuration: program_.configurations.push_back(configuration()); break;
        default:
          // The token here is neither one of the four keywords nor the end, so the skip moves at
          // least one token and the loop cannot spin.
          error_here("expected 'PROGRAM', 'FUNCTION_BLOCK', 'FUNCTION' or 'CONFIGURATION'");
          skip_to_top_level();
      }
    }
  }

 private:
  // ---- tokens ----
  const Token& tok(std::size_t ahead = 0) const {
    // Lookahead beyond the list sees the last token again, so kind(2) near the end reads
    // end_of_file instead of running off the vector.
    std::size_t i = pos_ + ahead;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  Tok kind(std::size_t ahead = 0) const { return tok(ahead).kind; }
  bool at(Tok k) const { return kind() == k; }
  Location here() const { return tok().where; }
  const Token& advance() {
    const Token& t = tok();
    // The cursor stays on the last token, so end_of_file can be tested again however often it is
    // reached. The reference returned is to the token just passed, and it stays good because the
    // list does not change during the parse.
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    advance();
    return true;
  }

  std::string found() const {
    const Token& t = tok();
    switch (t.kind) {
      case Tok::end_of_file: return "the end of the file";
      case Tok::identifier: return "'" + t.text + "'";
      case Tok::integer: case Tok::real: case Tok::time: case Tok::string: return "'" + t.text + "'";
      default: return describe(t.kind);
    }
  }
  void error_here(const std::string& what) {
    // A failure often makes the callers fail at the same token. In `IF ) THEN`, expression()
    // reports the ')' and then the missing THEN is noticed at the same place; only the first
    // message is given.
    if (pos_ == last_error_pos_) return;  // one error per place
    last_error_pos_ = pos_;
    diag_.error(here(), what + ", found " + found());
  }
  // Reports a missing token but does not move, so the caller can carry on as if it had been there.
  // Use accept() where absence is no error or needs a message of its own.
  bool expect(Tok k, const char* context = nullptr) {
    if (accept(k)) return true;
    std::string message = "expected " + describe(k);
    if (context) message += std::string(" ") + context;
    error_here(message);
    return false;
  }
  // After an error the name is empty and the cursor has not moved; callers that cannot use an
  // empty name test for it.
  std::string expect_name(const char* what) {
    if (at(Tok::identifier)) return advance().text;
    error_here(std::string("expected ") + what);
    return {};
  }

  // Tokens at which a statement list stops, whichever construct they belong to; the caller then
  // checks for its own end. With `FOR ... IF ... END_FOR` the IF's list stops at END_FOR, the IF
  // reports its missing END_IF without consuming anything, and the FOR still finds its end.
  static bool ends_block(Tok k) {
    switch (k) {
      case Tok::end_of_file: case Tok::kw_end_if: case Tok::kw_elsif: case Tok::kw_else: case Tok::kw_end_case:
      case Tok::kw_end_for: case Tok::kw_end_while: case Tok::kw_until: case Tok::kw_end_repeat:
      case Tok::kw_end_program: case Tok::kw_end_function: case Tok::kw_end_function_block:
      case Tok::kw_end_var: case Tok::kw_end_resource: case Tok::kw_end_configuration:
      case Tok::kw_program: case Tok::kw_function: case Tok::kw_function_block: case Tok::kw_configuration:
      case Tok::kw_var: case Tok::kw_var_input: case Tok::kw_var_output: case Tok::kw_var_in_out:
      case Tok::kw_var_external: case Tok::kw_var_global: case Tok::kw_var_temp:
        return true;
      default:
        return false;
    }
  }
  // Keywords that can only begin a statement, so error recovery may resume at them. Identifiers
  // are left out because they also occur in the middle of a broken expression.
  static bool starts_statement(Tok k) {
    switch (k) {
      case Tok::kw_if: case Tok::kw_case: case Tok::kw_for: case Tok::kw_while: case Tok::kw_repeat:
      case Tok::kw_exit: case Tok::kw_return:
        return true;
      default:
        return false;
    }
  }
  // After a bad statement: past its ';', or up to what ends the block.
  void skip_statement() {
    // In `x = 1 IF b THEN` the error is at '=', and the skip passes '=' and 1 but stops before IF,
    // so the IF is parsed normally. The cursor may not move at all if it is already at such a
    // token.
    while (!ends_block(kind()) && !starts_statement(kind())) {
      if (accept(Tok::semicolon)) return;
      advance();
    }
  }
  void skip_to_top_level() {
    while (!at(Tok::end_of_file) && !at(Tok::kw_program) && !at(Tok::kw_function) &&
           !at(Tok::kw_function_block) && !at(Tok::kw_configuration)) {
      advance();
    }
  }

  // ---- POUs ----
  std::unique_ptr<Pou> pou(PouKind k) {
    auto p = std::make_unique<Pou>();
    p->kind = k;
    p->where = here();
    Tok end = k == PouKind::program ? Tok::kw_end_program
              : k == PouKind::function ? Tok::kw_end_function
                                       : Tok::kw_end_function_block;
    advance();
    p->name = expect_name("a name for the POU");
    if (k == PouKind::function) {
      // Only a FUNCTION has a result type; if the ':' is missing, no type is read and the header
      // is taken as finished.
      if (expect(Tok::colon, "and the function's result type")) p->result = type_name();
    }
    while (is_var_keyword(kind())) p->blocks.push_back(var_block());
    // Variable sections are read only ahead of the body. A VAR keyword further down ends the
    // statement list and is reported below as a missing end.
    p->body = statements();
    if (!accept(end)) {
      error_here("expected " + describe(end) + " to end " + std::string(k == PouKind::program ? "PROGRAM"
                                                                          : k == PouKind::function ? "FUNCTION"
                                                                                                   : "FUNCTION_BLOCK") +
                 " '" + p->name + "'");
      // The rest of the POU is given up, but the part already read is still returned and added to
      // the program.
      skip_to_top_level();
    }
    return p;
  }

  static bool is_var_keyword(Tok k) {
    switch (k) {
      case Tok::kw_var: case Tok::kw_var_input: case Tok::kw_var_output: case Tok::kw_var_in_out:
      case Tok::kw_var_external: case Tok::kw_var_global: case Tok::kw_var_temp:
        return true;
      default:
        return false;
    }
  }

  VarBlock var_block() {
    VarBlock b;
    b.where = here();
    // The callers have checked that a section keyword is next, so the default case is plain VAR.
    switch (advance().kind) {
      case Tok::kw_var_input: b.section = Section::input; break;
      case Tok::kw_var_output: b.section = Section::output; break;
      case Tok::kw_var_in_out: b.section = Section::in_out; break;
      case Tok::kw_var_external: b.section = Section::external; break;
      case Tok::kw_var_global: b.section = Section::global; break;
      case Tok::kw_var_temp: b.section = Section::temp; break;
      default: b.section = Section::var; break;
    }
    // Qualifiers may come in any order and be repeated. NON_RETAIN is consumed without touching a
    // flag.
    for (;;) {
      if (accept(Tok::kw_retain)) b.retain = true;
      else if (accept(Tok::kw_constant)) b.constant = true;
      else if (accept(Tok::kw_non_retain)) {}
      else break;
    }
    while (at(Tok::identifier) && !diag_.saturated()) declaration(b);
    if (!accept(Tok::kw_end_var)) {
      // The skip that follows also stops at a statement keyword: if END_VAR is forgotten before an
      // IF, that IF becomes the start of the body instead of being thrown away.
      error_here("expected a declaration or 'END_VAR'");
      while (!at(Tok::kw_end_var) && !ends_block(kind()) && !starts_statement(kind())) advance();
      accept(Tok::kw_end_var);
    }
    return b;
  }

  // a, b, c : TYPE := initial ;
  void declaration(VarBlock& b) {
    // The names come before the type, so they are collected with their places first and turned
    // into declarations once the type and initial value are known.
    std::vector<std::pair<std::string, Location>> names;
    names.emplace_back(tok().text, here());
    advance();
    while (accept(Tok::comma)) {
      Location where = here();
      std::string name = expect_name("a variable name after ','");
      // A missing name ends the list, and the names read so far go on to the ':' check.
      if (name.empty()) break;
      names.emplace_back(std::move(name), where);
    }
    // Without a ':' there is no type to give, so none of the names is declared.
    if (!expect(Tok::colon, "and a type after the variable's name")) {
      skip_declaration();
      return;
    }
    TypeName type = type_name();
    ExprPtr initial;
    if (accept(Tok::assign)) initial = expression();
    // A missing ';' is reported, yet the names are still declared below with what was read.
    if (!accept(Tok::semicolon)) {
      error_here("expected ';' after the declaration");
      skip_declaration();
    }
    // For `a, b : INT := 5`, a gets a clone and b, the last, takes the original. Moving it any
    // earlier would leave the names after it without an initial value.
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto v = std::make_unique<VarDecl>();
      v->where = names[i].second;
      v->name = names[i].first;
      v->type_name = type;
      v->section = b.section;
      v->retain = b.retain;
      v->constant = b.constant;
      // Each name gets its own copy of the initial value.
      if (initial) v->initial = i + 1 == names.size() ? std::move(initial) : clone(*initial);
      b.vars.push_back(std::move(v));
    }
  }
  void skip_declaration() {
    while (!at(Tok::kw_end_var) && !ends_block(kind())) {
      if (accept(Tok::semicolon)) return;
      advance();
    }
  }

  TypeName type_name() {
    TypeName t;
    t.where = here();
    // ARRAY has no token kind of its own and arrives as an identifier, hence the upper-cased
    // comparison. The type returned has a place but an empty name.
    if (at(Tok::identifier) && upper(tok().text) == "ARRAY") {
      error_here("arrays are not supported yet");
      while (!at(Tok::semicolon) && !ends_block(kind())) advance();
      return t;
    }
    if (at(Tok::type_prefix)) {  // never here in a well-formed declaration
      error_here("expected a type name");
      return t;
    }
    t.name = expect_name("a type name");
    // '[' is taken after any type name, '(' only after STRING, in whatever case it was written.
    if (accept(Tok::lbracket) || (upper(t.name) == "STRING" && accept(Tok::lparen))) {
      if (at(Tok::integer)) {
        const Token& n = advance();
        // Lengths that do not fit 32 bits are held at the maximum instead of wrapping: 5000000000
        // becomes 4294967295, where a bare cast would give 705032704 and look like a plausible
        // length.
        t.string_length = n.int_overflow || n.int_value > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                        : static_cast<std::uint32_t>(n.int_value);
      } else {
        error_here("expected the string's length");
      }
      if (!accept(Tok::rbracket)) accept(Tok::rparen);
    }
    return t;
  }

  // ---- configuration ----
  std::unique_ptr<Configuration> configuration() {
    auto c = std::make_unique<Configuration>();
    c->where = here();
    advance();
    // Order matters from here on: global sections first, then resources. A VAR_GLOBAL after a
    // resource is reported as a missing end.
    c->name = expect_name("a name for the configuration");
    while (at(Tok::kw_var_global)) c->globals.push_back(var_block());
    while (at(Tok::kw_resource)) c->resources.push_back(resource());
    if (!accept(Tok::kw_end_configuration)) {
      error_here("expected 'RESOURCE' or 'END_CONFIGURATION'");
      skip_to_top_level();
    }
    return c;
  }

  Resource resource() {
    Resource r;
    r.where = here();
    advance();
    r.name = expect_name("a name for the resource");
    if (expect(Tok::kw_on, "and the resource's processor")) r.processor = expect_name("a processor name");
    while (at(Tok::kw_var_global)) r.globals.push_back(var_block());
    // Tasks and programs may be mixed in any order. Inside a resource PROGRAM introduces an
    // instance, not a declaration, so it must be handled here and not by pou().
    for (;;) {
      if (at(Tok::kw_task)) {
        r.tasks.push_back(task());
      } else if (at(Tok::kw_program)) {
        r.programs.push_back(program_instance());
      } else {
        break;
      }
    }
    if (!accept(Tok::kw_end_resource)) {
      error_here("expected 'TASK', 'PROGRAM' or 'END_RESOURCE'");
      while (!at(Tok::kw_end_resource) && !at(Tok::kw_end_configuration) && !at(Tok::end_of_file)) advance();
      accept(Tok::kw_end_resource);
    }
    return r;
  }

  // TASK name (INTERVAL := T#20ms, PRIORITY := 1);
  TaskDecl task() {
    TaskDecl t;
    t.where = here();
    advance();
    t.name = expect_name("a task name");
    if (expect(Tok::lparen, "and the task's properties")) {
      while (at(Tok::identifier)) {
        std::string key = upper(tok().text);
        Location where = here();
        advance();
        if (!expect(Tok::assign)) break;
        ExprPtr value = expression();
        // A property given twice keeps the last value. The two errors below go straight to
        // diagnostics because they belong at the property's name, while the cursor has already
        // moved past its value.
        if (key == "INTERVAL") t.interval = std::move(value);
        else if (key == "PRIORITY") t.priority = std::move(value);
        else if (key == "SINGLE") diag_.error(where, "event tasks (SINGLE) are not supported; give an INTERVAL");
        else diag_.error(where, "unknown task property '" + key + "' (INTERVAL or PRIORITY)");
        if (!accept(Tok::comma)) break;
      }
      expect(Tok::rparen, "to close the task's properties");
    }
    expect(Tok::semicolon, "after the task");
    return t;
  }

  // PROGRAM [RETAIN] inst [WITH task] : type ;
  ProgramInstance program_instance() {
    ProgramInstance p;
    p.where = here();
    advance();
    if (accept(Tok::kw_retain)) p.retain = true;
    accept(Tok::kw_non_retain);
    p.name = expect_name("a program instance name");
    // WITH is optional; without it `task` is left as it was constructed.
    if (accept(Tok::kw_with)) {
      p.task_where = here();
      p.task = expect_name("a task name after 'WITH'");
    }
    if (expect(Tok::colon, "and the program's type")) {
      p.type_where = here();
      p.type_name = expect_name("a program type");
    }
    if (at(Tok::lparen)) {
      // The arguments are skipped up to the ';' so that the instance itself, already read, is kept
      // and the next one parses normally.
      error_here("program configuration arguments are not supported; bind with VAR_EXTERNAL");
      while (!at(Tok::semicolon) && !ends_block(kind()) && !at(Tok::kw_end_resource)) advance();
    }
    expect(Tok::semicolon, "after the program instance");
    return p;
  }

  // ---- statements ----
  Block statements() {
    Block out;
    while (!ends_block(kind()) && !diag_.saturated()) {
      std::size_t before = pos_;
      StmtPtr s = statement();
      if (s) out.push_back(std::move(s));
      // Needed because recovery can stop without moving: an IF nested too deeply is refused, and
      // skip_statement() halts at that same IF. Stepping over it guarantees progress.
      if (pos_ == before) advance();  // never loop on one token
    }
    return out;
  }

  // Counts one level for as long as it is in scope, so each early return gives the level back.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  StmtPtr statement() {
    DepthGuard guard(depth_);
    // The counter is shared with expressions, so an expression inside deeply nested statements has
    // fewer levels left.
    if (depth_ > kMaxDepth) {
      error_here("statements nested too deeply");
      skip_statement();
      return nullptr;
    }
    Location where = here();
    switch (kind()) {
      case Tok::semicolon: advance(); return std::make_unique<Stmt>(StmtKind::empty, where);
      case Tok::kw_if: return if_statement();
      case Tok::kw_case: return case_statement();
      case Tok::kw_for: return for_statement();
      case Tok::kw_while: return while_statement();
      case Tok::kw_repeat: return repeat_statement();
      case Tok::kw_exit: {
        advance();
        expect(Tok::semicolon, "after 'EXIT'");
        return std::make_unique<Stmt>(StmtKind::exit, where);
      }
      case Tok::kw_return: {
        advance();
        expect(Tok::semicolon, "after 'RETURN'");
        return std::make_unique<Stmt>(StmtKind::return_, where);
      }
      case Tok::identifier: return assignment_or_call();
      default:
        error_here("expected a statement");
        skip_statement();
        return nullptr;
    }
  }

  StmtPtr assignment_or_call() {
    Location where = here();
    ExprPtr target = variable_or_call();
    // Null means the name or call was broken and already reported, so only the skip remains.
    if (!target) {
      skip_statement();
      return nullptr;
    }
    // A call standing alone is a complete statement. Anything else must be the target of an
    // assignment.
    if (target->kind == ExprKind::call) {
      auto s = std::make_unique<Stmt>(StmtKind::call, where);
      s->value = std::move(target);
      if (!accept(Tok::semicolon)) {
        error_here("expected ';' after the call");
        skip_statement();
      }
      return s;
    }
    if (!accept(Tok::assign)) {
      // Writing '=' for ':=' gets a message of its own, since '=' is a valid token that only
      // compares.
      error_here(at(Tok::eq) ? "expected ':=' (assignment), not '=' (comparison)"
                             : "expected ':=' or '(' after '" + target->name + "'");
      skip_statement();
      return nullptr;
    }
    auto s = std::make_unique<Stmt>(StmtKind::assign, where);
    s->target = std::move(target);
    s->value = expression();
    // The statement is kept with its target but a null value; the error was reported by
    // expression().
    if (!s->value) {
      skip_statement();
      return s;
    }
    if (!accept(Tok::semicolon)) {
      error_here("expected ';' after the assignment");
      skip_statement();
    }
    return s;
  }

  // name, name.member..., or name(args)
  ExprPtr variable_or_call() {
    // The caller must have seen an identifier, because its text is taken without a check.
    auto e = std::make_unique<Expr>(ExprKind::name, here());
    e->name = advance().text;
    if (at(Tok::lparen)) return call(std::move(e));
    // Each step wraps the previous one, so the last member is the root: `a.b.c` becomes member c
    // with base member b, whose base is the name a.
    while (at(Tok::dot)) {
      advance();
      auto m = std::make_unique<Expr>(ExprKind::member, here());
      m->name = expect_name("a member name after '.'");
      if (m->name.empty()) return nullptr;
      m->base = std::move(e);
      e = std::move(m);
    }
    if (at(Tok::lbracket)) {
      error_here("arrays are not supported yet");
      while (!at(Tok::rbracket) && !ends_block(kind()) && !at(Tok::semicolon)) advance();
      accept(Tok::rbracket);
    }
    return e;
  }

  // Only the callee's name and place go into the call node; the expression passed in is dropped on
  // return.
  ExprPtr call(ExprPtr callee) {
    auto c = std::make_unique<Expr>(ExprKind::call, callee->where);
    c->name = callee->name;
    advance();  // '('
    if (!at(Tok::rparen)) {
      for (;;) {
        Argument a;
        a.where = here();
        // The second token separates `IN := x` or `Q => x` from a positional argument such as `x +
        // 1`, which also starts with a name. Nothing is consumed until that is settled.
        if (at(Tok::identifier) && (kind(1) == Tok::assign || kind(1) == Tok::output_assign)) {
          a.name = advance().text;
          a.is_output = advance().kind == Tok::output_assign;
        } else if (at(Tok::kw_not) && kind(1) == Tok::identifier && kind(2) == Tok::output_assign) {
          error_here("negated outputs (NOT q =>) are not supported");
        }
        a.value = expression();
        // One broken argument discards the whole call, so a call node never has an argument
        // without a value.
        if (!a.value) return nullptr;
        c->args.push_back(std::move(a));
        if (!accept(Tok::comma)) break;
      }
    }
    if (!expect(Tok::rparen, "to close the call's arguments")) return nullptr;
    return c;
  }

  // The block that ends at `end`: reports the missing end at the opener.
  bool close(Tok end, Location opener, const char* opener_text) {
    if (accept(end)) return true;
    const Token& t = tok();
    // The error is placed at the token found; the opener is given only by its line number in the
    // text.
    std::string message = "expected " + describe(end) + " to close the '" + opener_text + "' at line " +
                          std::to_string(line_of(opener));
    // Same rule as error_here(): if this token already has an error, the missing end is not
    // reported on top of it.
    if (pos_ != last_error_pos_) {
      last_error_pos_ = pos_;
      diag_.error(t.where, message + ", found " + found());
    }
    return false;
  }
  std::uint32_t line_of(Location l) const { return diag_.line(l); }

  StmtPtr if_statement() {
    auto s = std::make_unique<Stmt>(StmtKind::if_, here());
    Location opener = here();
    advance();
    // A broken condition is left null and the body is still parsed, so errors inside it are found
    // in the same run.
    s->value = expression();
    expect(Tok::kw_then, "after the IF's condition");
    s->body = statements();
    while (at(Tok::kw_elsif)) {
      advance();
      ElsIf e;
      e.condition = expression();
      expect(Tok::kw_then, "after the ELSIF's condition");
      e.body = statements();
      s->elsifs.push_back(std::move(e));
    }
    if (accept(Tok::kw_else)) {
      s->has_else = true;
      s->else_body = statements();
    }
    // The ';' after END_IF is optional, as it is after the other closing keywords. It is taken
    // only when the end was found; otherwise it is left for whoever recovers.
    if (close(Tok::kw_end_if, opener, "IF")) accept(Tok::semicolon);
    return s;
  }

  // Tells a new arm from one more statement of the current arm. A number, sign or type prefix
  // cannot start a statement, so one token is enough. A name needs the next token: `A:`, `A,` and
  // `A..B` are labels, while `x := 1` is a statement because ':=' is a token of its own.
  bool starts_case_label() const {
    switch (kind()) {
      case Tok::integer: case Tok::minus: case Tok::plus: case Tok::type_prefix:
        return true;
      case Tok::identifier:
        return kind(1) == Tok::colon || kind(1) == Tok::comma || kind(1) == Tok::range;
      default:
        return false;
    }
  }

  StmtPtr case_statement() {
    auto s = std::make_unique<Stmt>(StmtKind::case_, here());
    Location opener = here();
    advance();
    s->value = expression();
    expect(Tok::kw_of, "after the CASE's selector");
    while (starts_case_label() && !diag_.saturated()) {
      CaseArm arm;
      for (;;) {
        CaseLabel label;
        label.where = here();
        label.low = expression();
        // `1..5` gives low 1 and high 5; a single value leaves high null.
        if (accept(Tok::range)) label.high = expression();
        if (!label.low) break;
        arm.labels.push_back(std::move(label));
        if (!accept(Tok::comma)) break;
      }
      expect(Tok::colon, "after the CASE's values");
      // An arm's statements run until the next label, ELSE or END_CASE.
      while (!ends_block(kind()) && !starts_case_label() && !diag_.saturated()) {
        // Does the work of statements(), which cannot be used here because it does not stop at
        // labels and would report the next `2:` as a bad statement.
        std::size_t before = pos_;
        StmtPtr st = statement();
        if (st) arm.body.push_back(std::move(st));
        if (pos_ == before) advance();
      }
      s->arms.push_back(std::move(arm));
    }
    if (accept(Tok::kw_else)) {
      s->has_else = true;
      s->else_body = statements();
    }
    if (close(Tok::kw_end_case, opener, "CASE")) accept(Tok::semicolon);
    return s;
  }

  StmtPtr for_statement() {
    auto s = std::make_unique<Stmt>(StmtKind::for_, here());
    Location opener = here();
    advance();
    if (!at(Tok::identifier)) {
      error_here("expected the FOR's control variable");
      skip_statement();
      return nullptr;
    }
    // The control variable is a plain name; in `FOR s.i := 1` the '.' is reported where ':=' is
    // expected.
    s->target = std::make_unique<Expr>(ExprKind::name, here());
    s->target->name = advance().text;
    expect(Tok::assign, "after the FOR's control variable");
    s->value = expression();
    expect(Tok::kw_to, "after the FOR's start value");
    s->to = expression();
    // Without BY the step is null, and choosing a default is left to the tree's reader.
    if (accept(Tok::kw_by)) s->by = expression();
    expect(Tok::kw_do, "after the FOR's bounds");
    s->body = statements();
    if (close(Tok::kw_end_for, opener, "FOR")) accept(Tok::semicolon);
    return s;
  }

  StmtPtr while_statement() {
    auto s = std::make_unique<Stmt>(StmtKind::while_, here());
    Location opener = here();
    advance();
    s->value = expression();
    expect(Tok::kw_do, "after the WHILE's condition");
    s->body = statements();
    if (close(Tok::kw_end_while, opener, "WHILE")) accept(Tok::semicolon);
    return s;
  }

  StmtPtr repeat_statement() {
    auto s = std::make_unique<Stmt>(StmtKind::repeat, here());
    Location opener = here();
    advance();
    s->body = statements();
    // UNTIL ends the body and the condition follows it, so two closings are checked, both naming
    // the same REPEAT.
    if (close(Tok::kw_until, opener, "REPEAT")) {
      s->value = expression();
      if (close(Tok::kw_end_repeat, opener, "REPEAT")) accept(Tok::semicolon);
    }
    return s;
  }

  // ---- expressions, loosest first ----
  ExprPtr expression() {
    // Each pair of parentheses costs three levels: expression, unary and primary. In an outermost
    // `x := ...`, the statement takes one, so 65 nested pairs reach 1 + 3 * 66 = 199 and pass,
    // while the 66th pair hits 202 and is refused.
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) {
      error_here("expression nested too deeply");
      return nullptr;
    }
    return binary_level(0);
  }

  // One precedence level: operator k is tokens[k] and builds ops[k]. Entries from `count` on are
  // zero-filled, which for a token equals end_of_file, so they must not be compared.
  struct Level {
    Tok tokens[3];
    BinaryOp ops[3];
    int count;
  };
  // The index is the precedence, from loosest to tightest. Adding or moving a row also means
  // changing kLevelCount and the index tested for '>=' in match_level().
  static const Level& level(int i) {
    static const Level kLevels[] = {
        {{Tok::kw_or}, {BinaryOp::bit_or}, 1},
        {{Tok::kw_xor}, {BinaryOp::bit_xor}, 1},
        {{Tok::kw_and, Tok::ampersand}, {BinaryOp::bit_and, BinaryOp::bit_and}, 2},
        {{Tok::eq, Tok::ne}, {BinaryOp::eq, BinaryOp::ne}, 2},
        {{Tok::lt, Tok::gt, Tok::le}, {BinaryOp::lt, BinaryOp::gt, BinaryOp::le}, 3},
        {{Tok::plus, Tok::minus}, {BinaryOp::add, BinaryOp::sub}, 2},
        {{Tok::star, Tok::slash, Tok::kw_mod}, {BinaryOp::mul, BinaryOp::div, BinaryOp::mod}, 3},
    };
    return kLevels[i];
  }
  static constexpr int kLevelCount = 7;

  // Sets `op` only when it returns true, and does not consume the operator.
  bool match_level(int i, BinaryOp& op) const {
    const Level& l = level(i);
    for (int k = 0; k < l.count; ++k) {
      if (at(l.tokens[k])) {
        op = l.ops[k];
        return true;
      }
    }
    // A row holds three operators and the comparisons have four, so the last is matched by hand; 4
    // is the index of their row.
    if (i == 4 && at(Tok::ge)) {  // >= shares the comparisons' level
      op = BinaryOp::ge;
      return true;
    }
    return false;
  }

  // Parses operands one level tighter and joins them with this level's operators, so `a OR b AND
  // c` groups as a OR (b AND c).
  ExprPtr binary_level(int i) {
    if (i == kLevelCount) return unary();
    ExprPtr left = binary_level(i + 1);
    BinaryOp op;
    // Looping instead of recursing makes operators of one level group to the left: 10 - 3 - 2
    // first builds 10 - 3, then takes 2 from it, giving 5. The node's place is the operator's, not
    // the left operand's.
    while (left && match_level(i, op)) {
      auto b = std::make_unique<Expr>(ExprKind::binary, here());
      advance();
      b->binary = op;
      b->left = std::move(left);
      b->right = binary_level(i + 1);
      if (!b->right) return nullptr;
      left = std::move(b);
    }
    return left;
  }

  ExprPtr unary() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) {
      error_here("expression nested too deeply");
      return nullptr;
    }
    // The operand is parsed by unary() again, so signs and NOT can be stacked; each one counts
    // towards the depth limit. Power binds tighter, so `-a ** 2` is -(a ** 2).
    if (at(Tok::minus) || at(Tok::kw_not)) {
      auto u = std::make_unique<Expr>(ExprKind::unary, here());
      u->unary = advance().kind == Tok::minus ? UnaryOp::negate : UnaryOp::bit_not;
      u->left = unary();
      if (!u->left) return nullptr;
      return u;
    }
    // A leading plus leaves no node in the tree.
    if (accept(Tok::plus)) return unary();
    return power();
  }

  // Groups to the left like the other binary operators: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. The
  // right operand is a primary, so a signed exponent needs parentheses.
  ExprPtr power() {
    ExprPtr left = primary();
    while (left && at(Tok::power)) {
      auto b = std::make_unique<Expr>(ExprKind::binary, here());
      advance();
      b->binary = BinaryOp::power;
      b->left = std::move(left);
      b->right = primary();
      if (!b->right) return nullptr;
      left = std::move(b);
    }
    return left;
  }

  // Booleans use int_value as 1 or 0. Both callers pass literal tokens only, so the default case
  // is FALSE.
  ExprPtr literal_from(const Token& t) {
    auto e = std::make_unique<Expr>(ExprKind::literal, t.where);
    e->malformed = t.malformed;
    switch (t.kind) {
      case Tok::integer: e->literal = LiteralKind::integer; e->int_value = t.int_value; e->int_overflow = t.int_overflow; break;
      case Tok::real: e->literal = LiteralKind::real; e->real_value = t.real_value; break;
      case Tok::time: e->literal = LiteralKind::time; e->time_ns = t.time_ns; break;
      case Tok::string: e->literal = LiteralKind::string; e->string_value = t.string_value; break;
      case Tok::kw_true: e->literal = LiteralKind::boolean; e->int_value = 1; break;
      default: e->literal = LiteralKind::boolean; e->int_value = 0; break;
    }
    return e;
  }

  ExprPtr primary() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) {
      error_here("expression nested too deeply");
      return nullptr;
    }
    switch (kind()) {
      case Tok::integer: case Tok::real: case Tok::time: case Tok::string: case Tok::kw_true: case Tok::kw_false:
        return literal_from(advance());
      case Tok::type_prefix: {
        Location where = here();
        std::string type = advance().text;
        bool negative = false;
        // The lexer gives literals no sign here, so the one in `INT#-5` arrives as a separate
        // token between the prefix and the number.
        if (at(Tok::minus) || at(Tok::plus)) negative = advance().kind == Tok::minus;
        if (!(at(Tok::integer) || at(Tok::real) || at(Tok::kw_true) || at(Tok::kw_false) || at(Tok::string))) {
          error_here("expected a value after '" + type + "#'");
          return nullptr;
        }
        ExprPtr e = literal_from(advance());
        e->where = where;
        e->type_prefix = type;
        e->negative = negative;
        // A real carries its sign in the value as well as in `negative`, so it must not be negated
        // again. An integer keeps its magnitude: `INT#-5` has int_value 5 and `negative` set.
        if (e->literal == LiteralKind::real && negative) e->real_value = -e->real_value;
        return e;
      }
      case Tok::lparen: {
        advance();
        // Parentheses get no node; the grouping survives only in the shape of the tree.
        ExprPtr inner = expression();
        if (!inner) return nullptr;
        if (!expect(Tok::rparen, "to close the parenthesis")) return nullptr;
        return inner;
      }
      case Tok::identifier:
        return variable_or_call();
      default:
        error_here("expected an expression");
        return nullptr;
    }
  }

  // Deep copy, because each node owns its children and one initial value may serve several
  // variables. A field added to Expr must be copied here too, or every name but the last in a list
  // would lose it.
  static ExprPtr clone(const Expr& e) {
    auto c = std::make_unique<Expr>(e.kind, e.where);
    c->literal = e.literal;
    c->negative = e.negative;
    c->int_value = e.int_value;
    c->int_overflow = e.int_overflow;
    c->real_value = e.real_value;
    c->time_ns = e.time_ns;
    c->string_value = e.string_value;
    c->type_prefix = e.type_prefix;
    c->malformed = e.malformed;
    c->name = e.name;
    if (e.base) c->base = clone(*e.base);
    for (const Argument& a : e.args) {
      Argument ca;
      ca.where = a.where;
      ca.name = a.name;
      ca.is_output = a.is_output;
      if (a.value) ca.value = clone(*a.value);
      c->args.push_back(std::move(ca));
    }
    c->unary = e.unary;
    c->binary = e.binary;
    if (e.left) c->left = clone(*e.left);
    if (e.right) c->right = clone(*e.right);
    return c;
  }

  const std::vector<Token>& toks_;
  Program& program_;
  Diagnostics& diag_;
  std::size_t pos_ = 0;
  // No real position has this value, so an error at the very first token is still reported.
  std::size_t last_error_pos_ = static_cast<std::size_t>(-1);
  int depth_ = 0;
};

}  // namespace

// Appends to `program` and keeps what it already holds. Success is not returned; the caller has to
// ask the diagnostics.
void parse(const std::vector<Token>& tokens, Program& program, Diagnostics& diagnostics) {
  Parser(tokens, program, diagnostics).run();
}

}  // namespace plcc
