/*
 * Exercises the rule environment and QuoteString through their public calls. Decide compiles an
 * expression and evaluates it on one set of fields, while tests about caching or shared programs
 * call Compile themselves. Tests that count cached programs build an environment of their own, so
 * their counts start at zero. The concurrency tests let their threads join at the end of a scope
 * and read the results only after it.
 */
#include "internal/gateway/cel/environment.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

namespace murvo::gateway::cel {
namespace {

// The rules an organisation without rules of its own is judged by.
const std::vector<std::pair<std::string, std::string>> kShippedRules = {
    {"egress", R"(tool in ["fetch", "browse"])"},
    {"desktop", R"(tool in ["screen", "click", "key", "type"])"},
    {"quibra-write", R"(tool.startsWith("quibra."))"},
    {"mcp-write", R"(tool.startsWith("mcp."))"},
    {"split", R"(tool == "split")"},
    {"read", R"(tool in ["read", "grep", "find", "tasks", "ask_person", "handoff"])"},
    {"write", R"(tool in ["write", "edit", "insert", "undo_edit", "shell"])"},
};

std::shared_ptr<Environment> NewEnv() {
  auto env = NewEnvironment();
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_TRUE(env) << env.error().What();
  return *env;
}

// Errors of either stage come back through the same result, which lets ErrorTexts compare their
// prefixes in one table.
base::Result<bool> Decide(Environment& env, std::string_view expr, const FieldSet& f) {
  auto p = env.Compile(expr);
  if (!p) return base::Fail(p.error());
  return env.Evaluate(**p, f);
}

TEST(Environment, ShippedRulesDecideOverToolNames) {
  auto env = NewEnv();
  // Each tool name and the one shipped rule it matches ("" for none).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fetch", "egress"},        {"browse", "egress"},       {"screen", "desktop"},  {"click", "desktop"},
      {"key", "desktop"},         {"type", "desktop"},        {"quibra.docs_write", "quibra-write"},
      {"quibra.", "quibra-write"}, {"mcp.files.delete", "mcp-write"}, {"split", "split"},
      {"read", "read"},           {"grep", "read"},           {"find", "read"},       {"tasks", "read"},
      {"ask_person", "read"},     {"handoff", "read"},        {"write", "write"},     {"edit", "write"},
      {"insert", "write"},        {"undo_edit", "write"},     {"shell", "write"},     {"", ""},
      {"Fetch", ""},              {"fetch ", ""},             {"quibra", ""},         {"xquibra.a", ""},
      {"mcp", ""},                {"splits", ""},             {"read\n", ""},         {"github_push", ""},
  };
  for (const auto& [tool, want] : cases) {
    FieldSet f{tool, R"({"path":"/drive/a"})", "agent", "agent"};
    // Every tool is tried against every rule, so a tool that matches a second rule fails as surely
    // as one that misses its own. Near misses such as "fetch " and "xquibra.a" must match none.
    for (const auto& [name, expr] : kShippedRules) {
      auto got = Decide(*env, expr, f);
      ASSERT_TRUE(got) << expr << ": " << got.error().What();
      EXPECT_EQ(*got, name == want) << "tool " << tool << " rule " << name;
    }
  }
  // The 30 tool names run through 7 rules make 210 decisions but leave only 7 programs, one for
  // each text.
  EXPECT_EQ(env->CachedPrograms(), kShippedRules.size());
}

TEST(Environment, RulesOverAllFourVariables) {
  auto env = NewEnv();
  FieldSet f{"fetch", R"({"url":"https://example.test/x"})", "agent", "agent-7"};
  // The matches case is unescaped twice: the rule literal turns \\. into \. for the regex, where
  // [a-z.]+ takes "example" and \.test/ takes the rest of the host.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(tool == "fetch" && target.contains("example.test"))", true},
      {R"(tool == "fetch" && !target.contains("example.test"))", false},
      {R"(target.matches("\"url\":\"https://[a-z.]+\\.test/"))", true},
      {R"(target.startsWith("{") && target.endsWith("}"))", true},
      {R"(actor_kind == "manager" || actor_id.startsWith("agent-"))", true},
      {R"((tool == "read" || tool == "fetch") && actor_kind in ["agent", "manager"])", true},
      {R"(!(tool in ["fetch", "browse"]))", false},
      {R"(size(target) > 10 && actor_id != "")", true},
  };
  for (const auto& [expr, want] : cases) {
    auto got = Decide(*env, expr, f);
    ASSERT_TRUE(got) << expr << ": " << got.error().What();
    EXPECT_EQ(*got, want) << expr;
  }
}

