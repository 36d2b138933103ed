// The skill library routes: list, read, save, delete, switch on, lint, and
// the skills of an agent.
#include <set>

#include "internal/handlers/json_body.hpp"
#include "internal/handlers/skills.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/skills/lint.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The count and size limits bind only what the form sends. Stored files carried over by
// formSkillFiles are not measured against the size, and the carried instruction file is not
// counted. 262144 bytes is the 256 KB named in the refusal.
constexpr size_t kMaxFormFiles = 40;
constexpr size_t kMaxFormFileBytes = 262144;
constexpr size_t kMaxFormPath = 200;

std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Either sign is enough: the role, or the path in any letter case, so "skill.md" counts even under
// another role. Only the whole path is compared, so "docs/SKILL.md" is an ordinary file unless its
// role says otherwise.
bool isBodyFile(const std::string& role, const std::string& path) {
  return role == "body" || base::EqualFold(path, "SKILL.md");
}

// Turns a stored row into the form the store's Save takes, with content, blob and source URL
// carried along, so a file nobody edited goes through a save with the same data.
skills::File fileOf(const domain::SkillFile& f) {
  return {.Path = f.Path,
          .Role = f.Role,
          .Mode = static_cast<uint32_t>(f.Mode),
          .Content = f.Content,
          .Blob = f.Blob.data,
          .Bytes = f.Bytes,
          .SourceURL = f.SourceURL};
}

