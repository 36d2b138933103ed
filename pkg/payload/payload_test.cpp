/*
 * Runs whole replies through ExtractJSON and StrictUnmarshal and checks the filled records or the
 * error texts. Plan and Step cover the supported kinds of field, while Loose takes values of
 * whatever kind, so its cases get past type checks to the refusals about keys and trailing text.
 * Several expectations hang on the order of work: duplicate keys are looked for first, then the
 * value is decoded, and trailing data is reported last.
 */
#include "pkg/payload/payload.hpp"

#include <gtest/gtest.h>

namespace murvo::payload {
namespace {

struct Step {
  std::string title;
  int budget = 0;
  std::vector<std::string> depends_on;
  std::optional<double> weight;
};
// Found by argument-dependent lookup. The pointer only selects the overload: the decoder passes
// null, so it must not be dereferenced.
inline auto PayloadFields(Step*) {
  return std::tuple{Field("title", &Step::title), Field("budget", &Step::budget),
                    Field("depends_on", &Step::depends_on), Field("weight", &Step::weight)};
}

struct Plan {
  std::vector<Step> steps;
  std::string summary;
  bool ok = false;
  nlohmann::json extra;
  std::map<std::string, int> counts;
};
inline auto PayloadFields(Plan*) {
  return std::tuple{Field("steps", &Plan::steps), Field("summary", &Plan::summary), Field("ok", &Plan::ok),
                    Field("extra", &Plan::extra), Field("counts", &Plan::counts)};
}

struct Loose {
  nlohmann::json a, c;
};
inline auto PayloadFields(Loose*) { return std::tuple{Field("a", &Loose::a), Field("c", &Loose::c)}; }

TEST(ExtractJSON, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  {\"a\":1}  \n", "{\"a\":1}"},
      {"Here is the plan:\n```json\n{\"steps\": []}\n```\nGood luck.", "{\"steps\": []}"},
      {"```\n[1, 2]\n```", "[1, 2]"},
      {"```json {\"a\":1}```", "```json {\"a\":1}```"},       // no line break after the fence
      {"text ```json\n{\"a\":1}", "text ```json\n{\"a\":1}"},  // only one fence
      {"```a\n```b\n{\"x\":1}\n```", "```b\n{\"x\":1}"},      // first fence to last fence
      {"no fences at all", "no fences at all"},
  };
  // With a single fence, the search from the end finds the opening fence again, so the content
  // would start after its own end and the whole reply is returned instead.
  for (const auto& c : cases) EXPECT_EQ(ExtractJSON(c.in), c.want) << c.in;
}

TEST(StrictUnmarshal, DecodesFencedReplyAndNestedRecords) {
  Plan p;
  auto st = StrictUnmarshal(
      "Sure.\n```json\n{\"Steps\": [{\"TITLE\": \"a\", \"budget\": 5, \"depends_on\": [\"x\"], \"weight\": 0.5},"
      " {\"title\": \"b\", \"weight\": null}], \"summary\": \"s\", \"ok\": true,"
      " \"extra\": {\"anything\": [1, {\"goes\": null}]}, \"counts\": {\"k\": 2}}\n```\nDone.",
      p);
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_EQ(p.steps.size(), 2u);
  EXPECT_EQ(p.steps[0].title, "a");
  EXPECT_EQ(p.steps[0].budget, 5);
  EXPECT_EQ(p.steps[0].depends_on, std::vector<std::string>{"x"});
  EXPECT_EQ(p.steps[0].weight, 0.5);
  EXPECT_EQ(p.steps[1].title, "b");
  // A null empties an optional, and a key left out, like budget in this second step, keeps the
  // member's default.
  EXPECT_FALSE(p.steps[1].weight.has_value());
  EXPECT_EQ(p.summary, "s");
  EXPECT_TRUE(p.ok);
  // Free-form JSON keeps a null as a real entry, so the key is still there.
  EXPECT_EQ(p.extra["anything"][1].contains("goes"), true);
  EXPECT_EQ(p.counts.at("k"), 2);
}

TEST(StrictUnmarshal, Refusals) {
  struct Case {
    const char* in;
    const char* want;  // the whole error text
  } cases[] = {
      {R"({"a": 1, "a": 2})", "strict parse error: duplicate key: a"},
      {R"({"c": {"b": 1, "b": 2}})", "strict parse error: duplicate key: b"},
      {R"({"a": [{"x": 1, "x\u0031": 2, "x": 3}]})", "strict parse error: duplicate key: x"},
      {R"({"a": 1} {"a": 2})", "strict parse error: trailing data after JSON"},
      {R"({"a": 1}})", "strict parse error: trailing data after JSON"},
      {R"({"a": 1} {"c": 1, "c": 2})", "strict parse error: duplicate key: c"},
      {R"({"a": 1} garbage)", "strict parse error: trailing data after JSON"},
      {R"({"a": 1, "b": 2})", "strict parse error: unknown field \"b\""},
  };
  // The escaped key in the third case reads as "x1" and is no repeat; the later "x" is. Two
  // top-level values may both use "a", since each is checked on its own, but a repeat inside the
  // second is still reported ahead of the trailing data.
  for (const auto& c : cases) {
    Loose l;
    auto st = StrictUnmarshal(c.in, l);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().What(), c.want) << c.in;
  }
}

