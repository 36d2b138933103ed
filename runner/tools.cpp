/*
 * Tells the model which tools it has and runs the calls it sends back. Run parses the arguments
 * and asks the gateway to authorise a built-in tool before Execute picks its handler; tools loaded
 * by LoadMCP skip that question because the gateway judges them when the call arrives. File tools
 * work on the local disk through Resolve, while fetch, browse, desktop, split and MCP calls travel
 * over the Wire. Handlers that change a file keep one order, Resolve, Remember, WriteWhole,
 * Changed, which UndoEdit and ChangedFiles rely on. The mutex mu_ guards the MCP table, undo
 * stacks, changed set and checklist, and is not held during a wire call.
 */
#include "runner/tools.hpp"

#include <fnmatch.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/base64.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "runner/process.hpp"

// POSIX leaves the declaration of environ to the program. Shell walks this array to build the
// environment of its child.
extern char** environ;

namespace murvo::runner {

namespace fs = std::filesystem;
using namespace contract;
using base::Base64Decode;

namespace {

constexpr size_t kMaxToolText = 65536;      // what one tool result may hand the model
// Also the bound for edit and insert, and for the old contents that Remember keeps for undo.
constexpr size_t kMaxReadFile = 8388608;    // files larger than this are not read whole
// Grep passes over larger files without a word in its result.
constexpr size_t kMaxGrepFile = 4194304;
constexpr int kMaxGrepMatches = 200;
constexpr int kMaxFindEntries = 500;
constexpr int64_t kDefaultShellSeconds = 120;
// Shell lowers a longer request to this value instead of refusing it.
constexpr int64_t kMaxShellSeconds = 1800;

// Shortens tool output to about n bytes and makes it valid UTF-8, so that it can go into JSON. The
// closing note comes on top of n and gives the full size: 70000 bytes of input keep at most the
// first 65536 and end with "[... cut: 70000 bytes in all]".
std::string Cut(std::string_view s, size_t n = kMaxToolText) {
  if (s.size() <= n) return base::ToValidUTF8(s);
  std::string out = base::ToValidUTF8(base::TruncateUTF8(s, n));
  out += fmt::format("\n[... cut: {} bytes in all]", s.size());
  return out;
}

// Sets the error outcome and puts "error: " before the text. Denials are built by hand elsewhere,
// because they carry a different outcome and no such prefix.
ToolResult Err(std::string text) {
  ToolResult r;
  r.outcome = std::string(kOutcomeError);
  r.text = "error: " + std::move(text);
  return r;
}
// Leaves the outcome at the default of ToolResult; Shell overwrites it afterwards when the command
// failed.
ToolResult OK(std::string text) {
  ToolResult r;
  r.text = std::move(text);
  return r;
}

// A missing key, a value of another type and an empty string all come back as "". A caller that
// must tell them apart has to look at the JSON itself, as Write does for content.
std::string Str(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
// Accepts a number or a string that is a whole decimal number, since a model may quote its
// integers. "12" gives 12, while "12abc" and "" give def, because the end pointer must reach the
// terminator and the string may not be empty.
int64_t Int(const json& a, const char* key, int64_t def = 0) {
  auto it = a.find(key);
  if (it == a.end()) return def;
  if (it->is_number()) return it->get<int64_t>();
  if (it->is_string()) {
    char* end = nullptr;
    std::string s = it->get<std::string>();
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (end && *end == '\0' && !s.empty()) return v;
  }
  return def;
}
// Only a real JSON true counts; the string "true" or the number 1 reads as false.
bool Bool(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// One parameter of a tool, as a JSON Schema property.
json Prop(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// Wraps a tool in the function-calling form: a name, a description and an object schema for the
// parameters. An empty required list becomes an empty JSON array, not null.
json Fn(const char* name, const char* description, json properties, std::vector<std::string> required) {
  json params = {{"type", "object"}, {"properties", std::move(properties)}};
  params["required"] = required;
  return json{{"type", "function"},
              {"function", {{"name", name}, {"description", description}, {"parameters", std::move(params)}}}};
}

// Reads a file into out and returns false when it cannot be opened or grows past max. The size is
// checked while reading, so a file that grows after the caller looked at its size is still
// bounded. After a false, out may hold part of the file and must not be used.
bool ReadWhole(const std::string& path, std::string& out, size_t max) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.clear();
  char buf[65536];
  while (f) {
    // The last read normally comes up short and sets the fail state, yet gcount still reports the
    // bytes it got. They must be appended before the loop tests the stream again, or the tail of
    // the file would be lost.
    f.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(f.gcount()));
    if (out.size() > max) return false;
  }
  return true;
}

// The old contents are gone as soon as the stream opens, because of trunc. Callers therefore run
// Remember first.
bool WriteWhole(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Takes a NUL byte in the first 8192 bytes as the sign of a binary file; later ones are not looked
// for.
bool LooksBinary(std::string_view s) { return s.substr(0, 8192).find('\0') != std::string_view::npos; }

// Encodes byte by byte for use inside a query value, leaving letters, digits and - _ . ~ as they
// are. "a b&c" becomes "a%20b%26c". The loop variable is unsigned because isalnum is undefined for
// negative values, which bytes above 127 could otherwise be.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Replaces each byte outside letters, digits, "_" and "-" with one "_", so "my.server" becomes
// "my_server". Different names can end up equal, which is why LoadMCP looks for collisions and
// keeps the original names.
std::string Sanitize(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_');
  return out;
}

// The text of an error answer from the gateway: its "error" key when the body
// is JSON with one, else the body itself.
std::string AnswerError(const HostAnswer& a) {
  // A failure reported by the wire itself comes first, since there may then be no body worth
  // reading.
  if (!a.error.empty()) return a.error;
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is no
  // object, so both lookups are passed over and the raw body is used.
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  if (j.is_object() && j.contains("reason") && j["reason"].is_string()) return j["reason"].get<std::string>();
  std::string body = std::string(base::TrimSpace(a.body));
  if (body.empty()) return fmt::format("status {}", a.status);
  return fmt::format("status {}: {}", a.status, Cut(body, 2000));
}

}  // namespace

// Sends one request to the gateway and returns its answer unjudged; callers check status
// themselves. The path of the configured gateway URL is put before the given path, so a gateway
// mounted below a prefix is reached too. The content type is sent only along with a body, and the
// bearer token only when the step has one.
HostAnswer GatewayRequest(Wire& wire, const Env& env, const base::Context& ctx, std::string method, std::string path,
                          std::string body, std::string content_type) {
  HostCall call;
  call.target = std::string(kTargetGateway);
  call.method = std::move(method);
  call.path = Env::PathOf(env.gateway_url) + path;
  std::map<std::string, std::string> headers;
  if (!body.empty()) headers["Content-Type"] = std::move(content_type);
  headers["Accept"] = "application/json";
  if (!env.step_token.empty()) headers["Authorization"] = "Bearer " + env.step_token;
  call.headers = std::move(headers);
  call.body = std::move(body);
  return wire.Call(ctx, std::move(call));
}

// Brings the workspace root into canonical form once. Resolve compares canonical paths against it,
// so a root that still ran through a symlink would make files inside the workspace look as if they
// were outside. On an error the configured path is used as it stands.
Toolbox::Toolbox(Wire& wire, const Env& env) : wire_(wire), env_(env) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(env.workspace, ec), ec);
  root_ = ec ? env.workspace : r.string();
}

// Builds the tool list for the model: the built-in tools first, then what LoadMCP found. A new
// built-in tool also needs its name in the known list of Run and a branch in Execute, otherwise
// the model is offered a tool that is answered as unknown.
json Toolbox::Definitions() const {
  json tools = json::array();
  tools.push_back(Fn("read", "Read a text file of the workspace. Lines come numbered.",
                     {{"path", Prop("string", "file path, relative to the workspace")},
                      {"offset", Prop("integer", "first line to read, from 1")},
                      {"limit", Prop("integer", "how many lines to read (default 2000)")}},
                     {"path"}));
  tools.push_back(Fn("grep", "Search file contents with an extended regular expression.",
                     {{"pattern", Prop("string", "POSIX extended regular expression")},
                      {"path", Prop("string", "file or folder to search (default: the workspace)")},
                      {"glob", Prop("string", "only files whose name matches this glob, like *.py")},
                      {"ignore_case", Prop("boolean", "match without regard to case")}},
                     {"pattern"}));
  tools.push_back(Fn("find", "List files and folders whose path matches a glob.",
                     {{"pattern", Prop("string", "glob such as *.md or src/*.cpp (default: everything)")},
                      {"path", Prop("string", "folder to look in (default: the workspace)")}},
                     {}));
  tools.push_back(Fn("write", "Create or replace a file with the given content.",
                     {{"path", Prop("string", "file path, relative to the workspace")},
                      {"content", Prop("string", "the whole new content")}},
                     {"path", "content"}));
  tools.push_back(Fn("edit", "Replace text in a file. old_text must occur exactly once unless replace_all is set.",
                     {{"path", Prop("string", "file path")},
                      {"old_text", Prop("string", "text to replace, exactly as it stands")},
                      {"new_text", Prop("string", "replacement text")},
                      {"replace_all", Prop("boolean", "replace every occurrence")}},
                     {"path", "old_text", "new_text"}));
  tools.push_back(Fn("insert", "Insert text after a line of a file (line 0 inserts at the top).",
                     {{"path", Prop("string", "file path")},
                      {"line", Prop("integer", "the line after which to insert")},
                      {"text", Prop("string", "text to insert")}},
                     {"path", "line", "text"}));
  tools.push_back(Fn("undo_edit", "Undo the last write, edit or insert made to a file.",
                     {{"path", Prop("string", "file path")}}, {"path"}));
  tools.push_back(Fn("shell", "Run a shell command in the workspace and get its output and exit status.",
                     {{"command", Prop("string", "the command line, run by /bin/sh -c")},
                      {"timeout_seconds", Prop("integer", "time limit (default 120, at most 1800)")}},
                     {"command"}));
  tools.push_back(Fn("fetch", "Fetch a public web page as readable text.",
                     {{"url", Prop("string", "http or https address")}}, {"url"}));
  tools.push_back(Fn("browse",
                     "Use the web browser: goto (url), extract (numbered elements), click (ref), type (ref, text), "
                     "scroll, wait_for (text, timeout_ms), screenshot, accessibility, open_tab, switch_tab (tab_id), "
                     "close_tab (tab_id).",
                     {{"action", Prop("string", "the browser action")},
                      {"url", Prop("string", "address for goto")},
                      {"ref", Prop("integer", "element number from extract")},
                      {"text", Prop("string", "text to type, or the condition of wait_for")},
                      {"timeout_ms", Prop("integer", "time limit of wait_for")},
                      {"tab_id", Prop("string", "tab for switch_tab and close_tab")}},
                     {"action"}));
  tools.push_back(Fn("screen", "Take a screenshot of the computer's display.", json::object(), {}));
  tools.push_back(Fn("click", "Click on the display.",
                     {{"x", Prop("integer", "x position")},
                      {"y", Prop("integer", "y position")},
                      {"button", Prop("integer", "mouse button: 1 left (default), 2 middle, 3 right")}},
                     {"x", "y"}));
  tools.push_back(Fn("key", "Press keys on the display, like Return or ctrl+s.",
                     {{"keys", Prop("string", "key names as xdotool knows them")}}, {"keys"}));
  tools.push_back(Fn("type", "Type text on the display.", {{"text", Prop("string", "text to type")}}, {"text"}));
  json item = {{"type", "object"},
               {"properties",
                {{"id", Prop("string", "a stable id of the item")},
                 {"title", Prop("string", "what the item is")},
                 {"status", Prop("string", "pending, in_progress or done")}}},
               {"required", {"title", "status"}}};
  tools.push_back(Fn("tasks", "Set the checklist of this step: the whole list, every time.",
                     {{"items", json{{"type", "array"}, {"items", item}, {"description", "the checklist"}}}},
                     {"items"}));
  tools.push_back(Fn("ask_person", "Ask the person a question and wait for the answer (up to three minutes).",
                     {{"question", Prop("string", "the question")},
                      {"context", Prop("string", "what the person needs to know to answer")}},
                     {"question"}));
  tools.push_back(Fn("handoff", "Hand the rest of the work on and end this step, with a note for whoever continues.",
                     {{"note", Prop("string", "what was done and what is left")},
                      {"to_role", Prop("string", "the role that should continue, if any")}},
                     {"note"}));
  json step = {{"type", "object"},
               {"properties",
                {{"role", Prop("string", "role of the sub-step (default: this step's)")},
                 {"instruction", Prop("string", "what the sub-step must do")},
                 {"computer_class", Prop("string", "computer class, if it needs another")}}},
               {"required", {"instruction"}}};
  tools.push_back(Fn("split", "Propose to break the rest of this step into smaller steps that run after it.",
                     {{"reason", Prop("string", "why the work should be split")},
                      {"steps", json{{"type", "array"}, {"items", step}, {"description", "the sub-steps, in order"}}}},
                     {"reason", "steps"}));
  std::lock_guard lk(mu_);
  for (const auto& [fname, t] : mcp_) {
    // A server may send no schema or one that is not an object. The tool is then offered with an
    // object schema without properties, so that parameters is always an object.
    json schema = t.schema.is_object() ? t.schema : json{{"type", "object"}, {"properties", json::object()}};
    tools.push_back(json{{"type", "function"},
                         {"function",
                          {{"name", fname},
                           {"description", fmt::format("[{} MCP server] {}", t.server, t.description)},
                           {"parameters", schema}}}});
  }
  return tools;
}

// Names the built-in tools that change neither files nor the display. MCP tools are not among
// them, whatever they do, and neither are browse and shell, which can act as well as read.
bool Toolbox::ReadOnly(const std::string& name) const {
  return name == "read" || name == "grep" || name == "find" || name == "fetch";
}

// Turns the function name the model uses into the name that policy rules are written against.
// Names not in the MCP table come back unchanged. A tool prefix that repeats the server is
// dropped: server "files" with tool "files_read" gives "mcp.files.read", and so does the tool
// "read".
std::string Toolbox::PolicyName(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = mcp_.find(name);
  if (it == mcp_.end()) return name;
  const MCPTool& t = it->second;
  if (t.server == "quibra") return "quibra." + t.tool;
  std::string bare = t.tool;
  if (base::HasPrefix(bare, t.server + "_")) bare = bare.substr(t.server.size() + 1);
  return "mcp." + t.server + "." + bare;
}

// Asks the gateway for the MCP servers and registers their tools under names a model may call. A
// failure is logged and leaves the built-in tools usable. The table is not cleared first, so a
// second call would list the same tools again under numbered names.
void Toolbox::LoadMCP(const base::Context& ctx) {
  HostAnswer a = GatewayRequest(wire_, env_, ctx, "GET", "/api/v1/gw/mcp/servers", "");
  if (a.status != 200) {
    wire_.Log("MCP tools unavailable: " + AnswerError(a));
    return;
  }
  auto j = json::parse(a.body, nullptr, false);
  if (!j.is_object() || !j.contains("servers") || !j["servers"].is_array()) {
    wire_.Log("MCP tools unavailable: the server listing is malformed");
    return;
  }
  // Taken after the request has been answered, so a slow gateway does not block other users of
  // mu_.
  std::lock_guard lk(mu_);
  for (const auto& s : j["servers"]) {
    // A malformed entry is passed over by itself; the other servers and tools still load.
    if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
    std::string server = s["name"].get<std::string>();
    if (!s.contains("tools") || !s["tools"].is_array()) continue;
    for (const auto& t : s["tools"]) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
      MCPTool m;
      // The original server and tool names are kept because the cleaned function name cannot be
      // turned back into them. CallMCP sends these two to the gateway.
      m.server = server;
      m.tool = t["name"].get<std::string>();
      if (t.contains("description") && t["description"].is_string()) m.description = t["description"].get<std::string>();
      if (t.contains("inputSchema")) m.schema = t["inputSchema"];
      // Function names allow letters, digits, "_" and "-", at most 64.
      std::string fname = "mcp__" + Sanitize(server) + "__" + Sanitize(m.tool);
      if (fname.size() > 64) fname.resize(64);
      // Two tools can share a name after cleaning or cutting, and the second would replace the
      // first in the map. A full 64-character name is cut to 62 and gets "_2", then "_3" in its
      // place if that is taken too. A short name just grows by the suffix.
      for (int n = 2; mcp_.count(fname); ++n) {
        std::string suffix = "_" + std::to_string(n);
        fname = fname.substr(0, std::min(fname.size(), 64 - suffix.size())) + suffix;
      }
      mcp_[fname] = std::move(m);
    }
  }
}

