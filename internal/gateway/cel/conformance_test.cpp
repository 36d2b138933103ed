// Runs the public conformance cases of the language (converted into
// tests/cel/conformance.json by tests/cel/convert-conformance.mjs), one test
// per section.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/gateway/cel/program.hpp"
#include "internal/gateway/cel/timeval.hpp"
#include "pkg/base/base64.hpp"
#include "tests/support/paths.hpp"

namespace murvo::gateway::cel {
namespace {

// Names the path in one place, because DataIsPresent also prints it when the data is missing.
std::string ConformanceFile() { return testpaths::Source("tests/cel/conformance.json"); }

const nlohmann::json& Data() {
  // Parsed once, on first use, and kept for the whole run, so tests may hold pointers and string
  // views into it.
  static const nlohmann::json data = [] {
    std::ifstream in(ConformanceFile());
    // A missing file gives an empty object instead of a parse exception while the tests are being
    // registered; DataIsPresent then reports the path.
    if (!in) return nlohmann::json::object();
    return nlohmann::json::parse(in);
  }();
  return data;
}

// "int", "list(int)", "map(string, dyn)", "type(int)", ...
TypeRef ParseType(std::string_view& s) {
  // Consumes the word only on a match, so s stands at the unread rest and the recursive calls can
  // share it.
  auto take = [&](std::string_view word) {
    if (!s.starts_with(word)) return false;
    s.remove_prefix(word.size());
    return true;
  };
  // Drops blanks around the separator too: after the key of "map(string, dyn)" it eats ", " and
  // leaves "dyn)".
  auto skip = [&](char c) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  if (take("list(")) {
    TypeRef e = ParseType(s);
    skip(')');
    return ListOf(e);
  }
  if (take("map(")) {
    TypeRef k = ParseType(s);
    skip(',');
    TypeRef v = ParseType(s);
    skip(')');
    return MapOf(k, v);
  }
  if (take("type(")) {
    TypeRef t = ParseType(s);
    skip(')');
    return TypeOfType(t);
  }
  // A plain name runs to the next comma or closing parenthesis, which stays in s for the caller
  // that opened the bracket.
  size_t end = s.find_first_of(",)");
  std::string word(s.substr(0, end));
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  if (word == "dyn") return DynType();
  TypeRef t = LookupTypeName(word);
  EXPECT_TRUE(t) << "unknown type " << word;
  // The failure is already recorded, so dyn stands in and callers get a usable type instead of
  // null.
  return t ? t : DynType();
}

// The key of the JSON object names the kind. Integers are read from strings, so a value such as
// 18446744073709551615 needs no JSON number to carry it.
Value ToValue(const nlohmann::json& j) {
  if (j.contains("int")) return Value::Int(std::stoll(j["int"].get<std::string>()));
  if (j.contains("uint")) return Value::Uint(std::stoull(j["uint"].get<std::string>()));
  if (j.contains("double")) {
    const auto& d = j["double"];
    if (d.is_number()) return Value::Double(d.get<double>());
    // JSON has no number for these, so they come as text. Any text other than "NaN" and
    // "-Infinity" is read as positive infinity.
    std::string s = d.get<std::string>();
    if (s == "NaN") return Value::Double(std::nan(""));
    return Value::Double(s == "-Infinity" ? -INFINITY : INFINITY);
  }
  if (j.contains("string")) return Value::String(j["string"].get<std::string>());
  if (j.contains("bytes")) return Value::Bytes(base::Base64Decode(j["bytes"].get<std::string>()).value_or("?"));
  if (j.contains("bool")) return Value::Bool(j["bool"].get<bool>());
  if (j.contains("null")) return Value::Null();
  if (j.contains("type")) return Value::Type(j["type"].get<std::string>());
  if (j.contains("duration")) return Value::Duration(*ParseDurationText(j["duration"].get<std::string>()));
  if (j.contains("timestamp")) return Value::Timestamp(*ParseTimestampText(j["timestamp"].get<std::string>()));
  if (j.contains("list")) {
    std::vector<Value> items;
    for (const auto& e : j["list"]) items.push_back(ToValue(e));
    return Value::List(std::move(items));
  }
  if (j.contains("map")) {
    auto m = std::make_shared<MapData>();
    for (const auto& e : j["map"]) m->entries.emplace_back(ToValue(e[0]), ToValue(e[1]));
    return Value::Map(std::move(m));
  }
  ADD_FAILURE() << "unknown value " << j.dump();
  return Value::Error("unknown value");
}

// Equality that also asks for the same kinds (1 and 1u differ here) and
// counts NaN as equal to NaN.
bool Same(const Value& a, const Value& b) {
  // Has to come first: the accessors below read b as the kind found in a.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Double:
      return (std::isnan(a.AsDouble()) && std::isnan(b.AsDouble())) || a.AsDouble() == b.AsDouble();
    case Kind::List: {
      const auto &x = a.AsList(), &y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!Same(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      const auto& x = a.AsMap().entries;
      if (x.size() != b.AsMap().entries.size()) return false;
      // The sizes agree, so finding each key of a in b with the same value is enough, and the
      // order of the entries does not matter.
      for (const auto& [k, v] : x) {
        const Value* o = b.AsMap().Find(k);
        if (!o || !Same(v, *o)) return false;
      }
      return true;
    }
    default: return Equal(a, b);
  }
}

class Conformance : public testing::TestWithParam<std::string> {};

TEST_P(Conformance, Section) {
  const nlohmann::json* section = nullptr;
  for (const auto& s : Data()["sections"]) {
    if (s["name"] == GetParam()) section = &s;
  }
  ASSERT_TRUE(section);
  for (const auto& c : (*section)["cases"]) {
    std::string expr = c["expr"];
    SCOPED_TRACE(c["name"].get<std::string>() + ": " + expr);
    Declarations d;
    d.container = c.value("container", "");
    // Fallbacks for cases without declarations or bindings. Being static const, they let the
    // references below bind without a copy and stay valid.
    static const nlohmann::json kNone = nlohmann::json::array();
    static const nlohmann::json kNoBindings = nlohmann::json::object();
    const nlohmann::json& decls = c.contains("decls") ? c["decls"] : kNone;
    const nlohmann::json& bindings = c.contains("bindings") ? c["bindings"] : kNoBindings;
    for (const auto& decl : decls) {
      // ParseType consumes its argument, so it gets a local view and the JSON text stays
      // untouched.
      std::string_view t = decl[1].get_ref<const std::string&>();
      d.variables.emplace_back(decl[0].get<std::string>(), ParseType(t));
    }
    std::vector<Value> vars(d.variables.size());
    for (const auto& [name, v] : bindings.items()) {
      int slot = d.Slot(name);
      // A binding without a declaration becomes a dyn variable. Both vectors grow together to keep
      // slot and index equal: with x declared and y only bound, y gets slot 1 and its value goes
      // to vars[1].
      if (slot < 0) {
        d.variables.emplace_back(name, DynType());
        vars.push_back(ToValue(v));
      } else {
        vars[static_cast<size_t>(slot)] = ToValue(v);
      }
    }
    auto program = Compile(expr, d, c.value("check", true));
    if (!program) {
      ADD_FAILURE() << "compile: " << program.error().What();
      continue;
    }
    // Such cases end once the expression compiles; nothing is evaluated.
    if (c.value("check_only", false)) continue;
    Value got = (*program)->Eval(vars);
    // Only the fact of an error is compared; the expected text merely appears in the failure
    // message.
    if (c.contains("error")) {
      EXPECT_TRUE(got.IsError()) << "expected an error (" << c["error"].dump() << "), got " << DebugString(got);
      continue;
    }
    Value want = ToValue(c["value"]);
    EXPECT_TRUE(Same(got, want)) << "got " << DebugString(got) << ", want " << DebugString(want);
  }
}

std::vector<std::string> SectionNames() {
  std::vector<std::string> names;
  if (!Data().contains("sections")) return names;
  for (const auto& s : Data()["sections"]) names.push_back(s["name"]);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Cel, Conformance, testing::ValuesIn(SectionNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // Test names may hold only letters, digits and underscores, so "a.b"
                           // becomes "a_b". Sections that differ only in other characters would
                           // collide.
                           std::string n = info.param;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// With no data the suite above would have no sections to run and could not fail, so this test
// checks that the file was found and holds more than 50.
TEST(Conformance, DataIsPresent) { EXPECT_GT(SectionNames().size(), 50u) << ConformanceFile(); }

}  // namespace
}  // namespace murvo::gateway::cel
