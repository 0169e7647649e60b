// The compiler's front end: programs that must check cleanly, and wrong
// programs with the exact first diagnostic each must give.
#include <gtest/gtest.h>

#include <string>

#include "compiler/driver.h"
#include "compiler/lexer.h"

namespace {

// Outcome of one compile, held as plain strings and a count, so it outlives the Compilation that
// check_text creates and destroys.
struct Result {
  // Only errors are picked up here. A diagnostic of another severity leaves it "", which is why a
  // program wrongly accepted fails the comparison with its expected headline.
  std::string first;  // headline of the first error, "" when none
  // Counts all the errors of the run, not just the one in `first`.
  std::size_t errors;
  // Everything the compiler reported, used mostly as the failure message so that a broken test
  // shows the real output.
  std::string rendered;
};

// Runs the whole compiler on one in-memory file and condenses its diagnostics. The file is named
// t.st, and each expected message in these tests starts with that name, so changing it here breaks
// all of them.
Result check_text(const std::string& text) {
  plcc::Compilation c;
  c.files.emplace_back("t.st", text);
  plcc::compile(c);
  // `first` starts empty and is filled only if the loop below meets an error; the count and the
  // rendered text are taken whatever the outcome.
  Result r{"", c.diagnostics.error_count(), c.diagnostics.render_all()};
  // Walks the diagnostics in the order the compiler holds them and stops at the first error, so
  // "first" means first in that list, which need not be the topmost position in the source.
  for (const plcc::Diagnostic& d : c.diagnostics.all()) {
    if (d.severity == plcc::Severity::error) {
      r.first = c.diagnostics.headline(d);
      break;
    }
  }
  return r;
}

// Wraps statements and declarations in a program.
std::string program(const std::string& vars, const std::string& body) {
  return "PROGRAM p\nVAR\n" + vars + "\nEND_VAR\n" + body + "\nEND_PROGRAM\n";
}

// One source whose parts depend on each other. The VAR_EXTERNAL names of Main need globals of the
// same name and type in Config0, the CASE labels must stay disjoint, and the resource may have
// only one TASK, which both program instances share. Some values sit on a limit: -128 is the
// lowest SINT although 128 alone would not fit, and 18446744073709551615 is the highest ULINT.
// Counter is called both with named arguments and by position, where the VAR_IN_OUT follows the
// inputs.
const char* const kMachine = R"(
(* a counter block (* with a nested comment *) *)
FUNCTION_BLOCK Counter
  VAR_INPUT up : BOOL; limit : INT := 10; END_VAR
  VAR_OUTPUT count : INT; full : BOOL; END_VAR
  VAR_IN_OUT total : DINT; END_VAR
  VAR last : BOOL; END_VAR
  IF up AND NOT last THEN
    count := count + 1;
    total := total + count;
  END_IF;
  last := up;
  full := count >= limit;
END_FUNCTION_BLOCK

FUNCTION Scale : REAL
  VAR_INPUT raw : INT; gain : REAL; END_VAR
  Scale := INT_TO_REAL(raw) * gain;
END_FUNCTION

PROGRAM Main
  VAR_EXTERNAL start : BOOL; speed : REAL; END_VAR
  VAR RETAIN kept : UDINT; END_VAR
  VAR CONSTANT top : INT := 100; END_VAR
  VAR
    c : Counter;
    i, sum : DINT := 0;
    w : WORD := 16#FF; b : BYTE := 2#1010_0101; o : USINT := 8#17;
    t : TIME := T#1h2m3s4ms; neg : TIME := TIME#-5s;
    s : STRING[20] := 'it''s $'quoted$' $N';
    x : SINT := -128; n : INT := INT#-5; big : ULINT := 18446744073709551615;
    r : LREAL := 1.5E3; f : REAL := 1_000.5;
  END_VAR
  VAR_TEMP scratch : LINT; END_VAR
  c(up := start, limit := 5, total := sum, count => n);
  c(start, 5, sum);
  speed := Scale(raw := c.count, gain := 0.5);
  speed := Scale(n, 2);
  FOR i := 1 TO 10 BY 2 DO
    sum := sum + i;
    IF sum > 20 THEN EXIT; ELSIF sum < 0 THEN sum := 0; ELSE ; END_IF;
  END_FOR;
  CASE c.count OF
    0: w := SHL(w, 1);
    1, 2: w := w AND 16#0F;
    3..5, 7: w := ROR(IN := w, N := 2);
    -3: w := NOT w;
  ELSE
    w := 0;
  END_CASE;
  r := r ** 2.0 + SQRT(r) - ABS(-r) + INT_TO_LREAL(n) + f;
  sum := MAX(sum, 3, i) + LIMIT(0, sum, 100) + SEL(start, 1, 2) + MUX(1, 4, 5, 6) + TRUNC(r) + n + x + o;
  WHILE i > 0 DO i := i - 1; END_WHILE;
  REPEAT i := i + 1; UNTIL i >= 3 END_REPEAT;
  t := t + T#5s - neg * 2;
  x := x * 2;  // wraps
  kept := kept + 1;
  scratch := sum;
  b := b XOR BYTE#1 OR 16#80;
  start := start & (w <> 0) OR n = top;
  IF start THEN RETURN; END_IF;
END_PROGRAM

CONFIGURATION Config0
  VAR_GLOBAL start : BOOL; END_VAR
  VAR_GLOBAL RETAIN speed : REAL := 0.0; END_VAR
  RESOURCE Res0 ON PLC
    TASK Task0 (INTERVAL := T#20ms, PRIORITY := 1);
    PROGRAM Main0 WITH Task0 : Main;
    PROGRAM Main1 WITH Task0 : Main;
  END_RESOURCE
END_CONFIGURATION
)";

// Guards against false errors: a construct the compiler starts to refuse shows up here, with the
// rendered diagnostics naming the place. Only errors count, so a diagnostic of lower severity
// would not fail it.
TEST(CompilerFrontEnd, AMachineOfEveryConstructChecksCleanly) {
  Result r = check_text(kMachine);
  EXPECT_EQ(r.errors, 0u) << r.rendered;
}

TEST(CompilerFrontEnd, KeywordsAndNamesIgnoreCase) {
  // The variable is declared as A and used as both a and A, and the keywords appear in lower and
  // mixed case. If names were compared by exact case, `a` would be reported as unknown.
  Result r = check_text("program P var A : int; end_var a := A + 1; End_Program");
  EXPECT_EQ(r.errors, 0u) << r.rendered;
}

// One row of the literal table. The value field that does not apply to the kind is 0, and it is
// checked as well, so an integer token must carry a zero time and a time token a zero integer.
struct Literal {
  const char* text;
  plcc::Tok kind;
  std::uint64_t int_value;
  // Signed nanoseconds, as durations may be negative: TIME#-5s is -5000000000.
  std::int64_t time_ns;
};

TEST(CompilerFrontEnd, LiteralsDecode) {
  // Values are worked out by hand from the text. T#1h2m3s4ms is 3600 + 120 + 3 = 3723 seconds plus
  // 4 ms, so 3723004000000 ns; 8#17 is 8 + 7 = 15. Underscores only separate digits or units, and
  // the prefix may be in lower case.
  const Literal cases[] = {
      {"16#FF", plcc::Tok::integer, 255, 0},
      {"2#1010_0101", plcc::Tok::integer, 0xA5, 0},
      {"8#17", plcc::Tok::integer, 15, 0},
      {"1_000", plcc::Tok::integer, 1000, 0},
      {"18446744073709551615", plcc::Tok::integer, UINT64_MAX, 0},
      {"T#1h2m3s4ms", plcc::Tok::time, 0, 3723004000000},
      {"TIME#-5s", plcc::Tok::time, 0, -5000000000},
      {"t#1.5s", plcc::Tok::time, 0, 1500000000},
      {"T#2d_3h", plcc::Tok::time, 0, (2 * 86400LL + 3 * 3600LL) * 1000000000LL},
      {"T#250us", plcc::Tok::time, 0, 250000},
  };
  for (const Literal& c : cases) {
    std::vector<plcc::SourceFile> files;
    // The bare literal is not a valid program, so these cases call the lexer directly and bypass
    // check_text.
    files.emplace_back("t.st", c.text);
    plcc::Diagnostics d(files);
    std::vector<plcc::Token> tokens = plcc::lex(files[0], 0, d);
    // An ASSERT, because the token checks below index into a result that means nothing once lexing
    // has failed.
    ASSERT_EQ(d.error_count(), 0u) << c.text << "\n" << d.render_all();
    // Two tokens are the literal itself and the one that ends the stream. A literal cut in pieces,
    // say at the underscore or between time units, would give more.
    ASSERT_EQ(tokens.size(), 2u) << c.text;
    EXPECT_EQ(tokens[0].kind, c.kind) << c.text;
    EXPECT_EQ(tokens[0].int_value, c.int_value) << c.text;
    EXPECT_EQ(tokens[0].time_ns, c.time_ns) << c.text;
  }
}

TEST(CompilerFrontEnd, StringEscapesDecode) {
  std::vector<plcc::SourceFile> files;
  // Covers both ways to write a quote, '' and $', and the other escapes: $$ gives one dollar sign,
  // so $$1 becomes $1; $N and $T give newline and tab; $41 is a hexadecimal character code, 0x41,
  // which is A.
  files.emplace_back("t.st", "'it''s $$1 $'q$' $N$T$41'");
  plcc::Diagnostics d(files);
  std::vector<plcc::Token> tokens = plcc::lex(files[0], 0, d);
  ASSERT_EQ(d.error_count(), 0u) << d.render_all();
  EXPECT_EQ(tokens[0].string_value, "it's $1 'q' \n\tA");
}

TEST(CompilerFrontEnd, ADiagnosticShowsTheLineAndACaret) {
  Result r = check_text(program("a : INT;", "  a := b;"));
  EXPECT_EQ(r.rendered, "t.st:5:8: error: unknown name 'b'\n   a := b;\n        ^\n");
}

// One row: a label for the failure message, the source to compile, and the exact headline
// expected, position included.
struct Wrong {
  const char* name;
  std::string text;
  const char* first_error;
};

TEST(CompilerFrontEnd, WrongProgramsGiveTheirDiagnostic) {
  const Wrong cases[] = {
      {"unknown name", program("a : INT;", "a := zz;"), "t.st:5:6: error: unknown name 'zz'"},
      {"unknown type", program("a : NUMBER;", ""), "t.st:3:5: error: unknown type 'NUMBER'"},
      {"type mismatch", program("a : INT; b : UINT;", "a := b;"),
       "t.st:5:6: error: cannot assign to 'a': UINT does not convert implicitly to INT (use UINT_TO_INT)"},
      {"no narrowing", program("a : INT; d : DINT;", "a := d;"),
       "t.st:5:6: error: cannot assign to 'a': DINT does not convert implicitly to INT (use DINT_TO_INT)"},
      {"operands", program("a : INT; b : UINT;", "a := a + b;"),
       "t.st:5:8: error: the operands of '+' are INT and UINT, which do not combine implicitly"},
      {"literal range", program("a : SINT := 300;", ""),
       "t.st:3:13: error: cannot initialise 'a': 300 is out of the range of SINT (-128..127)"},
      {"unsigned typed literal", program("a : UINT := UINT#-1;", ""),
       "t.st:3:13: error: UINT is unsigned: a negative value is out of its range"},
      {"missing END_IF", "PROGRAM p\nVAR a : BOOL; END_VAR\nIF a THEN\n a := FALSE;\nEND_PROGRAM\n",
       "t.st:5:1: error: expected 'END_IF' to close the 'IF' at line 3, found 'END_PROGRAM'"},
      {"missing semicolon", program("a : INT;", "a := 1\na := 2;"),
       "t.st:6:1: error: expected ';' after the assignment, found 'a'"},
      {"= for :=", program("a : INT;", "a = 1;"),
       "t.st:5:3: error: expected ':=' (assignment), not '=' (comparison), found '='"},
      {"duplicate declaration", program("a : INT; a : BOOL;", ""),
       "t.st:3:10: error: duplicate declaration of 'a'"},
      {"assign to constant", "PROGRAM p\nVAR CONSTANT k : INT := 1; END_VAR\nk := 2;\nEND_PROGRAM\n",
       "t.st:3:1: error: cannot assign to constant 'k'"},
      {"assign to input", "PROGRAM p\nVAR_INPUT i : INT; END_VAR\ni := 2;\nEND_PROGRAM\n",
       "t.st:3:1: error: cannot assign to input 'i' of 'p'"},
      {"constant without value", "PROGRAM p\nVAR CONSTANT k : INT; END_VAR\nEND_PROGRAM\n",
       "t.st:2:14: error: constant 'k' needs an initial value"},
      {"condition not BOOL", program("a : INT;", "IF a THEN a := 1; END_IF;"),
       "t.st:5:4: error: the condition of IF is INT, not BOOL"},
      {"EXIT outside a loop", program("", "EXIT;"), "t.st:5:1: error: EXIT outside a loop"},
      {"negate unsigned", program("a : UINT;", "a := -a;"), "t.st:5:6: error: cannot negate UINT: it is unsigned"},
      {"NOT of INT", program("a : INT;", "a := NOT a;"),
       "t.st:5:6: error: NOT takes BOOL or a bit string (BYTE..LWORD), not INT"},
      {"MOD of REAL", program("r : REAL;", "r := r MOD 2.0;"), "t.st:5:8: error: 'MOD' takes integers, not REAL"},
      {"unknown function", program("a : INT;", "a := FOO(1);"), "t.st:5:6: error: unknown function 'FOO'"},
      {"wrong argument type", "FUNCTION f : INT\nVAR_INPUT x : INT; END_VAR\nf := x;\nEND_FUNCTION\n" +
                                  program("a : INT; r : REAL;", "a := f(x := r);"),
       "t.st:9:13: error: cannot pass it as 'x': REAL does not convert implicitly to INT (use REAL_TO_INT)"},
      {"unknown argument", "FUNCTION f : INT\nVAR_INPUT x : INT; END_VAR\nf := x;\nEND_FUNCTION\n" +
                               program("a : INT;", "a := f(y := 1);"),
       "t.st:9:8: error: 'f' has no input or output 'y'"},
      {"too many arguments", "FUNCTION f : INT\nVAR_INPUT x : INT; END_VAR\nf := x;\nEND_FUNCTION\n" +
                                 program("a : INT;", "a := f(1, 2);"),
       "t.st:9:11: error: too many arguments to 'f' (it takes 1)"},
      {"mixed arguments", program("a : INT;", "a := MAX(1, IN2 := 2);"),
       "t.st:5:6: error: the call to 'MAX' mixes formal (name :=) and positional arguments"},
      {"output with :=", "FUNCTION_BLOCK fb\nVAR_OUTPUT q : BOOL; END_VAR\nq := TRUE;\nEND_FUNCTION_BLOCK\n" +
                             program("i : fb; b : BOOL;", "i(q := b);"),
       "t.st:9:3: error: 'q' is an output of 'fb': use '=>'"},
      {"in_out needs a variable", "FUNCTION_BLOCK fb\nVAR_IN_OUT v : INT; END_VAR\nv := 1;\nEND_FUNCTION_BLOCK\n" +
                                      program("i : fb;", "i(v := 5);"),
       "t.st:9:8: error: expected a variable"},
      {"in_out missing", "FUNCTION_BLOCK fb\nVAR_IN_OUT v : INT; END_VAR\nv := 1;\nEND_FUNCTION_BLOCK\n" +
                             program("i : fb;", "i();"),
       "t.st:9:1: error: the call to 'fb' does not give VAR_IN_OUT 'v'"},
      {"write an instance's output", "FUNCTION_BLOCK fb\nVAR_OUTPUT q : BOOL; END_VAR\nEND_FUNCTION_BLOCK\n" +
                                         program("i : fb;", "i.q := TRUE;"),
       "t.st:8:1: error: cannot assign to 'i.q', which is not an input of the instance"},
      {"internal member", "FUNCTION_BLOCK fb\nVAR hidden : BOOL; END_VAR\nEND_FUNCTION_BLOCK\n" +
                              program("i : fb; b : BOOL;", "b := i.hidden;"),
       "t.st:8:8: error: 'hidden' is internal to function block 'fb'; only its inputs and outputs are visible"},
      {"recursion", "FUNCTION f : INT\nVAR_INPUT x : INT; END_VAR\nf := f(x);\nEND_FUNCTION\n",
       "t.st:1:1: error: 'f' calls itself (directly or through others); recursion is not allowed"},
      {"FB holds itself", "FUNCTION_BLOCK fb\nVAR me : fb; END_VAR\nEND_FUNCTION_BLOCK\n",
       "t.st:1:1: error: function block 'fb' contains an instance of itself"},
      {"case duplicate", program("a : INT;", "CASE a OF 1..5: a := 0; 4: a := 1; END_CASE;"),
       "t.st:5:25: error: CASE value 4 appears twice"},
      {"case selector", program("r : REAL;", "CASE r OF 1: r := 0.0; END_CASE;"),
       "t.st:5:6: error: the CASE selector is REAL, not an integer"},
      {"FOR over REAL", program("r : REAL;", "FOR r := 1 TO 2 DO END_FOR;"),
       "t.st:5:5: error: the FOR control variable 'r' is REAL, not an integer"},
      {"FOR step 0", program("i : INT;", "FOR i := 1 TO 2 BY 0 DO END_FOR;"),
       "t.st:5:20: error: a FOR loop's BY step of 0 never ends"},
      {"string too long", program("s : STRING[200];", ""),
       "t.st:3:5: error: STRING[200] is longer than the 126 bytes a STRING holds"},
      {"external without global",
       "PROGRAM p\nVAR_EXTERNAL g : INT; END_VAR\nEND_PROGRAM\nCONFIGURATION c\nRESOURCE r ON cpu\n"
       "TASK t (INTERVAL := T#10ms);\nPROGRAM i WITH t : p;\nEND_RESOURCE\nEND_CONFIGURATION\n",
       "t.st:2:14: error: VAR_EXTERNAL 'g' names no VAR_GLOBAL of the configuration"},
      {"external of another type",
       "PROGRAM p\nVAR_EXTERNAL g : INT; END_VAR\nEND_PROGRAM\nCONFIGURATION c\nVAR_GLOBAL g : BOOL; END_VAR\n"
       "RESOURCE r ON cpu\nTASK t (INTERVAL := T#10ms);\nPROGRAM i WITH t : p;\nEND_RESOURCE\nEND_CONFIGURATION\n",
       "t.st:2:14: error: VAR_EXTERNAL 'g' is declared INT but the global is BOOL"},
      {"two tasks",
       "PROGRAM p\nEND_PROGRAM\nCONFIGURATION c\nRESOURCE r ON cpu\nTASK t (INTERVAL := T#10ms);\n"
       "TASK u (INTERVAL := T#20ms);\nPROGRAM i WITH t : p;\nEND_RESOURCE\nEND_CONFIGURATION\n",
       "t.st:6:1: error: only one TASK per resource is supported; its interval is the runtime's tick"},
      {"unknown task",
       "PROGRAM p\nEND_PROGRAM\nCONFIGURATION c\nRESOURCE r ON cpu\nTASK t (INTERVAL := T#10ms);\n"
       "PROGRAM i WITH fast : p;\nEND_RESOURCE\nEND_CONFIGURATION\n",
       "t.st:6:16: error: unknown task 'fast'"},
      {"global used without external",
       "PROGRAM p\nVAR a : INT; END_VAR\na := g;\nEND_PROGRAM\nCONFIGURATION c\nVAR_GLOBAL g : INT; END_VAR\n"
       "RESOURCE r ON cpu\nTASK t (INTERVAL := T#10ms);\nPROGRAM i WITH t : p;\nEND_RESOURCE\nEND_CONFIGURATION\n",
       "t.st:3:6: error: 'g' is a global: declare it in VAR_EXTERNAL to use it here"},
      {"bad base", program("a : INT := 3#12;", ""), "t.st:3:12: error: the base of an integer literal is 2, 8 or 16, not 3"},
      {"bad time", program("t : TIME := T#5q;", ""), "t.st:3:13: error: malformed time literal 'T#5q'"},
      {"unterminated string", program("s : STRING := 'abc;", ""), "t.st:3:15: error: unterminated string literal"},
      {"unterminated comment", "(* never closed\nPROGRAM p END_PROGRAM", "t.st:1:1: error: unterminated comment"},
      {"stray character", program("a : INT;", "a := 1 ? 2;"), "t.st:5:8: error: unexpected character '?'"},
      {"arrays later", program("a : ARRAY[1..3] OF INT;", ""), "t.st:3:5: error: arrays are not supported yet, found 'ARRAY'"},
      {"garbage at top level", "x := 1;", "t.st:1:1: error: expected 'PROGRAM', 'FUNCTION_BLOCK', 'FUNCTION' or 'CONFIGURATION', found 'x'"},
  };
  for (const Wrong& c : cases) {
    Result r = check_text(c.text);
    // Compares contents, since `first` is a std::string. The row's name and the full output
    // identify the failing case, and the loop goes on to the remaining rows.
    EXPECT_EQ(r.first, c.first_error) << c.name << "\n" << r.rendered;
  }
}

TEST(CompilerFrontEnd, TheStandardBlocksAreBuiltInTypes) {
  // None of the block types is declared in the text, so they must come from the compiler itself.
  // The calls mix named and positional arguments, take outputs with =>, and feed one block's
  // output to another's input. Types must match too: CV of CTU goes to an INT, CV of CTU_ULINT to
  // a ULINT.
  Result r = check_text(program(
      "t : TON; f : TOF; p : TP; u : CTU; d : CTD; ud : CTUD; ul : CTU_ULINT; r : R_TRIG; fe : F_TRIG;"
      " sr : SR; rs : RS; b : BOOL; n : INT; e : TIME; big : ULINT;",
      "t(IN := b, PT := T#100ms); f(b, T#1s); p(IN := t.Q, PT := t.PT, ET => e);\n"
      "u(CU := b, R := FALSE, PV := 3, CV => n); d(CD := b, LD := u.Q, PV := n); ud(b, NOT b, FALSE, FALSE, 5);\n"
      "ul(CU := b, PV := 5); big := ul.CV; r(CLK := b); fe(CLK := r.Q); sr(S1 := fe.Q, R := b); rs(S := b, R1 := sr.Q1);\n"
      "b := rs.Q1 AND d.Q OR ud.QU AND NOT ud.QD AND f.Q AND p.Q; e := t.ET + f.ET;"));
  EXPECT_EQ(r.errors, 0u) << r.rendered;
}

TEST(CompilerFrontEnd, MisusedStandardBlocksGiveTheirDiagnostic) {
  // Built-in blocks obey the same rules as user-written ones. A wrong argument type is reported at
  // the value (n at 5:21), an unknown input at its name (PRESET at 5:12). The name is reserved
  // whatever its case, so declaring Ton collides with TON, while the message keeps the user's
  // spelling.
  const Wrong cases[] = {
      {"unknown member", program("t : TON; b : BOOL;", "b := t.DONE;"),
       "t.st:5:8: error: function block 'TON' has no member 'DONE'"},
      {"internal member", program("t : TON; b : BOOL;", "b := t.STATE;"),
       "t.st:5:8: error: 'STATE' is internal to function block 'TON'; only its inputs and outputs are visible"},
      {"wrong input type", program("t : TON; n : INT;", "t(IN := TRUE, PT := n);"),
       "t.st:5:21: error: cannot pass it as 'PT': INT does not convert implicitly to TIME (use INT_TO_TIME)"},
      {"counter preset of TIME", program("c : CTU;", "c(CU := TRUE, PV := T#1s);"),
       "t.st:5:21: error: cannot pass it as 'PV': TIME does not convert implicitly to INT (use TIME_TO_INT)"},
      {"unknown input", program("t : TON; b : BOOL;", "t(IN := b, PRESET := T#1s);"),
       "t.st:5:12: error: 'TON' has no input or output 'PRESET'"},
      {"output into a narrower type", program("c : CTU; b : BOOL;", "c(CU := b, CV => b);"),
       "t.st:5:18: error: output 'CV' is INT and cannot be stored in BOOL"},
      {"write an output", program("t : TON;", "t.Q := TRUE;"),
       "t.st:5:1: error: cannot assign to 't.Q', which is not an input of the instance"},
      {"called as a function", program("b : BOOL;", "b := TON(IN := b);"),
       "t.st:5:6: error: 'TON' is a FUNCTION_BLOCK type; call an instance of it"},
      {"in a FUNCTION", "FUNCTION f : INT\nVAR t : TON; END_VAR\nf := 1;\nEND_FUNCTION\n",
       "t.st:2:9: error: a FUNCTION cannot hold a function block instance ('TON')"},
      {"the name taken", "FUNCTION_BLOCK Ton\nEND_FUNCTION_BLOCK\n",
       "t.st:1:1: error: 'Ton' is the name of a block of the runtime's library"},
  };
  for (const Wrong& c : cases) {
    Result r = check_text(c.text);
    EXPECT_EQ(r.first, c.first_error) << c.name << "\n" << r.rendered;
  }
}

TEST(CompilerFrontEnd, SeveralErrorsAreReportedInOneRun) {
  // Three independent mistakes, one per statement: an unknown name, negation of an unsigned value,
  // and EXIT outside a loop.
  Result r = check_text(program("a : INT; b : UINT;", "a := zz;\nb := -b;\nEXIT;"));
  // Exactly 3: fewer would mean checking stopped early, more that one mistake caused follow-up
  // errors.
  EXPECT_EQ(r.errors, 3u) << r.rendered;
}

TEST(CompilerFrontEnd, DeepNestingIsRefusedNotACrash) {
  // Parentheses that are never closed. A parser that recursed once per level with no limit could
  // exhaust the stack here and end the whole test run.
  std::string deep(100000, '(');
  Result r = check_text(program("a : INT;", "a := " + deep + "1;"));
  // A lower bound only, since the number of errors that follow the refusal is not fixed; the
  // message checked next is what matters.
  EXPECT_GE(r.errors, 1u);
  // The failure text is cut to 400 characters because the rendered source line may hold all 100000
  // parentheses.
  EXPECT_NE(r.rendered.find("nested too deeply"), std::string::npos) << r.rendered.substr(0, 400);
}

TEST(CompilerFrontEnd, ErrorFloodStopsAtTheCap) {
  std::string body;
  // Each statement uses a different unknown name, zz0 to zz499, so the errors cannot be taken for
  // repeats of one.
  for (int i = 0; i < 500; ++i) body += "a := zz" + std::to_string(i) + ";\n";
  Result r = check_text(program("a : INT;", body));
  // The count must stop exactly at the limit, which therefore has to stay below the 500 mistakes
  // generated; raising it to more than that needs a longer body.
  EXPECT_EQ(r.errors, plcc::Diagnostics::kMaxErrors);
  // The cut must be visible to the user, not silent.
  EXPECT_NE(r.rendered.find("too many errors"), std::string::npos);
}

}  // namespace
