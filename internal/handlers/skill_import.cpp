// The skill routes that reach GitHub and the scanners: preview, import,
// rescan and the update check.
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/skills.hpp"
#include "internal/handlers/store_errors.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

// A repository's address, its manifest and the skills found in it.
struct RepoSkills {
  skills::Repo repo;
  skills::Manifest manifest;
  std::vector<skills::Found> found;
};

// Reads the skills of the repository at url for preview and import alike;
// a failure is answered here (400 address, 502 the code host, 404 no skill).
std::optional<RepoSkills> readRepoSkills(web::Ctx& c, const skills::GitHub& github, const std::string& url) {
  // The address is parsed before anything is asked of GitHub, so a URL that names no repository
  // gets its 400 without a request.
  auto repo = github.ParseRepo(url);
  if (!repo) {
    c.Status(400).JSON({{"error", repo.error().What()}});
    return std::nullopt;
  }
  auto m = github.Resolve(c.Context(), *repo);
  if (!m) {
    c.Status(502).JSON({{"error", m.error().What()}});
    return std::nullopt;
  }
  // Import takes the first entry when no slug is given, so it counts on this step failing, not
  // returning an empty list, when there is nothing to find.
  auto found = github.Discover(c.Context(), *m);
  if (!found) {
    c.Status(404).JSON({{"error", found.error().What()}});
    return std::nullopt;
  }
  return RepoSkills{std::move(*repo), std::move(*m), std::move(*found)};
}

using nlohmann::json;
using nlohmann::ordered_json;

// Turns a skill's stored file rows into the files of a scan. The scanner needs an instruction
// file, so if no row has the role body, one is rendered from the skill's own fields and appended
// last: a single reference row ref.md gives ref.md, then SKILL.md.
std::vector<skills::File> filesOf(const std::vector<domain::SkillFile>& rows, const domain::Skill& s) {
  std::vector<skills::File> out;
  bool body = false;
  for (const auto& f : rows) {
    body = body || f.Role == "body";
    out.push_back({.Path = f.Path,
                   .Role = f.Role,
                   .Mode = static_cast<uint32_t>(f.Mode),
                   .Content = f.Content,
                   .Blob = f.Blob.data,
                   .Bytes = f.Bytes,
                   .SourceURL = f.SourceURL});
  }
  if (!body) {
    std::string text = skills::Render({.Name = s.Name, .Description = s.Description}, s.Body);
    out.push_back({.Path = "SKILL.md", .Role = "body", .Content = text, .Bytes = static_cast<int64_t>(text.size())});
  }
  return out;
}

// The repository and ref a by-reference scan names; empty for a scan by files.
std::pair<std::string, std::string> sourceURLFor(const skills::GitHub& gh, const skills::Draft& d) {
  // Both conditions must hold. Otherwise the pair is two empty strings, and scan() takes the empty
  // first one as the sign to send files.
  if (d.Trust == "imported" && gh.IsSourceAddress(d.Source)) return {d.Source, d.SourceRef};
  return {};
}

}  // namespace

// Built anew for each request, because the cloud scanner is bound to the calling organisation and
// user. Without a forwarder or a database the matching pointer stays null, and the vetter works
// with what is left.
skills::Vetter SkillsHandler::vetter(const std::string& org, const std::string& user) const {
  std::shared_ptr<skills::Scanner> cloud;
  if (cloud_) cloud = std::make_shared<skills::CloudScanner>(cloud_, org, user);
  std::shared_ptr<skills::VerdictCache> cache;
  if (db_) cache = std::make_shared<skills::DBVerdictCache>(db_);
  return skills::Vetter(local_, cloud, cache);
}

// Import and Rescan both vet through here. The request carries either a repository with its ref or
// the draft's files, never both; the digest and the llm choice go along in either case.
base::Result<skills::Verdict> SkillsHandler::scan(const base::Context& ctx, const std::string& org,
                                                  const std::string& user, const std::string& digest,
                                                  const skills::Draft& d, bool llm) const {
  skills::ScanRequest req{.Digest = digest, .LLM = llm};
  auto [source, ref] = sourceURLFor(github_, d);
  if (!source.empty()) {
    req.Source = source;
    req.Ref = ref;
  } else {
    req.Files = d.Files;
  }
  return vetter(org, user).Vet(ctx, req);
}

