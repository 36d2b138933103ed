#pragma once
// The skill library of every organisation: skills with their files, which
// agent carries which, each skill's scan verdict and the gate that a verdict
// puts on switching a skill on, and the cache of verdicts by bundle digest.
//
// A Store over no database is the store of a server without one: listings
// answer nothing and every other operation answers ErrNotFound.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/records.hpp"
#include "internal/skills/skill_file.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::skills {

using base::Context;
using base::Result;
using base::Status;
using domain::Skill;
using domain::SkillFile;

extern const base::Error ErrNotFound;       // "no such skill"
extern const base::Error ErrNeedsOverride;  // "this skill needs a deliberate override to enable"

// What Save is given.
struct Draft {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Body;
  skills::Frontmatter Frontmatter;
  std::vector<std::string> AutoAttach;
  std::vector<std::string> Requirements;
  std::string Trust;  // "builtin", "authored" (the default) or "imported"
  bool Enabled = false;
  bool Builtin = false;
  std::string Source;
  std::string SourceRef;
  std::string SourceDir;  // the repository folder, for an imported skill
  std::string License;
  std::string CreatedBy;
  std::vector<File> Files;
};

// One scan verdict.
struct Verdict {
  int64_t Score = 0;
  std::string Severity;
  std::string Recommendation;  // "SAFE", "CAUTION", "DO_NOT_INSTALL", "NOT_SCANNED"
  std::string Version;         // scanner version
  std::string Digest;          // bundle digest
  bool HasScripts = false;
  std::string ReportJSON;
  base::Time At;  // zero: now
};

// What the enable gate makes of a verdict. It never forbids: a skill that
// needs an override can still be switched on deliberately.
struct Gate {
  bool CanEnable = true;
  bool NeedsOverride = false;
  std::string Reason;
};
// The recommendation is compared exactly; anything but "SAFE" and "CAUTION"
// needs an override.
Gate Decide(const std::string& recommendation, int64_t score, bool hasScripts);

class Store {
 public:
  explicit Store(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {}

  // Creates or rewrites the skill of (org, slug) with all its files. A rewrite
  // clears the verdict, who enabled it and any adaptation; enabled and trust
  // are what the draft carries.
  Result<Skill> Save(const Context& ctx, const std::string& org, const Draft& d) const;
  // The organisation's skills by name.
  Result<std::vector<Skill>> List(const Context& ctx, const std::string& org) const;
  Result<Skill> Get(const Context& ctx, const std::string& org, const std::string& slug) const;
  // The skill's files by path.
  Result<std::vector<SkillFile>> Files(const Context& ctx, const std::string& skillID) const;
  // Removes the skill, its files and its attachments.
  Status Delete(const Context& ctx, const std::string& org, const std::string& slug) const;
  Status RecordVerdict(const Context& ctx, const std::string& org, const std::string& slug, const Verdict& v) const;
  // Replaces the body (keeping the first original), switches the skill off and
  // clears its verdict until it is scanned again.
  Result<Skill> ApplyAdaptation(const Context& ctx, const std::string& org, const std::string& slug,
                                const std::string& body, const std::string& userID) const;
  Result<Skill> RevertAdaptation(const Context& ctx, const std::string& org, const std::string& slug,
                                 const std::string& userID) const;
  // Switching on is gated by the verdict (ErrNeedsOverride without override).
  Status SetEnabled(const Context& ctx, const std::string& org, const std::string& slug, const std::string& userID,
                    bool enabled, bool override) const;
  // Replaces the set of skills the agent carries; every skill must exist and
  // be enabled, or nothing changes.
  Status Attach(const Context& ctx, const std::string& org, const std::string& agentID,
                const std::vector<std::string>& slugs) const;
  // The enabled skills the agent carries, by name. Errors read as none.
  std::vector<Skill> ForAgent(const Context& ctx, const std::string& agentID) const;
  std::vector<std::string> SlugsForAgent(const Context& ctx, const std::string& agentID) const;
  // The organisation's enabled skills with auto-attach patterns.
  std::vector<Skill> AutoAttach(const Context& ctx, const std::string& org) const;
  // Of those, the ones not already carried whose patterns match a file of the
  // workspace (the walk skips ".git", "node_modules" and ".murvo" and stops
  // after 20000 files).
  std::vector<Skill> AutoAttached(const Context& ctx, const std::string& org, const std::string& workspace,
                                  const std::vector<Skill>& carried) const;

  orm::DB* db() const { return db_.get(); }

 private:
  std::shared_ptr<orm::DB> db_;
};

// Creates the built-in skills the organisation does not have (again, when one
// was deleted); ones that exist are left as they are.
Status SeedBuiltins(const Context& ctx, const Store* store, const std::string& org);

// The built-in skill files by file name ("code-review.md" ...), in name order.
const std::vector<std::pair<std::string, std::string>>& BuiltinFiles();

// Scan verdicts by bundle digest and scanner version, shared by all
// organisations; the first verdict for a pair is kept.
class DBCache {
 public:
  explicit DBCache(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {}
  std::optional<Verdict> Lookup(const Context& ctx, const std::string& digest, const std::string& version) const;
  Status Remember(const Context& ctx, const Verdict& v) const;

 private:
  std::shared_ptr<orm::DB> db_;
};

}  // namespace murvo::skills
