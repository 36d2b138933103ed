/*
 * Declares plain structs that carry agents, their task links, memorial cards and skills between
 * the database and JSON. Each struct names its table through a static Schema(), and the macro
 * after it, placed where the type is complete, hooks it up to the ORM's JSON conversion. They are
 * aggregates, so designated initialisers must follow the order of declaration, and moving a field
 * can break callers.
 */
#pragma once
// The records of the roster and the skills.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

struct Agent {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Role;
  std::string Model;
  std::string PortraitSeed;
  std::string Description;
  std::string Instructions;
  std::string DriveID;
  std::string ComputerClass;
  std::string Status;  // "active" or "" while the agent can be talked to
  // Optional, so that "none set" stays distinct from an empty string; check for a value before
  // dereferencing.
  std::optional<std::string> PolicySetID;
  std::optional<std::string> BrowserProfileID;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Agent>& Schema();
};
MURVO_ORM_JSON(Agent)

struct TaskAgent {
  // Together with AgentID this identifies the row; neither is unique alone.
  std::string TaskID;
  std::string AgentID;
  std::string Role;
  // Numbers and flags get initialisers throughout these records, because without them a
  // default-constructed record would hold indeterminate values.
  bool Reused = false;
  Time CreatedAt;
  static const orm::Table<TaskAgent>& Schema();
};
MURVO_ORM_JSON(TaskAgent)

// The memorial card of an agent (live while the agent works).
struct Collectible {
  std::string ID;
  std::string OrgID;
  std::string AgentID;
  std::string Name;
  std::string Role;
  std::string PortraitSeed;
  int64_t Tokens = 0;
  int64_t Tasks = 0;
  std::string Epitaph;
  std::string Cause;
  bool Memorial = false;
  int64_t Generation = 0;
  bool Shipped = false;
  bool Asked = false;
  bool BurnedCap = false;
  Time FirstSeen;
  Time LastSeen;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Collectible>& Schema();
};
MURVO_ORM_JSON(Collectible)

struct Skill {
  std::string ID;
  std::string OrgID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Body;
  std::string FrontmatterJSON;
  std::string AutoAttachJSON;
  std::string RequirementsJSON;
  bool Builtin = false;
  bool Enabled = false;
  std::string Trust;
  int64_t ScanScore = 0;
  std::string ScanSeverity;
  std::string ScanRecommendation;
  std::string ScanVersion;
  std::string ScanDigest;
  std::string ScanReportJSON;
  // Empty means no scan time is recorded, which a plain Time could not express without a special
  // date. EnabledAt and AdaptedAt work the same way.
  std::optional<Time> ScannedAt;
  bool HasExecutableScripts = false;
  std::string EnabledBy;
  std::optional<Time> EnabledAt;
  std::string OriginalBody;
  std::string AdaptedBy;
  std::optional<Time> AdaptedAt;
  std::string Source;
  std::string SourceRef;
  std::string SourceDir;  // the repository folder an imported skill came from
  std::string License;
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Skill>& Schema();
};
MURVO_ORM_JSON(Skill)

struct SkillFile {
  std::string ID;
  std::string SkillID;
  std::string Path;
  std::string Role;  // "body", "reference", "script", "asset"
  int64_t Mode = 0;
  int64_t Bytes = 0;
  std::string Content;
  // Held as bytes beside the text in Content, so data that is not valid text can be stored
  // unchanged.
  orm::Bytes Blob;
  std::string SourceURL;
  Time CreatedAt;
  static const orm::Table<SkillFile>& Schema();
};
MURVO_ORM_JSON(SkillFile)

struct AgentSkill {
  std::string AgentID;
  std::string SkillID;
  Time CreatedAt;
  static const orm::Table<AgentSkill>& Schema();
};
MURVO_ORM_JSON(AgentSkill)

// The scan-verdict cache, shared by all organisations.
struct SkillScan {
  std::string ID;
  // Forms the cache key with ScannerVersion; a verdict belongs to that pair, not to the digest
  // alone.
  std::string Digest;
  std::string ScannerVersion;
  int64_t Score = 0;
  std::string Severity;
  std::string Recommendation;
  bool HasExecutableScripts = false;
  std::string ReportJSON;
  // Not optional, unlike the field of the same name in Skill: a row here exists only to record a
  // scan.
  Time ScannedAt;
  static const orm::Table<SkillScan>& Schema();
};
MURVO_ORM_JSON(SkillScan)

}  // namespace murvo::domain
