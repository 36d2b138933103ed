/*
 * Turns policy rule texts into cached programs and runs them on the field values of one decision.
 * Compile sends a new text through Parse, Check and Plan and shares the resulting program with
 * later callers; Evaluate binds the fields by slot and accepts only a boolean result. The mutex
 * guards the cache, and Evaluate does not take it.
 */
#include "internal/gateway/cel/environment.hpp"

#include <mutex>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::gateway::cel {

namespace {

Declarations RuleDeclarations() {
  TypeRef str = Primitive(TypeKind::String);
  Declarations d;
  // This order fixes the slots, so the value array in Evaluate has to follow it.
  d.variables = {{"tool", str}, {"target", str}, {"actor_kind", str}, {"actor_id", str}};
  return d;
}

}  // namespace

Environment::Environment() : decls_(RuleDeclarations()) {}

base::Result<std::shared_ptr<Environment>> NewEnvironment() {
  // A rule over all four variables must compile; if it does not, the
  // environment is unusable and says so at start rather than at every call.
  auto probe = cel::Compile("tool == target && actor_kind == actor_id", RuleDeclarations());
  if (!probe) return base::Fail(base::Wrap(probe.error(), "failed to create CEL env"));
  return std::make_shared<Environment>();
}

base::Result<std::shared_ptr<const Program>> Environment::Compile(std::string_view expr) {
  {
    // The shared lock must be released before the exclusive one is taken; holding both on one
    // thread would deadlock.
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(expr); it != cache_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have stored the same text between the two locks, so the lookup is repeated
  // before compiling.
  if (auto it = cache_.find(expr); it != cache_.end()) return it->second;
  auto parsed = Parse(expr);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "compile error"));
  auto checked = Check(*parsed, decls_);
  if (!checked) return base::Fail(base::Wrap(checked.error(), "compile error"));
  auto program = Plan(*parsed, *checked);
  if (!program) return base::Fail(base::Wrap(program.error(), "program error"));
  cache_.emplace(std::string(expr), *program);
  return *program;
}

base::Result<bool> Environment::Evaluate(const Program& program, const FieldSet& fields) const {
  const Value vars[] = {Value::BorrowedString(fields.Tool), Value::BorrowedString(fields.Target),
                        Value::BorrowedString(fields.ActorKind), Value::BorrowedString(fields.ActorID)};
  Value out = program.EvalBorrowed(vars);
  if (out.IsError()) return base::Failf("eval error: {}", out.AsText());
  if (out.kind() != Kind::Bool) return base::Failf("expected boolean result, got {}", TypeName(out));
  return out.AsBool();
}

size_t Environment::CachedPrograms() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

base::Result<std::string> QuoteString(std::string_view text) {
  if (!base::ValidUTF8(text)) {
    return base::Failf("text is not valid UTF-8 and cannot be written as a rule string: {}", base::Quote(text));
  }
  return base::Quote(text);
}

}  // namespace murvo::gateway::cel