// Asks the gateway whether a call may run. Each path that ends early leaves allowed unset and
// fills in a reason, so no answer, an unreadable answer or an empty decision does not let the call
// through.
Toolbox::Decision Toolbox::Authorize(const base::Context& ctx, const std::string& policy_tool,
                                     const std::string& target_json) {
  Decision d;
  auto body = Encode(AuthRequestPayload{policy_tool, target_json});
  if (!body) {
    d.reason = "the call's target is not valid JSON";
    return d;
  }
  HostAnswer a = GatewayRequest(wire_, env_, ctx, "POST", "/api/v1/gw/authorize", *body);
  // Status 0 means that no HTTP answer came back, so there is no body to decode.
  if (a.status == 0) {
    d.reason = "authorisation failed: " + (a.error.empty() ? std::string("no answer") : a.error);
    return d;
  }
  auto dec = DecodeAuthorizeDecision(a.body);
  if (!dec || dec->decision.empty()) {
    d.reason = "authorisation failed: " + AnswerError(a);
    return d;
  }
  // Both the word and the status must agree: "allow" in the body of an error answer does not
  // count.
  d.allowed = dec->decision == "allow" && a.status >= 200 && a.status < 300;
  d.reason = dec->reason;
  d.person_answered = dec->person_answered;
  if (!d.allowed && d.reason.empty()) d.reason = "the gateway answered " + dec->decision;
  // This runs after the fallback above, so an "ask" without a reason reads "the policy routes this
  // to a person but no question was put: the gateway answered ask".
  if (dec->decision == "ask") d.reason = "the policy routes this to a person but no question was put: " + d.reason;
  return d;
}

