/*
 * Turns the text of an instruction file into a Frontmatter plus body and back again, and holds the
 * naming and path rules that go with it. Reading runs from ParseSKILL through FindFence, which
 * locates the header, to Decode, which fills the named fields and sends other keys through ToJSON
 * into Extra. Render goes the other way through EmitText and Emit. Both directions lean on
 * ResolvePlain: it types unquoted scalars when reading and decides what must be quoted when
 * writing, so a change to it affects both.
 */
#include "internal/skills/skill_file.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <optional>
#include <set>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::skills {

namespace {

bool SlugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string_view TrimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// A plain (unquoted, untagged) scalar as YAML's core schema resolves it.
nlohmann::json ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  auto allDigits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // The sign is already off v, so n is zero or more and -n cannot overflow. Leading zeros are read
  // in base 10: "007" gives 7. Too many digits make stoll throw, and the text goes on to the
  // decimal scan below: "99999999999999999999" ends up as the double 1e20.
  if (allDigits(v)) {
    try {
      size_t used = 0;
      long long n = std::stoll(std::string(v), &used, 10);
      if (used == v.size()) return neg ? -n : n;
    } catch (...) {
    }
  }
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    try {
      size_t used = 0;
      long long n = std::stoll(std::string(v.substr(2)), &used, v[1] == 'x' ? 16 : 8);
      if (used == v.size() - 2) return neg ? -n : n;
    } catch (...) {
    }
  }
  if (v == ".inf" || v == ".Inf" || v == ".INF") return neg ? -INFINITY : INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  {
    // Checks the whole shape by hand before stod, which would accept a numeric prefix. "1.2.3"
    // stops at the second dot with i = 3, short of the end, so it stays text; "." has no digit and
    // stays text too.
    size_t i = 0;
    bool digits = false;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, digits = true;
    if (i < v.size() && v[i] == '.') {
      i++;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++, digits = true;
    }
    bool ok = digits;
    if (ok && i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
      i++;
      if (i < v.size() && (v[i] == '-' || v[i] == '+')) i++;
      if (!(i < v.size() && v[i] >= '0' && v[i] <= '9')) ok = false;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    }
    if (ok && i == v.size()) {
      try {
        // Parses s, sign included. A value outside a double's range, such as "1e999", makes stod
        // throw and is returned as text.
        return std::stod(s);
      } catch (...) {
      }
    }
  }
  return s;
}

// A YAML node as JSON; mapping keys are their scalar texts.
nlohmann::json ToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so 42 becomes a number
      // here while '42' falls through to the last return and stays text.
      if (n.Tag() == "?") return ResolvePlain(n.Scalar());
      if (n.Tag() == "tag:yaml.org,2002:int" || n.Tag() == "!!int" || n.Tag() == "tag:yaml.org,2002:bool" ||
          n.Tag() == "!!bool" || n.Tag() == "tag:yaml.org,2002:float" || n.Tag() == "!!float" ||
          n.Tag() == "tag:yaml.org,2002:null" || n.Tag() == "!!null") {
        return ResolvePlain(n.Scalar());
      }
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      auto a = nlohmann::json::array();
      for (const auto& e : n) a.push_back(ToJSON(e));
      return a;
    }
    case YAML::NodeType::Map: {
      auto o = nlohmann::json::object();
      // A key that is itself a sequence or mapping becomes "". Keys with equal text overwrite each
      // other, the last one winning; Decode refuses repeats, but only at the top level.
      for (const auto& kv : n) o[kv.first.as<std::string>("")] = ToJSON(kv.second);
      return o;
    }
  }
  return nullptr;
}

// Thrown when the YAML is well formed but has the wrong shape. It does not derive from
// std::exception, so ParseSKILL needs a catch of its own for it.
struct DecodeError {
  std::string text;
};

// Returns the scalar's text as written, without ResolvePlain: an unquoted version 1.10 stays
// "1.10" and does not turn into the number 1.1. Null gives an empty string.
std::string ScalarField(const YAML::Node& n, const char* key) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) throw DecodeError{fmt::format("cannot unmarshal a {} into the text field {}",
                                                   n.IsSequence() ? "sequence" : "mapping", key)};
  return n.Scalar();
}

std::vector<std::string> ListField(const YAML::Node& n, const char* key) {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) {
    throw DecodeError{fmt::format("cannot unmarshal a {} into the list field {}",
                                  n.IsScalar() ? "scalar" : "mapping", key)};
  }
  for (const auto& e : n) {
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.IsScalar()) throw DecodeError{fmt::format("cannot unmarshal a non-text entry into {}", key)};
    out.push_back(e.Scalar());
  }
  return out;
}

