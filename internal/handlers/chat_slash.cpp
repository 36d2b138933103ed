// Slash commands: the person looks up and steers tasks from the chat with
// the manager without a model call. Also the lookups that turn a task
// reference into a task, which the manager's tools share.
//
// References and search texts are matched literally: "%" and "_" are
// ordinary characters, and "contains" is case-sensitive on both databases.
#include <cctype>
#include <charconv>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "internal/handlers/api.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/chat_match.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

commandResult reply(std::string text) { return commandResult{.Type = "reply", .Text = std::move(text)}; }
commandResult refusal(std::string text) { return commandResult{.Type = "error", .Text = std::move(text)}; }

// The words come from base::Fields in runTier1, so any run of white space between them in the
// typed text ends up as one space here. No words, or only empty ones, give an empty string, which
// cmdFind and cmdNew answer with their usage line.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return std::string(base::TrimSpaceUnicode(out));
}

// Plain text that /help sends as it stands. It is not built from the dispatch in runTier1, so a
// command added or renamed there has to be changed here by hand.
const char* kHelp =
    "/status  /tasks [status]  /task <id>\n"
    "/pause <id>  /resume <id>  /stop <id>  /restart <id>\n"
    "/cap <id> <n|unlimited>\n"
    "/new <title>\n"
    "/agent [what it handles] — the new agent form\n"
    "/suggest <the work> — who do I need? Suggested agents, checked against yours\n"
    "/clear\n"
    "/find <text>  /whoami  /help\n"
    "/prune — reclaim disk from images old rebuilds left behind\n"
    "/pravik <tool> <json> — run a Pravik tool (/tovra is the same)\n"
    "Slash commands skip the model. Ask anything in plain English and I'll answer here, using Pravik and Fenwy; I "
    "only draft a task when you ask for one or the work is too big for chat.";

// Reads one text field out of a task's recurrence. A recurrence that is not an object, a missing
// key and a value that is not a string all give an empty string, so the callers can join the parts
// without checking each.
std::string recurrenceText(const json& r, const char* key) {
  if (!r.is_object()) return "";
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}

// A decimal integer read from the start of s (optional sign, then digits;
// anything after them ignored); none when there are no digits or it does not
// fit 64 bits.
std::optional<int64_t> leadingInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  // The comparison reads the sign before i moves past it, so both "+" and "-" are skipped but only
  // "-" sets the flag.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) digits++;
  if (digits == i) return std::nullopt;
  // from_chars accepts a leading minus but no leading plus, so the plus is dropped and the minus
  // put back: "+42abc" becomes "42" and "-7" stays "-7".
  std::string text = (negative ? "-" : "") + std::string(s.substr(i, digits - i));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // More digits than 64 bits can hold, such as 9223372036854775808, set ec to an out-of-range
  // error and give no value instead of a clipped one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// No LIKE: its wildcards would match any text, and SQLite folds case where
// PostgreSQL does not.
std::string containsClause(orm::Dialect d, std::string_view column) {
  // Both functions return a position counted from 1, or 0 when the text is absent, hence "> 0".
  // The column is pasted into the SQL, so pass only a fixed column name; the searched text must be
  // bound to the single "?" the clause brings, in its place among the other parameters.
  return d == orm::Dialect::Postgres ? fmt::format("strpos({}, ?) > 0", column)
                                     : fmt::format("instr({}, ?) > 0", column);
}

// Stateless handlers that runTier1 calls once it has split the command line. It has already
// refused these database commands when d_.db is null, so the methods here use h.d_.db without
// testing it; a call from elsewhere must make that check first.
struct slashCommands {
  using Args = std::vector<std::string>;

