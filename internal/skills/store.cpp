/*
 * Keeps skills, their files, their links to agents and their scan verdicts in the database, by
 * organization. A skill enters through Save, gets a verdict from RecordVerdict, is turned on by
 * SetEnabled if Decide allows it, and can then be tied to an agent by Attach, which ForAgent reads
 * back. ApplyAdaptation and RevertAdaptation change the body and send the skill back to disabled
 * and unscanned. Changes that touch several tables run in one transaction. Without a database,
 * reads give empty results or ErrNotFound. DBCache separately keeps verdicts by content digest and
 * scanner version.
 */
#include "internal/skills/store.hpp"

#include <unordered_map>

#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "internal/skills/trim.hpp"

namespace murvo::skills {

// Also returned by Get and Save when there is no database, so this error alone does not prove that
// the row is absent.
const base::Error ErrNotFound = base::Error::Sentinel("no such skill");
const base::Error ErrNeedsOverride = base::Error::Sentinel("this skill needs a deliberate override to enable");

namespace {

using detail::Trimmed;

// An empty list becomes the text "null", which the query in AutoAttach filters out. The replace
// handler swaps bytes that are not valid UTF-8 for a substitute character; the default handler
// would throw on them.
std::string ListJSON(const std::vector<std::string>& v) {
  if (v.empty()) return "null";
  return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Used for the built-in skills only; a slug not in the table gets an empty category.
std::string CategoryOf(const std::string& slug) {
  static const std::unordered_map<std::string, std::string> categories = {
      {"code-review", "coding"}, {"plain-writing", "writing"}, {"release-notes", "writing"}, {"tech-docs", "writing"}};
  auto it = categories.find(slug);
  return it == categories.end() ? "" : it->second;
}

base::Status NotFound() { return base::Fail(ErrNotFound); }

}  // namespace

// The recommendation alone decides; the score and the scripts flag only change the wording, so
// CAUTION passes without an override at any score. The comparison is exact, and everything else,
// including "" and "safe", ends in the last case and needs an override. That is also where a skill
// lands after ApplyAdaptation has emptied its recommendation.
Gate Decide(const std::string& recommendation, int64_t score, bool hasScripts) {
  if (recommendation == "SAFE") {
    return {true, false,
            hasScripts ? "Scanned, nothing flagged \u2014 but it ships executable scripts, which run with your "
                         "agent's access."
                       : "Scanned, nothing flagged."};
  }
  if (recommendation == "CAUTION") {
    return {true, false, fmt::format("Scanned, risk score {}. Read the findings before turning this on.", score)};
  }
  if (recommendation == "DO_NOT_INSTALL") {
    return {true, true,
            fmt::format("Scanned, risk score {}: do not install. Turning this on anyway is recorded against your "
                        "account.",
                        score)};
  }
  return {true, true,
          "Not scanned. Nothing has vetted this skill, so turning it on is a decision you are making without one."};
}

// Creates the skill or replaces the one with the same organization and slug. The draft is checked
// before the database is, so a bad slug or a missing description is reported as such even without
// a database. File paths are stored as given; Stage refuses bad ones when it writes them out.
Result<Skill> Store::Save(const Context& ctx, const std::string& org, const Draft& d) const {
  if (auto st = ValidateSlug(d.Slug); !st) return std::unexpected(st.error());
  if (base::TrimSpace(d.Description).empty()) {
    return base::Failf("skill {} needs a description saying when to use it", base::Quote(d.Slug));
  }
  if (!db_) return std::unexpected(ErrNotFound);

  Skill row;
  row.OrgID = org;
  row.Slug = d.Slug;
  row.Name = Trimmed(d.Name);
  // Tested after trimming, so a name of nothing but blanks also falls back to the slug.
  if (row.Name.empty()) row.Name = d.Slug;
  row.Description = Trimmed(d.Description);
  row.Category = d.Category;
  row.Body = Trimmed(d.Body);
  row.FrontmatterJSON = FrontmatterJSON(d.Frontmatter).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  row.AutoAttachJSON = ListJSON(d.AutoAttach);
  row.RequirementsJSON = ListJSON(d.Requirements);
  row.Builtin = d.Builtin;
  row.Enabled = d.Enabled;
  row.Trust = d.Trust.empty() ? "authored" : d.Trust;
  row.Source = d.Source;
  row.SourceRef = d.SourceRef;
  row.SourceDir = d.SourceDir;
  row.License = d.License;
  row.CreatedBy = d.CreatedBy;

  // The row and its files are written in one transaction, so that readers do not meet a new row
  // with the old files or with half of the new ones.
  auto st = db_->Transaction(ctx, [&](orm::Tx& tx) -> Status {
    constexpr std::string_view kBySlug = "WHERE org_id = ? AND slug = ?";
    auto existing = tx.SelectOne<Skill>(ctx, kBySlug, {org, d.Slug});
    // Two layers are checked in turn: the outer one says whether the query worked, the inner one
    // whether it found a row.
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) {
      row.ID = base::NewUUID();
      if (auto ins = tx.Insert(ctx, row); !ins) return ins;
    } else {
      // The whole row is written over, so a save clears the verdict, the
      // record of who enabled the skill and any adaptation.
      row.ID = (*existing)->ID;
      // Keeping the ID keeps the agents' links valid, since they refer to it, and the creation
      // time survives the replacement.
      row.CreatedAt = (*existing)->CreatedAt;
      if (auto up = tx.Update(ctx, row); !up) return std::unexpected(up.error());
      // The draft's files are the complete set, so the old ones go first; otherwise files dropped
      // from the new draft would stay.
      if (auto del = tx.Delete<SkillFile>(ctx, "WHERE skill_id = ?", {row.ID}); !del) {
        return std::unexpected(del.error());
      }
    }
    // Read once, so all files of one save carry the same time.
    const base::Time now = tx.Now();
    for (const auto& f : d.Files) {
      // A declared size wins over the measured one, which matters for a file that has only a
      // source address: with Bytes 12345 and no content it is stored as 12345. With Bytes 0, "echo
      // hi" is stored as 7.
      SkillFile sf{.ID = base::NewUUID(),
                   .SkillID = row.ID,
                   .Path = f.Path,
                   .Role = f.Role,
                   .Mode = static_cast<int64_t>(f.Mode),
                   .Bytes = f.Bytes != 0 ? f.Bytes : static_cast<int64_t>(f.Content.size() + f.Blob.size()),
                   .Content = f.Content,
                   .Blob = {f.Blob},
                   .SourceURL = f.SourceURL,
                   .CreatedAt = now};
      if (auto ins = tx.Insert(ctx, sf); !ins) return ins;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return row;
}

Result<std::vector<Skill>> Store::List(const Context& ctx, const std::string& org) const {
  if (!db_) return std::vector<Skill>{};
  // The slug settles the order of skills that share a name, so the list does not change between
  // calls.
  return db_->Select<Skill>(ctx, "WHERE org_id = ? ORDER BY name ASC, slug ASC", {org});
}

// A failed query passes its own error on; ErrNotFound stands for no such row or no database.
Result<Skill> Store::Get(const Context& ctx, const std::string& org, const std::string& slug) const {
  if (!db_) return std::unexpected(ErrNotFound);
  auto s = db_->SelectOne<Skill>(ctx, "WHERE org_id = ? AND slug = ?", {org, slug});
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::unexpected(ErrNotFound);
  return std::move(**s);
}

Result<std::vector<SkillFile>> Store::Files(const Context& ctx, const std::string& skillID) const {
  if (!db_) return std::vector<SkillFile>{};
  // The ID settles the order of files with the same path.
  return db_->Select<SkillFile>(ctx, "WHERE skill_id = ? ORDER BY path ASC, id ASC", {skillID});
}

// Get comes first for the row's ID and also covers the missing database, so db_ can be used below
// without another check. The files and the agents' links go before the skill they refer to.
Status Store::Delete(const Context& ctx, const std::string& org, const std::string& slug) const {
  auto s = Get(ctx, org, slug);
  if (!s) return std::unexpected(s.error());
  return db_->Transaction(ctx, [&](orm::Tx& tx) -> Status {
    if (auto r = tx.Delete<SkillFile>(ctx, "WHERE skill_id = ?", {s->ID}); !r) return std::unexpected(r.error());
    if (auto r = tx.Delete<domain::AgentSkill>(ctx, "WHERE skill_id = ?", {s->ID}); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx.Delete<Skill>(ctx, "WHERE id = ?", {s->ID}); !r) return std::unexpected(r.error());
    return {};
  });
}

// Overwrites the last verdict and leaves enabled as it is; the recommendation takes effect when
// SetEnabled next turns the skill on.
Status Store::RecordVerdict(const Context& ctx, const std::string& org, const std::string& slug,
                            const Verdict& v) const {
  if (!db_) return NotFound();
  const base::Time at = v.At.IsZero() ? db_->Now() : v.At;
  auto n = db_->UpdateColumns<Skill>(ctx,
                                     {{"scan_score", v.Score},
                                      {"scan_severity", v.Severity},
                                      {"scan_recommendation", v.Recommendation},
                                      {"scan_version", v.Version},
                                      {"scan_digest", v.Digest},
                                      {"scan_report_json", v.ReportJSON},
                                      {"scanned_at", at},
                                      {"has_executable_scripts", v.HasScripts}},
                                     "WHERE org_id = ? AND slug = ?", {org, slug});
  if (!n) return std::unexpected(n.error());
  // There is no lookup beforehand, so an update that touched no row is how an unknown slug shows.
  if (*n == 0) return NotFound();
  return {};
}

// Replaces the body with an adapted text and returns the skill as read back afterwards. Blank text
// is refused, so an adaptation cannot erase a skill's guidance.
Result<Skill> Store::ApplyAdaptation(const Context& ctx, const std::string& org, const std::string& slug,
                                     const std::string& body, const std::string& userID) const {
  auto s = Get(ctx, org, slug);
  if (!s) return std::unexpected(s.error());
  const std::string adapted = Trimmed(body);
  if (adapted.empty()) return base::Failf("an adaptation cannot be empty");
  // The first original is kept through repeated adaptations: with body A adapted to B and then to
  // C, original_body stays A, so a revert goes back to A and not to B.
  const std::string original = !s->OriginalBody.empty() ? s->OriginalBody : s->Body;

  auto st = db_->Transaction(ctx, [&](orm::Tx& tx) -> Status {
    // The verdict was given for the old text, so it is cleared and the skill turned off. With an
    // empty recommendation, Decide asks for an override until a new verdict is recorded.
    auto n = tx.UpdateColumns<Skill>(ctx,
                                     {{"body", adapted},
                                      {"original_body", original},
                                      {"adapted_by", userID},
                                      {"adapted_at", tx.Now()},
                                      {"enabled", false},
                                      {"scan_score", 0},
                                      {"scan_severity", ""},
                                      {"scan_recommendation", ""},
                                      {"scan_digest", ""},
                                      {"scan_report_json", ""}},
                                     "WHERE id = ?", {s->ID});
    if (!n) return std::unexpected(n.error());
    // A stored body file is staged as it is, so it has to be rewritten along with the row, or
    // agents would still get the old text.
    auto file = tx.SelectOne<SkillFile>(ctx, "WHERE skill_id = ? AND role = ? ORDER BY path ASC, id ASC",
                                        {s->ID, "body"});
    if (!file) return std::unexpected(file.error());
    // A skill without a body file needs nothing more: staging makes its SKILL.md from the row.
    if (!*file) return {};
    auto parsed = ParseSKILL((*file)->Content);
    Frontmatter fm = parsed.Front;
    // The file's own frontmatter is kept when it parses. Otherwise a new one is built from the
    // row's name and description, so the rewritten file still has both.
    if (!parsed.Err) fm = Frontmatter{.Name = s->Name, .Description = s->Description};
    const std::string text = Render(fm, adapted);
    // The size is set together with the content so that the two stay in step.
    auto u = tx.UpdateColumns<SkillFile>(ctx, {{"content", text}, {"bytes", static_cast<int64_t>(text.size())}},
                                         "WHERE id = ?", {(*file)->ID});
    if (!u) return std::unexpected(u.error());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return Get(ctx, org, slug);
}

// Runs the original text through ApplyAdaptation, so the body file is restored too, and the skill
// ends up disabled and without a verdict, as after any adaptation.
Result<Skill> Store::RevertAdaptation(const Context& ctx, const std::string& org, const std::string& slug,
                                      const std::string& userID) const {
  auto s = Get(ctx, org, slug);
  if (!s) return std::unexpected(s.error());
  if (base::TrimSpace(s->OriginalBody).empty()) return base::Failf("this skill has not been adapted");
  if (auto a = ApplyAdaptation(ctx, org, slug, s->OriginalBody, userID); !a) return std::unexpected(a.error());
  // Must come after ApplyAdaptation, which fills these three columns again. The emptied
  // original_body is what makes a second revert answer that the skill has not been adapted.
  auto n = db_->UpdateColumns<Skill>(
      ctx, {{"adapted_at", nullptr}, {"original_body", ""}, {"adapted_by", ""}}, "WHERE id = ?", {s->ID});
  if (!n) return std::unexpected(n.error());
  return Get(ctx, org, slug);
}

// Turning off is always allowed. Turning on goes through Decide with the verdict stored in the
// row, and override matters only when the gate asks for one.
Status Store::SetEnabled(const Context& ctx, const std::string& org, const std::string& slug,
                         const std::string& userID, bool enabled, bool override) const {
  auto s = Get(ctx, org, slug);
  if (!s) return std::unexpected(s.error());
  orm::Assignments set;
  if (!enabled) {
    set = {{"enabled", false}};
  } else {
    Gate g = Decide(s->ScanRecommendation, s->ScanScore, s->HasExecutableScripts);
    if (g.NeedsOverride && !override) {
      // Wrapping the sentinel lets a caller recognize this refusal among other errors, while the
      // message carries the gate's reason.
      return base::Fail(base::Wrapf(ErrNeedsOverride, "{}: {}", ErrNeedsOverride.What(), g.Reason));
    }
    set = {{"enabled", true}, {"enabled_by", userID}, {"enabled_at", db_->Now()}};
  }
  auto n = db_->UpdateColumns<Skill>(ctx, set, "WHERE org_id = ? AND slug = ?", {org, slug});
  if (!n) return std::unexpected(n.error());
  // The row was there for Get, but it may have been deleted since.
  if (*n == 0) return NotFound();
  return {};
}

// Replaces the agent's whole set of skills, so an empty list detaches all of them. Every slug is
// looked up before the first write: one that is unknown or not enabled ends the call with the
// agent's present links untouched.
Status Store::Attach(const Context& ctx, const std::string& org, const std::string& agentID,
                     const std::vector<std::string>& slugs) const {
  if (!db_) return NotFound();
  std::vector<Skill> skills;
  for (const auto& slug : slugs) {
    auto s = Get(ctx, org, slug);
    if (!s) return std::unexpected(s.error());
    if (!s->Enabled) return base::Failf("skill {} is not enabled yet", base::Quote(slug));
    skills.push_back(std::move(*s));
  }
  return db_->Transaction(ctx, [&](orm::Tx& tx) -> Status {
    if (auto r = tx.Delete<domain::AgentSkill>(ctx, "WHERE agent_id = ?", {agentID}); !r) {
      return std::unexpected(r.error());
    }
    const base::Time now = tx.Now();
    for (const auto& s : skills) {
      domain::AgentSkill link{.AgentID = agentID, .SkillID = s.ID, .CreatedAt = now};
      // A slug listed twice leads to the same link twice; ignoring the second keeps that from
      // failing the whole call.
      if (auto r = tx.InsertOrIgnore(ctx, link); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

// A disabled skill keeps its link and is only left out here, so it comes back once it is enabled
// again. A failed query gives an empty list, just like an agent without skills.
std::vector<Skill> Store::ForAgent(const Context& ctx, const std::string& agentID) const {
  if (!db_ || agentID.empty()) return {};
  constexpr std::string_view kCarried =
      "WHERE enabled = ? AND id IN (SELECT skill_id FROM agent_skills WHERE agent_id = ?) ORDER BY name ASC, slug ASC";
  return db_->Select<Skill>(ctx, kCarried, {true, agentID}).value_or(std::vector<Skill>{});
}

std::vector<std::string> Store::SlugsForAgent(const Context& ctx, const std::string& agentID) const {
  std::vector<std::string> out;
  for (const auto& s : ForAgent(ctx, agentID)) out.push_back(s.Slug);
  return out;
}

// Finds the skills that have patterns at all; they are not compared with any workspace here. The
// excluded values are the ways an empty list can be stored, "null" being the one ListJSON writes.
std::vector<Skill> Store::AutoAttach(const Context& ctx, const std::string& org) const {
  if (!db_) return {};
  constexpr std::string_view kWithPatterns =
      "WHERE org_id = ? AND enabled = ? AND auto_attach_json IS NOT NULL AND auto_attach_json NOT IN ('', 'null', '[]')";
  return db_->Select<Skill>(ctx, kWithPatterns, {org, true}).value_or(std::vector<Skill>{});
}

// Adds the built-in skills an organization does not have yet. It stops at the first failure, but
// those already saved stay and are passed over on the next call, so it can be repeated.
Status SeedBuiltins(const Context& ctx, const Store* store, const std::string& org) {
  if (!store || !store->db() || org.empty()) return {};
  for (const auto& [file, text] : BuiltinFiles()) {
    auto parsed = ParseSKILL(text);
    // Err is true on success, so this is the failure branch.
    if (!parsed.Err) return base::Fail(base::Wrap(parsed.Err.error(), "builtin {}", file));
    std::string slug = parsed.Front.Name;
    // Without a name in the frontmatter the file name serves: "tech-docs.md" loses its last three
    // characters and gives "tech-docs".
    if (slug.empty()) slug = file.ends_with(".md") ? file.substr(0, file.size() - 3) : file;
    // A skill already stored is left alone, so edits to a built-in and its being turned off
    // outlast later seedings.
    if (store->Get(ctx, org, slug)) continue;
    // The draft is enabled directly and does not pass through SetEnabled, so no verdict is needed.
    // The full text is stored as the body file as well, so staging writes it out with its own
    // frontmatter.
    Draft d{.Slug = slug,
            .Name = parsed.Front.Name,
            .Description = parsed.Front.Description,
            .Category = CategoryOf(slug),
            .Body = parsed.Body,
            .Frontmatter = parsed.Front,
            .Trust = "builtin",
            .Enabled = true,
            .Builtin = true,
            .Files = {File{.Path = "SKILL.md",
                           .Role = "body",
                           .Content = text,
                           .Bytes = static_cast<int64_t>(text.size())}}};
    if (auto s = store->Save(ctx, org, d); !s) {
      return base::Fail(base::Wrap(s.error(), "seed {}", slug));
    }
  }
  return {};
}

// The scanner version is part of the key, so a new version finds nothing under the old verdicts
// and the content is scanned anew. A failed query counts as a miss too.
std::optional<Verdict> DBCache::Lookup(const Context& ctx, const std::string& digest,
                                       const std::string& version) const {
  if (!db_ || digest.empty() || version.empty()) return std::nullopt;
  auto row = db_->SelectOne<domain::SkillScan>(ctx, "WHERE digest = ? AND scanner_version = ?", {digest, version});
  if (!row || !*row) return std::nullopt;
  const auto& r = **row;
  return Verdict{.Score = r.Score,
                 .Severity = r.Severity,
                 .Recommendation = r.Recommendation,
                 .Version = r.ScannerVersion,
                 .Digest = r.Digest,
                 .HasScripts = r.HasExecutableScripts,
                 .ReportJSON = r.ReportJSON,
                 .At = r.ScannedAt};
}

// A verdict without a digest or version is dropped and reported as success, since Lookup refuses
// such keys and could not return it.
Status DBCache::Remember(const Context& ctx, const Verdict& v) const {
  if (!db_ || v.Digest.empty() || v.Version.empty()) return {};
  auto row = db_->SelectOne<domain::SkillScan>(ctx, "WHERE digest = ? AND scanner_version = ?", {v.Digest, v.Version});
  if (!row) return std::unexpected(row.error());
  // The first verdict for a digest and version is kept; a later one does not replace it.
  if (*row) return {};
  domain::SkillScan scan{.ID = base::NewUUID(),
                         .Digest = v.Digest,
                         .ScannerVersion = v.Version,
                         .Score = v.Score,
                         .Severity = v.Severity,
                         .Recommendation = v.Recommendation,
                         .HasExecutableScripts = v.HasScripts,
                         .ReportJSON = v.ReportJSON,
                         .ScannedAt = v.At.IsZero() ? db_->Now() : v.At};
  // A verdict remembered meanwhile by another scan wins: the first is kept.
  auto ins = db_->InsertOrIgnore(ctx, scan);
  if (!ins) return std::unexpected(ins.error());
  return {};
}

}  // namespace murvo::skills
