/*
 * Turns model answers and stored skills into values a caller can show or save: an adapted skill
 * body, a draft distilled from a finished run, a line diff, and a preview of what an agent would
 * load. Adapt and Distill share one path: refuse early without a model or material, send a fixed
 * prompt plus assembled text, read the JSON answer field by field, then check the result before
 * returning it. Rehearse calls no model and works from the skill and its stored files. Nothing
 * here writes to the store; failures come back as errors, and the JSON builders only shape
 * finished results.
 */
#include "internal/skills/authoring.hpp"

#include <algorithm>

#include "internal/skills/stage.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "internal/skills/trim.hpp"

namespace murvo::skills {

namespace {

using detail::Trimmed;

// Newlines go between lines only, so the text has none at its end. Adjacent literals without a
// comma between them are one element and so stay one line.
std::string joinLines(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  for (const char* l : lines) {
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

// The text trimmed and cut to n bytes (UTF-8 kept whole) with "…" when longer.
std::string cut(std::string_view s, size_t n) {
  std::string t = Trimmed(s);
  if (t.size() <= n) return t;
  // The mark is added after the cut, so the result can be longer than n by the bytes of the mark.
  return std::string(base::TruncateUTF8(t, n)) + "…";
}

// An empty list becomes JSON null, not []. The round brackets matter: nlohmann::json{v} in braces
// could wrap the list in another array.
nlohmann::json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}
nlohmann::json findingsOrNull(const std::vector<Finding>& v) {
  if (v.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : v) out.push_back(FindingJSON(f));
  return out;
}

// A text member, "" when absent or null; another type fails.
Status readText(const nlohmann::json& o, const char* key, std::string& out) {
  // An absent or null member leaves out as it was, so callers pass in an empty string and check
  // for emptiness themselves where the text is required.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Failf("json: cannot read {} of type {} as a string", key, it->type_name());
  out = it->get<std::string>();
  return {};
}
// Absent or null counts as no entries, but one element that is not a string fails the whole read.
// Elements before it are already in out by then, so out is usable only on success.
Status readTexts(const nlohmann::json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Failf("json: cannot read {} of type {} as a list of strings", key, it->type_name());
  for (const auto& e : *it) {
    if (!e.is_string()) return base::Failf("json: cannot read an element of {} of type {} as a string", key, e.type_name());
    out.push_back(e.get<std::string>());
  }
  return {};
}
// The parser throws on malformed text; the catch turns that into an error result so that callers
// handle it like a failed field. Valid JSON that is an array, a string or a number is refused as
// well, since the field readers look members up by key.
Result<nlohmann::json> readObject(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Failf("json: the answer is {}, not an object", j.type_name());
    return j;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// reply keys named in the text (body, changes, concerns) are the ones Adapt reads; change both
// together.
const std::string& AdaptPrompt() {
  static const std::string p = joinLines({
      "You adapt an agent skill written for a different AI coding harness so it works here.",
      "",
      "The skill's method is the author's and must survive. You are changing the",
      "references it makes to tools and paths, not the guidance it gives.",
      "",
      "Our tools, and what other harnesses call them:",
      "",
      "| Here | Elsewhere |",
      "|------|-----------|",
      "| read | Read, view, str_replace_editor view, cat |",
      "| write | Write, create |",
      "| edit | Edit, MultiEdit, str_replace_editor |",
      "| find | Glob, find |",
      "| grep | Grep, search, ripgrep |",
      "| shell | Bash, run_command, terminal — a persistent shell session |",
      "| tasks | TodoWrite, task lists |",
      "| split | Task, subagent, spawning a sub-agent |",
      "| finish | attempt_completion, done |",
      "| load_skill | loading another skill, reading a reference file from this skill |",
      "",
      "Other facts about here:",
      "- Skills are staged at .murvo/skills/<name>/, not ~/.claude/skills or similar.",
      "- The agent works in /workspace and cannot see outside it.",
      "- Reference files inside a skill are read with load_skill(name, file), not by",
      "  opening a path directly.",
      "- There are no slash commands. A skill is chosen by its description matching",
      "  the work. Flags like \"--tone chaotic\" become things the person says in",
      "  ordinary words.",
      "",
      "Reply with JSON only, no prose and no code fence:",
      "",
      "{",
      "  \"body\": \"<the adapted markdown>\",",
      "  \"changes\": [\"<one short line per change you made, in plain words>\"],",
      "  \"concerns\": [\"<anything this skill needs that does not exist here, one short line each>\"]",
      "}",
      "",
      "Rules:",
      "- Change references, not method. Do not reorder, summarise, improve or shorten",
      "  the author's steps.",
      "- Leave alone anything you are unsure about, and say so in concerns.",
      "- If a tool has no equivalent here, keep the step and put it in concerns rather",
      "  than inventing a substitute.",
      "- If nothing needs changing, return the body unchanged with an empty changes",
      "  list. Do not manufacture edits to look useful.",
  });
  return p;
}

// The reply keys name, description and body must match what Distill reads. A missing key is not a
// parse failure there: it reads as empty text.
const std::string& DistillPrompt() {
  static const std::string p = joinLines({
      "You turn a finished piece of work into a reusable skill.",
      "",
      "A skill is guidance an AI agent loads when it meets work of the same kind. It",
      "is not a record of what happened: nobody will ever do this exact task again.",
      "Write the method that would let an agent do the NEXT task of this kind well.",
      "",
      "Reply with JSON only, no prose and no code fence:",
      "",
      "{",
      "  \"name\": \"<two or three words, lowercase, hyphenated>\",",
      "  \"description\": \"<one or two sentences: what this skill does and when to reach for it. An agent decides "
      "whether to load the skill from this text alone, so say the situation it applies to, in the words somebody "
      "would use asking for it.>\",",
      "  \"body\": \"<the skill itself, in markdown>\"",
      "}",
      "",
      "For the body:",
      "- Lead with the method: the steps, in the order they matter.",
      "- Say what to check and what to avoid, where this run shows it.",
      "- Keep what generalises. Drop what was specific to this run — file paths,",
      "  ticket numbers, one-off names — unless the path is a real convention.",
      "- Be honest about what is not known. Do not invent steps the run did not take",
      "  to make the method look complete.",
      "- If this run is too thin or too specific to generalise, say so in the body in",
      "  one sentence and keep it short, rather than padding it into something that",
      "  reads authoritative.",
      "",
      "Write plainly, in the imperative. No preamble, no headings above the first.",
  });
  return p;
}

// The three lists are null when empty, so a reader of this JSON must accept null as well as an
// array.
nlohmann::json AdaptationJSON(const Adaptation& a) {
  return {{"original", a.Original},           {"adapted", a.Adapted},
          {"changes", listOrNull(a.Changes)}, {"concerns", listOrNull(a.Concerns)},
          {"findings", findingsOrNull(a.Findings)}, {"unchanged", a.Unchanged}};
}

nlohmann::json DiffJSON(const std::vector<DiffLine>& lines) {
  nlohmann::json out = nlohmann::json::array();
  // The inner braces hold pairs that start with a string, which nlohmann turns into an object with
  // the keys kind and text. No lines give [], not null.
  for (const auto& l : lines) out.push_back({{"kind", l.Kind}, {"text", l.Text}});
  return out;
}

nlohmann::json RehearsalJSON(const Rehearsal& r) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : r.Files) {
    nlohmann::json j{{"path", f.Path}, {"role", f.Role}};
    // The key is left out for files that Rehearse gave no load call, which tells them apart from
    // files an agent can open by name.
    if (!f.Call.empty()) j["call"] = f.Call;
    j["bytes"] = f.Bytes;
    files.push_back(std::move(j));
  }
  return {{"prompt", r.Prompt},           {"loaded", r.Loaded},
          {"files", files},               {"prompt_bytes", r.PromptBytes},
          {"loaded_bytes", r.LoadedBytes}, {"findings", findingsOrNull(r.Findings)}};
}

// Lenient on purpose of display: text that is not JSON or not an array gives an empty list instead
// of an error. One element of another type drops the whole list, so ["a", 3] gives nothing, not
// just "a".
std::vector<std::string> decodeList(const std::string& text) {
  std::vector<std::string> out;
  // The false turns exceptions off, so bad text comes back as a discarded value, tested on the
  // next line.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The header holds only the fields that are set; the --- divider is always written, so the body
// has a fixed start. The body is a parameter because Adapt passes its trimmed copy, not d.Body.
std::string adaptMaterial(const Draft& d, const std::string& body) {
  std::string out;
  if (!d.Name.empty()) out += "Skill: " + d.Name + "\n";
  if (!d.Description.empty()) out += "What it is for: " + d.Description + "\n";
  if (!d.Source.empty()) out += "Imported from: " + d.Source + "\n";
  out += "\n---\n\n" + body;
  return out;
}

Result<Adaptation> Adapt(const Context& ctx, const Completion* model, const Draft& d, const std::string& subjectID,
                         const std::string& userID, const std::string& orgID) {
  // The null test must come first, as Enabled is called through the pointer.
  if (!model || !model->Enabled()) return base::Failf("no model is configured to adapt a skill");
  // Trimmed once here and used for the prompt, the size check and the comparison at the end, so
  // all three see the same text.
  const std::string original = Trimmed(d.Body);
  if (original.empty()) return base::Failf("this skill has no body to adapt");
  auto answer = model->CompleteJSON(ctx, AdaptPrompt(), adaptMaterial(d, original), subjectID, userID, orgID);
  if (!answer) return std::unexpected(base::Wrap(answer.error(), "could not adapt this skill"));
  Adaptation a;
  auto obj = readObject(*answer);
  // A chain of reads: each step runs only while st holds no error, so *obj is never touched after
  // a failed parse and the first error is the one reported.
  Status st = obj ? Status{} : Status(std::unexpected(obj.error()));
  std::string body;
  if (st) st = readText(*obj, "body", body);
  if (st) st = readTexts(*obj, "changes", a.Changes);
  if (st) st = readTexts(*obj, "concerns", a.Concerns);
  if (!st) return std::unexpected(base::Wrap(st.error(), "the model's answer was not an adaptation"));
  a.Original = original;
  a.Adapted = Trimmed(body);
  // Needed beside the size check below: for a one-byte original the half is 0, and an empty answer
  // would pass it.
  if (a.Adapted.empty()) return base::Failf("the model returned no text; the skill is unchanged");
  // Sizes are in bytes and the half rounds down. With an original of 101 bytes the limit is 50: an
  // answer of 50 is kept, one of 49 is refused. There is no upper limit.
  if (a.Adapted.size() < original.size() / 2) {
    return base::Failf(
        "the model returned {} characters for a {}-character skill, which is a rewrite rather than an adaptation; "
        "the skill is unchanged",
        a.Adapted.size(), original.size());
  }
  // The findings describe the adapted text, with the draft's own name, description and
  // requirements.
  a.Findings = Lint({.Name = d.Name, .Description = d.Description, .Body = a.Adapted, .Requirements = d.Requirements});
  // Decided by comparing the texts, not by whether the model listed any changes. Both sides are
  // trimmed, so outer whitespace makes no difference.
  a.Unchanged = a.Adapted == original;
  return a;
}

// A line diff by longest common subsequence. For a, b against a, c it gives same a, removed b,
// added c. Time and memory grow with the product of the two line counts.
std::vector<DiffLine> Diff(const std::string& before, const std::string& after) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t nl = s.find('\n', start);
      if (nl == std::string::npos) {
        // The rest after the last newline is always a line, even when empty: "a\n" gives "a" and
        // "", and an empty text gives one empty line. A changed final newline therefore shows up
        // in the diff.
        out.push_back(s.substr(start));
        break;
      }
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  };
  const auto a = split(before), b = split(after);
  const size_t n = a.size(), m = b.size();
  // lcs[i][j] is the number of lines the tails a[i..] and b[j..] have in common in order. The
  // extra row and column stay 0, for a tail that has run out.
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  // Filled from the end because each cell needs the ones below and to the right. The test comes
  // before the decrement, so the unsigned index stops at 0 without wrapping.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<DiffLine> out;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({"same", a[i]});
      i++;
      j++;
    } else if (lcs[i + 1][j] < lcs[i][j + 1]) {
      out.push_back({"added", b[j++]});
    } else {
      out.push_back({"removed", a[i++]});
    }
  }
  // At most one of these two loops has work: the walk above ends when either side is used up.
  for (; i < n; i++) out.push_back({"removed", a[i]});
  for (; j < m; j++) out.push_back({"added", b[j]});
  return out;
}