// The entry point for a call from the model. Bad arguments, unknown tools and denials come back as
// results the model can read, not as exceptions. The name is checked before the gateway is asked,
// so nobody is asked to approve a tool that does not exist.
ToolResult Toolbox::Run(const base::Context& ctx, const ToolCall& call) {
  json args = json::object();
  // Empty or blank arguments count as {}, which suits tools without parameters such as screen.
  if (!base::TrimSpace(call.args).empty()) {
    args = json::parse(call.args, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return Err("the arguments are not a JSON object");
  }
  bool known = call.name == "read" || call.name == "grep" || call.name == "find" || call.name == "write" ||
               call.name == "edit" || call.name == "insert" || call.name == "undo_edit" || call.name == "shell" ||
               call.name == "fetch" || call.name == "browse" || call.name == "screen" || call.name == "click" ||
               call.name == "key" || call.name == "type" || call.name == "tasks" || call.name == "ask_person" ||
               call.name == "handoff" || call.name == "split";
  {
    std::lock_guard lk(mu_);
    if (mcp_.count(call.name)) known = true;
  }
  if (!known) return Err("unknown tool " + base::Quote(call.name));

  // The whole argument object is what the policy judges, so a rule can look at the path, the
  // command or the address. The replace handler stops dump from throwing on bytes that are not
  // valid UTF-8.
  std::string target = args.dump(-1, ' ', false, json::error_handler_t::replace);
  if (call.name == "ask_person") {
    // The authorisation is the question: the person's answer comes back as
    // the decision's reason. A rule may allow the question without putting
    // it to anyone; the agent is then told so, not that a person answered.
    std::string question = Str(args, "question");
    if (base::TrimSpace(question).empty()) return Err("question is required");
    // Rebuilt from the two known fields, so other arguments of the call are not sent along with
    // the question.
    json t = {{"question", question}};
    if (!Str(args, "context").empty()) t["context"] = Str(args, "context");
    Decision d = Authorize(ctx, "ask_person", t.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!d.allowed) {
      ToolResult r;
      r.outcome = std::string(kOutcomeDenied);
      r.text = "no answer: " + d.reason;
      return r;
    }
    if (!d.person_answered) {
      return OK("No one was asked: the policy allowed this question without putting it to a person (" + d.reason +
                "). Decide for yourself, and say in your summary what you decided and that no person answered.");
    }
    return OK("The person answered: " + d.reason);
  }
  // The gateway judges the calls of the tools it offers, once, where the
  // agent cannot skip it; asking here as well would ask the person twice.
  bool gatewayTool = false;
  {
    std::lock_guard lk(mu_);
    gatewayTool = mcp_.count(call.name) > 0;
  }
  if (gatewayTool) {
    if (ctx.Done()) return Err("cancelled");
    return Execute(ctx, call.name, args);
  }
  Decision d = Authorize(ctx, PolicyName(call.name), target);
  if (!d.allowed) {
    ToolResult r;
    r.outcome = std::string(kOutcomeDenied);
    r.text = "permission denied: " + d.reason;
    return r;
  }
  // Authorisation can wait a long time for a person. The step may have been cancelled meanwhile,
  // and a call approved too late must not start.
  if (ctx.Done()) return Err("cancelled");
  return Execute(ctx, call.name, args);
}

// Picks the handler by name and does no permission check, so calls have to come through Run.
// ask_person has no branch here because Run answers it completely. A name that is no built-in tool
// is looked up in the MCP table.
ToolResult Toolbox::Execute(const base::Context& ctx, const std::string& name, const json& a) {
  if (name == "read") return Read(a);
  if (name == "grep") return Grep(a);
  if (name == "find") return Find(a);
  if (name == "write") return Write(a);
  if (name == "edit") return Edit(a);
  if (name == "insert") return Insert(a);
  if (name == "undo_edit") return UndoEdit(a);
  if (name == "shell") return Shell(ctx, a);
  if (name == "fetch") return Fetch(ctx, a);
  if (name == "browse") return Browse(ctx, a);
  if (name == "screen" || name == "click" || name == "key" || name == "type") return Desktop(ctx, name, a);
  if (name == "tasks") return Tasks(a);
  if (name == "split") return Split(ctx, a);
  if (name == "handoff") return Handoff(a);
  MCPTool t;
  {
    std::lock_guard lk(mu_);
    auto it = mcp_.find(name);
    if (it == mcp_.end()) return Err("unknown tool " + base::Quote(name));
    // Copied under the lock, so that CallMCP can wait for the gateway without holding mu_ or
    // pointing into the table.
    t = it->second;
  }
  return CallMCP(ctx, t, a);
}

// Turns a path from the model into a canonical absolute path beneath the root, or an error.
// Absolute input is accepted when it lies inside. The file need not exist. Because the result is
// canonical, different spellings of one file share one undo stack.
base::Result<std::string> Toolbox::Resolve(const std::string& rel) const {
  if (rel.empty()) return base::Failf("path is required");
  if (rel.find('\0') != std::string::npos) return base::Failf("path holds a NUL byte");
  fs::path root(root_);
  fs::path p = fs::path(rel).is_absolute() ? fs::path(rel) : root / rel;
  p = p.lexically_normal();
  // Compares whole path components, not characters. With the root /w, "/w/a/b" gives "a/b" and
  // passes, "/work" gives "../work" and fails, and the root itself gives "." and passes.
  auto inside = [&](const fs::path& x) {
    auto r = x.lexically_relative(root);
    return !r.empty() && *r.begin() != "..";
  };
  // Tested before the disk is touched: "../x" is refused by its text alone. The test after
  // weakly_canonical catches what only the disk can show, such as a link that points elsewhere.
  if (!inside(p)) return base::Failf("path {} is outside the workspace", base::Quote(rel));
  // Follow symlinks in the part that exists: they must stay beneath the root.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return base::Failf("path {}: {}", base::Quote(rel), ec.message());
  if (!inside(real)) return base::Failf("path {} leads outside the workspace", base::Quote(rel));
  return real.string();
}

// Gives the path as shown to the model and as stored in changed_. It takes no lock, so it may be
// called with mu_ held. A path that cannot be expressed relative to the root comes back as it was.
std::string Toolbox::Relative(const std::string& abs) const {
  auto r = fs::path(abs).lexically_relative(root_);
  return r.empty() ? abs : r.string();
}

// Pushes the present contents of a file on its undo stack and must run before the file is written.
// An empty optional on the stack makes UndoEdit remove the file instead of writing it back.
void Toolbox::Remember(const std::string& abs) {
  std::optional<std::string> before;
  std::string content;
  std::error_code ec;
  if (fs::is_regular_file(abs, ec) && ReadWhole(abs, content, kMaxReadFile)) before = std::move(content);
  std::lock_guard lk(mu_);
  auto& stack = undo_[abs];
  stack.push_back(std::move(before));
  // Keeps the last 20 states for each file; the 21st change pushes out the oldest.
  if (stack.size() > 20) stack.erase(stack.begin());
}

// Called after a successful write, so a failed one is not reported by ChangedFiles. The set holds
// a path once, however often the file changes.
void Toolbox::Changed(const std::string& abs) {
  std::lock_guard lk(mu_);
  changed_.insert(Relative(abs));
}

ToolResult Toolbox::Read(const json& a) {
  auto p = Resolve(Str(a, "path"));
  if (!p) return Err(p.error().What());
  std::error_code ec;
  if (fs::is_directory(*p, ec)) return Err(Str(a, "path") + " is a folder; use find to list it");
  auto size = fs::file_size(*p, ec);
  if (ec) return Err(fmt::format("{}: {}", Str(a, "path"), ec.message()));
  // Tested before reading, to give the model the size and a way forward. ReadWhole applies the
  // same bound again.
  if (size > kMaxReadFile) return Err(fmt::format("{} is {} bytes, too large to read; use grep or shell", Str(a, "path"), size));
  std::string content;
  if (!ReadWhole(*p, content, kMaxReadFile)) return Err("cannot read " + Str(a, "path"));
  // Reported as a success with the size, since raw bytes would be of no use as text.
  if (LooksBinary(content)) return OK(fmt::format("{} is a binary file of {} bytes", Str(a, "path"), content.size()));
  int64_t offset = std::max<int64_t>(1, Int(a, "offset", 1));
  int64_t limit = Int(a, "limit", 2000);
  if (limit <= 0) limit = 2000;
  std::string out;
  std::istringstream in(content);
  std::string line;
  int64_t n = 0, shown = 0;
  while (std::getline(in, line)) {
    ++n;
    if (n < offset) continue;
    if (shown >= limit || out.size() > kMaxToolText) {
      out += fmt::format("[... more lines from {}; read on with offset]\n", n);
      break;
    }
    out += fmt::format("{:6}\t{}\n", n, line);
    ++shown;
  }
  if (content.empty()) return OK("(empty file)");
  // Nothing was shown although the file has content, so the offset lies past the end. For offset
  // 10 in a file of three lines the answer is "(the file has 3 lines)", which lets the model
  // correct itself.
  if (out.empty()) return OK(fmt::format("(the file has {} lines)", n));
  return OK(Cut(out));
}

// Searches one file or a whole tree line by line and reports path:line:text, with the path
// relative to the workspace even when the search starts in a subfolder.
ToolResult Toolbox::Grep(const json& a) {
  std::string pattern = Str(a, "pattern");
  if (pattern.empty()) return Err("pattern is required");
  std::string where = Str(a, "path");
  auto p = Resolve(where.empty() ? "." : where);
  if (!p) return Err(p.error().What());
  regex_t re;
  // REG_NOSUB is enough because the question is only whether a line matches, not where.
  int flags = REG_EXTENDED | REG_NOSUB | (Bool(a, "ignore_case") ? REG_ICASE : 0);
  if (int rc = regcomp(&re, pattern.c_str(), flags); rc != 0) {
    char msg[256];
    regerror(rc, &re, msg, sizeof msg);
    return Err(std::string("bad pattern: ") + msg);
  }
  std::string glob = Str(a, "glob");
  std::string out;
  int matches = 0;
  // Used for a single file and for each file of the walk alike. The glob is tested against the
  // bare file name, so it can also exclude a file that was named directly in path.
  auto search = [&](const fs::path& file) {
    if (matches >= kMaxGrepMatches) return;
    if (!glob.empty() && fnmatch(glob.c_str(), file.filename().c_str(), 0) != 0) return;
    std::error_code ec;
    // On an error file_size returns the largest possible value, so the comparison already rejects
    // the file; ec is tested as well.
    if (fs::file_size(file, ec) > kMaxGrepFile || ec) return;
    std::string content;
    if (!ReadWhole(file.string(), content, kMaxGrepFile) || LooksBinary(content)) return;
    std::istringstream in(content);
    std::string line;
    int n = 0;
    while (std::getline(in, line) && matches < kMaxGrepMatches) {
      ++n;
      if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) {
        // Long lines are cut to 300 bytes, so that one minified file does not fill the result.
        out += fmt::format("{}:{}:{}\n", Relative(file.string()), n, base::TruncateUTF8(line, 300));
        ++matches;
      }
    }
  };
  std::error_code ec;
  if (fs::is_directory(*p, ec)) {
    for (auto it = fs::recursive_directory_iterator(*p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && it->path().filename() == ".git") {
        // Keeps the walk from entering .git. The call must come before the iterator advances,
        // which the continue brings about.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) search(it->path());
      if (matches >= kMaxGrepMatches) break;
    }
  } else {
    search(*p);
  }
  // The compiled pattern must be freed on each way out. There is no return between regcomp
  // succeeding and this line, and a new one would have to free it too.
  regfree(&re);
  if (matches == 0) return OK("no matches");
  if (matches >= kMaxGrepMatches) out += fmt::format("[stopped after {} matches]\n", kMaxGrepMatches);
  return OK(Cut(out));
}

ToolResult Toolbox::Find(const json& a) {
  std::string pattern = Str(a, "pattern");
  std::string where = Str(a, "path");
  auto p = Resolve(where.empty() ? "." : where);
  if (!p) return Err(p.error().What());
  std::vector<std::string> found;
  bool more = false;
  std::error_code ec;
  if (!fs::is_directory(*p, ec)) return Err((where.empty() ? "." : where) + " is not a folder");
  for (auto it = fs::recursive_directory_iterator(*p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    bool dir = it->is_directory();
    if (dir && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = Relative(it->path().string());
    if (!pattern.empty() && fnmatch(pattern.c_str(), rel.c_str(), 0) != 0 &&
        fnmatch(pattern.c_str(), it->path().filename().c_str(), 0) != 0) {
      continue;
    }
    // Tested when one more match turns up, so exactly 500 entries give no note and the 501st does.
    if (found.size() >= static_cast<size_t>(kMaxFindEntries)) {
      more = true;
      break;
    }
    // The slash marks a folder and is added after matching, so patterns are written without it.
    found.push_back(dir ? rel + "/" : rel);
  }
  // Sorting comes after the limit. In a cut list these are the first 500 the walk met, not the
  // first 500 by name.
  std::sort(found.begin(), found.end());
  if (found.empty()) return OK("nothing found");
  std::string out;
  for (const auto& f : found) out += f + "\n";
  if (more) out += fmt::format("[stopped after {} entries]\n", kMaxFindEntries);
  return OK(Cut(out));
}

// Replaces a whole file and creates missing parent folders.
ToolResult Toolbox::Write(const json& a) {
  // Looks at the JSON directly because an empty string is valid content and makes an empty file,
  // while a missing key is an error.
  if (!a.contains("content") || !a["content"].is_string()) return Err("content is required");
  auto p = Resolve(Str(a, "path"));
  if (!p) return Err(p.error().What());
  std::error_code ec;
  if (fs::is_directory(*p, ec)) return Err(Str(a, "path") + " is a folder");
  fs::create_directories(fs::path(*p).parent_path(), ec);
  // Creating the folders may not have led outside: resolve again.
  auto again = Resolve(Str(a, "path"));
  if (!again) return Err(again.error().What());
  Remember(*again);
  std::string content = a["content"].get<std::string>();
  if (!WriteWhole(*again, content)) return Err("cannot write " + Str(a, "path"));
  Changed(*again);
  return OK(fmt::format("wrote {} bytes to {}", content.size(), Relative(*again)));
}

// Replaces exact text. All checks come before Remember, so a refused edit leaves neither a changed
// file nor an extra undo entry. A missing new_text reads as "", which deletes the old text.
ToolResult Toolbox::Edit(const json& a) {
  auto p = Resolve(Str(a, "path"));
  if (!p) return Err(p.error().What());
  std::string old_text = Str(a, "old_text"), new_text = Str(a, "new_text");
  // An empty search text is found at every position and the loops below step by its length, so
  // they would never end.
  if (old_text.empty()) return Err("old_text is required");
  std::string content;
  if (!ReadWhole(*p, content, kMaxReadFile)) return Err("cannot read " + Str(a, "path"));
  size_t count = 0;
  // Counts matches that do not overlap, since the search goes on behind each one: "aa" occurs once
  // in "aaa" and twice in "aaaa".
  for (size_t pos = content.find(old_text); pos != std::string::npos; pos = content.find(old_text, pos + old_text.size())) ++count;
  if (count == 0) return Err("old_text was not found in " + Str(a, "path"));
  bool all = Bool(a, "replace_all");
  if (count > 1 && !all) return Err(fmt::format("old_text occurs {} times in {}; give more context or set replace_all", count, Str(a, "path")));
  std::string out;
  size_t last = 0;
  // Builds the result in a second string while searching the unchanged original, so inserted text
  // is not searched again. Replacing every "a" by "aa" in "aba" gives "aabaa" and ends.
  for (size_t pos = content.find(old_text); pos != std::string::npos; pos = content.find(old_text, pos + old_text.size())) {
    out.append(content, last, pos - last);
    out += new_text;
    last = pos + old_text.size();
    if (!all) break;
  }
  // Adds what follows the last replacement.
  out.append(content, last);
  Remember(*p);
  if (!WriteWhole(*p, out)) return Err("cannot write " + Str(a, "path"));
  Changed(*p);
  return OK(fmt::format("replaced {} occurrence{} in {}", all ? count : 1, (all ? count : 1) == 1 ? "" : "s", Relative(*p)));
}

ToolResult Toolbox::Insert(const json& a) {
  auto p = Resolve(Str(a, "path"));
  if (!p) return Err(p.error().What());
  // The default of -1 makes a missing or unreadable line number fail the next test, instead of
  // inserting at the top.
  int64_t at = Int(a, "line", -1);
  if (at < 0) return Err("line must be 0 or more");
  std::string content;
  if (!ReadWhole(*p, content, kMaxReadFile)) return Err("cannot read " + Str(a, "path"));
  std::string text = Str(a, "text");
  // Without a closing newline the text would run into the line that follows it.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  size_t pos = 0;
  int64_t line = 0;
  while (line < at) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) {
      if (pos < content.size() && line + 1 == at) {
        // The last line has no newline: insert after it.
        content.push_back('\n');
        pos = content.size();
        ++line;
        break;
      }
      // An unfinished last line counts as a line: "a\nb" and "a\nb\n" are both reported as having
      // 2 lines.
      return Err(fmt::format("{} has only {} lines", Str(a, "path"), line + (pos < content.size() ? 1 : 0)));
    }
    pos = nl + 1;
    ++line;
  }
  // Reads the file from disk, so the newline that may have been added to content above is not part
  // of the saved state.
  Remember(*p);
  content.insert(pos, text);
  if (!WriteWhole(*p, content)) return Err("cannot write " + Str(a, "path"));
  Changed(*p);
  return OK(fmt::format("inserted {} bytes after line {} of {}", text.size(), at, Relative(*p)));
}

// Takes back the newest saved state of a file. Calling it again goes one state further back. The
// undo itself is not remembered, so it cannot be undone.
ToolResult Toolbox::UndoEdit(const json& a) {
  auto p = Resolve(Str(a, "path"));
  if (!p) return Err(p.error().What());
  std::optional<std::string> before;
  {
    std::lock_guard lk(mu_);
    auto it = undo_.find(*p);
    if (it == undo_.end() || it->second.empty()) return Err("no change of " + Str(a, "path") + " to undo");
    before = std::move(it->second.back());
    it->second.pop_back();
  }
  std::error_code ec;
  if (!before) {
    fs::remove(*p, ec);
    if (ec) return Err(fmt::format("cannot remove {}: {}", Str(a, "path"), ec.message()));
    std::lock_guard lk(mu_);
    // The file was created by the change being undone, so it no longer belongs in the report. When
    // older contents are written back instead, the path stays in the set.
    changed_.erase(Relative(*p));
    return OK("undone: " + Relative(*p) + " did not exist before and was removed");
  }
  if (!WriteWhole(*p, *before)) return Err("cannot write " + Str(a, "path"));
  return OK("undone the last change of " + Relative(*p));
}

// Runs a command in the workspace root and reports its end and output. Files that the command
// changes do not pass through Remember or Changed, so undo_edit and ChangedFiles do not learn of
// them.
ToolResult Toolbox::Shell(const base::Context& ctx, const json& a) {
  std::string command = Str(a, "command");
  if (base::TrimSpace(command).empty()) return Err("command is required");
  int64_t secs = Int(a, "timeout_seconds", kDefaultShellSeconds);
  // Zero and negative limits become 120 seconds, and 5000 becomes 1800.
  if (secs <= 0) secs = kDefaultShellSeconds;
  secs = std::min(secs, kMaxShellSeconds);
  ProcessSpec spec;
  // The command is a single argument of sh -c, so the shell does all the parsing and nothing needs
  // quoting here.
  spec.argv = {"/bin/sh", "-c", command};
  spec.dir = root_;
  spec.timeout = std::chrono::seconds(secs);
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool secret = false;
    for (auto name : kSecretEnv) {
      // The "=" makes the whole name count: a listed name X drops "X=1" but keeps "XY=1". The
      // agent's commands thus do not inherit the variables in kSecretEnv.
      if (base::HasPrefix(kv, std::string(name) + "=")) secret = true;
    }
    if (!secret) spec.env.emplace_back(kv);
  }
  ProcessResult r = RunProcess(ctx, spec);
  // Exit code 127 is what a shell gives for a command it did not find, so that case goes on and is
  // reported as an exit status together with the output.
  if (!r.start_error.empty() && r.exit_code != 127) return Err("the shell could not be started: " + r.start_error);
  std::string head;
  // The order decides which cause is named when several are set: cancelled, then timed out, then
  // signal. The exit code is used when none of them applies.
  if (r.cancelled) {
    return Err("cancelled; the command was stopped\n" + Cut(r.output));
  } else if (r.timed_out) {
    head = fmt::format("the command did not finish within {} s and was stopped", secs);
  } else if (r.signal) {
    head = fmt::format("the command was ended by signal {}", r.signal);
  } else {
    head = fmt::format("exit status {}", r.exit_code);
  }
  std::string text = head + "\n" + Cut(r.output);
  ToolResult res = OK(text);
  // The output is kept in full view for a failed command, without the "error: " prefix, but the
  // outcome still tells the caller that it failed.
  if (r.timed_out || r.signal || r.exit_code != 0) res.outcome = std::string(kOutcomeError);
  return res;
}