  static commandResult cmdListTasks(const APIHandler& h, const base::Context& ctx, const std::string& org,
                                    const Args& args) {
    std::string where = "WHERE org_id = ?";
    orm::Params params{org};
    // The filter is compared with the stored status, so it takes "in_progress" and not the "in
    // progress" that statusWord shows. Only the first word is read. The extra "?" and its
    // parameter are added together, which keeps them matched by position.
    if (!args.empty()) {
      where += " AND status = ?";
      params.emplace_back(args[0]);
    }
    where += " ORDER BY created_at DESC, id DESC LIMIT 20";
    std::vector<domain::Task> tasks;
    if (auto rows = h.d_.db->Select<domain::Task>(ctx, where, params)) tasks = std::move(*rows);
    if (tasks.empty()) return reply("No tasks.");
    std::string out;
    for (const auto& t : tasks) {
      out += "• " + t.Title + " — " + statusWord(t.Status) + "\n";
      // The schedule line needs both parts: a task with recurrence switched off may still hold a
      // next run time, and an enabled one may have none yet.
      if (t.RecurrenceEnabled && t.NextRunAt) {
        out += "    next run " + base::FormatRFC3339(*t.NextRunAt) + " (" + recurrenceText(t.Recurrence, "kind") + " " +
               recurrenceText(t.Recurrence, "time") + ")\n";
      }
    }
    return reply(std::string(base::TrimSpaceUnicode(out)));
  }

  // Only the first word is the reference, and lookupTask reads it as an id, an id prefix or part
  // of a title. The status is printed as stored, which is the form /tasks takes as its filter.
  static commandResult cmdTaskDetail(const APIHandler& h, const base::Context& ctx, const std::string& org,
                                     const Args& args) {
    if (args.empty()) return refusal("usage: /task <id>");
    auto t = h.lookupTask(ctx, org, args[0]);
    if (!t) return refusal(t.error().What());
    std::string schedule = "one-shot";
    if (t->RecurrenceEnabled) {
      schedule = recurrenceText(t->Recurrence, "kind") + " at " + recurrenceText(t->Recurrence, "time") + " " +
                 recurrenceText(t->Recurrence, "timezone");
      if (t->NextRunAt) schedule += "; next " + base::FormatRFC3339(*t->NextRunAt);
    }
    return reply(t->Title + "\n" + t->Brief + "\nstatus " + t->Status + "\n" + schedule);
  }

  static commandResult cmdFind(const APIHandler& h, const base::Context& ctx, const std::string& org,
                               const Args& args) {
    const std::string text = joinWords(args);
    if (text.empty()) return refusal("usage: /find <text>");
    const orm::Dialect d = h.d_.db->dialect();
    std::vector<domain::Task> tasks;
    // The parentheses keep the organisation filter in force for both columns. AND binds tighter
    // than OR, so without them a match in the brief would bring in tasks of other organisations.
    // The text is bound twice, once for the title and once for the brief.
    if (auto rows = h.d_.db->Select<domain::Task>(
            ctx,
            "WHERE org_id = ? AND (" + containsClause(d, "title") + " OR " + containsClause(d, "brief") +
                ") ORDER BY created_at DESC, id DESC LIMIT 10",
            {org, text, text}))
      tasks = std::move(*rows);
    if (tasks.empty()) return reply("Nothing matched.");
    std::string out;
    for (const auto& t : tasks) out += "• " + t.Title + "\n";
    return reply(std::string(base::TrimSpaceUnicode(out)));
  }

  // Starts nothing by itself: it finds the task and answers with a card from which the person
  // reruns it. With no argument, resolveTaskID falls back to the task page that is open.
  static commandResult cmdRestart(const APIHandler& h, const base::Context& ctx, const std::string& org,
                                  const Args& args, const commandContext& cc) {
    auto ref = h.resolveTaskID(ctx, org, args, cc);
    if (!ref) return refusal(ref.error().What());
    auto t = h.lookupTask(ctx, org, *ref);
    if (!t) return refusal(t.error().What());
    // The card refers to the full id of the task that was found, not to the prefix or title
    // fragment the person may have typed. A set CardType is also what makes newCardFromResult take
    // the content and references from these fields.
    return commandResult{.Type = "card",
                         .Text = "Here is \u201c" + t->Title + "\u201d. Rerun it from its card.",
                         .CardType = "task_stage",
                         .CardContent = json{{"title", t->Title}},
                         .CardRefs = json{{"task_id", t->ID}}};
  }