// Shows what an import could choose from. It reads the store only to fill in exists, and asks
// whether a scanner is available without scanning anything.
void SkillsHandler::Preview(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  auto body = decodeBody(c.Body());
  std::string url;
  // The test of body has to come first, since readStrings dereferences it.
  if (!body || !readStrings(*body, {{"url", &url}})) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  auto read = readRepoSkills(c, github_, url);
  // The error response has already been written by readRepoSkills, so nothing may be added here.
  if (!read) return;
  const auto& repo = read->repo;
  const auto& m = read->manifest;
  const auto& found = read->found;
  ordered_json list = ordered_json::array();
  for (const auto& f : found) {
    ordered_json e{{"slug", f.Slug}, {"name", f.Name}, {"description", f.Description}, {"dir", f.Dir}};
    // also_at, requirements and warnings appear only when they hold something, so a client must
    // test for the key.
    if (!f.AlsoAt.empty()) e["also_at"] = f.AlsoAt;
    e["file_count"] = f.FileCount();
    e["bytes"] = f.Bytes();
    e["references"] = f.References.size();
    e["scripts"] = f.Scripts.size();
    e["assets"] = f.Assets.size();
    if (!f.Requirements.empty()) e["requirements"] = f.Requirements;
    if (!f.Warnings.empty()) e["warnings"] = f.Warnings;
    // True when the organisation already holds this slug; importing it would then replace that
    // skill's content, not add a second one.
    e["exists"] = bool(store_->Get(ctx, org, f.Slug));
    list.push_back(std::move(e));
  }
  const std::string license = github_.License(ctx, repo);
  const bool canScan = vetter(org, middleware::GetUserID(c)).Available(ctx);
  c.JSONOrdered({{"repo", repo.String()},
                 {"sha", m.SHA},
                 {"license", license},
                 {"truncated", m.Truncated},
                 {"skills", std::move(list)},
                 {"can_scan", canScan}});
}

// Reads the repository, picks one skill, fetches it, stores it and only then has it scanned.
// Everything up to the save can refuse the import; after it the answer is 201 whatever the scan
// does.
void SkillsHandler::Import(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  const std::string user = middleware::GetUserID(c);
  auto body = decodeBody(c.Body());
  std::string url, slug, description;
  std::optional<std::string> slugGiven;
  base::Result<bool> llm = false;
  if (body) llm = readBool(*body, "llm");
  if (!body || !llm || !readStrings(*body, {{"url", &url}, {"slug", &slug}, {"description", &description}})) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  auto read = readRepoSkills(c, github_, url);
  if (!read) return;
  const auto& m = read->manifest;
  const auto& found = read->found;
  // Points into read->found, so read must live until the fetch below is done.
  const skills::Found* chosen = nullptr;
  if (!slug.empty()) {
    for (const auto& f : found) {
      // The match is exact: "pdf " with a trailing space does not find pdf.
      if (f.Slug == slug) {
        chosen = &f;
        break;
      }
    }
    if (!chosen) {
      c.Status(404).JSON({{"error", "that repository has no skill called " + slug}});
      return;
    }
  } else if (found.size() > 1) {
    c.Status(400).JSON({{"error", "this repository holds several skills; say which one to import"}});
    return;
  } else {
    chosen = &found.front();
  }
  auto bundle = github_.Fetch(ctx, m, *chosen);
  if (!bundle) {
    c.Status(502).JSON({{"error", bundle.error().What()}});
    return;
  }
  // The first try uses the skill's own description. If that fails and the caller sent none,
  // needs_description tells the client to ask for one and send the import again; if one was sent,
  // it is put into the bundle and the draft is tried once more.
  auto draft = github_.Draft(*bundle, user);
  if (!draft) {
    if (base::TrimSpace(description).empty()) {
      c.Status(400).JSON({{"error", draft.error().What()}, {"needs_description", true}});
      return;
    }
    bundle->Found.Description = description;
    draft = github_.Draft(*bundle, user);
    if (!draft) {
      c.Status(400).JSON({{"error", draft.error().What()}});
      return;
    }
  }
  // A description from the caller wins even where the first draft succeeded. It is trimmed here,
  // so " Turns PDFs into text " is stored without the outer spaces.
  if (!base::TrimSpace(description).empty()) draft->Description = std::string(base::TrimSpace(description));
  auto saved = store_->Save(ctx, org, *draft);
  if (!saved) {
    c.Status(400).JSON({{"error", saved.error().What()}});
    return;
  }
  domain::Skill skill = *saved;
  std::optional<std::string> scanError;
  auto verdict = scan(ctx, org, user, bundle->Digest, *draft, *llm);
  if (verdict) {
    // The imported skill stands without its verdict, which shows as not
    // scanned; the person can have it scanned again.
    if (auto st = store_->RecordVerdict(ctx, org, skill.Slug, *verdict); !st) {
      log_->Error("scan verdict not recorded", {{"error", st.error()}, {"org_id", org}, {"skill", skill.Slug}});
    }
    // Read again because the copy from Save predates the verdict. If this read fails, the answer
    // falls back on that copy.
    if (auto again = store_->Get(ctx, org, skill.Slug)) skill = *again;
  } else {
    // A failed scan is reported beside the stored skill as scan_error and does not undo the save.
    scanError = verdict.error().What();
  }
  ordered_json out{{"skill", skillView(skill, {.withBody = true})}, {"deferred_assets", bundle->Deferred.size()}};
  if (scanError) out["scan_error"] = *scanError;
  c.Status(201).JSONOrdered(out);
}