ToolResult Toolbox::Fetch(const base::Context& ctx, const json& a) {
  std::string url = Str(a, "url");
  if (url.empty()) return Err("url is required");
  // The address is a query value of another URL; without encoding, its own "&" or "#" would end it
  // early.
  HostAnswer r = GatewayRequest(wire_, env_, ctx, "GET", "/api/v1/gw/egress/fetch?url=" + PercentEncode(url), "");
  if (r.status != 200) return Err("fetch failed: " + AnswerError(r));
  // Pages get twice the usual limit, 131072 bytes.
  return OK(Cut(r.body, 2 * kMaxToolText));
}

// Passes an action on to the browser target of the wire. Optional fields are sent only when set,
// so a ref or timeout_ms of 0 is the same as leaving it out.
ToolResult Toolbox::Browse(const base::Context& ctx, const json& a) {
  std::string action = Str(a, "action");
  if (action.empty()) return Err("action is required");
  json req = {{"action", action}};
  if (!Str(a, "url").empty()) req["url"] = Str(a, "url");
  if (Int(a, "ref") != 0) req["ref"] = Int(a, "ref");
  if (!Str(a, "text").empty()) req["text"] = Str(a, "text");
  if (Int(a, "timeout_ms") != 0) req["timeout_ms"] = Int(a, "timeout_ms");
  if (!Str(a, "tab_id").empty()) req["tab_id"] = Str(a, "tab_id");
  HostCall call;
  call.target = std::string(kTargetBrowser);
  call.body = req.dump(-1, ' ', false, json::error_handler_t::replace);
  HostAnswer r = wire_.Call(ctx, std::move(call));
  if (!r.error.empty() || r.status != 200) return Err("browser: " + AnswerError(r));
  auto resp = json::parse(r.body, nullptr, false);
  if (!resp.is_object()) return Err("browser: malformed response");
  // The browser can report a failed action inside an answer with status 200, so the body has to be
  // checked too.
  if (!Str(resp, "error").empty()) return Err(Str(resp, "error"));
  ToolResult out = OK(Cut(Str(resp, "result")));
  if (!Str(resp, "page_url").empty()) out.text += "\npage: " + Str(resp, "page_url");
  if (!Str(resp, "tab_id").empty()) out.text += "\ntab: " + Str(resp, "tab_id");
  // A missing screenshot reads as an empty string and adds no image.
  if (auto png = Base64Decode(Str(resp, "screenshot_b64")); png && !png->empty()) {
    out.images.push_back(std::move(*png));
  }
  return out;
}

