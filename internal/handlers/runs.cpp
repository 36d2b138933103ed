// Runs, computers and asks: GET "/runs/:id", GET "/runs/:id/events",
// POST "/runs/:id/cancel", GET "/computers", GET "/asks",
// POST "/asks/:id/answer".
#include <fmt/format.h>

#include "internal/handlers/api.hpp"
#include "internal/handlers/gateway.hpp"
#include "internal/handlers/json_body.hpp"
#include "internal/handlers/store_errors.hpp"
#include "internal/handlers/passports.hpp"
#include "internal/gateway/authorizer.hpp"
#include "internal/gateway/cel/environment.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

namespace {

using ojson = nlohmann::ordered_json;

template <typename T>
ojson list(const std::vector<T>& rows) {
  ojson out = ojson::array();
  for (const auto& r : rows) out.push_back(orm::ToJSON(r));
  return out;
}

// The rule an "always allow" on this ask leaves in place (see KeptRule). A
// breakdown ask's rule is the one of the tool "split"; an ask stored without
// its tool is judged by the per-tool rule that asked, found by the name its
// question gives.
std::optional<KeptRule> keptOverAllowAlways(orm::DB& db, gateway::Authorizer* authz, const base::Context& ctx,
                                            const std::string& org, const domain::Ask& ask, std::string& tool) {
  tool = ask.Kind == "breakdown" ? std::string("split") : ask.Tool;
  if (!tool.empty())
    return ruleKeptOverAllowAlways(db, authz, ctx, {.OrgID = org, .ActorKind = "agent", .ActorID = "agent", .Tool = tool});
  if (ask.Kind != "policy") return std::nullopt;
  auto rules = db.Select<domain::PolicyRule>(ctx, "WHERE org_id = ? AND effect <> ? AND cel_expr LIKE ?",
                                             {org, "allow", "tool == %"});
  if (!rules) return std::nullopt;
  for (const auto& r : *rules) {
    const std::string_view name = base::TrimSpace(r.Name);
    if (name.empty() || ask.Question.find("matched policy " + base::Quote(name)) == std::string::npos) continue;
    std::string_view literal = r.CelExpr;
    literal.remove_prefix(8);  // "tool == "
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') continue;
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    auto again = gateway::cel::QuoteString(inner);
    if (again && *again == literal) {
      tool = std::string(inner);
      return KeptRule{.rule = r, .next = "ask"};
    }
  }
  return std::nullopt;
}

}  // namespace

void APIHandler::GetRun(web::Ctx& c) {
  auto run = runOrAnswer(c);
  if (!run) return;
  auto steps = d_.db->Select<domain::StepRun>(c.Context(), "WHERE run_id = ? ORDER BY created_at, id", {run->ID});
  c.JSONOrdered({{"run", orm::ToJSON(*run)}, {"step_runs", steps ? list(*steps) : ojson::array()}});
}

