/*
 * Checks a skill's name, description, body, requirements and files, and turns the results into
 * graded messages sorted by severity. Lint drives the checks and hands two of them to
 * foreignToolsIn and Unmet. Scanning text for requirements is separate: scanRequirements derives
 * labels, and a caller has to pass labels in through the input before Lint weighs them against a
 * computer class. The labels in the pattern table and the class table are plain strings that must
 * match exactly. The tables are function-local statics, built on first use and only read
 * afterwards.
 */
#include "internal/skills/lint.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "pkg/base/text.hpp"

namespace murvo::skills {

namespace {

// Tool names of other harnesses and ours; "" when there is no equivalent.
const std::vector<std::pair<std::string, std::string>>& ForeignTools() {
  static const std::vector<std::pair<std::string, std::string>> tools = {
      {"Read", "read"},      {"Write", "write"},    {"Edit", "edit"},           {"MultiEdit", "edit"},
      {"Glob", "find"},      {"Grep", "grep"},      {"Bash", "shell"},          {"Task", "split"},
      {"TodoWrite", "tasks"}, {"WebFetch", ""},     {"WebSearch", ""},          {"NotebookEdit", ""},
      {"str_replace_editor", "edit"},               {"run_command", "shell"}};
  return tools;
}

// The pattern table can also yield ffmpeg, imagemagick, uv and gh, which no class here lists, so
// Unmet reports those four for every known class.
const std::map<std::string, std::set<std::string>>& ClassProvides() {
  static const std::map<std::string, std::set<std::string>> classes = {
      {"base", {"git", "network", "python"}},
      {"standard", {"git", "network", "python", "node"}},
      {"heavy", {"git", "network", "python", "node", "go", "docker"}},
      {"desktop", {"git", "network", "python", "node", "browser", "screen"}},
      {"desktop-heavy", {"git", "network", "python", "node", "go", "docker", "browser", "screen"}},
  };
  return classes;
}

struct Rule {
  // RE2 objects cannot be copied, so the pointer is what lets a rule move into the vector and
  // survive its growth.
  std::unique_ptr<RE2> re;
  std::string label;
};

const std::vector<Rule>& RequirementRules() {
  static const std::vector<Rule> rules = [] {
    // Patterns may share a label, as ffmpeg and ffprobe do. Some tools need context before they
    // count: bare "node" matches nothing, while "node 20" and "node scripts/build.mjs" do.
    const std::pair<const char*, const char*> table[] = {
        {R"((?i)\bffmpeg\b)", "ffmpeg"},
        {R"((?i)\bffprobe\b)", "ffmpeg"},
        {R"((?i)\bimagemagick\b|\bconvert -resize\b)", "imagemagick"},
        {R"((?i)\bnpx\s)", "node"},
        {R"((?i)\bnpm\s+(install|run|ci)\b)", "node"},
        {R"((?i)\bnode\s+\d|\bnode\.js\b|\bnode\s+[\w./-]+\.(js|mjs|ts))", "node"},
        {R"((?i)\bpython3?\s+[\w./-]+\.py\b|\bpip3?\s+install\b)", "python"},
        {R"((?i)\buv\s+(run|pip|venv|tool)\b|\buvx\b)", "uv"},
        {R"((?i)\bgo\s+(run|build|test)\b)", "go"},
        {R"((?i)\bdocker\s+(run|build|compose)\b)", "docker"},
        {R"((?i)\bgh\s+(pr|issue|repo|api)\b)", "gh"},
        {R"((?i)\bgit\s+(clone|commit|push|checkout)\b)", "git"},
        {R"((?i)\bcurl\s+-|\bwget\s)", "network"},
        {R"((?i)\bplaywright\b|\bpuppeteer\b|\bheadless chrome\b)", "browser"},
        {R"((?i)\bscreenshot\b|\bbrowse the web\b|\bopen the (site|page|url)\b)", "screen"},
    };
    std::vector<Rule> out;
    for (const auto& [pattern, label] : table) {
      RE2::Options o;
      // With logging off, a pattern RE2 rejects, such as one using lookahead, prints nothing and
      // simply fails to match, so a new row needs a test that proves it fires.
      o.set_log_errors(false);
      out.push_back({std::make_unique<RE2>(pattern, o), label});
    }
    return out;
  }();
  return rules;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Sort key for findings, lowest first. Any string other than the two named here ranks with the
// notes.
int Rank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  return 2;
}

}  // namespace

nlohmann::json FindingJSON(const Finding& f) {
  nlohmann::json j = nlohmann::json::object();
  j["severity"] = f.Severity;
  if (!f.Field.empty()) j["field"] = f.Field;
  j["message"] = f.Message;
  return j;
}

std::vector<std::string> foreignToolsIn(std::string_view body) {
  std::set<std::string> found;
  for (const auto& [name, ours] : ForeignTools()) {
    // Both forms are case-sensitive substring searches. The backtick form needs the whole name
    // between the ticks, but the second has no left boundary, so "MultiEdit tool" also reports
    // Edit.
    if (body.find("`" + name + "`") != std::string_view::npos || body.find(name + " tool") != std::string_view::npos) {
      found.insert(name);
    }
  }
  // The set orders by byte value, which puts capitalised names ahead of lower-case ones such as
  // run_command.
  return {found.begin(), found.end()};
}

std::vector<std::string> scanRequirements(std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  // A set, because several rules can give the same label: "npm ci && node scripts/build.mjs" hits
  // two rules and yields one "node".
  std::set<std::string> labels;
  for (const auto& r : RequirementRules()) {
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *r.re)) labels.insert(r.label);
  }
  return {labels.begin(), labels.end()};
}

