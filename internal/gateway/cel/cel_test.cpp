/*
 * Drives the expression language end to end: an expression is compiled against a small fixed set
 * of variables, evaluated, and the outcome flattened to one string that is compared with a
 * pattern. Results, evaluation errors and compile errors share that string form, so one table can
 * mix them. A few checks step outside the tables, for the lifetime of a borrowed string and for
 * inputs that are generated or malformed.
 */
#include <gtest/gtest.h>

#include "internal/gateway/cel/program.hpp"

namespace murvo::gateway::cel {
namespace {

// The position in this list is the variable's slot, so an entry added or moved here needs the same
// change in Vars. a.b and a.b.c are both declared so that the choice between overlapping dotted
// names can be tested.
Declarations Decls() {
  Declarations d;
  d.variables = {{"s", Primitive(TypeKind::String)},
                 {"n", Primitive(TypeKind::Int)},
                 {"m", MapOf(Primitive(TypeKind::String), DynType())},
                 {"a.b.c", Primitive(TypeKind::Bool)},
                 {"a.b", MapOf(Primitive(TypeKind::String), Primitive(TypeKind::Bool))}};
  return d;
}

// The variable a.b.c is true while the key c of the map a.b is false, so a result shows which of
// the two was read. The string s has 5 code points in 6 bytes, which separates the two ways of
// counting.
std::vector<Value> Vars() {
  auto m = std::make_shared<MapData>();
  m->entries.emplace_back(Value::String("k"), Value::Int(1));
  m->entries.emplace_back(Value::String("zero"), Value::Int(0));
  auto ab = std::make_shared<MapData>();
  ab->entries.emplace_back(Value::String("c"), Value::Bool(false));
  return {Value::String("h\xc3\xa9llo"), Value::Int(7), Value::Map(m), Value::Bool(true), Value::Map(ab)};
}

// The result's debug text, "error: <text>" for an evaluation error, or
// "compile: <text>" when the expression does not compile.
std::string Eval(const std::string& expr, bool check = true) {
  auto p = Compile(expr, Decls(), check);
  if (!p) return "compile: " + p.error().What();
  Value v = (*p)->Eval(Vars());
  // An evaluation error is itself a Value whose text is the message, so it has to be told apart
  // before DebugString.
  if (v.IsError()) return "error: " + std::string(v.AsText());
  return DebugString(v);
}

struct Case {
  std::string expr;
  std::string want;  // exact; "..." stands for any text
};

// Splits want at each "..." and looks for the pieces in got from left to right, each at its first
// place after the one before. For "compile: ...but found 'int'" the first piece must open got and
// the last must close it.
bool Matches(std::string_view got, std::string_view want) {
  size_t at = 0;
  bool first = true;
  while (true) {
    size_t dots = want.find("...");
    std::string_view piece = want.substr(0, dots);
    size_t found = got.find(piece, at);
    // A want that begins with "..." has an empty first piece, which is found at 0 and so passes
    // this test.
    if (found == std::string_view::npos || (first && found != 0)) return false;
    at = found + piece.size();
    if (dots == std::string_view::npos) return at == got.size();
    want.remove_prefix(dots + 3);
    first = false;
    if (want.empty()) return true;
  }
}

void RunTable(const std::vector<Case>& cases, bool check = true) {
  for (const auto& c : cases) {
    std::string got = Eval(c.expr, check);
    EXPECT_TRUE(Matches(got, c.want)) << c.expr << "\n got: " << got << "\nwant: " << c.want;
  }
}

// An error gives way only when another operand or element settles the answer. In [0, 1].exists(x,
// 1 / x > 0) the 0 yields an error but the 1 yields true, so the result is true; with [0] alone
// the error remains. exists_one needs an exact count, so there one error is enough to fail.
TEST(Cel, ErrorsAreAbsorbedByLogicAndMacros) {
  RunTable({
      {"1 / 0 == 1 || true", "true"},
      {"true || 1 / 0 == 1", "true"},
      {"1 / 0 == 1 && false", "false"},
      {"false && 1 / 0 == 1", "false"},
      {"1 / 0 == 1 && true", "error: division by zero"},
      {"1 / 0 == 1 || false", "error: division by zero"},
      {"1 / 0 == 1 || 2 % 0 == 1", "error: division by zero"},
      {"!(1 / 0 == 1)", "error: division by zero"},
      {"(1 / 0 == 1) ? 1 : 2", "error: division by zero"},
      {"true ? 1 : 1 / 0", "1"},
      {"[0, 1].exists(x, 1 / x > 0)", "true"},
      {"[0].exists(x, 1 / x > 0)", "error: division by zero"},
      {"[1, 0].all(x, 1 / x > 1)", "false"},
      {"[0, 1].all(x, 1 / x > 0)", "error: division by zero"},
      {"[0, 1].exists_one(x, 1 / x > 0)", "error: division by zero"},
      {"[1, 2, 3].exists_one(x, x > 2)", "true"},
      {"[1, 2, 3].exists_one(x, x > 1)", "false"},
      {"[1, 0].map(x, 10 / x)", "error: division by zero"},
      {"[1, 2, 3].filter(x, x != 2)", "[1, 3]"},
      {"[1, 2, 3].map(x, x > 1, x * 10)", "[20, 30]"},
      {"{'a': 1, 'b': 2}.map(k, k + k)", R"(["aa", "bb"])"},
      // An inner loop variable shadows the outer one and ends with its loop.
      {"[1, 2].map(x, [3].map(x, x * 2))", "[[6], [6]]"},
      {"[1, 2].map(x, [x].map(y, y + x))", "[[2], [4]]"},
      {"[1, 2].all(x, [x].exists(y, y == x)) && n == 7", "true"},
  });
}

// The smallest int has a magnitude one above the largest, so its literal is accepted only together
// with its minus sign, and negating it or dividing it by -1 overflows. Division truncates toward
// zero: -7 / 2 is -3, leaving -1. The double 9223372036854775807.0 rounds up to 2^63, just past
// the int range.
TEST(Cel, IntegerArithmeticReportsOverflow) {
  RunTable({
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"-9223372036854775808 - 1", "error: integer overflow"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-(-9223372036854775808)", "error: integer overflow"},
      {"9223372036854775807 * 2", "error: integer overflow"},
      {"-9223372036854775808 / -1", "error: integer overflow"},
      {"-9223372036854775808 % -1", "error: integer overflow"},
      {"7 % 0", "error: modulus by zero"},
      {"0u - 1u", "error: integer overflow"},
      {"18446744073709551615u + 1u", "error: integer overflow"},
      {"18446744073709551615u", "18446744073709551615u"},
      {"9223372036854775808", "compile: <input>:1:1: invalid int literal"},
      {"18446744073709551616u", "compile: <input>:1:1: invalid uint literal"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"0x7fffffffffffffff", "9223372036854775807"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"n * n - 49", "0"},
      {"int(9223372036854775807.0)", "error: int range error"},
      {"uint(-1)", "error: uint range error"},
  });
}

// A \x escape is a code point in a string but a single byte in a bytes literal, so '\xe9l' is
// found in s, while the bytes literal needs two escapes for the same letter and has size 6.
TEST(Cel, StringsAndBorrowedVariables) {
  RunTable({
      {"size(s)", "5"},
      {"s.size() == 5 && size(b'h\\xc3\\xa9llo') == 6", "true"},
      {"s.startsWith('h\\u00e9') && s.endsWith('llo') && s.contains('\\xe9l')", "true"},
      {"s + '!'", "\"h\xc3\xa9llo!\""},
      {"s.matches('^h.llo$')", "true"},
      {"s.matches('(?i)^H')", "true"},
      {"matches(s, 'x')", "false"},
      {"s.matches('(')", "error: invalid regular expression '(': missing ): (..."},
      {"s.matches(s + '(')", "error: invalid regular expression..."},
      {"'a\\\\b' == r'a\\b'", "true"},
      {"'''two\nlines''' == \"two\\nlines\"", "true"},
      {"\"\\\"\" + '\\'' + '\\x41\\101\\u0041\\U00000041'", "\"\\\"'AAAA\""},
      {"'\\ud800'", "compile: <input>:1:2: invalid code point in escape sequence"},
      {"b'\\u0041'", "compile: <input>:1:3: unicode escape in bytes literal"},
      {"'unterminated", "compile: <input>:1:1: unterminated string literal"},
      {"string(b'\\xff')", "error: invalid UTF-8 in bytes, cannot convert to string"},
  });
  // A result that is a bound variable outlives the bindings it came from.
  auto p = Compile("[s, s + '']", Decls());
  ASSERT_TRUE(p);
  Value out;
  {
    std::string text(100, 'x');
    std::vector<Value> vars = Vars();
    vars[0] = Value::BorrowedString(text);
    out = (*p)->Eval(vars);
    // Overwriting text, and then letting it go out of scope, would show up in out if the result
    // still pointed into it.
    text.assign(100, 'y');
  }
  ASSERT_EQ(out.kind(), Kind::List);
  EXPECT_EQ(out.AsList()[0].AsText(), std::string(100, 'x'));
  EXPECT_EQ(out.AsList()[1].AsText(), std::string(100, 'x'));
}

// Lookup at run time compares numbers across int, uint and double, hence dyn({1: 'a', 2u: 'b'})[2]
// is 'b'. Without dyn the checker already refuses a uint key on an int map. has() gives false for
// a missing key where m.missing is an error.
TEST(Cel, MapsFieldsAndQualifiedNames) {
  RunTable({
      {"m.k", "1"},
      {"m['zero'] + m.k", "1"},
      {"m.missing", "error: no such key: missing"},
      {"m['missing']", "error: no such key: \"missing\"..."},
      {"has(m.k) && !has(m.missing)", "true"},
      {"'k' in m && !('x' in m)", "true"},
      {"dyn({1: 'a', 2u: 'b'})[2] + dyn({1: 'a'})[1u]", "\"ba\""},
      {"dyn({1: 'a'})[1.0]", "\"a\""},
      {"{1: 'a'}[1u]", "compile: ...no matching overload for '_[_]' applied to '(map(int, string), uint)'"},
      {"{'a': 1, 'a': 2}", "error: Failed with repeated key: \"a\""},
      {"{'a': 1, s: 2}.size()", "2"},
      {"[1, 2][2]", "error: index out of range: 2"},
      {"[1, 2][-1]", "error: index out of range: -1"},
      // The longest declared name wins: a.b.c is a variable, a.b a map.
      {"a.b.c", "true"},
      {"a.b['c']", "false"},
      {".a.b.c", "true"},
      {"has(a.b.c)", "true"},
      {"a.x", "compile: <input>:1:1: undeclared reference to 'a'"},
  });
}

// 1 == 1u has no overload, but dyn(1) == 1u compiles and compares by value. Mixed lists are not
// refused, since [1, 'a'] becomes a list of dyn.
TEST(Cel, CheckerRefusesWhatNoOverloadTakes) {
  RunTable({
      {"s > 1", "compile: <input>:1:3: found no matching overload for '_>_' applied to '(string, int)'"},
      {"1 == 1u", "compile: ...found no matching overload for '_==_'..."},
      {"dyn(1) == 1u", "true"},
      {"s + 1", "compile: ..."},
      {"size(1)", "compile: ..."},
      {"s.frob()", "compile: <input>:1:7: undeclared reference to 'frob'"},
      {"nobody", "compile: <input>:1:1: undeclared reference to 'nobody'"},
      {"has(s.x)", "compile: ...does not support field selection"},
      {"n ? 1 : 2", "compile: ..."},
      {"[1, 2].all(x, x)", "compile: ...expected type 'bool' but found 'int'"},
      {"n.all(x, true)", "compile: ...cannot be range of a comprehension..."},
      {"[1, 'a'].size()", "2"},
      {"{s: 1}[s]", "1"},
      {"Msg{a: 1}", "compile: <input>:1:4: unknown type 'Msg'"},
      {"int('12') + n", "19"},
      {"type(s) == string && type(type(n)) == type && type([]) == list", "true"},
  });
}

// With check off, these mistakes get through compilation and come back as evaluation errors
// instead.
TEST(Cel, UncheckedProgramsFailAtEvaluation) {
  RunTable(
      {
          {"dyn(s) > 1", "error: no such overload: _>_(string, int)"},
          {"n && true", "error: no such overload: _&&_(int)"},
          {"s.frob()", "error: no such overload: frob"},
          {"nobody", "error: no such attribute: nobody"},
          {"n.x", "error: type 'int' does not support field selection"},
      },
      false);
}

// Two separate limits are tested: parentheses meet the recursion limit of 128, so 120 levels pass
// and 128 fail, while prefix operators meet the nesting limit of 250, so 248 pass and 300 fail.
TEST(Cel, SyntaxLimitsAndLayout) {
  auto nest = [](int depth) {
    std::string s(static_cast<size_t>(depth), '(');
    s.append("1");
    s.append(static_cast<size_t>(depth), ')');
    return s;
  };
  auto nots = [](int count) {
    std::string s(static_cast<size_t>(count), '!');
    s.append("true");
    return s;
  };
  RunTable({
      {nest(120), "1"},
      {nest(128), "compile: <input>:1:129: expression recursion limit exceeded: 128"},
      {nots(248), "true"},
      {nots(300), "compile: ...expression nesting exceeds limit: 250"},
      {"1 +\t2 *\n3\r\f- 1 // a comment\n", "6"},
      {"[1, 2, ][1] + {'a': 3, }.a", "5"},
      {"// only a comment\n n", "7"},
      {"1 + ", "compile: <input>:1:5: unexpected end of input"},
      {"n\n  +", "compile: <input>:2:4: unexpected end of input"},
      {"1 2", "compile: <input>:1:3: unexpected literal"},
      {"if", "compile: <input>:1:1: reserved identifier: if"},
      {"12abc", "compile: <input>:1:1: invalid number literal"},
      {"n #", "compile: <input>:1:3: unexpected character '#'"},
      {"[1, 2].all(1, true)", "compile: <input>:1:12: argument is not an identifier"},
      {"has(n)", "compile: <input>:1:5: invalid argument to has() macro"},
  });
  // Chains of && and || are balanced, so thousands of clauses stay shallow.
  std::string chain = "n == 0";
  // Clause i compares n with i, and n is 7, so the chain of 5000 is true through its eighth
  // clause.
  for (int i = 1; i < 5000; i++) chain += (i % 2 ? " || n == " : " || n == ") + std::to_string(i);
  EXPECT_EQ(Eval(chain), "true");
  std::string spaces(200000, ' ');
  spaces.push_back('1');
  EXPECT_TRUE(Eval(spaces).starts_with("compile: <input>:1:1: expression code point size"));
  // Here the C++ literal puts a raw 0xff byte into the source, unlike the escape in the bytes
  // literal tested earlier, so compilation refuses it.
  EXPECT_TRUE(Eval("'\xff'").starts_with("compile: <input>:1:1: expression is not valid UTF-8"));
}

// Daylight time starts in New York on 2024-03-10, so noon UTC is 8 there, not 7. Weekdays count
// from Sunday as 0, making the epoch's Thursday 4. Half a second before the epoch rounds down to
// -1. Duration units are totals, not remainders: 90m is 1 hour and also 90 minutes, sum 91.
TEST(Cel, TimestampsAndDurations) {
  RunTable({
      {"timestamp('2024-02-29T12:00:00+02:00') == timestamp('2024-02-29T10:00:00Z')", "true"},
      {"timestamp('2023-02-29T00:00:00Z')", "error: cannot parse timestamp..."},
      {"string(timestamp('2024-01-01T00:00:00.120Z') + duration('1h30m'))", "\"2024-01-01T01:30:00.12Z\""},
      {"duration('1.5s') + duration('-500ms') == duration('1s')", "true"},
      {"string(duration('-1h0.5s'))", "\"-3600.5s\""},
      {"duration('1d')", "error: cannot parse duration..."},
      {"timestamp('2024-03-10T12:00:00Z').getHours('America/New_York')", "8"},
      {"timestamp('2024-03-10T12:00:00Z').getHours('Nowhere/City')", "error: unknown time zone 'Nowhere/City'"},
      {"timestamp(0).getDayOfWeek()", "4"},
      {"int(timestamp('1969-12-31T23:59:59.5Z'))", "-1"},
      {"duration('90m').getHours() + duration('90m').getMinutes()", "91"},
  });
}

}  // namespace
}  // namespace murvo::gateway::cel