Frontmatter Decode(const std::string& header) {
  Frontmatter fm;
  YAML::Node root = YAML::Load(header);
  if (root.IsNull() || !root.IsDefined()) return fm;
  if (!root.IsMap()) throw DecodeError{"the front matter is not a mapping"};
  std::set<std::string> seen;
  for (const auto& kv : root) {
    std::string key = kv.first.as<std::string>("");
    if (!seen.insert(key).second) throw DecodeError{fmt::format("mapping key {} already defined", base::Quote(key))};
    const YAML::Node& v = kv.second;
    if (key == "name") {
      fm.Name = ScalarField(v, "name");
    } else if (key == "description") {
      fm.Description = ScalarField(v, "description");
    } else if (key == "version") {
      fm.Version = ScalarField(v, "version");
    } else if (key == "license") {
      fm.License = ScalarField(v, "license");
    } else if (key == "auto_attach") {
      fm.AutoAttach = ListField(v, "auto_attach");
    } else if (key == "allowed-tools") {
      fm.AllowedTool = ListField(v, "allowed-tools");
    } else {
      fm.Extra[key] = ToJSON(v);
    }
  }
  return fm;
}

// Where the closing fence of the front matter starts in rest, and where its
// line ends: the first line that is "---" followed only by spaces and tabs.
std::optional<std::pair<size_t, size_t>> FindFence(std::string_view rest) {
  // Offsets count from just after the opening hyphens. For "\nname: a\n---\nB" the lines start at
  // 0, 1 and 9, and the result is {9, 12}: the header is the text before 9 and the body is taken
  // from 12 on.
  size_t line = 0;
  while (line <= rest.size()) {
    size_t end = rest.find('\n', line);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view l = rest.substr(line, end - line);
    if (l.starts_with("---") && l.find_first_not_of(" \t", 3) == std::string_view::npos) {
      return std::make_pair(line, end);
    }
    if (end == rest.size()) break;
    line = end + 1;
  }
  return std::nullopt;
}

void Emit(YAML::Emitter& out, const nlohmann::json& v);

// A text that a plain scalar would turn into something else is quoted.
void EmitText(YAML::Emitter& out, const std::string& s) {
  // Asks the reader's own resolver: "true" or "1.10" would not come back as a string, so it is
  // quoted. Text that is no valid plain scalar for other reasons is left to the emitter, which
  // picks the quoting itself.
  if (s.empty() || !ResolvePlain(s).is_string()) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void Emit(YAML::Emitter& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_boolean()) {
    out << v.get<bool>();
  } else if (v.is_number_integer()) {
    out << v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    out << v.get<uint64_t>();
  } else if (v.is_number_float()) {
    out << v.get<double>();
  } else if (v.is_string()) {
    EmitText(out, v.get<std::string>());
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v) Emit(out, e);
    out << YAML::EndSeq;
  } else {
    out << YAML::BeginMap;
    for (const auto& [k, e] : v.items()) {
      out << YAML::Key;
      EmitText(out, k);
      out << YAML::Value;
      Emit(out, e);
    }
    out << YAML::EndMap;
  }
}

}  // namespace

nlohmann::ordered_json FrontmatterJSON(const Frontmatter& fm) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Name"] = fm.Name;
  j["Description"] = fm.Description;
  j["Version"] = fm.Version;
  j["License"] = fm.License;
  j["AutoAttach"] = fm.AutoAttach.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(fm.AutoAttach);
  j["AllowedTool"] = fm.AllowedTool.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(fm.AllowedTool);
  if (fm.Extra.empty()) {
    j["Extra"] = nullptr;
  } else {
    // e refers into j, and adding another key to j may move its elements, so nothing may be added
    // to j while e is in use.
    auto& e = j["Extra"] = nlohmann::ordered_json::object();
    // Goes through text to change from json to ordered_json. The replace handler swaps invalid
    // UTF-8 for a replacement character where dump would otherwise throw, and infinities and
    // not-a-number come out as null.
    for (const auto& [k, v] : fm.Extra) e[k] = nlohmann::ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return j;
}

base::Status ValidateSlug(std::string_view slug) {
  bool ok = !slug.empty() && slug.size() <= 64 && slug.front() != '-' && slug.back() != '-';
  for (char c : slug) ok = ok && (SlugChar(c) || c == '-');
  if (!ok) return base::Failf("skill name must be lowercase letters, digits and hyphens: {}", base::Quote(slug));
  return {};
}