// Empty parts are skipped along with their headings, so a run with nothing recorded gives an empty
// string, which Distill refuses. The cuts bound each text, not the total, which still grows with
// the number of steps.
std::string runMaterial(const Run& run) {
  std::string out;
  if (!run.TaskTitle.empty()) out += "# What was asked for: " + run.TaskTitle + "\n\n";
  if (!run.TaskBrief.empty()) out += cut(run.TaskBrief, 4000) + "\n\n";
  if (!run.Summary.empty()) out += "## How it went\n\n" + cut(run.Summary, 4000) + "\n\n";
  if (!run.Steps.empty()) {
    out += "## What was actually done, step by step\n\n";
    int n = 0;
    for (const auto& s : run.Steps) {
      // Steps are numbered from 1 and labelled with the agent, or with the role when no agent is
      // set.
      out += fmt::format("{}. {} — {}\n", ++n, s.Agent.empty() ? s.Role : s.Agent, cut(s.Instruction, 600));
      if (!s.Summary.empty()) out += "   " + cut(s.Summary, 2000) + "\n";
    }
  }
  return out;
}

Result<Draft> Distill(const Context& ctx, const Completion* model, const Run& run, const std::string& taskID,
                      const std::string& userID, const std::string& orgID) {
  if (!model || !model->Enabled()) return base::Failf("no model is configured to write a skill from this run");
  const std::string material = Trimmed(runMaterial(run));
  if (material.empty()) return base::Failf("this run recorded nothing to learn from");
  auto answer = model->CompleteJSON(ctx, DistillPrompt(), material, taskID, userID, orgID);
  if (!answer) return std::unexpected(base::Wrap(answer.error(), "could not write a skill from this run"));
  std::string name, description, body;
  auto obj = readObject(*answer);
  // As in Adapt, the first failure stops the later reads and guards *obj.
  Status st = obj ? Status{} : Status(std::unexpected(obj.error()));
  if (st) st = readText(*obj, "name", name);
  if (st) st = readText(*obj, "description", description);
  if (st) st = readText(*obj, "body", body);
  if (!st) return std::unexpected(base::Wrap(st.error(), "the model's answer was not a skill"));
  std::string slug = Slugify(name);
  // The task title is the second choice when the model's name leaves nothing to build a slug from;
  // only when both fail is the draft refused.
  if (slug.empty()) slug = Slugify(run.TaskTitle);
  if (slug.empty()) return base::Failf("could not make a usable name from {}", base::Quote(name));
  if (Trimmed(description).empty()) {
    return base::Failf("the model wrote no description, and a skill without one is never chosen");
  }
  // The draft is only returned; saving it is up to the caller.
  return Draft{.Slug = slug,
               .Name = Trimmed(name),
               .Description = Trimmed(description),
               .Body = Trimmed(body),
               .Trust = "authored",
               .CreatedBy = userID};
}