void APIHandler::GetRunEvents(web::Ctx& c) {
  auto run = runOrAnswer(c);
  if (!run) return;
  int64_t since = 0;
  try {
    if (std::string s = c.Query("since"); !s.empty()) since = std::stoll(s);
  } catch (...) {
    since = 0;
  }
  // An optional page size, so a long log can be fetched in pieces by a
  // client with a time-out; without it the whole rest of the log comes.
  int64_t limit = 0;
  try {
    if (std::string s = c.Query("limit"); !s.empty()) limit = std::stoll(s);
  } catch (...) {
    limit = 0;
  }
  auto events = limit > 0 ? d_.db->Select<domain::RunEvent>(c.Context(),
                                                             "WHERE run_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                                                             {run->ID, since, limit})
                          : d_.db->Select<domain::RunEvent>(c.Context(), "WHERE run_id = ? AND seq > ? ORDER BY seq",
                                                            {run->ID, since});
  if (!events) {
    c.Status(500).JSON({{"error", "failed to get events"}});
    return;
  }
  c.JSONOrdered({{"events", list(*events)}});
}

void APIHandler::CancelRun(web::Ctx& c) {
  auto run = runOrAnswer(c);
  if (!run) return;
  // Any run but a completed or cancelled one is cancelled, a failed one too:
  // this is where a local server's stop of a cloud run arrives, and a failed
  // task stops the same way wherever it ran. The condition sits in the write,
  // so a completion racing this call wins.
  auto m = statuses().MoveRun(c.Context(),
                              {.move = domain::RunMove::Stop, .runID = run->ID, .reasonInEvent = true});
  if (!m) {
    d_.log->Error("run not cancelled", {{"error", m.error()}, {"run_id", run->ID}});
    c.Status(500).JSON({{"error", "failed to cancel the run"}});
    return;
  }
  if (!m->moved) {
    c.Status(409).JSON({{"error", "run has already finished"}, {"status", m->found}});
    return;
  }
  // A paused run, or one between attempts, is executed by nobody: what it
  // kept goes now.
  releaseStoppedRun(run->ID, run->Status == "paused");
  c.JSON({{"status", "cancelled"}});
}

void APIHandler::GetComputers(web::Ctx& c) {
  auto rows = d_.db->Select<domain::Computer>(c.Context(), "WHERE org_id = ? ORDER BY created_at, id",
                                              {middleware::GetActiveOrgID(c)});
  c.JSONOrdered(rows ? list(*rows) : ojson::array());
}

void APIHandler::GetAsks(web::Ctx& c) {
  // Open asks unless told otherwise; "status=" with no value lists them all.
  const std::string status = c.HasQuery("status") ? c.Query("status") : "open";
  // One query gives every ask with its task and ceiling, and each row is
  // encoded as it is read: thousands of held asks make a list of a
  // megabyte, read and encoded once.
  const auto& cols = domain::Ask::Schema().columns();
  // With a status the asks are found by their status index.
  auto query = [&cols](bool byStatus) {
    std::string sql = "SELECT ";
    for (const auto& col : cols) sql += "a." + col.name + ", ";
    return sql + "t.id, t.title, r.ceiling FROM asks a JOIN step_runs sr ON sr.id = a.step_run_id "
                 "JOIN runs r ON r.id = sr.run_id JOIN tasks t ON t.id = r.task_id WHERE t.org_id = ? " +
           (byStatus ? "AND a.status = ? " : "") + "ORDER BY a.created_at DESC, a.id DESC";
  };
  static const std::string kAll = query(false), kByStatus = query(true);
  static const std::vector<std::string> keys = [&cols] {
    std::vector<std::string> out;
    for (const auto& col : cols) out.push_back(ojson(col.json).dump() + ":");
    return out;
  }();
  orm::Params params{middleware::GetActiveOrgID(c)};
  if (!status.empty()) params.emplace_back(status);
  // Each row's text is kept apart and joined once at the end: the answer's
  // buffer is made once at its full size instead of growing through copies.
  std::vector<std::string> rows;
  size_t bytes = 0;
  auto st = d_.db->QueryRows(
      c.Context(), status.empty() ? kAll : kByStatus, params, cols.size() + 3,
      [&](orm::RowView r) -> base::Status {
        domain::Ask ask;
        for (size_t i = 0; i < cols.size(); i++)
          if (auto s = cols[i].set_text(&ask, r[i]); !s) return s;
        std::string taskID, title;
        int64_t ceiling = 0;
        if (auto s = orm::detail::ScanOne(taskID, r[cols.size()]); !s) return s;
        if (auto s = orm::detail::ScanOne(title, r[cols.size() + 1]); !s) return s;
        if (auto s = orm::detail::ScanOne(ceiling, r[cols.size() + 2]); !s) return s;
        // The record's JSON form (orm::ToJSON, in its order), written field
        // by field without building the object first.
        std::string& row = rows.emplace_back("{");
        auto put = [&row](std::string_view key, const ojson& value) {
          if (row.size() > 1) row += ',';
          row += key;
          row += value.dump(-1, ' ', false, ojson::error_handler_t::replace);
        };
        for (size_t i = 0; i < cols.size(); i++)
          if (!cols[i].no_json && !(cols[i].omit_empty && cols[i].is_zero(&ask))) put(keys[i], cols[i].to_json(&ask));
        put(R"("task_id":)", taskID);
        put(R"("task_title":)", title);
        put(R"("ceiling":)", ceiling);
        row += '}';
        bytes += row.size() + 1;
        return {};
      });
  if (!st) {
    d_.log->Error("asks not listed", {{"error", st.error()}});
    c.Status(500).JSON({{"error", "failed to list asks"}});
    return;
  }
  std::string body;
  body.reserve(bytes + 16);
  body += R"({"asks":[)";
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) body += ',';
    body += rows[i];
  }
  body += "]}";
  c.Set("Content-Type", "application/json");
  c.Send(std::move(body));
}