  // Sets the token ceiling on the task's newest run, not on the task, so a task that has never run
  // is refused.
  static commandResult cmdCap(const APIHandler& h, const base::Context& ctx, const std::string& org,
                              const Args& args) {
    if (args.size() < 2) return refusal("usage: /cap <id> <n|unlimited>");
    auto t = h.lookupTask(ctx, org, args[0]);
    if (!t) return refusal(t.error().What());
    auto newest = h.newestRun(ctx, t->ID);
    // Two different outcomes are nested here. An error means the read failed and is logged; a
    // successful read can still hold no run, which is tested below.
    if (!newest) {
      h.d_.log->Error("store failed", {{"error", newest.error()}, {"task_id", t->ID}});
      return refusal(storeFailureSentence());
    }
    auto& run = *newest;
    if (!run) return refusal("task has no run");
    // A ceiling of 0 is stored for "unlimited". That word skips the parsing and leaves the 0 in
    // place, while a typed 0 or a negative number is refused, so a cap is removed only by asking
    // for it in words.
    int64_t ceiling = 0;
    if (!base::EqualFold(args[1], "unlimited")) {
      // An amount past 64 bits is refused, never taken as a saturated ceiling.
      auto n = leadingInteger(args[1]);
      if (!n || *n <= 0) return refusal("cap must be a token count or unlimited");
      ceiling = *n;
    }
    // Only the ceiling changes: the run's status and pause reason stay.
    if (auto n = h.d_.db->UpdateColumns<domain::Run>(ctx, {{"ceiling", ceiling}}, "WHERE id = ?", {run->ID}); !n)
      return refusal("the cap could not be changed: " + n.error().What());
    if (ceiling == 0) return reply("Cap removed on " + t->Title);
    return reply(fmt::format("Cap on {} is now {} tokens", t->Title, ceiling));
  }

  // Inserts no task itself. It returns a draft whose form is "task", and newCardFromResult can
  // turn that into a "task_draft" card. The typed text travels along as "raw" beside the reworked
  // title and brief.
  static commandResult cmdNew(const APIHandler& h, const base::Context& ctx, const std::string& org,
                              const std::string& user, const Args& args) {
    const std::string raw = joinWords(args);
    if (raw.empty()) return refusal("usage: /new <title>");
    auto [title, brief] = h.enhanceTaskCopy(ctx, org, user, raw);
    return commandResult{.Type = "draft",
                         .Text = "I drafted a title and brief. Dispatch the task and we spawn its murvo.",
                         .Form = "task",
                         .Fields = json{{"title", title}, {"brief", brief}, {"raw", raw}}};
  }

  // Works in two steps. A plain /prune only counts the images and returns a "confirm" result
  // carrying the command "/prune confirm"; that second command does the removal. Any other
  // argument counts as unconfirmed.
  static commandResult cmdPrune(const APIHandler& h, const base::Context& ctx, const Args& args) {
    if (!h.d_.pruner) return reply("This deployment has no local image store to prune.");
    const bool confirmed = !args.empty() && base::EqualFold(args[0], "confirm");
    if (!confirmed) {
      auto found = h.d_.pruner->DanglingImages(ctx);
      if (!found) return refusal("Could not read the image list: " + found.error().What());
      if (found->Count == 0) return reply("Nothing to reclaim — no leftover images.");
      return commandResult{
          .Type = "confirm",
          .Text = fmt::format("{} leftover image{} from past rebuilds, about {}. Tagged images, including the runner "
                              "image, are kept. Confirm to remove them.",
                              found->Count, found->Count == 1 ? "" : "s", humanBytes(found->Bytes)),
          .Command = "/prune confirm"};
    }
    // The images may have changed between the question and the confirmation, so the reply uses the
    // numbers of this removal, and zero is handled again.
    auto pruned = h.d_.pruner->PruneImages(ctx);
    if (!pruned) return refusal("Prune failed: " + pruned.error().What());
    if (pruned->Count == 0) return reply("Nothing to reclaim — no leftover images.");
    return reply(fmt::format("Removed {} image{}, freeing about {}.", pruned->Count, pruned->Count == 1 ? "" : "s",
                             humanBytes(pruned->Bytes)));
  }