// A list of texts; absent or null is none, another type fails.
bool readStringList(const json& body, const char* key, std::vector<std::string>& out) {
  // Elements are appended as they are checked, so ["a", 3] returns false with "a" already in out.
  // Callers must drop the list when this fails, and those here answer 400.
  const json* v = field(body, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

ordered_json findingsJSON(const std::vector<skills::Finding>& fs) {
  // No findings become JSON null, not an empty array, so clients must accept both null and a list
  // under "findings".
  if (fs.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& f : fs) {
    ordered_json j{{"severity", f.Severity}};
    if (!f.Field.empty()) j["field"] = f.Field;
    j["message"] = f.Message;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Builds the JSON shape shared by List, Get and Save; the options decide how much of it is filled.
// Optional texts and lists are left out when empty, while the flags, counts and scan block are
// present in each answer.
ordered_json skillView(const domain::Skill& s, const SkillViewOptions& o) {
  ordered_json v;
  v["slug"] = s.Slug;
  v["name"] = s.Name;
  v["description"] = s.Description;
  v["category"] = s.Category;
  if (o.withBody && !s.Body.empty()) v["body"] = s.Body;
  v["builtin"] = s.Builtin;
  v["enabled"] = s.Enabled;
  v["trust"] = s.Trust;
  if (!s.Source.empty()) v["source"] = s.Source;
  if (!s.SourceRef.empty()) v["source_ref"] = s.SourceRef;
  if (!s.License.empty()) v["license"] = s.License;
  if (auto l = skills::decodeList(s.AutoAttachJSON); !l.empty()) v["auto_attach"] = l;
  if (auto l = skills::decodeList(s.RequirementsJSON); !l.empty()) v["requirements"] = l;
  // Without o.files both totals stay 0. List relies on this and writes its own figures over them
  // afterwards.
  int64_t count = 0, bytes = 0;
  if (o.files) {
    ordered_json paths = ordered_json::array(), details = ordered_json::array();
    for (const auto& f : *o.files) {
      count++;
      bytes += f.Bytes;
      paths.push_back(f.Path);
      // The instruction file is counted and its path listed, but it gets no detail entry, since
      // its text already travels as "body".
      if (isBodyFile(f.Role, f.Path)) continue;
      ordered_json d{{"path", f.Path}, {"role", f.Role}, {"bytes", f.Bytes}};
      // Text means no blob, no source URL, and either content or a size of zero. An empty file is
      // therefore text without a "content" key, while a row with 10 bytes recorded but no content
      // is marked binary.
      const bool text = f.Blob.data.empty() && f.SourceURL.empty() && (!f.Content.empty() || f.Bytes <= 0);
      if (text) {
        if (!f.Content.empty()) d["content"] = f.Content;
      } else {
        d["binary"] = true;
      }
      details.push_back(std::move(d));
    }
    if (o.withPaths && !paths.empty()) v["files"] = std::move(paths);
    if (o.withDetails && !details.empty()) v["file_details"] = std::move(details);
  }
  v["file_count"] = count;
  // With withBytes off the key is still written, as 0, so the shape of the answer does not change.
  v["bytes"] = o.withBytes ? bytes : 0;
  v["adapted"] = !s.OriginalBody.empty();
  // The fallback is also what Decide receives, so the recommendation shown and the gate's verdict
  // rest on the same value.
  const std::string rec = s.ScanRecommendation.empty() ? "NOT_SCANNED" : s.ScanRecommendation;
  const skills::Gate gate = skills::Decide(rec, s.ScanScore, s.HasExecutableScripts);
  ordered_json scan;
  scan["recommendation"] = rec;
  scan["score"] = s.ScanScore;
  if (!s.ScanSeverity.empty()) scan["severity"] = s.ScanSeverity;
  if (!s.ScanVersion.empty()) scan["version"] = s.ScanVersion;
  if (s.ScannedAt) scan["scanned_at"] = base::FormatRFC3339(*s.ScannedAt);
  scan["has_executable_scripts"] = s.HasExecutableScripts;
  scan["needs_override"] = gate.NeedsOverride;
  scan["reason"] = gate.Reason;
  v["scan"] = std::move(scan);
  return v;
}

// Returns the path in the one spelling used for storing, comparing and reporting, or a refusal.
// The refusal quotes the trimmed input before leading slashes go, so the user sees "/../x" as
// typed.
base::Result<std::string> cleanSkillFilePath(const std::string& raw) {
  std::string p = raw;
  // Backslashes are turned first, so that "..\x" becomes "../x" and meets the same check below as
  // the forward-slash spelling.
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::string input = trimmedText(p);
  if (input.empty()) return base::Failf("a file needs a path");
  std::string_view rest = input;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The tests for leaving the skill run on the cleaned path. Since leading slashes are already
  // gone, "/../x" arrives here as "../x" and is refused, and "a//b" comes out as "a/b". The length
  // limit also applies to the cleaned form.
  std::string cleaned = skills::CleanPath(rest);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.size() > kMaxFormPath) {
    return base::Failf("{} is not a path inside the skill", base::Quote(input));
  }
  // The instruction file is rendered by Save from the name, description and body, so a form entry
  // for it would compete with those fields.
  if (base::EqualFold(cleaned, "SKILL.md")) return base::Failf("SKILL.md is the skill's instructions; edit those above");
  return cleaned;
}

// The folder decides before the extension: "scripts/readme.txt" is a script and "assets/run.sh" an
// asset. Folder names must match in case, extensions need not, so "lib/tool.PY" is a script.
std::string skillFileRole(const std::string& path) {
  if (path.starts_with("scripts/")) return "script";
  if (path.starts_with("assets/")) return "asset";
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must come after the last slash, otherwise a folder's dot would pass for an extension:
  // "v1.sh/readme" has none and is a reference.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string ext = base::ToLower(path.substr(dot));
    for (const char* e : {".sh", ".bash", ".py", ".js", ".mjs", ".ts", ".rb", ".pl"}) {
      if (ext == e) return "script";
    }
  }
  return "reference";
}

// Works out the full file set a save will write. A null inputs means the form said nothing about
// files and the stored ones stay; a list, even an empty one, replaces them, apart from the
// instruction file.
base::Result<std::vector<skills::File>> formSkillFiles(const std::vector<domain::SkillFile>& stored,
                                                       const std::vector<FileInput>* inputs) {
  std::vector<skills::File> out;
  if (!inputs) {
    for (const auto& f : stored) out.push_back(fileOf(f));
    return out;
  }
  // The instruction file is carried over unasked, because cleanSkillFilePath refuses SKILL.md and
  // a form could not ask to keep it. Without this, editing any other file would drop it.
  for (const auto& f : stored) {
    if (isBodyFile(f.Role, f.Path)) {
      out.push_back(fileOf(f));
      break;
    }
  }
  // Checked before the entries are looked at, so an overlong list gets this answer even when its
  // paths are bad too.
  if (inputs->size() > kMaxFormFiles) return base::Failf("a skill can hold at most {} files here", kMaxFormFiles);
  std::set<std::string> seen;
  for (const auto& in : *inputs) {
    auto path = cleanSkillFilePath(in.Path);
    if (!path) return std::unexpected(path.error());
    // Duplicates are found on the cleaned path, so "a//b" and "a/b" in one form collide.
    if (!seen.insert(*path).second) return base::Failf("{} is listed twice", *path);
    // A kept file is matched by its cleaned path, case included, and copied from storage; any
    // content sent with it is ignored. This lets binary or large files survive an edit although
    // the form could not send them.
    if (in.Keep) {
      auto it = std::find_if(stored.begin(), stored.end(), [&](const domain::SkillFile& f) { return f.Path == *path; });
      if (it == stored.end()) return base::Failf("{} is not in this skill to keep", *path);
      out.push_back(fileOf(*it));
      continue;
    }
    if (in.Content.size() > kMaxFormFileBytes) {
      return base::Failf("{} is over {} KB; import large files from a repository instead", *path,
                         kMaxFormFileBytes / 1024);
    }
    if (!base::ValidUTF8(in.Content)) return base::Failf("{} is not text", *path);
    const std::string role = skillFileRole(*path);
    // The size is taken from the content itself, and the role alone decides the mode: scripts are
    // executable, assets and references are not.
    out.push_back({.Path = *path,
                   .Role = role,
                   .Mode = role == "script" ? 0755u : 0644u,
                   .Content = in.Content,
                   .Bytes = static_cast<int64_t>(in.Content.size())});
  }
  return out;
}

// On false the 503 answer is already written, so a caller must return at once and write nothing
// more.
bool SkillsHandler::available(web::Ctx& c) const {
  if (store_) return true;
  c.Status(503).JSON({{"error", "skills are not available on this server"}});
  return false;
}

void SkillsHandler::List(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  // A seeding that fails is not this listing's failure: two first listings
  // at once seed the same rows (the second meets a duplicate), and a
  // database that fails shows in the read just below.
  (void)skills::SeedBuiltins(ctx, store_.get(), org);
  auto list = store_->List(ctx, org);
  if (!list) {
    c.Status(500).JSON({{"error", "could not read skills"}});
    return;
  }
  // The files' sizes of every listed skill in one statement.
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> sizes;
  // If this query fails the listing still answers, with each skill showing 0 files and 0 bytes.
  if (auto rows = db_->Scan<std::string, int64_t, int64_t>(
          ctx,
          "SELECT f.skill_id, count(*), COALESCE(sum(f.bytes), 0) FROM skill_files f JOIN skills s ON s.id = "
          "f.skill_id WHERE s.org_id = ? GROUP BY f.skill_id",
          {org})) {
    for (const auto& [id, n, b] : *rows) sizes[id] = {n, b};
  }
  ordered_json out = ordered_json::array();
  for (const auto& s : *list) {
    ordered_json v = skillView(s);
    // A skill without file rows is absent from the grouped result and keeps the zeros from
    // skillView.
    if (auto it = sizes.find(s.ID); it != sizes.end()) {
      v["file_count"] = it->second.first;
      v["bytes"] = it->second.second;
    }
    out.push_back(std::move(v));
  }
  c.JSONOrdered({{"skills", std::move(out)}});
}

void SkillsHandler::Get(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  auto s = store_->Get(ctx, middleware::GetActiveOrgID(c), c.Params("slug"));
  if (!s) {
    answerStoreError(c, s.error(), "no such skill", {{"slug", c.Params("slug")}});
    return;
  }
  // A failed read of the files does not fail the request: the skill is returned as if it had none.
  auto files = store_->Files(ctx, s->ID);
  std::vector<domain::SkillFile> none;
  c.JSONOrdered({{"skill", skillView(*s, {.withBody = true,
                                          .files = files ? &*files : &none,
                                          .withPaths = true,
                                          .withDetails = true})}});
}

// Creates or rewrites a skill. Everything is decoded and checked first, and the single store write
// comes last, so a refused request changes nothing. The stored skill is read before the files
// because "keep" entries are looked up in it.
void SkillsHandler::Save(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string user = middleware::GetUserID(c);
  auto body = decodeBody(c.Body());
  std::string slug, name, description, category, text;
  std::vector<std::string> autoAttach, requirements;
  // Empty means the request did not mention the flag, which then keeps its stored value, or true
  // for a new skill.
  std::optional<bool> enabled;
  // Empty means "files" was absent or null, and stored files stay. That differs from an empty
  // array, which removes them.
  std::optional<std::vector<FileInput>> inputs;
  bool ok = body && readStrings(*body, {{"slug", &slug},
                                        {"name", &name},
                                        {"description", &description},
                                        {"category", &category},
                                        {"body", &text}}) &&
            readStringList(*body, "auto_attach", autoAttach) && readStringList(*body, "requirements", requirements);
  if (ok) {
    if (const json* e = field(*body, "enabled"); e && !e->is_null()) {
      ok = e->is_boolean();
      if (ok) enabled = e->get<bool>();
    }
  }
  if (ok) {
    if (const json* fs = field(*body, "files"); fs && !fs->is_null()) {
      ok = fs->is_array();
      inputs.emplace();
      // Stops at the first malformed entry. Testing ok first also keeps the loop from indexing a
      // "files" value that is not an array.
      for (size_t i = 0; ok && i < fs->size(); i++) {
        const json& e = (*fs)[i];
        FileInput in;
        ok = e.is_object() && readStrings(e, {{"path", &in.Path}, {"content", &in.Content}});
        if (ok) {
          auto keep = readBool(e, "keep");
          ok = bool(keep);
          if (ok) in.Keep = *keep;
        }
        inputs->push_back(std::move(in));
      }
    }
  }
  if (!ok) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  // 2. The body's slug wins over the path's.
  slug = trimmedText(slug);
  // The name is the last resort: "Tax Forms" gives "tax-forms", while "!!!" yields nothing and is
  // refused below.
  if (slug.empty()) slug = trimmedText(c.Params("slug"));
  if (slug.empty()) slug = skills::Slugify(name);
  if (slug.empty()) {
    c.Status(400).JSON({{"error", "a skill needs a name"}});
    return;
  }
  // 3. What an existing skill keeps.
  std::string trust = "authored";
  bool builtin = false, isEnabled = true;
  std::vector<domain::SkillFile> stored;
  if (auto existing = store_->Get(ctx, org, slug)) {
    // Trust and the built-in mark come from the stored skill, not from the request, so editing an
    // imported skill does not turn it into an authored one.
    trust = existing->Trust;
    builtin = existing->Builtin;
    isEnabled = existing->Enabled;
    if (auto fs = store_->Files(ctx, existing->ID)) stored = std::move(*fs);
  }
  // 4. The files.
  auto files = formSkillFiles(stored, inputs ? &*inputs : nullptr);
  if (!files) {
    c.Status(400).JSON({{"error", files.error().What()}});
    return;
  }
  // An explicit flag in the request wins over the stored one.
  if (enabled) isEnabled = *enabled;
  // 6. The authoring checks.
  auto findings = skills::Lint({.Name = name, .Description = description, .Body = text, .Requirements = requirements});
  // Only blocking findings stop the save; milder ones are returned beside the saved skill. The
  // first finding's message serves as the error text.
  if (skills::Blocking(findings)) {
    c.Status(400).JSONOrdered({{"error", findings.front().Message}, {"findings", findingsJSON(findings)}});
    return;
  }
  // A stored instruction file is written again from what is saved, so that
  // staging and a rescan see the edit; its other front-matter keys stay.
  for (auto& f : *files) {
    if (!isBodyFile(f.Role, f.Path)) continue;
    auto parsed = skills::ParseSKILL(f.Content);
    skills::Frontmatter fm = parsed.Err ? parsed.Front : skills::Frontmatter{};
    fm.Name = trimmedText(name).empty() ? slug : trimmedText(name);
    fm.Description = trimmedText(description);
    f.Content = skills::Render(fm, trimmedText(text));
    // Content was just replaced, so the old blob and size no longer describe it; both are reset to
    // match the new text.
    f.Blob.clear();
    f.Bytes = static_cast<int64_t>(f.Content.size());
  }
  // 7. The save rewrites the whole row.
  auto saved = store_->Save(ctx, org,
                            {.Slug = slug,
                             .Name = name,
                             .Description = description,
                             .Category = category,
                             .Body = text,
                             .AutoAttach = autoAttach,
                             .Requirements = requirements,
                             .Trust = trust,
                             .Enabled = isEnabled,
                             .Builtin = builtin,
                             .CreatedBy = user,
                             .Files = *files});
  if (!saved) {
    c.Status(400).JSON({{"error", saved.error().What()}});
    return;
  }
  // The files are read back from the store, so the answer shows what was written. The options
  // leave out the path list and report "bytes" as 0.
  auto now = store_->Files(ctx, saved->ID);
  std::vector<domain::SkillFile> none;
  c.JSONOrdered({{"skill", skillView(*saved, {.withBody = true,
                                              .files = now ? &*now : &none,
                                              .withDetails = true,
                                              .withBytes = false})},
                 {"findings", findingsJSON(findings)}});
}

// A deleted built-in skill does not stay away: the next List seeds it again.
void SkillsHandler::Delete(web::Ctx& c) {
  if (!available(c)) return;
  const std::string slug = c.Params("slug");
  auto st = store_->Delete(c.Context(), middleware::GetActiveOrgID(c), slug);
  if (!st) {
    if (base::Is(st.error(), skills::ErrNotFound)) {
      c.Status(404).JSON({{"error", "no such skill"}});
    } else {
      c.Status(500).JSON({{"error", "could not remove the skill"}});
    }
    return;
  }
  c.JSON({{"removed", slug}});
}

void SkillsHandler::SetEnabled(web::Ctx& c) {
  if (!available(c)) return;
  auto body = decodeBody(c.Body());
  // A body that does not decode puts its error into both results, so the one check below covers
  // bad JSON and wrong types alike. A missing override reads as false.
  auto enabled = body ? readBool(*body, "enabled") : base::Result<bool>(std::unexpected(body.error()));
  auto override = body ? readBool(*body, "override") : base::Result<bool>(std::unexpected(body.error()));
  if (!enabled || !override) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  const std::string slug = c.Params("slug");
  auto st = store_->SetEnabled(c.Context(), middleware::GetActiveOrgID(c), slug, middleware::GetUserID(c), *enabled,
                               *override);
  if (!st) {
    // The 409 with "needs_override" tells a client that the same request can succeed when repeated
    // with "override" set to true.
    if (base::Is(st.error(), skills::ErrNeedsOverride)) {
      c.Status(409).JSON({{"error", st.error().What()}, {"needs_override", true}});
    } else if (base::Is(st.error(), skills::ErrNotFound)) {
      c.Status(404).JSON({{"error", "no such skill"}});
    } else {
      c.Status(500).JSON({{"error", "could not change the skill"}});
    }
    return;
  }
  c.JSON({{"slug", slug}, {"enabled", *enabled}});
}

// Checks a draft without saving it. It touches neither the store nor the database, so it has no
// availability check and works on a server without a skill store.
void SkillsHandler::Lint(web::Ctx& c) {
  auto body = decodeBody(c.Body());
  skills::LintInput in;
  if (!body ||
      !readStrings(*body, {{"name", &in.Name}, {"description", &in.Description}, {"body", &in.Body}, {"class", &in.Class}}) ||
      !readStringList(*body, "requirements", in.Requirements)) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  auto findings = skills::Lint(in);
  c.JSONOrdered({{"findings", findingsJSON(findings)}, {"blocking", skills::Blocking(findings)}});
}

// Counting by id and organisation together gives an agent of another organisation the same 404 as
// one that does not exist. As with available, the answer is already written when this returns
// false.
bool SkillsHandler::ownsAgent(web::Ctx& c, const std::string& org, const std::string& id) const {
  auto n = db_->Count<domain::Agent>(c.Context(), "WHERE id = ? AND org_id = ?", {id, org});
  if (!n) {
    answerStoreError(c, n.error(), "agent not found", {{"agent_id", id}});
    return false;
  }
  if (*n > 0) return true;
  c.Status(404).JSON({{"error", "agent not found"}});
  return false;
}

void SkillsHandler::AgentSkills(web::Ctx& c) {
  if (!available(c)) return;
  const std::string id = c.Params("id");
  // SlugsForAgent is given only the agent's id, so this check is what ties the read to the
  // caller's organisation.
  if (!ownsAgent(c, middleware::GetActiveOrgID(c), id)) return;
  c.JSON({{"skills", json(store_->SlugsForAgent(c.Context(), id))}});
}

void SkillsHandler::SetAgentSkills(web::Ctx& c) {
  if (!available(c)) return;
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string id = c.Params("id");
  if (!ownsAgent(c, org, id)) return;
  auto body = decodeBody(c.Body());
  std::vector<std::string> slugs;
  // A missing or null "skills" leaves the list empty and passes, so sending {} detaches everything
  // from the agent.
  if (!body || !readStringList(*body, "skills", slugs)) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  if (auto st = store_->Attach(c.Context(), org, id, slugs); !st) {
    c.Status(400).JSON({{"error", st.error().What()}});
    return;
  }
  // Answers with the list as the store now holds it, not with the one that was sent.
  c.JSON({{"skills", json(store_->SlugsForAgent(c.Context(), id))}});
}

}  // namespace murvo::handlers
