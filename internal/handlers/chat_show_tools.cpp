// The manager's seven "show" tools: each reads one thing of the organisation
// (a task, a search, token usage, a task's files, an agent, the settings, a
// live desktop) and answers the model with a sentence of what the person now
// sees, and the person with a card. A show tool never fails the turn: every
// miss is a sentence for the model, with no card.
#include <ctime>

#include <fmt/format.h>

#include "internal/domain/vocabulary.hpp"
#include "internal/handlers/api.hpp"
#include "internal/handlers/cards.hpp"
#include "internal/handlers/chat_match.hpp"
#include "internal/handlers/chat_tools.hpp"
#include "internal/handlers/settings.hpp"
#include "internal/naming/naming.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

// Shared by the tools whose task argument goes to lookupTask (show_task, show_files and
// show_desktop), so the model reads one description of what that lookup accepts.
constexpr const char* kTaskRef = "Task id, id prefix, or a unique part of its title";

// Puts typographic double quotes around a title; the escapes keep the two characters independent
// of the source file's encoding.
std::string curly(const std::string& s) { return "\u201c" + s + "\u201d"; }

// Writes the separator before each element but the first, so {"a", "b"} with ", " gives "a, b",
// one element stands alone, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Valid UTF-8 for the card's JSON, whatever a row holds.
std::string clean(std::string_view s) { return base::ValidUTF8(s) ? std::string(s) : base::ToValidUTF8(s); }

}  // namespace

// A produced file's label: its name, unless the URI ends in no name or only
// an identifier; then its kind ("Pdf file"), or "Produced file".
std::string fileLabel(std::string_view uri, std::string_view kind) {
  while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  std::string_view last = uri.substr(uri.rfind('/') == std::string_view::npos ? 0 : uri.rfind('/') + 1);
  // An empty element, "." or a name opaqueFileName recognises falls through to the kind: "a/."
  // with kind "image" becomes "Image file".
  if (!last.empty() && last != "." && !opaqueFileName(last)) return clean(last);
  // Must come before the write to k[0] below, which needs a first character to change.
  if (kind.empty()) return "Produced file";
  std::string k = clean(kind);
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
  return k + " file";
}

// The common exit for the tools that produce a card. The answer goes to the model as Text and the
// card to the person as Show; when validation fails, Show stays unset and the model gets the
// reason instead.
toolOutcome showCard(const std::string& type, json content, json refs, std::string answer) {
  // Validation has to run before content and refs are moved into the result, since they are
  // unspecified afterwards.
  if (auto st = validateCard(type, content, refs); !st)
    return toolOutcome{.Text = "could not show that card: " + st.error().What()};
  return toolOutcome{.Text = std::move(answer),
                     .Show = commandResult{.Type = "card",
                                           .CardType = type,
                                           .CardContent = std::move(content),
                                           .CardRefs = std::move(refs)}};
}

// Binds the handler and one organisation for the seven tools. It holds the handler by reference,
// so the APIHandler must outlive this object and the tools built on it. The methods are const and
// keep their working state in locals; org scopes the queries and the task lookups.
struct cardTools {
  const APIHandler& h;
  std::string org;

  orm::DB& db() const { return *h.d_.db; }

  // Counts the task's runs created up to and including this one: the second of two runs gives 2.
  // Runs with the same created_at count each other and share a number. A failed count, or zero,
  // reads as attempt 1.
  int64_t attemptNumber(const base::Context& ctx, const domain::Run& run) const {
    auto n = db().Count<domain::Run>(ctx, "WHERE task_id = ? AND created_at <= ?", {run.TaskID, run.CreatedAt});
    return n && *n > 0 ? *n : 1;
  }

  // Shown when it can be read; the card goes without its run line otherwise.
  std::optional<domain::Run> latestRun(const base::Context& ctx, const std::string& taskID) const {
    // Two layers are folded here: a failed query and a task without runs both come back as
    // nullopt, so callers can't tell them apart and treat both as "no run".
    auto r = h.newestRun(ctx, taskID);
    return r ? *r : std::nullopt;
  }