  // Reads nothing but the context that came with the command, so it also works without a database.
  // A missing entry shows as blank.
  static commandResult cmdWhoAmI(const commandContext& cc) {
    auto get = [](const std::map<std::string, std::string>& m, const char* k) {
      auto it = m.find(k);
      return it != m.end() ? it->second : std::string();
    };
    return reply(fmt::format("user {} · org {} · page {}", get(cc.User, "name"), get(cc.Org, "name"),
                             get(cc.Route, "page")));
  }
};

// Tries the tool commands first, then splits the line into a name and arguments and compares the
// name with each command in turn. Failures come back as results of type "error", with text meant
// for the person.
commandResult APIHandler::runTier1(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                   const std::string& text, const commandContext& cc) const {
  const std::string trimmed(base::TrimSpaceUnicode(text));
  const std::string lower = base::ToLower(trimmed);
  // These two are matched before the line is split, because splitting would lose the spacing
  // inside the JSON. The lowered copy serves only for the comparison and the rest is cut from the
  // original, so /Pravik list {"A": 1} hands over list {"A": 1} with its case kept. The word must
  // be followed by white space or the end, so "/pravikx" does not match.
  for (std::string_view word : {"/pravik", "/tovra"}) {
    if (lower == word || (lower.starts_with(word) && base::IsSpaceRune(base::DecodeRune(lower, word.size()).first)))
      return cmdQuibra(ctx, orgID, userID, std::string(base::TrimSpaceUnicode(trimmed.substr(word.size()))));
  }
  auto fields = base::Fields(trimmed);
  if (fields.empty()) return refusal("empty command");
  auto nameOf = [](std::string_view w) {
    if (w.starts_with("/")) w.remove_prefix(1);
    return base::ToLower(w);
  };
  std::string name = nameOf(fields[0]);
  size_t first = 1;
  // Accepts a slash that stands apart from its command. "/ tasks done" splits into "/", "tasks"
  // and "done"; the first gives an empty name, so "tasks" becomes the name and the arguments start
  // at index 2. The slash is optional too, as nameOf removes it only if present.
  if (name.empty() && fields.size() > 1) {
    name = nameOf(fields[1]);
    first = 2;
  }
  std::vector<std::string> args(fields.begin() + static_cast<std::ptrdiff_t>(std::min(first, fields.size())),
                                fields.end());
  // Without a database only these four names pass. All others stop here, including /prune and
  // unknown names, so the commands below can rely on d_.db.
  if (!d_.db && name != "status" && name != "help" && name != "whoami" && name != "clear")
    return refusal("no database");

  if (name == "status")
    return reply("murvo-server is answering. Host checks (sidecar, Podman) live in the desktop app when this process "
                 "is down.");
  if (name == "tasks") return slashCommands::cmdListTasks(*this, ctx, orgID, args);
  if (name == "task") return slashCommands::cmdTaskDetail(*this, ctx, orgID, args);
  if (name == "find") return slashCommands::cmdFind(*this, ctx, orgID, args);
  if (name == "pause" || name == "resume" || name == "stop") return cmdControl(ctx, orgID, userID, name, args, cc);
  if (name == "restart") return slashCommands::cmdRestart(*this, ctx, orgID, args, cc);
  if (name == "cap") return slashCommands::cmdCap(*this, ctx, orgID, args);
  if (name == "new") return slashCommands::cmdNew(*this, ctx, orgID, userID, args);
  if (name == "agent")
    return reply("Open the Agents page to create an agent with New agent. This version of the app can't open it "
                 "from chat.");
  if (name == "suggest")
    return reply("Open the Agents page to get suggestions with Who do I need?. This version of the app can't open it "
                 "from chat.");
  // Only signals the clearing through the result type; nothing is deleted here.
  if (name == "clear") return commandResult{.Type = "cleared", .Text = ""};
  if (name == "whoami") return slashCommands::cmdWhoAmI(cc);
  if (name == "help") return reply(kHelp);
  if (name == "prune") return slashCommands::cmdPrune(*this, ctx, args);
  return refusal("unknown command. /help for the catalogue.");
}