// Serves screen, click, key and type; the tool name doubles as the action, and screen sends
// nothing else.
ToolResult Toolbox::Desktop(const base::Context& ctx, const std::string& action, const json& a) {
  DesktopAction act;
  act.action = action;
  if (action == "click") {
    act.x = Int(a, "x");
    act.y = Int(a, "y");
    act.button = Int(a, "button");
  } else if (action == "key") {
    act.keys = Str(a, "keys");
  } else if (action == "type") {
    act.text = Str(a, "text");
  }
  HostCall call;
  call.target = std::string(kTargetDesktop);
  call.body = Encode(act);
  HostAnswer r = wire_.Call(ctx, std::move(call));
  if (!r.error.empty() || r.status != 200) return Err("desktop: " + AnswerError(r));
  auto rep = DecodeDesktopReply(r.body);
  if (!rep) return Err("desktop: malformed reply: " + rep.error().What());
  // As with the browser, a failed action can arrive with status 200.
  if (!rep->error.empty()) return Err(rep->error);
  ToolResult out = OK(rep->result.empty() ? "done" : rep->result);
  if (auto png = Base64Decode(rep->png_b64); png && !png->empty()) out.images.push_back(std::move(*png));
  return out;
}

// Replaces the whole checklist. An item that is not an object rejects the list before anything is
// emitted or stored, so the old checklist stays.
ToolResult Toolbox::Tasks(const json& a) {
  if (!a.contains("items") || !a["items"].is_array()) return Err("items must be a list");
  std::vector<TodoItem> items;
  int64_t ord = 0;
  for (const auto& it : a["items"]) {
    if (!it.is_object()) return Err("every item must be an object with title and status");
    TodoItem t;
    t.id = Str(it, "id");
    // Items without an id are named by position: the first gets "item-1" while its ord is 0. Such
    // an id moves to another item when the order changes.
    if (t.id.empty()) t.id = fmt::format("item-{}", ord + 1);
    t.ord = ord++;
    t.title = Str(it, "title");
    // Normalised so that " Done " counts as done in the summary.
    t.status = base::ToLower(base::TrimSpace(Str(it, "status")));
    if (t.status.empty()) t.status = "pending";
    items.push_back(std::move(t));
  }
  size_t done = std::count_if(items.begin(), items.end(), [](const TodoItem& t) { return t.status == "done"; });
  // The event goes out before mu_ is taken, so the lock is not held during the emit.
  wire_.Emit(kEventTodo, Encode(TodoPayload{items}));
  {
    std::lock_guard lk(mu_);
    checklist_ = items;
  }
  return OK(fmt::format("checklist set: {} items, {} done", items.size(), done));
}

