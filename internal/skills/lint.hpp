#pragma once
// Authoring checks for skills, and the requirements a skill's text implies.
// Pure computation over tables built once; safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/skills/skill_file.hpp"

namespace murvo::skills {

// One lint result. An "error" blocks saving; warnings and notes are advice.
struct Finding {
  std::string Severity;  // "error", "warning" or "note"
  std::string Field;     // "name", "description", "body", "requirements", "files" or ""
  std::string Message;
};
// {"severity", "field" (left out when empty), "message"}
nlohmann::json FindingJSON(const Finding& f);

struct LintInput {
  std::string Name;
  std::string Description;
  std::string Body;
  std::vector<std::string> Requirements;
  std::string Class;        // a computer class, or empty
  std::vector<File> Files;  // only Role and Bytes are read
};

// The findings, errors first, then warnings, then the rest, each group in
// the order the checks run.
std::vector<Finding> Lint(const LintInput& in);
// True when any finding is an error.
bool Blocking(const std::vector<Finding>& findings);

// The tool names of other agent harnesses that the body mentions (between
// backticks, or followed by " tool"), sorted.
std::vector<std::string> foreignToolsIn(std::string_view body);
// The requirement labels ("node", "docker", "browser" ...) the text proves,
// sorted and distinct.
std::vector<std::string> scanRequirements(std::string_view text);
// The requirements the computer class does not provide, sorted; none for an
// unknown class.
std::vector<std::string> Unmet(std::string_view computerClass, const std::vector<std::string>& requirements);

}  // namespace murvo::skills