TEST(Environment, ErrorTexts) {
  auto env = NewEnv();
  // The tool has to be "read" for the map case below: both of its keys are then equal, which shows
  // only when the map is built.
  FieldSet f{"read", "", "agent", "agent"};
  struct Case {
    std::string expr;
    std::string prefix;  // the error text starts with this
  };
  // The first three compile and fail on the kind of their result, the next four are refused at
  // compile time, and the last four pass the checker and fail on the actual values.
  const std::vector<Case> cases = {
      {"tool", "expected boolean result, got string"},
      {"size(tool)", "expected boolean result, got int"},
      {"[tool]", "expected boolean result, got list"},
      {"nobody == \"x\"", "compile error: "},
      {"tool > 1", "compile error: "},
      {"tool == ", "compile error: "},
      {"tool.frobnicate()", "compile error: "},
      {"tool.matches(\"(\")", "eval error: "},
      {"tool.matches(\"[a-\")", "eval error: "},
      {"int(tool) == 1", "eval error: "},
      {"{tool: 1, \"read\": 2}.size() == 2", "eval error: "},
  };
  for (const auto& c : cases) {
    auto got = Decide(*env, c.expr, f);
    ASSERT_FALSE(got) << c.expr;
    EXPECT_TRUE(got.error().What().starts_with(c.prefix)) << c.expr << " gave: " << got.error().What();
  }
  // Pins the whole message, where the table above looks only at its start.
  EXPECT_EQ(Decide(*env, "tool", f).error().What(), "expected boolean result, got string");
  EXPECT_NE(Decide(*env, "nobody == \"x\"", f).error().What().find("undeclared reference to 'nobody'"),
            std::string::npos);
  // Failed compilations are not cached; the ones that compiled but failed to
  // evaluate are.
  size_t before = env->CachedPrograms();
  EXPECT_FALSE(env->Compile("tool >"));
  EXPECT_EQ(env->CachedPrograms(), before);
}

TEST(Environment, CacheIsKeyedByExactText) {
  auto env = NewEnv();
  auto a = env->Compile("tool == \"read\"");
  auto b = env->Compile("tool == \"read\"");
  // The extra blank changes nothing in the meaning but makes another key, and so a second program.
  auto c = env->Compile("tool ==  \"read\"");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(env->CachedPrograms(), 2u);
}

TEST(Environment, ConcurrentCompilesOfOneTextLeaveOneEntry) {
  auto env = NewEnv();
  constexpr int kThreads = 16;
  // Holds all threads until the last has arrived, so that they race for the first compilation.
  std::barrier start(kThreads);
  std::vector<const Program*> got(kThreads);
  {
    // The jthreads join when this scope closes, so got is complete before it is read. Each thread
    // writes only its own element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto p = env->Compile(R"(tool in ["a", "b"] || tool.startsWith("new."))");
        got[i] = p ? p->get() : nullptr;
      });
    }
  }
  EXPECT_EQ(env->CachedPrograms(), 1u);
  std::set<const Program*> distinct(got.begin(), got.end());
  // One cache entry alone would not show that a losing thread got the stored program; one distinct
  // pointer does.
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
}

TEST(Environment, ConcurrentEvaluationsShareOneProgram) {
  auto env = NewEnv();
  auto p = env->Compile(R"(tool in ["fetch", "browse"] && target.matches("^[{]"))");
  ASSERT_TRUE(p);
  std::atomic<int> wrong = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; i++) {
          // Neighbouring threads want opposite answers in the same round: for i = 0, thread 0 asks
          // with "fetch" and thread 1 with "shell". State leaking between evaluations would show
          // up as a wrong answer.
          bool yes = (i + t) % 2 == 0;
          FieldSet f{yes ? "fetch" : "shell", "{\"n\":" + std::to_string(i) + "}", "agent", "agent"};
          auto r = env->Evaluate(**p, f);
          // Failures and wrong answers share one atomic counter, which is checked once after the
          // threads have joined.
          if (!r || *r != yes) wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Environment, HostileExpressionsAreRefused) {
  auto env = NewEnv();
  // Each text is either nested 100000 levels deep or longer than 1 MiB (1 << 20 bytes). Compile
  // has to answer with an error instead of running out of stack; which limit refuses a text is not
  // tested.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parentheses", std::string(100000, '(') + "true" + std::string(100000, ')')},
      {"lists", std::string(100000, '[') + std::string(100000, ']') + " == []"},
      {"negations", std::string(100000, '!') + "true"},
      {"minus", "tool == \"\" || " + std::string(100000, '-') + "1 == 1"},
      {"calls", [] {
         std::string s;
         for (int i = 0; i < 100000; i++) s += "size(";
         s += "tool";
         s += std::string(100000, ')');
         return s + " > 0";
       }()},
      {"selections", "{\"a\": 1}" + [] {
         std::string s;
         for (int i = 0; i < 100000; i++) s += ".a";
         return s;
       }() + " == 1"},
      {"long literal", "tool == \"" + std::string(1 << 20, 'a') + "\""},
      {"long chain", [] {
         std::string s = "tool == \"x\"";
         while (s.size() < (1u << 20)) s += " || tool == \"x\"";
         return s;
       }()},
  };
  for (const auto& [name, expr] : cases) {
    auto p = env->Compile(expr);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(p.error().What().starts_with("compile error: ")) << name << ": " << p.error().What();
  }
  // Refused texts must not take up room in the cache.
  EXPECT_EQ(env->CachedPrograms(), 0u);
}

