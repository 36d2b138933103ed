#pragma once
// The one format every skill shares, however it was made: a folder with an
// instruction file "SKILL.md" (a YAML front matter, then a markdown body) and
// optional reference, script and asset files. Pure functions, no state.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::skills {

// The header of "SKILL.md".
struct Frontmatter {
  std::string Name;         // "name"
  std::string Description;  // "description": agents choose skills by it
  std::string Version;      // "version"
  std::string License;      // "license"
  std::vector<std::string> AutoAttach;   // "auto_attach": glob patterns
  std::vector<std::string> AllowedTool;  // "allowed-tools": kept and written back, not acted on
  // Every other top-level key with its value as parsed (scalars resolved to
  // null, booleans, numbers or text).
  std::map<std::string, nlohmann::json> Extra;

  bool operator==(const Frontmatter&) const = default;
};
// {"Name", "Description", "Version", "License", "AutoAttach", "AllowedTool",
// "Extra"}, absent lists and maps as null: how the store keeps a front matter.
nlohmann::ordered_json FrontmatterJSON(const Frontmatter& fm);

// One file of a skill bundle in memory.
struct File {
  std::string Path;   // relative to the skill folder, "/"-separated
  std::string Role;   // "body", "reference", "script" or "asset"
  uint32_t Mode = 0;  // permission bits; 0: the role's default on disk
  std::string Content;  // text of a text file
  std::string Blob;     // bytes of a binary file; empty otherwise
  int64_t Bytes = 0;    // size, also for a file whose bytes are not held
  std::string SourceURL;  // where the bytes of a file not held can be fetched
};

// Refuses anything but 1 to 64 of a-z, 0-9 and inner hyphens.
base::Status ValidateSlug(std::string_view slug);
// A slug made from a free name ('Code Review!' -> "code-review"); "" when
// nothing usable is left.
std::string Slugify(std::string_view name);

struct ParsedSkill {
  Frontmatter Front;
  std::string Body;
  base::Status Err;  // "skill frontmatter is not valid YAML: ..." (the reader's error wrapped)
};
// Splits a "SKILL.md" into its front matter and body. A text without a front
// matter (or without a closing fence) is all body and no error.
ParsedSkill ParseSKILL(std::string_view raw);
// The text of a "SKILL.md": the front matter in block style (name and
// description always, the other named keys when set, then the rest sorted by
// key) and the trimmed body.
std::string Render(const Frontmatter& fm, std::string_view body);

// The role of a file by its relative path alone.
std::string FileRole(std::string_view rel);
// True for "body", "reference" and "script".
bool IsText(std::string_view role);

// Go's path.Clean on a "/"-separated path.
std::string CleanPath(std::string_view p);

}  // namespace murvo::skills