  // Builds the card in steps: the task's own fields are required, while agents, run and summary
  // are added when found. An absent part leaves its key out of the JSON rather than storing an
  // empty value.
  toolOutcome showTask(const base::Context& ctx, const std::string& ref) const {
    auto t = h.lookupTask(ctx, org, ref);
    if (!t) return toolOutcome{.Text = t.error().What()};
    json content{{"title", clean(t->Title)}, {"status", t->Status}, {"brief", clean(t->Brief)}};
    // agentsForTask is an optional dependency of the handler, so it is tested before being called.
    if (h.d_.agentsForTask) {
      std::vector<std::string> names;
      for (const auto& a : h.d_.agentsForTask(ctx, t->ID)) names.push_back(clean(a.Name));
      if (!names.empty()) content["agent_names"] = join(names, ", ");
    }
    // Both run labels come from the same newest run, so attempt, status and spending on one card
    // describe the same attempt.
    if (auto run = latestRun(ctx, t->ID)) {
      content["run_label"] = fmt::format("Attempt {} · {}", attemptNumber(ctx, *run), statusWord(run->Status));
      content["spent_label"] = fmt::format("{} of {} tokens", formatTokens(run->Spent), formatTokens(run->Ceiling));
    }
    // The newest summary by authored_at wins, with the id settling equal times so that repeated
    // calls pick the same row.
    auto summary = db().SelectOne<domain::TaskSummary>(ctx, "WHERE task_id = ? ORDER BY authored_at DESC, id DESC LIMIT 1",
                                                       {t->ID});
    // The first test is for the query having succeeded, the second for a row having been found.
    if (summary && *summary) content["summary"] = clean((*summary)->Body);
    return showCard("task_detail", std::move(content), json{{"task_id", t->ID}},
                    fmt::format("A card for {} is shown (status: {}).", curly(t->Title), statusWord(t->Status)));
  }

  toolOutcome showTaskSearch(const base::Context& ctx, const std::string& rawQuery) const {
    // The trimmed text is used for matching, in the card and in the answer, so " Report " searches
    // for and displays "Report".
    const std::string query(base::TrimSpaceUnicode(rawQuery));
    // Checked before the query because an empty string is contained in every title and would list
    // the organisation's latest tasks as matches.
    if (query.empty()) return toolOutcome{.Text = "query is required"};
    const orm::Dialect d = db().dialect();
    std::vector<domain::Task> tasks;
    // The query is bound twice because each containsClause takes its own placeholder, after the
    // one for org. LIMIT 11 asks for one row beyond the ten shown, which reveals whether more
    // exist without a second count. If the select fails, the search reads as having no results.
    if (auto rows = db().Select<domain::Task>(ctx,
                                               "WHERE org_id = ? AND (" + containsClause(d, "title") + " OR " +
                                                   containsClause(d, "brief") +
                                                   ") ORDER BY created_at DESC, id DESC LIMIT 11",
                                               {org, query, query}))
      tasks = std::move(*rows);
    // Must be read before the resize: 11 rows set it and are cut to 10, while exactly 10 rows
    // leave it false.
    const bool more = tasks.size() > 10;
    if (more) tasks.resize(10);
    json results = json::array();
    std::vector<std::string> titles;
    for (const auto& t : tasks) {
      results.push_back({{"task_id", t.ID}, {"title", clean(t.Title)}, {"status", t.Status}});
      titles.push_back(curly(clean(t.Title)));
    }
    // The number is how many tasks are shown, not how many match: with 11 matches it says 10 and
    // the closing sentence tells the model that more exist.
    std::string answer = fmt::format("Search results for {} are shown: {} task(s)", base::Quote(query), tasks.size());
    if (!titles.empty()) answer += " — " + join(titles, ", ");
    if (more) answer += ". More match; suggest a narrower search.";
    return showCard("task_search", json{{"query", query}, {"results", std::move(results)}, {"more", more}},
                    json::object(), std::move(answer));
  }

  toolOutcome showUsage(const base::Context& ctx) const {
    std::vector<std::tuple<std::string, int64_t>> spent;
    // The inner join leaves out tasks without runs, while a task whose runs spent nothing stays in
    // and counts towards the number in the answer. Grouping by id keeps tasks with equal titles
    // apart, and ordering by id after the sum makes ties stable.
    if (auto rows = db().Scan<std::string, int64_t>(
            ctx,
            "SELECT t.title, COALESCE(SUM(r.spent), 0) AS used FROM tasks t JOIN runs r ON r.task_id = t.id "
            "WHERE t.org_id = ? GROUP BY t.id, t.title ORDER BY used DESC, t.id",
            {org}))
      spent = std::move(*rows);
    int64_t total = 0;
    json rows = json::array();
    // Summed in a loop of its own because the next one stops early: six tasks from 600000 down to
    // 100000 total 2100000, though five rows are shown.
    for (const auto& [title, used] : spent) total += used;
    for (const auto& [title, used] : spent) {
      // Stopping at the first task with nothing spent is enough because the rows arrive in
      // descending order of use.
      if (rows.size() == 5 || used <= 0) break;
      rows.push_back({{"label", clean(title)}, {"amount", formatTokens(used) + " tokens"}});
    }
    std::time_t now = std::time(nullptr);
    // localtime_r writes into this local struct, whereas localtime would share one static buffer
    // between threads.
    std::tm local{};
    localtime_r(&now, &local);
    json content{{"title", "Token usage"},
                 {"period", "All runs in this organization"},
                 {"unit", "tokens"},
                 {"total", formatTokens(total)},
                 {"rows", std::move(rows)},
                 {"freshness", fmt::format("As of {:02}:{:02}", local.tm_hour, local.tm_min)}};
    return showCard("usage", std::move(content), json::object(),
                    fmt::format("A usage card is shown: {} tokens across {} task(s).", formatTokens(total),
                                spent.size()));
  }