// Sends the proposed sub-steps to the gateway for approval. A refusal is returned as an ordinary
// result, since the model should then carry on with the work itself.
ToolResult Toolbox::Split(const base::Context& ctx, const json& a) {
  SplitRequest req;
  req.reason = Str(a, "reason");
  if (a.contains("steps") && a["steps"].is_array()) {
    for (const auto& s : a["steps"]) {
      // Entries that are not objects are dropped. The test for an empty list comes after this, so
      // a list of nothing but such entries is refused.
      if (!s.is_object()) continue;
      ProposedStep p;
      p.role = Str(s, "role");
      p.instruction = Str(s, "instruction");
      p.computer_class = Str(s, "computer_class");
      p.token_budget = Int(s, "token_budget");
      p.step_cap = Int(s, "step_cap");
      req.steps.push_back(std::move(p));
    }
  }
  if (req.steps.empty()) return Err("steps must list at least one sub-step");
  HostAnswer r = GatewayRequest(wire_, env_, ctx, "POST", "/api/v1/gw/split", Encode(req));
  if (r.status != 200) return Err("split failed: " + AnswerError(r));
  auto res = DecodeSplitResult(r.body);
  if (!res) return Err("split: malformed answer: " + res.error().What());
  if (!res->approved) return OK("The split was not approved: " + (res->reason.empty() ? std::string("no reason given") : res->reason));
  return OK(fmt::format("The split was approved: {} sub-steps were created and will run after this step. "
                        "Finish your own part and summarise it.",
                        res->created));
}