std::string Slugify(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  // inRun makes a run of unusable bytes one hyphen. "Release Notes, 2nd Ed." turns into
  // "release-notes-2nd-ed-" and TrimHyphens takes the last one off.
  bool inRun = false;
  for (char c : lower) {
    if (SlugChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  std::string slug(TrimHyphens(out));
  // The cut may land right behind a hyphen, so the result is trimmed again. The view points into
  // slug, and the new string is built in full before it is assigned.
  if (slug.size() > 64) slug = std::string(TrimHyphens(std::string_view(slug).substr(0, 64)));
  return ValidateSlug(slug) ? slug : "";
}

ParsedSkill ParseSKILL(std::string_view raw) {
  ParsedSkill out;
  std::string_view s = raw;
  while (true) {
    if (s.starts_with("\xEF\xBB\xBF")) {
      s.remove_prefix(3);
    } else if (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) {
      s.remove_prefix(1);
    } else {
      break;
    }
  }
  if (!s.starts_with("---")) {
    out.Body = std::string(base::TrimSpace(raw));
    return out;
  }
  std::string_view rest = s.substr(3);
  auto fence = FindFence(rest);
  if (!fence) {
    out.Body = std::string(base::TrimSpace(raw));
    return out;
  }
  std::string header(rest.substr(0, fence->first));
  // Set before decoding, so a caller still gets the body when the header is refused.
  out.Body = std::string(base::TrimSpace(rest.substr(fence->second)));
  try {
    out.Front = Decode(header);
  } catch (const YAML::Exception& e) {
    out.Front = {};
    base::Error cause(e.what());
    out.Err = base::Fail(base::Wrap(cause, "skill frontmatter is not valid YAML"));
    return out;
  } catch (const DecodeError& e) {
    out.Front = {};
    base::Error cause(e.text);
    out.Err = base::Fail(base::Wrap(cause, "skill frontmatter is not valid YAML"));
    return out;
  }
  // Only the name and description are trimmed; quoted YAML can carry outer spaces into them. The
  // other fields stay as Decode left them.
  out.Front.Name = std::string(base::TrimSpace(out.Front.Name));
  out.Front.Description = std::string(base::TrimSpace(out.Front.Description));
  return out;
}

std::string Render(const Frontmatter& fm, std::string_view body) {
  const std::string trimmed(base::TrimSpace(body));
  try {
    YAML::Emitter out;
    out << YAML::Block << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value;
    EmitText(out, fm.Name);
    out << YAML::Key << "description" << YAML::Value;
    EmitText(out, fm.Description);
    if (!fm.Version.empty()) {
      out << YAML::Key << "version" << YAML::Value;
      EmitText(out, fm.Version);
    }
    if (!fm.License.empty()) {
      out << YAML::Key << "license" << YAML::Value;
      EmitText(out, fm.License);
    }
    auto list = [&](const char* key, const std::vector<std::string>& v) {
      if (v.empty()) return;
      out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
      for (const auto& e : v) EmitText(out, e);
      out << YAML::EndSeq;
    };
    list("auto_attach", fm.AutoAttach);
    list("allowed-tools", fm.AllowedTool);
    // Extra is a std::map, which gives the sorted order. It must not hold a key already written
    // above: the key would appear twice and Decode would refuse the text.
    for (const auto& [k, v] : fm.Extra) {
      out << YAML::Key;
      EmitText(out, k);
      out << YAML::Value;
      Emit(out, v);
    }
    out << YAML::EndMap;
    if (!out.good()) return trimmed + "\n";
    std::string yaml = out.c_str();
    // The closing fence must start on its own line or FindFence would not see it.
    if (yaml.empty() || yaml.back() != '\n') yaml.push_back('\n');
    return "---\n" + yaml + "---\n\n" + trimmed + "\n";
  } catch (const std::exception&) {
    return trimmed + "\n";
  }
}

// Resolves the path by text alone, without touching the disk: "a/../scripts/run.sh" gives
// "scripts/run.sh", "../a" stays as it is and "/../a" gives "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string FileRole(std::string_view rel) {
  std::string p(rel);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = CleanPath(p);
  if (p.starts_with("./")) p = p.substr(2);
  // The body is recognised in any letter case, the folder prefixes below only in lower case.
  // Folders are tested before the ending, so "assets/guide.md" is an asset while "docs/guide.md"
  // is a reference.
  if (base::EqualFold(p, "SKILL.md")) return "body";
  if (p.starts_with("scripts/")) return "script";
  if (p.starts_with("references/") || p.starts_with("reference/")) return "reference";
  if (p.starts_with("assets/")) return "asset";
  if (p.size() >= 3 && base::EqualFold(std::string_view(p).substr(p.size() - 3), ".md")) return "reference";
  return "asset";
}

bool IsText(std::string_view role) { return role == "body" || role == "reference" || role == "script"; }

}  // namespace murvo::skills
