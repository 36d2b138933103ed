/*
 * Carries out an agent's GitHub tool call, from checking its arguments to recording how it ended.
 * Run turns the arguments into a scope, puts that scope to the Gate, and only on "allow" loads the
 * passport, gets a token from the Broker and lets perform send the requests. A success is counted
 * on the passport and recorded, while a failed token or request goes through failed, which records
 * a denial instead. AuthorizerGate fits the gateway's Authorizer to the Gate interface. The small
 * helpers at the top read GitHub's answers leniently, so an absent field becomes null or an empty
 * string rather than an exception.
 */
#include "internal/gateway/authorizer.hpp"
#include "internal/integrations/github/github.hpp"
#include "internal/passport/store.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::github {

using base::Error;
using nlohmann::json;

namespace {

// A value under a key, the key's letter case ignored.
const json* field(const json& obj, std::string_view key) {
  // Anything but an object has no fields, so callers may pass an array or null straight from an
  // answer. The pointer returned points into obj and is good only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Only the stored key is lowered, so key must be given in lower case: "sha" finds "SHA", but
  // "SHA" would not find "sha".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ToLower(it.key()) == key) return &it.value();
  return nullptr;
}

// The result has all the keys asked for, a missing one as null, so its shape does not depend on
// the answer. Other fields are dropped.
json pick(const json& obj, std::initializer_list<const char*> keys) {
  json out = json::object();
  for (const char* k : keys) {
    const json* v = field(obj, k);
    out[k] = v ? *v : json(nullptr);
  }
  return out;
}

// Takes the pointer from field directly, null included. A missing value, a non-string and an empty
// string all come out as "".
std::string textOf(const json* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// A path's segments escaped one by one, its inner "/" kept.
std::string escapePath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out;
  size_t start = 0;
  // For "docs/a.md" the first pass takes "docs" (0 to 4) and the second starts at 5 and takes the
  // rest. An empty path passes once and gives "".
  while (true) {
    size_t end = p.find('/', start);
    out += EscapeSegment(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

class AuthorizerGate : public Gate {
 public:
  explicit AuthorizerGate(std::shared_ptr<gateway::Authorizer> a) : a_(std::move(a)) {}
  std::pair<domain::AuditEntry, std::optional<Error>> Authorize(const base::Context& ctx, const domain::AuditEntry& r,
                                                                const std::string& scope) override {
    // The Decision and Reason of r are not handed on; the entry that comes back carries the
    // authorizer's own.
    auto d = a_->Authorize(ctx, {.OrgID = r.OrgID,
                                 .RunID = r.RunID,
                                 .StepRunID = r.StepRunID,
                                 .ActorKind = r.ActorKind,
                                 .ActorID = r.ActorID,
                                 .Tool = r.Tool,
                                 .TargetJSON = r.TargetJSON,
                                 .PassportID = r.PassportID,
                                 .Scope = scope});
    // Entry and error go back side by side, so Run can report the decision and its reason even
    // when there is an error.
    return {std::move(d.Entry), d.Error};
  }
  base::Status Record(const base::Context& ctx, domain::AuditEntry e) override {
    if (auto r = a_->Record(ctx, std::move(e)); !r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<gateway::Authorizer> a_;
};

}  // namespace

// The adapter class is private to its namespace, so this is how the rest of the program gets one,
// seen only as a Gate.
std::shared_ptr<Gate> GateOf(std::shared_ptr<gateway::Authorizer> authorizer) {
  return std::make_shared<AuthorizerGate>(std::move(authorizer));
}

// baseURL_ reads the member broker_, because the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so broker_ has to be declared before
// baseURL_.
Tools::Tools(std::shared_ptr<Gate> gate, std::shared_ptr<passport::Store> store, std::shared_ptr<Broker> broker)
    : gate_(std::move(gate)),
      store_(std::move(store)),
      broker_(std::move(broker)),
      baseURL_(broker_ && broker_->app() ? broker_->app()->BaseURL() : std::string(kDefaultAPIURL)),
      http_(httpclient::Options{.Timeout = std::chrono::seconds(60)}) {}

// body may be null for a request without one, and answer may be null when the caller has no use
// for the reply.
CallResult Tools::api(const base::Context& ctx, const std::string& token, const std::string& method,
                      const std::string& path, const json* body, json* answer) {
  return call(ctx, http_, baseURL_, method, path, "token " + token, body, answer);
}

std::pair<Result, std::optional<Error>> Tools::Run(const base::Context& ctx, const Call& c) {
  auto scope = ScopeFor(c.Tool, c.Args);
  // Bad arguments end here, before the gate is asked and before anything is recorded.
  if (!scope) return {Result{.Decision = "deny", .Reason = scope.error().What()}, scope.error()};
  // A plain dump throws on a string that is not valid UTF-8; with replace, such bytes become
  // U+FFFD and the call goes on.
  std::string target = c.Args.dump(-1, ' ', false, json::error_handler_t::replace);
  domain::AuditEntry req;
  req.OrgID = c.OrgID;
  req.RunID = c.RunID;
  req.StepRunID = c.StepRunID;
  req.ActorKind = "agent";
  req.ActorID = c.AgentID;
  req.Tool = c.Tool;
  req.TargetJSON = target;
  req.PassportID = c.PassportID;
  auto [entry, authErr] = gate_->Authorize(ctx, req, scope->String());
  Result r{.Decision = entry.Decision, .Reason = entry.Reason, .Scope = scope->String()};
  // An "ask" is no error: it returns with its decision and an empty error. Whatever is not exactly
  // "allow" stops before a token is fetched.
  if (authErr || r.Decision != "allow") return {r, authErr};

  auto p = store_->Get(ctx, c.OrgID, c.PassportID);
  if (!p) return {r, p.error()};
  auto token = broker_->TokenFor(ctx, *p, scope->Owner, scope->Repo);
  if (!token) return failed(ctx, c, r, token.error());
  auto done = perform(ctx, *token, c.Tool, *scope, c.Args);
  if (!done) return failed(ctx, c, r, done.error());
  // Counted only once the work is done, so a failed call uses up none of the passport.
  countUse(ctx, c);
  // The copy keeps the ids and target the gate judged. The reason then reads, for example, "done:
  // github.contents.write:O/R@fenwy/x".
  domain::AuditEntry rec = req;
  rec.Decision = "allow";
  rec.Reason = "done: " + r.Scope;
  record(ctx, rec);
  r.Data = std::move(done->first);
  // The flag is true for file reads and code searches, which return repository content, and false
  // for the writing tools.
  r.Untrusted = done->second;
  return {r, std::nullopt};
}

// A null logger is replaced by one that discards, so the log_ calls below need no null check.
Tools& Tools::WithLogger(logger::LoggerPtr log) {
  log_ = log ? std::move(log) : logger::Discard();
  return *this;
}

// Failing to write the history is logged and not returned: by now the call has already succeeded
// or failed, and its result must still reach the agent.
void Tools::record(const base::Context& ctx, const domain::AuditEntry& rec) {
  if (auto st = gate_->Record(ctx, rec); !st) {
    log_->Error("tool call not recorded in the history",
                {{"error", st.error()}, {"tool", rec.Tool}, {"decision", rec.Decision}, {"step_run_id", rec.StepRunID}});
  }
}

void Tools::countUse(const base::Context& ctx, const Call& c) {
  if (auto st = store_->Use(ctx, c.OrgID, c.PassportID, 1, 0); !st) {
    log_->Warn("passport use not counted", {{"error", st.error()}, {"passport_id", c.PassportID}, {"tool", c.Tool}});
  }
}

// The gate's "allow" gives way to "deny" with the error's text; of r only the scope survives. An
// allowed call that GitHub refuses thus reads as denied both in the history and to the agent.
std::pair<Result, std::optional<Error>> Tools::failed(const base::Context& ctx, const Call& c, Result r,
                                                      const Error& err) {
  domain::AuditEntry rec;
  rec.OrgID = c.OrgID;
  rec.RunID = c.RunID;
  rec.StepRunID = c.StepRunID;
  rec.ActorKind = "agent";
  rec.ActorID = c.AgentID;
  rec.Tool = c.Tool;
  rec.Decision = "deny";
  rec.Reason = "failed: " + err.What();
  rec.PassportID = c.PassportID;
  record(ctx, rec);
  return {Result{.Decision = "deny", .Reason = err.What(), .Scope = r.Scope}, err};
}

base::Result<std::pair<json, bool>> Tools::perform(const base::Context& ctx, const std::string& token,
                                                   const std::string& tool, const Scope& scope, const json& args) {
  // Owner and repository come from the scope the gate judged, not from the arguments again, so the
  // request goes where the decision was made for.
  const std::string P = "/repos/" + EscapeSegment(scope.Owner) + "/" + EscapeSegment(scope.Repo);
  auto arg = [&](const char* name) { return TextArg(args, name); };
  // Dereferences the error, so it may only be given a result that is not ok.
  auto fail = [](const CallResult& r) { return base::Fail(*r.Error); };
  // Costs a request of its own, so it is called only when the agent named no branch.
  auto defaultBranch = [&]() -> base::Result<std::string> {
    json repo;
    auto r = api(ctx, token, "GET", P, nullptr, &repo);
    if (!r.ok()) return base::Fail(*r.Error);
    return textOf(field(repo, "default_branch"));
  };

  if (tool == "github.read_file") {
    std::string path = P + "/contents/" + escapePath(arg("path"));
    if (!arg("ref").empty()) path += "?ref=" + EscapeQuery(arg("ref"));
    json file;
    auto r = api(ctx, token, "GET", path, nullptr, &file);
    if (!r.ok()) return fail(r);
    // GitHub answers a directory with an array of entries, which is refused here instead of
    // passing as an empty file.
    if (!file.is_object()) return base::Failf("github: decode {}: the answer is not a file", path);
    std::string content = textOf(field(file, "content"));
    if (textOf(field(file, "encoding")) == "base64") {
      // GitHub breaks its base64 into lines, so the newlines are removed before decoding.
      std::erase(content, '\n');
      auto decoded = base::Base64Decode(content);
      if (!decoded) return base::Failf("github: decode file: illegal base64 data");
      content = std::move(*decoded);
    }
    // Files are not always text; what the agent gets is always valid JSON,
    // with U+FFFD standing for each byte that is not part of valid UTF-8.
    json out = {{"path", textOf(field(file, "path"))},
                {"sha", textOf(field(file, "sha"))},
                {"content", json::parse(json(content).dump(-1, ' ', false, json::error_handler_t::replace))}};
    return std::pair{out, true};
  }
  if (tool == "github.search_code") {
    // The repository qualifier is added here, giving for example "needle repo:O/R". ScopeFor has
    // already refused queries with a repo:, org: or user: qualifier of their own, which could
    // reach beyond it.
    std::string path = "/search/code?q=" + EscapeQuery(arg("query") + " repo:" + scope.Owner + "/" + scope.Repo);
    json found;
    auto r = api(ctx, token, "GET", path, nullptr, &found);
    if (!r.ok()) return fail(r);
    json items = json::array();
    if (const json* list = field(found, "items"); list && list->is_array())
      for (const auto& it : *list) items.push_back(pick(it, {"path", "html_url"}));
    return std::pair{items, true};
  }
  if (tool == "github.create_issue") {
    json body = {{"title", arg("title")}, {"body", arg("body")}}, out;
    auto r = api(ctx, token, "POST", P + "/issues", &body, &out);
    if (!r.ok()) return fail(r);
    return std::pair{pick(out, {"number", "html_url"}), false};
  }
  if (tool == "github.comment") {
    json body = {{"body", arg("body")}}, out;
    // GitHub serves the conversation on a pull request through the issues route too, so the number
    // may be either.
    auto r = api(ctx, token, "POST", fmt::format("{}/issues/{}/comments", P, scope.Number), &body, &out);
    if (!r.ok()) return fail(r);
    return std::pair{pick(out, {"id", "html_url"}), false};
  }
  if (tool == "github.create_branch") {
    std::string start = arg("from");
    if (start.empty()) {
      auto d = defaultBranch();
      if (!d) return base::Fail(d.error());
      start = *d;
    }
    // A ref can only be created from a commit, so the starting branch is first resolved to its
    // sha.
    json ref;
    auto r = api(ctx, token, "GET", P + "/git/ref/heads/" + escapePath(start), nullptr, &ref);
    if (!r.ok()) return fail(r);
    std::string sha;
    if (const json* obj = field(ref, "object")) sha = textOf(field(*obj, "sha"));
    json body = {{"ref", "refs/heads/" + scope.Branch}, {"sha", sha}};
    auto made = api(ctx, token, "POST", P + "/git/refs", &body, nullptr);
    if (!made.ok()) return fail(made);
    return std::pair{json{{"branch", scope.Branch}, {"from", start}, {"sha", sha}}, false};
  }
  if (tool == "github.commit_file") {
    std::string F = P + "/contents/" + escapePath(arg("path"));
    json existing;
    auto r = api(ctx, token, "GET", F + "?ref=" + EscapeQuery(scope.Branch), nullptr, &existing);
    // A 404 means the path is not on the branch yet and the commit will create it. Other failures
    // stop here.
    if (!r.ok() && r.Status != 404) return fail(r);
    std::string sha = r.ok() ? textOf(field(existing, "sha")) : "";
    std::string content;
    // Content that is not a string is written as its JSON text, so an object {"a":1} becomes a
    // file holding exactly that. A missing argument gives an empty file.
    if (auto it = args.find("content"); it != args.end()) content = it->is_string() ? it->get<std::string>() : it->dump();
    json body = {{"message", arg("message")}, {"branch", scope.Branch}, {"content", base::Base64Encode(content)}};
    // GitHub replaces an existing file only when told the sha of the blob being replaced; for a
    // new file the key is left out.
    if (!sha.empty()) body["sha"] = sha;
    json out;
    auto put = api(ctx, token, "PUT", F, &body, &out);
    if (!put.ok()) return fail(put);
    json commit = field(out, "commit") ? *field(out, "commit") : json::object();
    return std::pair{json{{"sha", textOf(field(commit, "sha"))}, {"html_url", textOf(field(commit, "html_url"))}},
                     false};
  }
  if (tool == "github.open_pr") {
    std::string base = arg("base");
    if (base.empty()) {
      auto d = defaultBranch();
      if (!d) return base::Fail(d.error());
      base = *d;
    }
    // The head is read from the arguments because the scope for this tool carries no branch;
    // ScopeFor has checked that it lies under fenwy/.
    json body = {{"title", arg("title")}, {"body", arg("body")}, {"head", arg("head")}, {"base", base}}, out;
    auto r = api(ctx, token, "POST", P + "/pulls", &body, &out);
    if (!r.ok()) return fail(r);
    return std::pair{pick(out, {"number", "html_url"}), false};
  }
  if (tool == "github.review_pr") {
    json body = {{"event", arg("event")}, {"body", arg("body")}}, out;
    auto r = api(ctx, token, "POST", fmt::format("{}/pulls/{}/reviews", P, scope.Number), &body, &out);
    if (!r.ok()) return fail(r);
    return std::pair{pick(out, {"id", "html_url"}), false};
  }
  // Run does not get here with an unknown name, since ScopeFor refuses it first. A tool added
  // there but not here would end on this line.
  return base::Fail(base::Wrapf(ErrBadArgs, "{}: unknown tool {}", ErrBadArgs.What(), tool));
}

}  // namespace murvo::github