  toolOutcome showFiles(const base::Context& ctx, const std::string& ref) const {
    auto t = h.lookupTask(ctx, org, ref);
    if (!t) return toolOutcome{.Text = t.error().What()};
    std::vector<domain::Artifact> found;
    // Goes from artifact to step run to run to task, so it gathers files from all the task's runs
    // and not just the latest. Screenshots are left out, and LIMIT 50 keeps the newest, which
    // makes 50 the highest count the answer can give.
    if (auto rows = db().Select<domain::Artifact>(
            ctx,
            "WHERE kind != 'screenshot' AND step_run_id IN (SELECT sr.id FROM step_runs sr JOIN runs r ON r.id = "
            "sr.run_id WHERE r.task_id = ?) ORDER BY created_at DESC, id DESC LIMIT 50",
            {t->ID}))
      found = std::move(*rows);
    json files = json::array();
    std::vector<std::string> names;
    for (const auto& a : found) {
      std::string name = fileLabel(a.URI, a.Kind);
      // Takes a copy of name, so the move into names has to stay after it. The size is text for
      // display; bytes keeps the exact number.
      files.push_back({{"name", name},
                       {"kind", clean(a.Kind)},
                       {"size", humanBytes(a.Bytes)},
                       {"artifact_id", a.ID},
                       {"bytes", a.Bytes}});
      names.push_back(std::move(name));
    }
    std::string answer = fmt::format("A card with {} file(s) from {} is shown", found.size(), curly(t->Title));
    if (!names.empty()) answer += ": " + join(names, ", ");
    return showCard("files", json{{"task_title", clean(t->Title)}, {"files", std::move(files)}},
                    json{{"task_id", t->ID}}, std::move(answer));
  }

  // Matches in two passes: names equal to the request apart from case, then names containing it if
  // there were none. So "ada" picks an agent called Ada even beside an Adam, but with Ada Lovelace
  // and Adam it finds both and the model is told to ask.
  toolOutcome showAgent(const base::Context& ctx, const std::string& rawName) const {
    const std::string name(base::TrimSpaceUnicode(rawName));
    // Matched here rather than in SQL, so that case folding and "%" or "_"
    // in a name read the same on both databases.
    std::vector<domain::Agent> all;
    if (auto rows = db().Select<domain::Agent>(ctx, "WHERE org_id = ? ORDER BY created_at, id", {org}))
      all = std::move(*rows);
    std::vector<domain::Agent> hits;
    for (const auto& a : all)
      if (base::EqualFold(a.Name, name)) hits.push_back(a);
    if (hits.empty()) {
      // Both sides are lowercased before the substring search. An empty name is contained in every
      // name, so it leads to the question of which agent is meant, or straight to the card if
      // there is a single agent.
      const std::string folded = base::ToLowerUnicode(name);
      for (const auto& a : all) {
        // Caps the question at six names, so the list can be shorter than the set of agents that
        // match.
        if (hits.size() == 6) break;
        if (base::ToLowerUnicode(a.Name).find(folded) != std::string::npos) hits.push_back(a);
      }
    }
    if (hits.empty()) return toolOutcome{.Text = "no agent matches " + base::Quote(name)};
    // Also reached when several agents have the same name apart from case; the role beside each
    // name helps to tell them apart.
    if (hits.size() > 1) {
      std::vector<std::string> which;
      for (const auto& a : hits) which.push_back(clean(a.Name) + " · " + domain::RoleLabel(a.Role));
      return toolOutcome{.Text = "several agents match; ask which one: " + join(which, ", ")};
    }
    // Refers into hits, which is not changed from here on.
    const domain::Agent& a = hits.front();
    // Counts the agent's task links; a failed count is shown as 0 rather than losing the card.
    auto links = db().Count<domain::TaskAgent>(ctx, "WHERE agent_id = ?", {a.ID});
    const std::string role = domain::RoleLabel(a.Role);
    json content{{"name", clean(a.Name)},        {"role", role},         {"tasks", links ? *links : 0},
                 {"description", clean(a.Description)}, {"status", a.Status}, {"computer", a.ComputerClass}};
    return showCard("agent", std::move(content), json{{"agent_id", a.ID}},
                    fmt::format("A card for {} ({}) is shown.", clean(a.Name), role));
  }