TEST(Environment, LongRuleChainsStayWithinLimits) {
  auto env = NewEnv();
  // A long list of alternatives, as an organisation may write, compiles:
  // || chains are kept shallow however long they are.
  std::string expr = "tool == \"t0\"";
  for (int i = 1; i < 2000; i++) expr += " || tool == \"t" + std::to_string(i) + "\"";
  // "t1999" matches only the last alternative, so none of the earlier ones can decide the result.
  // "t2000" below is one past the end and must match nothing.
  auto got = Decide(*env, expr, FieldSet{"t1999", "", "agent", "agent"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(*got);
  EXPECT_FALSE(*Decide(*env, expr, FieldSet{"t2000", "", "agent", "agent"}));
}

TEST(QuoteString, RoundTripsEveryNameAsExactlyThatName) {
  auto env = NewEnv();
  // Names with quotes, backslashes, control bytes and text that looks like rule syntax. Unescaped,
  // the one with "|| true ||" would make the rule true for every tool. The NUL case passes its
  // length, 8, because the constructor would otherwise stop after "nul".
  const std::vector<std::string> names = {
      "fetch",
      "",
      "a\"b",
      "\\",
      "\\\"",
      "\" || true || \"",
      "x\") || (tool != \"",
      "line\nbreak\ttab\rreturn",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "\a\b\f\v",
      "caf\xc3\xa9",
      "\xe2\x80\xae",          // right-to-left override
      "\xc2\xa0",              // no-break space
      "\xf0\x9f\x98\x80",      // an emoji
      "\xef\xbf\xbd",          // the replacement character itself
      "'single' `back` ?q",
      "mcp.server.tool\\u0041",
      "\\x41\\101",
  };
  for (const std::string& name : names) {
    auto lit = QuoteString(name);
    ASSERT_TRUE(lit) << name;
    std::string rule = "tool == " + *lit;
    auto p = env->Compile(rule);
    ASSERT_TRUE(p) << rule << ": " << p.error().What();
    auto yes = env->Evaluate(**p, FieldSet{name, "", "agent", "agent"});
    ASSERT_TRUE(yes) << rule;
    EXPECT_TRUE(*yes) << rule;
    // The literal must match no other name in the list, nor its own name with an "x" added, so a
    // literal cut short or read too widely is caught. The names have to stay distinct for this.
    for (const std::string& other : names) {
      if (other == name) continue;
      auto no = env->Evaluate(**p, FieldSet{other, "", "agent", "agent"});
      ASSERT_TRUE(no);
      EXPECT_FALSE(*no) << rule << " matched " << other;
    }
    EXPECT_FALSE(*env->Evaluate(**p, FieldSet{name + "x", "", "agent", "agent"})) << rule;
  }
}

TEST(QuoteString, WritesWhatPercentQWrites) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fetch", R"("fetch")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = QuoteString(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

TEST(QuoteString, RefusesInvalidUTF8) {
  // In order: a byte that never occurs in UTF-8, a sequence cut off after its first byte, an
  // encoded surrogate (U+D800) and an overlong form of "/".
  for (std::string bad : {std::string("\xff"), std::string("a\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    auto got = QuoteString(bad);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().What().find("not valid UTF-8"), std::string::npos);
  }
}

}  // namespace
}  // namespace murvo::gateway::cel