Rehearsal Rehearse(const Context& ctx, const Store& store, const Skill& skill, const std::string& cls) {
  Rehearsal r;
  r.Prompt = PromptBlock({skill});
  // Counts this skill's own line, not the whole of r.Prompt with what PromptBlock puts around it.
  r.PromptBytes = static_cast<int64_t>(promptLine(skill).size());
  auto files = store.Files(ctx, skill.ID);
  // A failed read of the files is treated like a skill without files, so the rehearsal still gives
  // a result.
  std::vector<SkillFile> stored = files ? *files : std::vector<SkillFile>{};
  // Sorting by path makes the listing independent of the store's order, and also settles which
  // body wins below.
  std::sort(stored.begin(), stored.end(), [](const SkillFile& a, const SkillFile& b) { return a.Path < b.Path; });
  r.Loaded = skill.Body;
  for (const auto& f : stored) {
    // A stored body file with content replaces skill.Body. If there are several, the last by path
    // wins, as the loop does not stop at the first.
    if (f.Role == "body" && !f.Content.empty()) r.Loaded = f.Content;
  }
  // With no body anywhere, the loaded text is a rendered header of name and description, so
  // LoadedBytes counts that.
  if (r.Loaded.empty()) r.Loaded = Render(Frontmatter{.Name = skill.Name, .Description = skill.Description}, "");
  r.LoadedBytes = static_cast<int64_t>(r.Loaded.size());
  std::vector<File> lintFiles;
  for (const auto& f : stored) {
    RehearsedFile rf{.Path = f.Path, .Role = f.Role, .Bytes = f.Bytes};
    if (f.Role == "body") {
      rf.Call = fmt::format("load_skill(name: {})", base::Quote(skill.Slug));
    } else if (f.Role == "reference" || f.Role == "script") {
      rf.Call = fmt::format("load_skill(name: {}, file: {})", base::Quote(skill.Slug), base::Quote(f.Path));
    }
    r.Files.push_back(std::move(rf));
    lintFiles.push_back({.Path = f.Path, .Role = f.Role, .Bytes = f.Bytes});
  }
  // Without stored files the list still shows one entry for the body, sized by the text chosen
  // above. It is not added to lintFiles, so Lint sees only files that are really stored.
  if (stored.empty()) {
    r.Files.push_back({.Path = "SKILL.md",
                       .Role = "body",
                       .Call = fmt::format("load_skill(name: {})", base::Quote(skill.Slug)),
                       .Bytes = r.LoadedBytes});
  }
  r.Findings = Lint({.Name = skill.Name,
                     .Description = skill.Description,
                     .Body = Trimmed(skill.Body),
                     .Requirements = decodeList(skill.RequirementsJSON),
                     .Class = cls,
                     .Files = lintFiles});
  return r;
}

}  // namespace murvo::skills