// The class is trimmed but its case must match. An unknown class gives an empty result, the same
// as a class that provides everything, so callers cannot tell the two apart. An unmet label passed
// twice comes back twice.
std::vector<std::string> Unmet(std::string_view computerClass, const std::vector<std::string>& requirements) {
  auto it = ClassProvides().find(std::string(base::TrimSpace(computerClass)));
  if (it == ClassProvides().end()) return {};
  std::vector<std::string> out;
  for (const auto& r : requirements) {
    if (!it->second.contains(r)) out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Finding> Lint(const LintInput& in) {
  std::vector<Finding> out;
  // The checks below use trimmed copies, so a field of only whitespace counts as empty and padding
  // does not add to the description's length.
  const std::string name(base::TrimSpace(in.Name));
  const std::string desc(base::TrimSpace(in.Description));
  const std::string body(base::TrimSpace(in.Body));

  if (name.empty()) {
    out.push_back({"error", "name", "A skill needs a name. It is what an agent calls load_skill with."});
  } else if (Slugify(name).empty()) {
    out.push_back({"error", "name",
                   fmt::format("{} cannot be turned into a usable name: it needs letters or digits.",
                               base::Quote(name))});
  }

  if (desc.empty()) {
    out.push_back({"error", "description",
                   "A skill needs a description saying when to use it. It is the only part always in an agent's "
                   "context, and it is how the agent decides to load this skill at all."});
  } else if (desc.size() < 30) {
    out.push_back({"warning", "description",
                   "This description is very short. An agent matches work against it, so say what the skill does "
                   "and when to reach for it, not just its subject."});
  } else if (desc.size() > 1000) {
    out.push_back({"warning", "description",
                   "This description is long enough to cost context on every step. Move the detail into the body "
                   "\u2014 that is what load_skill is for."});
  }
  // Independent of the length checks, so a short description can get this note as well as its
  // warning. An empty one already has its error and is skipped.
  if (!desc.empty()) {
    const std::string lower = base::ToLower(desc);
    if (lower.find("use when") == std::string::npos && lower.find("use this") == std::string::npos) {
      out.push_back({"note", "description",
                     "Descriptions that say when to use the skill \u2014 \"Use when someone asks to\u2026\" \u2014 get "
                     "picked up more reliably than ones that only say what it is."});
    }
  }

  if (body.empty()) {
    out.push_back({"warning", "body",
                   "This skill has no body, so loading it tells the agent nothing it did not already have from the "
                   "description."});
  }

  if (auto tools = foreignToolsIn(body); !tools.empty()) {
    std::vector<std::string> parts;
    for (const auto& t : tools) {
      // Each name came from this same table, so the lookup succeeds and the second branch is
      // reached through an empty equivalent, as with WebFetch.
      auto it = std::find_if(ForeignTools().begin(), ForeignTools().end(), [&](const auto& p) { return p.first == t; });
      if (it != ForeignTools().end() && !it->second.empty()) {
        parts.push_back(fmt::format("{} (ours is {})", t, it->second));
      } else {
        parts.push_back(fmt::format("{} (no equivalent here)", t));
      }
    }
    out.push_back({"warning", "body",
                   "This skill names tools from another harness: " + Join(parts, ", ") +
                       ". An agent here will not find them."});
  }

  // The list order decides which folder is named, not the position in the body, and the first hit
  // ends the loop. The longer "~/.claude/skills" must precede ".claude/skills", which is contained
  // in it and would otherwise be reported instead.
  for (const char* folder : {"~/.claude/skills", ".claude/skills", "~/.codex", ".cursor/rules"}) {
    if (body.find(folder) != std::string::npos) {
      out.push_back(
          {"note", "body", fmt::format("Mentions {}. Skills are staged at {}/<name>/ here.", folder, ".murvo/skills")});
      break;
    }
  }

  // Needs both a class and requirements; a skill not tied to a class gets no finding here.
  if (!in.Requirements.empty() && !in.Class.empty()) {
    if (auto unmet = Unmet(in.Class, in.Requirements); !unmet.empty()) {
      out.push_back({"warning", "requirements",
                     fmt::format("Needs {}, which a {} computer does not have. This skill will fail partway through a "
                                 "step rather than being refused up front.",
                                 Join(unmet, ", "), in.Class)});
    }
  }

  int scripts = 0;
  int64_t assetBytes = 0;
  for (const auto& f : in.Files) {
    if (f.Role == "script") scripts++;
    if (f.Role == "asset") assetBytes += f.Bytes;
  }
  if (scripts > 0) {
    out.push_back({"note", "files",
                   fmt::format("Ships {} executable script{}. They run on your computers with your agent's access.",
                               scripts, scripts == 1 ? "" : "s")});
  }
  // Exactly 8388608 bytes passes. One byte more prints as "8.0 MB", and 1610612736 bytes prints as
  // "1.5 GB".
  if (assetBytes > 8388608) {
    const std::string size = assetBytes < 1073741824
                                 ? fmt::format("{:.1f} MB", static_cast<double>(assetBytes) / 1048576.0)
                                 : fmt::format("{:.1f} GB", static_cast<double>(assetBytes) / 1073741824.0);
    out.push_back({"note", "files",
                   fmt::format("Carries {} of assets, staged onto every computer this skill's agent runs on.", size)});
  }

  // Stability matters: it keeps findings of equal severity in the order the checks above added
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return Rank(a.Severity) < Rank(b.Severity); });
  return out;
}

bool Blocking(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.Severity == "error"; });
}

}  // namespace murvo::skills
