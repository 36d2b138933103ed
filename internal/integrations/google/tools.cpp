/*
 * Runs an agent's Google tool calls for Drive, Calendar and Gmail under permission checks. Run
 * turns the arguments into a Scope with ScopeFor, asks the gate about the scope EffectiveScope
 * gives back, fetches the access token of the passport's owner, and lets perform send the request
 * and shape the reply. Once a call is allowed, its success or failure is also recorded through the
 * gate. The resource that perform acts on comes from the checked scope. The created_ map, guarded
 * by mu_, remembers which files each passport created and feeds later scope decisions.
 */
#include <algorithm>

#include "internal/gateway/authorizer.hpp"
#include "internal/integrations/google/google.hpp"
#include "internal/passport/store.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::google {

using base::Error;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Drive's MIME types for its native files. They decide how perform exports a file, what an upload
// is converted to, and which targets cannot be read as text.
constexpr const char* kDoc = "application/vnd.google-apps.document";
constexpr const char* kSheet = "application/vnd.google-apps.spreadsheet";
constexpr const char* kFolder = "application/vnd.google-apps.folder";

// A missing argument and one of the wrong type both read as empty, so callers treat them alike.
std::string str(const json& args, const char* name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trimmed(const json& args, const char* name) { return std::string(base::TrimSpace(str(args, name))); }

// Wrapping keeps ErrBadArgs as the cause, so callers can recognise the kind of error while the
// text names the argument.
Error badArgs(const std::string& what) { return Error::Wrap(ErrBadArgs.What() + ": " + what, ErrBadArgs); }

// The value is trimmed before the check and returned trimmed, so the scope and the request URL use
// the same form.
base::Result<std::string> need(const json& args, const char* name) {
  std::string v = trimmed(args, name);
  if (!MatchesID(v)) return base::Fail(badArgs(std::string(name) + " is required"));
  return v;
}

// Reads a list sent either as an array or as one comma-separated string. Items are trimmed and
// lowercased, empty ones dropped and the rest sorted: "B, ,a" gives "a", "b". Repeats are kept.
// The fixed order matters because ScopeFor joins the items into a permission string, which must
// not depend on the order the agent used.
std::vector<std::string> list(const json& args, const char* name) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(name);
  if (it == args.end()) return out;
  auto add = [&](std::string_view piece) {
    auto t = base::TrimSpace(piece);
    if (!t.empty()) out.push_back(base::ToLower(t));
  };
  if (it->is_array()) {
    for (const auto& e : *it)
      if (e.is_string()) add(e.get<std::string>());
  } else if (it->is_string()) {
    std::string s = it->get<std::string>();
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      // With no comma left the length is npos, which takes the rest of the string; the loop ends
      // after that last piece.
      add(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// MatchesID alone would also accept ids such as "primary" or "root", so the "@" is what demands an
// address.
bool isAddress(const std::string& s) { return s.find('@') != std::string::npos && MatchesID(s); }

// A content argument as text: a string as sent, another value printed.
std::string contentOf(const json& args, const char* name) {
  // Unlike the other readers this does not trim, so leading and trailing whitespace in a document
  // survives. The number 5 becomes "5", an object becomes compact JSON, and null counts as
  // missing.
  if (!args.is_object()) return "";
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Gives null when j is not an object or lacks the key, so a reply of unexpected shape leads to
// null fields instead of an exception.
json at(const json& j, const char* k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(k);
  return it == j.end() ? json(nullptr) : *it;
}
std::string textAt(const json& j, const char* k) {
  json v = at(j, k);
  return v.is_string() ? v.get<std::string>() : "";
}

// The calendar part of a calendar scope: "primary/a,b" gives "primary". Without a slash, find
// returns npos and the whole resource is returned, so this works for write scopes as well as
// invite scopes.
std::string calOf(const Scope& s) { return s.Resource.substr(0, s.Resource.find('/')); }

// Text that is valid JSON: each bad UTF-8 sequence becomes U+FFFD.
json asText(const std::string& s) { return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)); }

// Metadata JSON with sorted keys and <, >, & as \u escapes.
std::string metadataJSON(const json& j) {
  // Working byte by byte does not harm UTF-8 text, since every byte of a multi-byte character is
  // 0x80 or above and cannot equal one of these three.
  std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace), out;
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// An ordered_json keeps keys in the order written, so the schemas in Defs list their properties as
// they stand there.
ordered_json prop(const char* description) { return {{"type", "string"}, {"description", description}}; }

// Adapts the gateway's authorizer to the Gate interface that Tools depends on, so Tools can be
// given another Gate. It adds no decisions of its own.
class AuthorizerGate : public Gate {
 public:
  explicit AuthorizerGate(std::shared_ptr<gateway::Authorizer> a) : a_(std::move(a)) {}
  std::pair<domain::AuditEntry, std::optional<Error>> Authorize(const base::Context& ctx,
                                                                const gateway::AuthRequest& r) override {
    auto d = a_->Authorize(ctx, r);
    return {std::move(d.Entry), d.Error};
  }
  base::Status Record(const base::Context& ctx, domain::AuditEntry e) override {
    // The value of a successful record is dropped; callers learn only whether it worked.
    if (auto r = a_->Record(ctx, std::move(e)); !r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  std::shared_ptr<gateway::Authorizer> a_;
};

}  // namespace

std::shared_ptr<Gate> GateOf(std::shared_ptr<gateway::Authorizer> authorizer) {
  return std::make_shared<AuthorizerGate>(std::move(authorizer));
}

// The text form used in permission checks, such as "google.drive.read:ID" or
// "google.calendar.invite:primary/a,b".
std::string Scope::String() const { return "google." + Service + "." + Action + ":" + Resource; }

// The tools offered to agents, with JSON schemas for their arguments. ScopeFor and perform match
// on the same names as plain strings, so adding or renaming a tool means changing all three.
std::vector<Def> Defs() {
  auto schema = [](ordered_json props, std::vector<std::string> required) {
    return ordered_json{{"type", "object"}, {"properties", std::move(props)}, {"required", required}};
  };
  return {
      {"google_drive_list", "List the Drive files Fenwy can see: ones the owner picked and ones Fenwy created.",
       schema({{"query", prop("optional words in the file name")}}, {})},
      {"google_drive_read", "Read a Drive file. Docs come back as text, Sheets as CSV.",
       schema({{"file_id", prop("Drive file id")}}, {"file_id"})},
      {"google_drive_create", "Create a Google Doc (or a plain file) in Drive.",
       schema({{"name", prop("file name")},
               {"content", prop("text content")},
               {"kind", prop("doc (default), sheet (CSV content) or file")},
               {"folder_id", prop("folder to create it in; My Drive if empty")}},
              {"name", "content"})},
      {"google_drive_update", "Replace the contents of a Drive file. Drive keeps the previous version.",
       schema({{"file_id", prop("Drive file id")}, {"content", prop("full new content")}}, {"file_id", "content"})},
      {"google_calendar_list", "List events on a calendar in a time range.",
       schema({{"calendar_id", prop("calendar id; primary if empty")},
               {"from", prop("RFC 3339 start")},
               {"to", prop("RFC 3339 end")}},
              {"from", "to"})},
      {"google_calendar_create", "Create a calendar event. Inviting people needs its own permission.",
       schema({{"calendar_id", prop("calendar id; primary if empty")},
               {"summary", prop("title")},
               {"description", prop("details")},
               {"start", prop("RFC 3339 start")},
               {"end", prop("RFC 3339 end")},
               {"attendees",
                {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "email addresses to invite"}}}},
              {"summary", "start", "end"})},
      {"google_gmail_draft", "Write a Gmail draft. It is never sent: the owner reviews and sends it.",
       schema({{"to", prop("recipient email")}, {"subject", prop("subject")}, {"body", prop("plain text body")}},
              {"to", "subject", "body"})},
  };
}

// Turns a tool call into the one permission it needs, and rejects bad arguments before anything is
// authorised or sent. The resource is as narrow as the arguments allow: a file, a folder, a
// calendar, a calendar with its guests, or a mail recipient. Only the Drive list uses "*".
base::Result<Scope> ScopeFor(const std::string& tool, const json& args) {
  std::string calendar = trimmed(args, "calendar_id");
  if (calendar.empty()) calendar = "primary";
  // This runs before the tool is looked at, so a malformed calendar_id fails a Drive or Gmail call
  // too.
  if (!MatchesID(calendar)) return base::Fail(badArgs("calendar_id"));
  if (tool == "google_drive_list") return Scope{"drive", "list", "*"};
  if (tool == "google_drive_read" || tool == "google_drive_update") {
    auto id = need(args, "file_id");
    if (!id) return base::Fail(id.error());
    return Scope{"drive", tool == "google_drive_read" ? "read" : "write", *id};
  }
  if (tool == "google_drive_create") {
    // A new file has no id yet, so the permission is tied to its folder. "root" stands for My
    // Drive, and perform tests for that same word.
    std::string folder = trimmed(args, "folder_id");
    if (folder.empty()) folder = "root";
    if (!MatchesID(folder)) return base::Fail(badArgs("folder_id"));
    return Scope{"drive", "create", folder};
  }
  if (tool == "google_calendar_list") return Scope{"calendar", "read", calendar};
  if (tool == "google_calendar_create") {
    auto people = list(args, "attendees");
    // Without guests the call needs only the write permission; naming anyone switches it to the
    // separate invite permission.
    if (people.empty()) return Scope{"calendar", "write", calendar};
    // Attendees become part of a grantable scope: a "*" there would grant
    // inviting anyone, so each must be one plain address.
    std::string joined;
    for (const auto& p : people) {
      if (!isAddress(p)) return base::Fail(badArgs("attendees must be email addresses"));
      joined += (joined.empty() ? "" : ",") + p;
    }
    // Guests "b" and "a" on the primary calendar give "primary/a,b". Since list sorts, the same
    // guests in another order ask for the same permission, while one guest more or fewer asks for
    // a different one.
    return Scope{"calendar", "invite", calendar + "/" + joined};
  }
  if (tool == "google_gmail_draft") {
    // Lowercased so that differently cased spellings of one recipient share a permission. perform
    // then writes the To header from this value.
    std::string to = base::ToLower(trimmed(args, "to"));
    if (!isAddress(to)) return base::Fail(badArgs("to must be one email address"));
    return Scope{"gmail", "draft", to};
  }
  return base::Fail(badArgs("unknown tool " + tool));
}

// Words a scope for a person to read. The texts carry the limits of each action, such as no
// invites for calendar.write, so they must stay in step with what perform does. An unlisted scope
// falls back to its raw string.
std::string Describe(const Scope& s) {
  std::string sa = s.Service + "." + s.Action;
  if (sa == "drive.list") return "See the list of Drive files Fenwy can open";
  if (sa == "drive.read") return "Read Drive file " + s.Resource;
  if (sa == "drive.write") return "Edit Drive file " + s.Resource + " (Drive keeps earlier versions)";
  if (sa == "drive.create")
    return std::string("Create files in ") + (s.Resource == "root" ? "My Drive" : "folder " + s.Resource);
  if (sa == "calendar.read") return "See events on calendar " + s.Resource;
  if (sa == "calendar.write") return "Add events to calendar " + s.Resource + " (no invites)";
  if (sa == "calendar.invite") {
    size_t slash = s.Resource.find('/');
    // Everything after the first slash is the guest list; each comma gets a space after it, so
    // "a,b" reads "a, b".
    std::string people = slash == std::string::npos ? "" : s.Resource.substr(slash + 1), out;
    for (char c : people) out += c == ',' ? std::string(", ") : std::string(1, c);
    return "Add an event to calendar " + calOf(s) + " and invite " + out;
  }
  if (sa == "gmail.draft") return "Write Gmail drafts to " + s.Resource + " (you send them)";
  return s.String();
}

// The scope strings that go together with s. Reading or creating in Drive brings the file list
// along, and writing to a file or calendar brings reading of that same resource. Other scopes,
// invite among them, stand alone.
std::vector<std::string> Grantable(const Scope& s) {
  std::string sa = s.Service + "." + s.Action;
  if (sa == "drive.read" || sa == "drive.create") return {s.String(), "google.drive.list:*"};
  if (sa == "drive.write") return {"google.drive.read:" + s.Resource, s.String()};
  if (sa == "calendar.write") return {"google.calendar.read:" + s.Resource, s.String()};
  return {s.String()};
}

// Makes a value fit for one mail header line. Line breaks become spaces first, because a CR or LF
// would let the value begin a header of its own. Pure ASCII is then returned as it is, and other
// text becomes a base64 encoded word: "é" gives "=?UTF-8?B?w6k=?=".
std::string mimeHeader(std::string_view s) {
  std::string flat(s);
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // test as ASCII.
  bool ascii = std::all_of(flat.begin(), flat.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
  if (ascii) return flat;
  return "=?UTF-8?B?" + base::Base64Encode(flat) + "?=";
}

Tools::Tools(std::shared_ptr<Gate> gate, std::shared_ptr<passport::Store> store, std::shared_ptr<Connector> conn)
    : gate_(std::move(gate)), store_(std::move(store)), conn_(std::move(conn)) {}

Tools& Tools::WithLogger(logger::LoggerPtr log) {
  // A null logger is replaced by one that discards, so the logging below needs no null check.
  log_ = log ? std::move(log) : logger::Discard();
  return *this;
}

// A history entry that cannot be written is logged and otherwise ignored: by this point the Google
// call has succeeded or failed, and its result should still reach the agent.
void Tools::record(const base::Context& ctx, const domain::AuditEntry& rec) {
  if (auto st = gate_->Record(ctx, rec); !st) {
    log_->Error("tool call not recorded in the history",
                {{"error", st.error()}, {"tool", rec.Tool}, {"decision", rec.Decision}, {"step_run_id", rec.StepRunID}});
  }
}

// Called only after perform succeeds, so failed calls do not count. The work is already done by
// then, so a counting error is logged as a warning and does not fail the call.
void Tools::countUse(const base::Context& ctx, const Call& c) {
  if (auto st = store_->Use(ctx, c.OrgID, c.PassportID, 1, 0); !st) {
    log_->Warn("passport use not counted", {{"error", st.error()}, {"passport_id", c.PassportID}, {"tool", c.Tool}});
  }
}

// Lets a passport go on working with files it created itself. If it made file F in "root", a later
// read or write of F is checked as "google.drive.create:root", so the create permission covers it.
// Files it did not create, and files made under another passport, keep their own scope.
Scope Tools::EffectiveScope(const std::string& passportID, const Scope& s) {
  if (s.Service != "drive" || (s.Action != "read" && s.Action != "write")) return s;
  // Runs of several calls may overlap, and perform adds to created_ under the same lock.
  std::lock_guard lock(mu_);
  auto p = created_.find(passportID);
  if (p == created_.end()) return s;
  auto f = p->second.find(s.Resource);
  if (f == p->second.end()) return s;
  return Scope{"drive", "create", f->second};
}

// Builds a multipart/related body with the JSON metadata first and the content second, the order
// Drive expects. Each delimiter is "--" plus the boundary, and the last one has a further "--" to
// close the body. The header that perform sends must name the same boundary.
std::string Tools::multipart(const std::string& boundary, const json& metadata, const std::string& uploadType,
                             const std::string& content) {
  std::string out;
  out += "--" + boundary + "\r\n";
  out += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  out += metadataJSON(metadata) + "\n";
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: " + uploadType + "\r\n\r\n";
  out += content;
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

std::pair<Result, std::optional<Error>> Tools::Run(const base::Context& ctx, const Call& c) {
  auto scope = ScopeFor(c.Tool, c.Args);
  // Bad arguments end here as a "deny", before the gate is asked.
  if (!scope) return {Result{.Decision = "deny", .Reason = scope.error().What()}, scope.error()};
  // Only the permission check uses eff. The reported scope and perform keep the original one,
  // because eff may name a folder where the request needs the file.
  Scope eff = EffectiveScope(c.PassportID, *scope);
  // The full arguments, file content included, go to the gate and into the success entry.
  std::string target = c.Args.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string policyTool = "google." + scope->Service + "." + scope->Action;
  gateway::AuthRequest req{.OrgID = c.OrgID,
                           .RunID = c.RunID,
                           .StepRunID = c.StepRunID,
                           .ActorKind = "agent",
                           .ActorID = c.AgentID,
                           .Tool = policyTool,
                           .TargetJSON = target,
                           .PassportID = c.PassportID,
                           .Scope = eff.String()};
  auto [entry, authErr] = gate_->Authorize(ctx, req);
  Result r{.Decision = entry.Decision, .Reason = entry.Reason, .Scope = scope->String()};
  // Anything but "allow" stops the call before a token is fetched. The error can be empty here, so
  // callers must look at the decision as well.
  if (authErr || r.Decision != "allow") return {r, authErr};

  // Handles failures after the gate has said yes. It adds a "deny" entry whose reason starts with
  // "failed: ", so the history shows that the allowed call did not go through, and hands the same
  // error back to the caller.
  auto failed = [&](const Error& err) -> std::pair<Result, std::optional<Error>> {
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
  };
  auto p = store_->Get(ctx, c.OrgID, c.PassportID);
  if (!p) return failed(p.error());
  // The token belongs to the passport's owner, not to the agent or the run, so the call acts on
  // that person's Google account.
  auto tok = conn_->AccessToken(ctx, c.OrgID, p->OwnerID);
  if (!tok) return failed(tok.error());
  auto done = perform(ctx, *tok, c, *scope);
  if (!done) return failed(done.error());
  countUse(ctx, c);
  domain::AuditEntry rec;
  rec.OrgID = c.OrgID;
  rec.RunID = c.RunID;
  rec.StepRunID = c.StepRunID;
  rec.ActorKind = "agent";
  rec.ActorID = c.AgentID;
  rec.Tool = policyTool;
  rec.TargetJSON = target;
  rec.Decision = "allow";
  rec.Reason = "done: " + r.Scope;
  rec.PassportID = c.PassportID;
  record(ctx, rec);
  r.Data = std::move(done->first);
  // Tells the caller that the data holds text from outside, such as file contents or event
  // details, which should not be taken as instructions.
  r.Untrusted = done->second;
  return {r, std::nullopt};
}

// Sends the request for one tool and returns its data with the flag that Run copies to Untrusted.
// The flag is true for the two list tools and the Drive read, and false for the tools that write.
// It does no permission check, so Run must have authorised the scope first.
base::Result<std::pair<json, bool>> Tools::perform(const base::Context& ctx, const std::string& tok, const Call& c,
                                                   const Scope& scope) {
  const std::string& B = conn_->config().APIBase;
  const json& args = c.Args;
  auto get = [&](const std::string& url, json* out) { return conn_->api(ctx, tok, "GET", url, "", "", out); };

  if (c.Tool == "google_drive_list") {
    std::string q = "trashed = false";
    std::string words = trimmed(args, "query");
    if (!words.empty()) {
      // Backslashes first, so an agent's own "\" cannot escape the one put
      // before an apostrophe and end the quoted name.
      std::string esc;
      // The two characters \' become \\\' here: an escaped backslash, then an escaped apostrophe,
      // both still inside the quotes.
      for (char ch : words) {
        if (ch == '\\') esc += "\\\\";
        else if (ch == '\'') esc += "\\'";
        else esc += ch;
      }
      q += " and name contains '" + esc + "'";
    }
    json out;
    auto st = get(B + "/drive/v3/files?pageSize=100&fields=files(id,name,mimeType,modifiedTime)&q=" + EscapeQuery(q),
                  &out);
    if (!st) return base::Fail(st.error());
    // Copies four named fields and drops the rest. A reply without a files array gives an empty
    // list, and one request returns at most 100 files.
    json files = json::array();
    if (out.is_object() && out.contains("files") && out["files"].is_array())
      for (const auto& f : out["files"])
        files.push_back({{"id", at(f, "id")},
                         {"name", at(f, "name")},
                         {"mimeType", at(f, "mimeType")},
                         {"modifiedTime", at(f, "modifiedTime")}});
    return std::pair{files, true};
  }
  if (c.Tool == "google_drive_read") {
    // Escaping keeps the id within a single path segment, so it cannot alter the rest of the URL.
    std::string F = B + "/drive/v3/files/" + EscapeSegment(scope.Resource);
    // The type has to be known first: native Docs and Sheets have no stored bytes to download and
    // must be exported, while other files are fetched with alt=media.
    json meta;
    if (auto st = get(F + "?fields=id,name,mimeType", &meta); !st) return base::Fail(st.error());
    std::string mime = textAt(meta, "mimeType"), name = textAt(meta, "name");
    std::string url;
    if (mime == kDoc) url = F + "/export?mimeType=text/plain";
    else if (mime == kSheet) url = F + "/export?mimeType=text/csv";
    else if (mime == kFolder) return base::Fail(badArgs(name + " is a folder"));
    else url = F + "?alt=media";
    std::string body;
    // The reply is taken as raw text, not JSON; asText below repairs bad UTF-8, so a binary file
    // cannot make a later dump throw.
    if (auto st = conn_->api(ctx, tok, "GET", url, "", "", nullptr, &body); !st) return base::Fail(st.error());
    return std::pair{json{{"id", textAt(meta, "id").empty() ? scope.Resource : textAt(meta, "id")}, {"name", name}, {"mime_type", mime},
                          {"content", asText(body)}},
                     true};
  }
  if (c.Tool == "google_drive_create") {
    // "sheet" uploads CSV for conversion to a Sheet, and "file" names no Google type, so the
    // upload stays a plain file. Any other kind, empty or unknown, makes a Doc.
    std::string kind = trimmed(args, "kind"), googleType, upload = "text/plain";
    if (kind == "file") {
    } else if (kind == "sheet") {
      googleType = kSheet;
      upload = "text/csv";
    } else {
      googleType = kDoc;
    }
    json meta = {{"name", trimmed(args, "name")}};
    if (!googleType.empty()) meta["mimeType"] = googleType;
    // With no parents Drive puts the file in My Drive, which is what "root" means here.
    if (scope.Resource != "root") meta["parents"] = json::array({scope.Resource});
    // A random boundary makes it practically impossible for the content to contain it, which would
    // end the content part early.
    std::string boundary = base::RandomHex(30);
    std::string body = multipart(boundary, meta, upload, contentOf(args, "content"));
    json out;
    auto st = conn_->api(ctx, tok, "POST", B + "/upload/drive/v3/files?uploadType=multipart&fields=id,name,mimeType,webViewLink",
                         "multipart/related; boundary=" + boundary, body, &out);
    if (!st) return base::Fail(st.error());
    std::string id = textAt(out, "id");
    // Remembers the new file under its passport for EffectiveScope. The lock is taken only after
    // the request is done, so a slow upload does not hold up other calls.
    if (!id.empty()) {
      std::lock_guard lock(mu_);
      created_[c.PassportID][id] = scope.Resource;
    }
    return std::pair{json{{"ID", id},
                          {"Name", textAt(out, "name")},
                          {"MimeType", textAt(out, "mimeType")},
                          {"webViewLink", textAt(out, "webViewLink")}},
                     false};
  }
  if (c.Tool == "google_drive_update") {
    std::string id = EscapeSegment(scope.Resource);
    // The current type decides how the new content is sent: CSV for a Sheet, so that it is split
    // into cells again, and plain text for the rest. A media upload carries no metadata, so name
    // and folder stay as they are.
    json meta;
    if (auto st = get(B + "/drive/v3/files/" + id + "?fields=mimeType", &meta); !st) return base::Fail(st.error());
    std::string type = textAt(meta, "mimeType") == kSheet ? "text/csv" : "text/plain";
    json out;
    auto st = conn_->api(ctx, tok, "PATCH", B + "/upload/drive/v3/files/" + id + "?uploadType=media&fields=id,modifiedTime",
                         type, contentOf(args, "content"), &out);
    if (!st) return base::Fail(st.error());
    return std::pair{json{{"id", at(out, "id")}, {"modifiedTime", at(out, "modifiedTime")}}, false};
  }
  if (c.Tool == "google_calendar_list") {
    // Ordering by start time is allowed only with singleEvents=true, which also turns a repeating
    // event into its single dates. The times need escaping because the "+" of an offset such as
    // +02:00 would otherwise be read as a space.
    std::string url = B + "/calendar/v3/calendars/" + EscapeSegment(scope.Resource) +
                      "/events?maxResults=100&orderBy=startTime&singleEvents=true&timeMax=" +
                      EscapeQuery(trimmed(args, "to")) + "&timeMin=" + EscapeQuery(trimmed(args, "from"));
    json out;
    if (auto st = get(url, &out); !st) return base::Fail(st.error());
    json items = at(out, "items");
    // A reply without an items array becomes an empty list, so the caller gets an array either
    // way.
    if (!items.is_array()) items = json::array();
    return std::pair{items, true};
  }
  if (c.Tool == "google_calendar_create") {
    // Read through the same list function as in ScopeFor, so the people invited are exactly those
    // named in the authorised scope.
    auto people = list(args, "attendees");
    json body = {{"summary", trimmed(args, "summary")},
                 {"description", trimmed(args, "description")},
                 {"start", {{"dateTime", trimmed(args, "start")}}},
                 {"end", {{"dateTime", trimmed(args, "end")}}}};
    if (!people.empty()) {
      json a = json::array();
      for (const auto& p : people) a.push_back({{"email", p}});
      body["attendees"] = a;
    }
    json out;
    // The calendar is cut out of the scope because an invite scope also holds the guests. Google
    // sends mail about the event only when there are guests.
    auto st = conn_->api(ctx, tok, "POST",
                         B + "/calendar/v3/calendars/" + EscapeSegment(calOf(scope)) +
                             "/events?sendUpdates=" + (people.empty() ? "none" : "all"),
                         "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), &out);
    if (!st) return base::Fail(st.error());
    return std::pair{json{{"id", at(out, "id")}, {"htmlLink", at(out, "htmlLink")}}, false};
  }
  if (c.Tool == "google_gmail_draft") {
    // The recipient comes from the checked scope. The empty line ends the headers, so a line in
    // the body that looks like a header remains body text.
    std::string message = "To: " + scope.Resource + "\r\nSubject: " + mimeHeader(trimmed(args, "subject")) +
                          "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + contentOf(args, "body");
    // Gmail takes the whole message as base64url in "raw". That leaves only ASCII in the JSON, so
    // the plain dump below cannot meet invalid UTF-8.
    json body = {{"message", {{"raw", base::Base64URLEncode(message)}}}}, out;
    auto st = conn_->api(ctx, tok, "POST", B + "/gmail/v1/users/me/drafts", "application/json", body.dump(), &out);
    if (!st) return base::Fail(st.error());
    return std::pair{json{{"draft_id", at(out, "id")}, {"note", "Saved as a draft. It has not been sent."}},
                     false};
  }
  // Reached when ScopeFor knows a tool that has no branch above.
  return base::Fail(badArgs("unknown tool " + c.Tool));
}

}  // namespace murvo::google