base::Result<domain::Task> APIHandler::lookupTask(const base::Context& ctx, const std::string& orgID,
                                                  const std::string& ref) const {
  // Checked here as well, since callers other than runTier1 may arrive without its database check.
  if (!d_.db) return base::Failf("task not found");
  // A read that fails is the server's failure, said as such, never "task not found".
  auto failed = [&](const base::Error& err) {
    // The log gets the real error and the reference, while the caller gets only the general
    // sentence.
    d_.log->Error("store failed", {{"error", err}, {"task_ref", ref}});
    return base::Fail(base::Error(storeFailureSentence()));
  };
  // The lookups run from the most exact to the loosest: full id, then id prefix, then title. Each
  // returns as soon as it has an answer, so a title is searched only when no id fits.
  auto byID = findTaskInOrg(ctx, ref, orgID);
  if (!byID) return failed(byID.error());
  if (*byID) return std::move(**byID);
  // Counted in characters because substr counts characters in text, not bytes; a byte count would
  // cut the id at the wrong length for a reference with non-ASCII letters.
  const size_t chars = base::RuneCount(ref);
  // With "3f9a1c2e" the first 8 characters of each id are compared with it. A shorter reference
  // such as "3f9a" skips this step and is tried only as part of a title.
  if (chars >= 8) {
    // A prefix compared as text, not as a pattern: "________" is no prefix of every id.
    auto t = d_.db->SelectOne<domain::Task>(ctx, "WHERE org_id = ? AND substr(id, 1, ?) = ? ORDER BY id LIMIT 1",
                                            {orgID, static_cast<int64_t>(chars), ref});
    if (!t) return failed(t.error());
    if (*t) return **t;
  }
  // A title fragment counts only when exactly one task has it, so an ambiguous word cannot pause
  // or stop a task picked by chance. A few rows are enough to tell none, one and several apart.
  auto rows = d_.db->Select<domain::Task>(
      ctx, "WHERE org_id = ? AND " + containsClause(d_.db->dialect(), "title") + " ORDER BY created_at, id LIMIT 5",
      {orgID, ref});
  if (!rows) return failed(rows.error());
  if (rows->size() == 1) return rows->front();
  if (rows->size() > 1) return base::Failf("several tasks match {}; use /find or a longer id", base::Quote(ref));
  return base::Failf("task not found");
}

// Chooses the reference but does not check that it exists; callers pass the result on to
// lookupTask. A typed argument wins over the open page, and the page counts only if its focus is a
// task with an id.
base::Result<std::string> APIHandler::resolveTaskID(const base::Context&, const std::string&,
                                                    const std::vector<std::string>& args,
                                                    const commandContext& cc) const {
  if (!args.empty()) return args.front();
  if (cc.Focus && cc.Focus->Type == "task" && !cc.Focus->ID.empty()) return cc.Focus->ID;
  return base::Failf("which task? pass an id, or open a task page");
}

// Looks for the role "manager" in any case, or for a fixed phrase in the description, which must
// match in case. The lowest id wins when several agents fit, so the answer stays the same between
// calls.
std::string APIHandler::getManagerName(const base::Context& ctx, const std::string& orgID) const {
  if (!d_.db) return "Fenwy Manager";
  auto a = d_.db->SelectOne<domain::Agent>(
      ctx,
      "WHERE org_id = ? AND (LOWER(role) = 'manager' OR " + containsClause(d_.db->dialect(), "description") +
          ") ORDER BY id LIMIT 1",
      {orgID, "central AI operator"});
  // A failed read, no matching agent and an agent with an empty name all end in the default name.
  if (a && *a && !(*a)->Name.empty()) return (*a)->Name;
  return "Fenwy Manager";
}

// Shared by /pause, /resume and /stop, with the command name passed on as the verb. The steps
// build on each other: choose a reference, load the task within the organisation, then let
// controlRun act. The first failure ends the command with its own message.
commandResult APIHandler::cmdControl(const base::Context& ctx, const std::string& orgID, const std::string& userID,
                                     const std::string& verb, const std::vector<std::string>& args,
                                     const commandContext& cc) const {
  auto ref = resolveTaskID(ctx, orgID, args, cc);
  if (!ref) return refusal(ref.error().What());
  auto task = lookupTask(ctx, orgID, *ref);
  if (!task) return refusal(task.error().What());
  auto said = controlRun(ctx, orgID, userID, verb, *task);
  if (!said) return refusal(said.error().What());
  return reply(*said);
}

}  // namespace murvo::handlers