void SkillsHandler::Rescan(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  bool llm = false;
  // More lenient than Import: a body that cannot be decoded, or an llm that is not a boolean,
  // means a scan with llm off, not a 400.
  if (auto body = decodeBody(c.Body())) {
    if (auto v = readBool(*body, "llm")) llm = *v;
  }
  auto s = store_->Get(ctx, org, c.Params("slug"));
  if (!s) {
    answerStoreError(c, s.error(), "no such skill", {{"slug", c.Params("slug")}});
    return;
  }
  auto rows = store_->Files(ctx, s->ID);
  if (!rows) {
    c.Status(500).JSON({{"error", "could not read its files"}});
    return;
  }
  // Rebuilt from the stored row so that scan() can decide as it does on import: Trust, Source and
  // SourceRef lead to a scan by reference, otherwise Files are sent.
  skills::Draft d{.Slug = s->Slug,
                  .Name = s->Name,
                  .Description = s->Description,
                  .Body = s->Body,
                  .Trust = s->Trust,
                  .Source = s->Source,
                  .SourceRef = s->SourceRef,
                  .Files = filesOf(*rows, *s)};
  // On failure the handler returns before RecordVerdict, so the earlier verdict stays in place.
  auto verdict = scan(ctx, org, middleware::GetUserID(c), s->ScanDigest, d, llm);
  if (!verdict) {
    c.Status(503).JSON({{"error", verdict.error().What()}});
    return;
  }
  // The verdict is all this route produces, so failing to store it is an error here, while Import
  // only logs it.
  if (!store_->RecordVerdict(ctx, org, s->Slug, *verdict)) {
    c.Status(500).JSON({{"error", "could not record the verdict"}});
    return;
  }
  auto again = store_->Get(ctx, org, s->Slug);
  c.JSONOrdered({{"skill", skillView(again ? *again : *s)}});
}

// Compares a stored skill with its repository and reports the result; the handler itself writes
// nothing to the store.
void SkillsHandler::CheckUpdate(web::Ctx& c) {
  if (!available(c)) return;
  const base::Context& ctx = c.Context();
  auto s = store_->Get(ctx, middleware::GetActiveOrgID(c), c.Params("slug"));
  if (!s) {
    answerStoreError(c, s.error(), "no such skill", {{"slug", c.Params("slug")}});
    return;
  }
  // Both are needed: the address says where to look and the ref says which state the stored copy
  // came from.
  if (s->Source.empty() || s->SourceRef.empty()) {
    c.Status(400).JSON({{"error", "this skill did not come from a repository"}});
    return;
  }
  auto rows = store_->Files(ctx, s->ID);
  auto u = github_.CheckUpdate(ctx, *s, github_.DirFor(*s), rows ? *rows : std::vector<domain::SkillFile>{});
  if (!u) {
    c.Status(502).JSON({{"error", u.error().What()}});
    return;
  }
  c.JSON({{"update", skills::UpdateJSON(*u)}});
}

}  // namespace murvo::handlers
