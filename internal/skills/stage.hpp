#pragma once
// Getting an agent's skills where it works: staging writes skill bundles into
// ".murvo/skills/<slug>" of a workspace (a drive folder that agents write to),
// auto-attach finds the skills whose file patterns match the workspace, and
// PromptBlock names the skills in a system prompt.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skills/store.hpp"

namespace murvo::skills {

// At most this much is written by one staging call (256 MiB).
inline constexpr int64_t kStageBudget = 268435456;

struct Staged {
  std::vector<Skill> Skills;                  // written, in the order given
  std::map<std::string, std::string> Skipped;  // slug -> why it was not written
  int64_t Bytes = 0;
};

// Writes each skill's bundle under ".murvo/skills/<slug>" in the workspace,
// replacing an earlier copy. A skill that cannot be written is skipped with
// its reason; the only error is a staging folder that cannot be made.
//
// The workspace belongs to agents, so nothing on the way is trusted: a
// symbolic link in place of ".murvo", ".murvo/skills", a skill's folder or
// any folder inside it is refused, never followed, and no removal or write
// leaves the workspace. Stagings of one skill into one workspace in this
// process run one at a time.
Result<Staged> Stage(const Context& ctx, const Store* store, const std::string& workspace,
                     const std::vector<Skill>& skills);

// "## Skills available to you" with one line per skill (sorted by name); ""
// for none.
std::string PromptBlock(const std::vector<Skill>& skills);

// Internals, exposed for their tests.
std::vector<std::string> Globs(const Skill& s);
bool matchGlob(std::string_view pattern, std::string_view rel);
bool matchesAny(const std::vector<std::string>& patterns, std::string_view rel);
std::vector<std::string> suffixes(std::string_view rel);
// The cleaned relative path, or an error for an empty, absolute or escaping one.
Result<std::string> safeRel(std::string_view path);
std::string promptLine(const Skill& s);

}  // namespace murvo::skills