// Sends nothing itself: it marks the result with ends_step and leaves the note in summary for the
// caller. With the role "tester" and the note "build done" the summary is "Handed off to tester:
// build done".
ToolResult Toolbox::Handoff(const json& a) {
  std::string note = std::string(base::TrimSpace(Str(a, "note")));
  if (note.empty()) return Err("note is required");
  std::string role = std::string(base::TrimSpace(Str(a, "to_role")));
  ToolResult r = OK("handed off; this step ends now");
  r.ends_step = true;
  r.summary = role.empty() ? note : "Handed off to " + role + ": " + note;
  return r;
}

// Runs an MCP tool through the gateway and unpacks two layers: the gateway's own object, then the
// JSON-RPC reply it carries as a string in result.
ToolResult Toolbox::CallMCP(const base::Context& ctx, const MCPTool& t, const json& a) {
  // The args field is a string that holds JSON, not a nested object, so the arguments are
  // serialised on their own before the request is.
  json req = {{"server", t.server}, {"tool", t.tool}, {"args", a.dump(-1, ' ', false, json::error_handler_t::replace)}};
  HostAnswer r = GatewayRequest(wire_, env_, ctx, "POST", "/api/v1/gw/mcp/call",
                                req.dump(-1, ' ', false, json::error_handler_t::replace));
  if (r.status != 200) return Err(t.server + ": " + AnswerError(r));
  auto j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return Err(t.server + ": malformed answer");
  if (!Str(j, "error").empty()) {
    // A refusal of the gateway's policy.
    ToolResult denied;
    denied.outcome = std::string(kOutcomeDenied);
    denied.text = Str(j, "error");
    return denied;
  }
  std::string reply = Str(j, "result");
  auto rpc = json::parse(reply, nullptr, false);
  // A reply without a result object, such as a JSON-RPC error or plain text, is handed to the
  // model as it came.
  if (!rpc.is_object() || !rpc.contains("result") || !rpc["result"].is_object()) return OK(Cut(reply));
  // A reference into rpc, which has to stay alive and unchanged until the end of the method.
  const json& res = rpc["result"];
  std::string text;
  if (res.contains("content") && res["content"].is_array()) {
    for (const auto& c : res["content"]) {
      if (c.is_object() && Str(c, "type") == "text") {
        if (!text.empty()) text += "\n";
        text += Str(c, "text");
      } else {
        if (!text.empty()) text += "\n";
        // Parts that are not text, such as images, are given as their JSON, so the model sees that
        // they were there.
        text += c.dump(-1, ' ', false, json::error_handler_t::replace);
      }
    }
  } else {
    text = res.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // MCP reports a failure of the tool itself with this flag inside a successful reply, so status
  // and error above do not show it.
  if (res.contains("isError") && res["isError"].is_boolean() && res["isError"].get<bool>()) return Err(Cut(text));
  return OK(Cut(text));
}

// Looks at the disk when called: sizes are the present ones, and files that have since been
// removed or are no longer regular files are left out.
std::vector<std::pair<std::string, int64_t>> Toolbox::ChangedFiles() const {
  std::vector<std::pair<std::string, int64_t>> out;
  std::lock_guard lk(mu_);
  for (const auto& rel : changed_) {
    std::error_code ec;
    fs::path p = fs::path(root_) / rel;
    if (!fs::is_regular_file(p, ec)) continue;
    auto size = fs::file_size(p, ec);
    if (ec) continue;
    out.emplace_back(rel, static_cast<int64_t>(size));
  }
  return out;
}

std::vector<TodoItem> Toolbox::Checklist() const {
  std::lock_guard lk(mu_);
  return checklist_;
}

// Puts back a saved checklist. Unlike Tasks it emits no event.
void Toolbox::RestoreChecklist(std::vector<TodoItem> items) {
  std::lock_guard lk(mu_);
  checklist_ = std::move(items);
}

// Adds to the set instead of replacing it. Paths should be relative to the workspace, in the form
// ChangedFiles returns, or one file could appear under two names. Undo stacks are not restored.
void Toolbox::RestoreChangedFiles(const std::vector<std::string>& paths) {
  std::lock_guard lk(mu_);
  for (const auto& p : paths) changed_.insert(p);
}

}  // namespace murvo::runner