  toolOutcome showSettings(const base::Context& ctx) const {
    const std::string root = driveRootFor(h.d_.db.get(), org);
    json servers = json::array();
    // A failed query leaves the list empty, so the card is still shown and the answer counts 0
    // servers.
    if (auto rows = db().Select<domain::MCPServer>(ctx, "WHERE org_id = ? ORDER BY name", {org})) {
      // The name stands in for an empty label, so a server's row has a text to show beside "On" or
      // "Off".
      for (const auto& s : *rows)
        servers.push_back({{"label", clean(s.Label.empty() ? s.Name : s.Label)}, {"state", s.Enabled ? "On" : "Off"}});
    }
    std::string answer = fmt::format("A settings card is shown: {} added MCP server(s)", servers.size());
    // An empty root is spelled out for the model, while the card carries it as an empty
    // drive_root.
    if (root.empty()) answer += "; no drive folder is set, so drives use the app's own folder";
    answer += ".";
    return showCard("settings", json{{"title", "Fenwy settings"}, {"drive_root", root}, {"servers", std::move(servers)}},
                    json::object(), std::move(answer));
  }

  // Narrows from the task to its latest run, to that run's active desktop computers, and then by
  // agent name if one was given. Each stage that ends with nothing has its own sentence; more than
  // one candidate becomes a question, and exactly one becomes the shortcut.
  toolOutcome showDesktop(const base::Context& ctx, const std::string& ref, const std::string& agentName) const {
    auto t = h.lookupTask(ctx, org, ref);
    if (!t) return toolOutcome{.Text = t.error().What()};
    // Desktops used by earlier runs alone are not considered, because the computers below are
    // looked up through this run's steps.
    auto run = latestRun(ctx, t->ID);
    if (!run) return toolOutcome{.Text = curly(t->Title) + " has not run yet, so there is no desktop to show."};
    std::vector<domain::Computer> computers;
    // Accepts the class "desktop" itself or one whose first 8 characters are "desktop-", such as
    // "desktop-heavy"; "base" is excluded. Comparing a substring keeps the prefix test free of
    // LIKE patterns.
    if (auto rows = db().Select<domain::Computer>(
            ctx,
            "WHERE org_id = ? AND status = 'active' AND (class = 'desktop' OR substr(class, 1, 8) = 'desktop-') "
            "AND id IN (SELECT computer_id FROM step_runs WHERE run_id = ?) ORDER BY created_at, id",
            {org, run->ID}))
      computers = std::move(*rows);
    if (computers.empty()) {
      return toolOutcome{.Text = fmt::format(
                             "No live desktop for {} right now; its latest run is {}. Offer the task or its result "
                             "instead.",
                             curly(t->Title), statusWord(run->Status))};
    }
    const std::string wanted(base::TrimSpaceUnicode(agentName));
    // Pairs each remaining computer with its agent, or with nullopt when it has none or the lookup
    // finds none in this organisation.
    std::vector<std::pair<domain::Computer, std::optional<domain::Agent>>> kept;
    for (auto& c : computers) {
      std::optional<domain::Agent> agent;
      if (c.AgentID && !c.AgentID->empty()) {
        auto a = db().SelectOne<domain::Agent>(ctx, "WHERE id = ? AND org_id = ?", {*c.AgentID, org});
        if (a && *a) agent = **a;
      }
      // With a name given, a computer whose agent is unknown can't match and is dropped. A blank
      // name filters nothing.
      if (!wanted.empty() && !(agent && base::EqualFold(agent->Name, wanted))) continue;
      kept.emplace_back(std::move(c), std::move(agent));
    }
    // Reached only with a name given: computers is not empty here, and without a name all of them
    // are kept.
    if (kept.empty()) {
      return toolOutcome{.Text = fmt::format("No live desktop on {} belongs to an agent named {}.", curly(t->Title),
                                             base::Quote(agentName))};
    }
    if (kept.size() > 1) {
      std::vector<std::string> names;
      for (const auto& [c, a] : kept)
        if (a && !a->Name.empty()) names.push_back(clean(a->Name));
      return toolOutcome{.Text = "Several agents on this task have live desktops; ask which one to show: " +
                                 join(names, ", ")};
    }
    // These bindings refer into kept, so it must not change while they are in use.
    const auto& [computer, agent] = kept.front();
    std::string handle;
    // If no handle can be allocated it stays empty and the card is still shown.
    if (auto got = naming::NewAllocator(h.d_.db).Allocate(ctx, org, "computer", computer.ID)) handle = *got;
    const int64_t attempt = attemptNumber(ctx, *run);
    const std::string title = agent && !agent->Name.empty() ? clean(agent->Name) + "\u2019s desktop"
                                                            : "Desktop for " + curly(clean(t->Title));
    json content{{"title", title},
                 {"context", fmt::format("{} · Attempt {}", clean(t->Title), attempt)},
                 {"view", "desktop"},
                 {"task_title", clean(t->Title)},
                 {"agent_name", agent ? clean(agent->Name) : std::string()},
                 {"run_label", fmt::format("Attempt {} · {}", attempt, statusWord(run->Status))},
                 {"handle", handle}};
    json refs{{"task_id", t->ID}, {"run_id", run->ID}, {"computer_id", computer.ID}};
    // The reference is left out when the agent is unknown, unlike agent_name in the content, which
    // is then an empty string.
    if (agent) refs["agent_id"] = agent->ID;
    return showCard("shortcut", std::move(content), std::move(refs),
                    fmt::format("A shortcut to {} is shown (computer {}). It opens view only.", title, handle));
  }
};