TEST(StrictUnmarshal, PassesKeysOfDifferentObjectsAndCaseVariants) {
  Loose l;
  ASSERT_TRUE(StrictUnmarshal(R"({"a": {"b": 1}, "c": {"b": 2}})", l));
  EXPECT_EQ(l.c["b"], 2);
  // Keys differing in case are distinct keys; both land in the field, last wins.
  Loose m;
  // "A" has no exact match and falls back to field a. The parsed object keeps the order of the
  // text, so the 2 is written after the 1.
  ASSERT_TRUE(StrictUnmarshal(R"({"A": 1, "a": 2})", m));
  EXPECT_EQ(m.a, 2);
}

TEST(StrictUnmarshal, TypeAndSyntaxErrors) {
  struct Case {
    const char* in;
    const char* want_prefix;
  } cases[] = {
      {R"({"steps": [{"budget": "five"}]})",
       "strict parse error: cannot unmarshal string into field steps[0].budget of type integer"},
      {R"({"steps": [{"budget": 1.5}]})", "strict parse error: cannot unmarshal number 1.5 into field steps[0].budget"},
      {R"({"steps": {}})", "strict parse error: cannot unmarshal object into field steps of type array"},
      {R"({"steps": [{"nope": 1}]})", "strict parse error: unknown field \"nope\""},
      {R"([1, 2])", "strict parse error: cannot unmarshal array into a value of type object"},
      {"The plan is {\"steps\": []} as asked.", "strict parse error: parse error at line 1, column 1: syntax error"},
      {"", "strict parse error: "},
      {R"({"steps": [)", "strict parse error: parse error"},
  };
  for (const auto& c : cases) {
    Plan p;
    auto st = StrictUnmarshal(c.in, p);
    ASSERT_FALSE(st) << c.in;
    // Only the start is compared, which leaves the rest of the JSON library's own wording open. An
    // error at the top has no path and says "a value"; deeper ones carry a path such as
    // steps[0].budget.
    EXPECT_TRUE(st.error().What().starts_with(c.want_prefix)) << c.in << " -> " << st.error().What();
  }
}

TEST(StrictUnmarshal, NullLeavesFieldsAndScalarsAtTop) {
  Plan p;
  p.summary = "kept";
  ASSERT_TRUE(StrictUnmarshal(R"({"summary": null, "steps": null})", p));
  // A null leaves a string untouched but clears a vector.
  EXPECT_EQ(p.summary, "kept");
  std::vector<int> v;
  ASSERT_TRUE(StrictUnmarshal("[1, 2, 3]\n", v));
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
  int n = 0;
  // The 12 is decoded before the rest is looked at, so a refused reply can still have changed its
  // target.
  auto st = StrictUnmarshal("12 13", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "strict parse error: trailing data after JSON");
  double d = 0;
  // The number ends where JSON's grammar ends it, after "1.5", which makes ".3" trailing data.
  st = StrictUnmarshal("1.5.3", d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "strict parse error: trailing data after JSON");
  uint8_t small = 0;
  // 300 is above the 255 that fits, and -1 is refused for its sign, where a plain cast would have
  // wrapped them to 44 and 255.
  EXPECT_FALSE(StrictUnmarshal("300", small));
  EXPECT_FALSE(StrictUnmarshal("-1", small));
}

}  // namespace
}  // namespace murvo::payload
