// Compile and evaluation cost of policy rules: the shipped rules and a rule
// of 20 clauses, through the rule environment as decisions use it.
#include <benchmark/benchmark.h>

#include "internal/gateway/cel/environment.hpp"

namespace murvo::gateway::cel {
namespace {

// An expression's position here is the benchmark argument that selects it, so the two
// DenseRange(0, 6) calls and the item count of 7 below have to change with the length of this
// list.
const char* const kShipped[] = {
    R"(tool in ["fetch", "browse"])",
    R"(tool in ["screen", "click", "key", "type"])",
    R"(tool.startsWith("quibra."))",
    R"(tool.startsWith("mcp."))",
    R"(tool == "split")",
    R"(tool in ["read", "grep", "find", "tasks", "ask_person", "handoff"])",
    R"(tool in ["write", "edit", "insert", "undo_edit", "shell"])",
};

// Joins the clauses with &&, except that clauses 5, 10 and 15 are joined with ||; && binds
// tighter, so the rule is four groups of five. It begins tool != "t0" &&
// !target.contains("secret1").
std::string TwentyClauses() {
  std::string e;
  for (int i = 0; i < 20; i++) {
    if (i) e += i % 5 == 0 ? " || " : " && ";
    switch (i % 4) {
      case 0: e += "tool != \"t" + std::to_string(i) + "\""; break;
      case 1: e += "!target.contains(\"secret" + std::to_string(i) + "\")"; break;
      case 2: e += "actor_kind in [\"agent\", \"manager\"]"; break;
      default: e += "!tool.startsWith(\"mcp.x" + std::to_string(i) + ".\")"; break;
    }
  }
  return e;
}

// A typical target: a fetch call's arguments.
const FieldSet kFields{"shell", R"({"command":"ls -la /drive","timeout":30})", "agent", "agent-1"};

// Calls the free Compile with its own declarations instead of going through an environment; they
// are set up before the loop, so the timing leaves them out.
void BM_CompileShipped(benchmark::State& state) {
  Declarations d;
  TypeRef str = Primitive(TypeKind::String);
  d.variables = {{"tool", str}, {"target", str}, {"actor_kind", str}, {"actor_id", str}};
  const char* expr = kShipped[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(Compile(expr, d));
}
BENCHMARK(BM_CompileShipped)->DenseRange(0, 6);

void BM_EvaluateShipped(benchmark::State& state) {
  auto env = *NewEnvironment();
  auto program = *env->Compile(kShipped[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(env->Evaluate(*program, kFields));
}
BENCHMARK(BM_EvaluateShipped)->DenseRange(0, 6);

// What a decision does per rule: the cache lookup and the evaluation.
void BM_CachedCompileAndEvaluateShipped(benchmark::State& state) {
  auto env = *NewEnvironment();
  // Compiles the rules once untimed, so the lookups in the loop find them already cached.
  for (const char* e : kShipped) (void)env->Compile(e);
  for (auto _ : state) {
    for (const char* e : kShipped) benchmark::DoNotOptimize(env->Evaluate(**env->Compile(e), kFields));
  }
  // One iteration runs seven rules, so the reported rate is per rule, not per pass over the list.
  state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_CachedCompileAndEvaluateShipped);

void BM_Compile20Clauses(benchmark::State& state) {
  Declarations d;
  TypeRef str = Primitive(TypeKind::String);
  d.variables = {{"tool", str}, {"target", str}, {"actor_kind", str}, {"actor_id", str}};
  std::string expr = TwentyClauses();
  for (auto _ : state) benchmark::DoNotOptimize(Compile(expr, d));
}
BENCHMARK(BM_Compile20Clauses);

void BM_Evaluate20Clauses(benchmark::State& state) {
  auto env = *NewEnvironment();
  auto program = env->Compile(TwentyClauses());
  // The rule text is generated, so a failed compile is reported as the benchmark's error, and the
  // return keeps the loop from dereferencing a missing program.
  if (!program) {
    state.SkipWithError(program.error().What().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(env->Evaluate(**program, kFields));
}
BENCHMARK(BM_Evaluate20Clauses);

}  // namespace
}  // namespace murvo::gateway::cel

BENCHMARK_MAIN();