std::vector<managerTool> APIHandler::showCardTools(const std::string& orgID) const {
  // Without a database no tools are offered, so the methods can dereference d_.db freely.
  if (!d_.db) return {};
  // Shared by the seven closures and kept alive as long as one of them exists. The handler inside
  // is still just a reference, so returned tools must not be run after the APIHandler is gone.
  auto tools = std::make_shared<cardTools>(cardTools{*this, orgID});
  // Adapts a typed call to the form a tool runs in: the closure decodes the raw argument text with
  // toolArgs, then passes the JSON on. It copies the shared pointer, because this function's
  // locals are gone when the tool runs.
  auto one = [tools](auto call) {
    return [tools, call](const base::Context& ctx, std::string_view args) { return call(*tools, ctx, toolArgs(args)); };
  };
  // Each entry pairs the schema the model sees with its closure. The argument names in a schema
  // must match those read by argString, and the tests rely on the order of the list.
  return {
      {stringTool("show_task", "Show one Fenwy task as a card: its brief, status, latest run and summary.",
                  {{"id", kTaskRef}}, {"id"}),
       one([](const cardTools& t, const base::Context& ctx, const json& a) { return t.showTask(ctx, argString(a, "id")); })},
      {stringTool("show_task_search", "Search Fenwy tasks by title or brief and show the results as a card.",
                  {{"query", "Text to search for"}}, {"query"}),
       one([](const cardTools& t, const base::Context& ctx, const json& a) {
         return t.showTaskSearch(ctx, argString(a, "query"));
       })},
      {stringTool("show_usage",
                  "Show how many tokens this organization's runs have used, as a card, with the tasks that used the "
                  "most.",
                  {}, {}),
       one([](const cardTools& t, const base::Context& ctx, const json&) { return t.showUsage(ctx); })},
      {stringTool("show_files", "Show the files a Fenwy task has produced, as a card.", {{"id", kTaskRef}}, {"id"}),
       one([](const cardTools& t, const base::Context& ctx, const json& a) { return t.showFiles(ctx, argString(a, "id")); })},
      {stringTool("show_agent",
                  "Show one agent as a card: its role, how many tasks it has worked on, instructions and state.",
                  {{"name", "The agent's name"}}, {"name"}),
       one([](const cardTools& t, const base::Context& ctx, const json& a) { return t.showAgent(ctx, argString(a, "name")); })},
      {stringTool("show_settings",
                  "Show this organization's Fenwy settings as a card: where drives live and which MCP servers are "
                  "connected. Changes are made on the Settings page.",
                  {}, {}),
       one([](const cardTools& t, const base::Context& ctx, const json&) { return t.showSettings(ctx); })},
      {stringTool("show_desktop",
                  "Give the person a shortcut to watch an agent's live desktop for a task. View only; it never takes "
                  "control.",
                  {{"task", kTaskRef},
                   {"agent", "Optional agent name, when several agents on the task have desktops"}},
                  {"task"}),
       one([](const cardTools& t, const base::Context& ctx, const json& a) {
         // The agent argument is not in the required list; when it is left out, showDesktop
         // applies no name filter.
         return t.showDesktop(ctx, argString(a, "task"), argString(a, "agent"));
       })},
  };
}

}  // namespace murvo::handlers
