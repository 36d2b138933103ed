#pragma once
// The environment the policy rules are written in: four string variables
// (tool, target, actor_kind, actor_id), the standard library and nothing more,
// and a cache of compiled programs keyed by the exact expression text, shared
// by every request thread for the life of the process.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/gateway/cel/program.hpp"
#include "pkg/base/result.hpp"

namespace murvo::gateway::cel {

// The values bound to the rule variables for one decision.
struct FieldSet {
  std::string Tool;       // tool
  std::string Target;     // target: the call's target or arguments as JSON text
  std::string ActorKind;  // actor_kind
  std::string ActorID;    // actor_id
};

class Environment {
 public:
  Environment();

  // The program for the expression, from the cache or freshly compiled.
  // Errors: "compile error: ..." (parser and checker) and "program error: ...";
  // errors are not cached. Compilations are serialised under the write lock,
  // so many callers compiling one new text at once compile it once.
  base::Result<std::shared_ptr<const Program>> Compile(std::string_view expr);

  // Runs the program with the four variables bound. Errors: "eval error: ..."
  // and "expected boolean result, got <type>".
  base::Result<bool> Evaluate(const Program& program, const FieldSet& fields) const;

  size_t CachedPrograms() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  Declarations decls_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Program>, TextHash, std::equal_to<>> cache_;
};

// Fails with "failed to create CEL env: ..." if the declarations are unusable.
base::Result<std::shared_ptr<Environment>> NewEnvironment();

// The text as a string literal of the rule language, for rules built from a
// name ("tool == " + QuoteString(name)). Reads as the same text Go's %q
// writes. Text that is not valid UTF-8 cannot be a string of the language,
// so it is refused rather than turned into a literal of some other text.
base::Result<std::string> QuoteString(std::string_view text);

}  // namespace murvo::gateway::cel