void APIHandler::AnswerAsk(web::Ctx& c) {
  const base::Context& ctx = c.Context();
  const std::string org = middleware::GetActiveOrgID(c);
  if (refuseDuplicateKeys(c)) return;
  auto body = decodeBody(c.Body());
  const nlohmann::json* answerField = body ? field(*body, "answer") : nullptr;
  if (!body || (answerField && !answerField->is_null() && !answerField->is_string())) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  const std::string answer = answerField && answerField->is_string() ? answerField->get<std::string>() : "";
  if (base::TrimSpace(answer).empty()) {
    c.Status(400).JSON({{"error", "an answer is required"}});
    return;
  }
  static constexpr std::string_view kAskInOrg =
      "WHERE id = ? AND step_run_id IN (SELECT sr.id FROM step_runs sr JOIN runs r ON r.id = sr.run_id "
      "JOIN tasks t ON t.id = r.task_id WHERE t.org_id = ?)";
  auto found = foundOrAnswer(c, d_.db->SelectOne<domain::Ask>(ctx, kAskInOrg, {c.Params("id"), org}), "ask not found",
                             {{"ask_id", c.Params("id")}}, d_.log.get());
  if (!found) return;
  domain::Ask ask = std::move(*found);
  if (ask.Status != "open") {
    c.Status(409).JSON({{"error", "this request has already been settled"}, {"status", ask.Status}});
    return;
  }
  if (ask.Kind == "policy" || ask.Kind == "breakdown") {
    if (answer != "allow" && answer != "allow_always" && answer != "deny") {
      c.Status(400).JSON({{"error", "the answer must be allow, allow_always or deny"}});
      return;
    }
  }
  auto passport = d_.db->SelectOne<domain::Passport>(ctx, "WHERE ask_id = ? AND org_id = ?", {ask.ID, org});
  if (!passport) {
    c.Status(500).JSON({{"error", "failed to record the answer"}});
    return;
  }
  // An ask tied to a passport is a decision about what an agent may do in the
  // person's name: the same people who may decide the passport settle it.
  if (*passport && !MayDecidePassport(c, **passport)) {
    c.Status(403).JSON({{"error", kNotPassportOwner}});
    return;
  }
  const std::string user = middleware::GetUserID(c);
  // An "always allow" that will store no rule is told apart before the
  // waiting call acts on it, and what it did is kept with the answer, so
  // every window and every later read of the ask tells the same.
  std::optional<KeptRule> kept;
  std::string keptTool;
  // A passport's ask stores no rule either way: its answer decides the passport.
  if (answer == "allow_always" && (ask.Kind == "policy" || ask.Kind == "breakdown") && !*passport)
    kept = keptOverAllowAlways(*d_.db, d_.mgr.authz.get(), ctx, org, ask, keptTool);
  const std::string note = kept ? keptRuleSentence(*kept, keptTool) : std::string();
  // Only an open ask is settled, so two answers arriving together record one.
  auto n = d_.db->UpdateColumns<domain::Ask>(ctx,
                                             {{"status", "answered"},
                                              {"answer", answer},
                                              {"answered_by", user},
                                              {"answered_at", now()},
                                              {"answer_note", note}},
                                             "WHERE id = ? AND status = 'open'", {ask.ID});
  if (!n) {
    c.Status(500).JSON({{"error", "failed to record the answer"}});
    return;
  }
  if (*n == 0) {
    auto now = d_.db->Get<domain::Ask>(ctx, {ask.ID});
    c.Status(409).JSON({{"error", "this request has already been settled"},
                        {"status", now && *now ? (*now)->Status : std::string("answered")}});
    return;
  }
  // Wake the gateway call that holds this ask open, rather than leave it to
  // find the answer on its next poll.
  SignalAskAnswered(ask.ID);
  publish(org, "ask.answered", {{"ask_id", ask.ID}, {"decision", answer}});
  ojson reply{{"ask_id", ask.ID}, {"answer", answer}};
  if (kept) reply["settings_rule_kept"] = {{"name", kept->rule.Name}, {"effect", kept->rule.Effect}, {"message", note}};
  c.JSONOrdered(reply);
}

}  // namespace murvo::handlers
