// murvo-runner driven by an independent peer (runner/testdata/peer.py) that
// plays the server: it writes the start record, answers host calls from a
// script (a scripted model, a gateway, browser and desktop) and checks every
// line the runner writes against the protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string RunnerBin() { return murvo::testpaths::Built("runner/murvo-runner"); }
std::string RunnerPeer() { return murvo::testpaths::Source("runner/testdata/peer.py"); }

// A fresh directory under /tmp that lives as long as the object. A test declares it before driving
// the runner, so the files can still be read after the run and go away when the test ends.
struct Workspace {
  fs::path dir;
  Workspace() {
    char tmpl[] = "/tmp/murvo-runner-wsXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Workspace() {
    // With an error code, remove_all reports a failed removal there instead of throwing, which in
    // a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Put(const std::string& rel, const std::string& content) const {
    fs::create_directories((dir / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the runner is started.
    std::ofstream(dir / rel) << content;
  }
  // A file that can't be opened gives an empty string. Comparing with non-empty text therefore
  // also proves that the file exists; use Has to tell a missing file from an empty one.
  std::string Get(const std::string& rel) const {
    std::ifstream f(dir / rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Has(const std::string& rel) const { return fs::exists(dir / rel); }
};

// Builds the start record with defaults. Entries in extra are laid over them by key, so Start with
// step_cap 2 replaces the default 10 and leaves the other fields alone, while new keys such as the
// checkpoint ones are added.
json Start(json extra = json::object()) {
  json s = {{"step_run_id", "sr-1"},  {"plan_id", "plan-1"},         {"role", "engineer"},
            {"task_title", "Notes"}, {"task_brief", "Keep notes."}, {"instruction", "Write the notes file."},
            {"step_cap", 10},        {"model", "test-model"},       {"parallel_tools", true}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// The arguments are usually an object, but a test may pass a string to control the exact text the
// model sends, as the resume test does.
json Call(const std::string& id, const std::string& name, json args) {
  return json{{"id", id}, {"name", name}, {"arguments", std::move(args)}};
}
// One scripted model answer that asks for tools. The vector keeps tool_calls an array even when
// there is a single call.
json Turn(std::vector<json> calls) { return json{{"tool_calls", calls}}; }
// An answer with text and no tool calls. It ends the step, and its text is what the tests expect
// as the summary event.
json Final(const std::string& text) { return json{{"content", text}}; }

// Runs the scenario in the workspace and returns the peer's transcript.
json Drive(const Workspace& ws, const json& scenario) {
  // The scenario travels as a file in the workspace, which the peer is given by path. It is there
  // while the runner works and is removed once the peer has ended.
  fs::path file = ws.dir / ".scenario.json";
  std::ofstream(file) << scenario.dump();
  std::string cmd =
      "cd '" + ws.dir.string() + "' && python3 " + RunnerPeer() + " " + RunnerBin() + " '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // The ASSERT macros return without a value, so they can't be used in a function that returns
  // json; the checks here are EXPECT and the code goes on after a failure.
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now, so the peer can't be blocked on writing. A non-zero
  // status shows what it printed.
  EXPECT_EQ(pclose(p), 0) << out;
  fs::remove(file);
  // Parsing with exceptions off gives a discarded value for bad JSON, so the failure is reported
  // with the raw output instead of as a parse exception.
  json t = json::parse(out, nullptr, false);
  EXPECT_FALSE(t.is_discarded()) << out;
  return t;
}

// Returns only the payloads of one type, in transcript order, so an index counts events of that
// type: Events(t, "usage")[1] is the second usage event, whatever came between. The transcript is
// const here, so the keys read must be present.
std::vector<json> Events(const json& t, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : t["events"]) {
    if (e["type"] == type) out.push_back(e["payload"]);
  }
  return out;
}

// The text the model was given as the result of a tool call.
std::string ToolText(const json& t, const std::string& call_id) {
  // Later requests repeat earlier messages, so the first match is taken from the earliest request
  // that holds the result. A call that never reached the model gives an empty string, which would
  // also pass a check that some text is absent; such checks are paired with one for text that must
  // be there.
  for (const auto& req : t["router_requests"]) {
    for (const auto& m : req["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m["content"];
    }
  }
  return "";
}

// Joins the runner's error lines for failure messages, and for the test that looks for its
// complaints about bad input.
std::string Stderr(const json& t) {
  std::string s;
  for (const auto& l : t["stderr"]) s += l.get<std::string>() + "\n";
  return s;
}

// The peer collects the protocol breaches it saw instead of stopping at the first one. Tests call
// this before looking at details, so that a breach is printed together with the runner's own error
// output.
void ExpectClean(const json& t) {
  EXPECT_TRUE(t["violations"].empty()) << t["violations"].dump(2) << "\nstderr:\n" << Stderr(t);
}

TEST(RunnerStep, ListsWritesChecklistsAndSummarises) {
  Workspace ws;
  ws.Put("README.md", "# Project\nhello\n");
  ws.Put("src/main.py", "print('hi')\n");
  json items = json::array({{{"title", "look around"}, {"status", "done"}}, {{"title", "write notes"}, {"status", "in_progress"}}});
  json sc = {
      {"start", Start()},
      {"gateway", {{"deny", {"shell"}}}},
      {"model",
       {Turn({Call("c1", "find", {{"pattern", "*"}}), Call("c2", "read", {{"path", "README.md"}})}),
        Turn({Call("c3", "tasks", {{"items", items}}), Call("c4", "shell", {{"command", "rm -rf /"}})}),
        Turn({Call("c5", "write", {{"path", "notes/out.txt"}, {"content", "notes: hello\n"}})}),
        Final("Wrote notes/out.txt with the notes.")}},
  };
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);

  // Every tool call was authorised before it ended, and has both ledger events.
  ASSERT_EQ(t["calls"].size(), 5u);
  for (auto& [id, c] : t["calls"].items()) {
    EXPECT_TRUE(c["authorized"].get<bool>()) << id;
    EXPECT_TRUE(c["ended"].get<bool>()) << id;
  }
  EXPECT_EQ(t["calls"]["c1"]["outcome"], "ok");
  EXPECT_NE(ToolText(t, "c1").find("src/main.py"), std::string::npos);
  EXPECT_NE(ToolText(t, "c2").find("hello"), std::string::npos);
  // The deny reaches the model as a tool error; the step goes on.
  EXPECT_EQ(t["calls"]["c4"]["outcome"], "denied");
  EXPECT_EQ(ToolText(t, "c4"), "permission denied: no matching policy rule");
  EXPECT_EQ(ws.Get("notes/out.txt"), "notes: hello\n");

  auto todos = Events(t, "todo");
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0]["items"].size(), 2u);
  // The ord field counts from zero, so the second item has 1.
  EXPECT_EQ(todos[0]["items"][1]["ord"], 1);
  EXPECT_EQ(todos[0]["items"][0]["status"], "done");

  auto usage = Events(t, "usage");
  // There is one usage event for each of the four model answers, including the last one without
  // tool calls.
  EXPECT_EQ(usage.size(), 4u);
  EXPECT_EQ(usage[0]["prompt_tokens"], 100);

  auto summaries = Events(t, "summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], "Wrote notes/out.txt with the notes.");
  auto artifacts = Events(t, "artifact");
  ASSERT_EQ(artifacts.size(), 1u);
  // The size is in bytes and counts the newline: "notes: hello" is 12 and the line end makes 13.
  EXPECT_EQ(artifacts[0], (json{{"kind", "file"}, {"name", "notes/out.txt"}, {"bytes", 13}}));

  // A checkpoint after each turn, versions counting up.
  auto cps = Events(t, "checkpoint");
  ASSERT_EQ(cps.size(), 4u);
  for (size_t i = 0; i < cps.size(); ++i) EXPECT_EQ(cps[i]["version"], i + 1);
  // The checkpoint's data is JSON text inside a JSON string, so it is parsed again. Index 2 is the
  // checkpoint after the third turn, hence 3 iterations.
  json data = json::parse(cps[2]["data"].get<std::string>());
  EXPECT_EQ(data["iterations"], 3);

  // The model request carries the step's model, the tools and the prompt.
  const json& req = t["router_requests"][0];
  EXPECT_EQ(req["model"], "test-model");
  EXPECT_EQ(req["parallel_tool_calls"], true);
  std::set<std::string> names;
  for (const auto& tool : req["tools"]) names.insert(tool["function"]["name"]);
  for (const char* n : {"read", "grep", "find", "write", "edit", "insert", "undo_edit", "shell", "fetch", "browse",
                        "screen", "click", "key", "type", "tasks", "ask_person", "handoff", "split"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // Message 0 comes before the step's own message, which holds the instruction from the start
  // record.
  EXPECT_NE(req["messages"][1]["content"].get<std::string>().find("Write the notes file."), std::string::npos);
  // The model's answers came as streams, in pieces.
  EXPECT_EQ(req["stream"], true);
  EXPECT_EQ(t["streamed"], 4);
}

TEST(RunnerStep, ALongConversationIsCutToFitTheLineLimit) {
  Workspace ws;
  // Each file's text is 3 MiB. The arguments of the two writes alone come to 6 MiB, so the third
  // and fourth requests can't stay under the bound checked below unless earlier content is left
  // out.
  std::string big(3 * 1024 * 1024, 'a');
  // Megabytes of conversation go back and forth several times: on a busy
  // two-core machine that has taken the runner close to the peer's usual
  // 30 s limit, which is not what this case is about.
  json sc = {{"start", Start()},
             {"timeout", 120},
             {"model",
              {Turn({Call("w1", "write", {{"path", "one.txt"}, {"content", big}})}),
               Turn({Call("w2", "write", {{"path", "two.txt"}, {"content", big}})}),
               Turn({Call("r1", "read", {{"path", "one.txt"}})}), Final("two big files")}}};
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  ASSERT_EQ(t["router_requests"].size(), 4u);
  // The bound is 4 MiB plus 64 KiB, 4259840 bytes, measured on the dumped request. It leaves room
  // for one 3 MiB argument but not for two.
  for (const auto& r : t["router_requests"]) EXPECT_LT(r.dump().size(), 4u * 1024 * 1024 + 65536);
  // The latest call keeps its arguments; the earlier one was left out.
  std::string last = t["router_requests"][3]["messages"].dump();
  EXPECT_NE(last.find("the arguments of this earlier call"), std::string::npos);
  // Every turn's checkpoint fitted on its line.
  EXPECT_EQ(Events(t, "checkpoint").size(), 4u);
  // Shortening applies to the conversation only: the file on disk has its full 3145728 bytes.
  EXPECT_EQ(ws.Get("two.txt").size(), big.size());
  EXPECT_EQ(Events(t, "artifact").size(), 2u);
}

// Against the model-router stand-in (an independent speaker of chat
// completions), reached over HTTP through the peer's relay.
TEST(RunnerStep, WorksWithTheModelRouterStandIn) {
  if (!std::getenv("MURVO_TEST_ROUTER_URL")) {
    if (std::getenv("CI")) FAIL() << "MURVO_TEST_ROUTER_URL is not set";
    GTEST_SKIP() << "the model-router stand-in is not running";
  }
  Workspace ws;
  // Here the call has the chat completions form, in which arguments is a JSON string and not an
  // object. The raw literal keeps \n as two characters, and decoding the arguments turns it into
  // the newline expected in hello.txt.
  json write_call = {{"id", "call_w"},
                     {"type", "function"},
                     {"function", {{"name", "write"}, {"arguments", R"({"path":"hello.txt","content":"hello\n"})"}}}};
  json replies = json::array({{{"tool_calls", json::array({write_call})},
                               {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}}}},
                              {{"content", "hello.txt is written."}, {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}}}}});
  json sc = {{"start", Start()}, {"router_standin", {{"replies", replies}}}};
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  EXPECT_EQ(ws.Get("hello.txt"), "hello\n");
  EXPECT_EQ(Events(t, "summary"), (std::vector<json>{"hello.txt is written."}));
  auto usage = Events(t, "usage");
  ASSERT_EQ(usage.size(), 2u);
  // The scripted reply gives no total, so the runner's event has to hold the sum: 11 + 5 = 16.
  EXPECT_EQ(usage[0], (json{{"prompt_tokens", 11}, {"completion_tokens", 5}, {"total_tokens", 16}}));
  const json& reqs = t["standin_requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer model-key-1");
  EXPECT_EQ(reqs[0]["body"]["model"], "test-model");
  // The second request carries the call and its result.
  const json& msgs = reqs[1]["body"]["messages"];
  // The tool result must be the last message, with the id of the call it answers, so the model can
  // match the two.
  EXPECT_EQ(msgs[msgs.size() - 1]["role"], "tool");
  EXPECT_EQ(msgs[msgs.size() - 1]["tool_call_id"], "call_w");
}

TEST(RunnerStep, ARouterThatAnswersInOnePieceIsReadAsWell) {
  Workspace ws;
  json sc = {{"start", Start()},
             {"sse", false},
             {"model", {Turn({Call("a", "write", {{"path", "w.txt"}, {"content", "w"}})}), Final("wrote w.txt")}}};
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0);
  EXPECT_FALSE(t.contains("streamed"));
  EXPECT_EQ(ws.Get("w.txt"), "w");
  EXPECT_EQ(Events(t, "summary"), (std::vector<json>{"wrote w.txt"}));
  // Index 1 is the answer that ended the step. Its usage must be complete as well: 100 + 20 = 120.
  EXPECT_EQ(Events(t, "usage")[1], (json{{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}));
}

TEST(RunnerStep, FileToolsStayInTheWorkspace) {
  Workspace ws;
  ws.Put("a.txt", "one\ntwo\nthree\n");
  // The link makes out/passwd look like a path inside the workspace although it leads to /etc, so
  // a check on the path's text alone would let e7 through.
  fs::create_directory_symlink("/etc", ws.dir / "out");
  json sc = {
      {"start", Start()},
      {"model",
       {Turn({Call("e1", "edit", {{"path", "a.txt"}, {"old_text", "two"}, {"new_text", "TWO"}})}),
        Turn({Call("e2", "insert", {{"path", "a.txt"}, {"line", 1}, {"text", "one and a half"}})}),
        Turn({Call("e3", "edit", {{"path", "a.txt"}, {"old_text", "missing"}, {"new_text", "x"}})}),
        Turn({Call("e4", "undo_edit", {{"path", "a.txt"}})}),
        Turn({Call("e5", "grep", {{"pattern", "^T[A-Z]+$"}})}),
        Turn({Call("e6", "read", {{"path", "../../etc/passwd"}})}),
        Turn({Call("e7", "read", {{"path", "out/passwd"}})}),
        Turn({Call("e8", "write", {{"path", "/etc/murvo-test"}, {"content", "x"}})}),
        Turn({Call("e9", "shell", {{"command", "echo $QUENDEL_API_KEY-$MURVO_AGENT_ID; pwd; exit 3"}})}),
        Turn({Call("e10", "read", {{"path", "a.txt"}, {"offset", 2}, {"limit", 1}})}),
        Final("done")}},
  };
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0);
  EXPECT_EQ(ws.Get("a.txt"), "one\nTWO\nthree\n");  // the insert was undone
  EXPECT_EQ(t["calls"]["e3"]["outcome"], "error");
  EXPECT_NE(ToolText(t, "e5").find("a.txt:2:TWO"), std::string::npos) << ToolText(t, "e5");
  // Three ways out of the workspace must fail alike: climbing with "..", following a link, and
  // naming an absolute path.
  for (const char* id : {"e6", "e7", "e8"}) {
    EXPECT_EQ(t["calls"][id]["outcome"], "error") << id;
    EXPECT_NE(ToolText(t, id).find("outside the workspace"), std::string::npos) << ToolText(t, id);
  }
  EXPECT_FALSE(fs::exists("/etc/murvo-test"));
  // The shell runs in the workspace without the runner's secrets.
  std::string sh = ToolText(t, "e9");
  EXPECT_EQ(t["calls"]["e9"]["outcome"], "error");
  EXPECT_NE(sh.find("exit status 3"), std::string::npos) << sh;
  // An unset key expands to nothing, which leaves "-agent-1". That text would also follow a key
  // that was set, so the next check is needed to show that the key is absent.
  EXPECT_NE(sh.find("-agent-1"), std::string::npos) << sh;
  EXPECT_EQ(sh.find("model-key-1"), std::string::npos) << sh;
  // The directory is made canonical because pwd may print the resolved path where /tmp is itself a
  // link.
  EXPECT_NE(sh.find(fs::canonical(ws.dir).string()), std::string::npos) << sh;
  EXPECT_NE(ToolText(t, "e10").find("2\tTWO"), std::string::npos) << ToolText(t, "e10");
  EXPECT_EQ(ToolText(t, "e10").find("three"), std::string::npos);
}

TEST(RunnerStep, HostCallToolsUseTheirTargets) {
  Workspace ws;
  // The model calls these tools as mcp__, the server's name, two more underscores and the tool's
  // name: mcp__notes__notes_add is notes_add on the server notes.
  json servers = json::array({{{"name", "notes"},
                               {"tools", json::array({{{"name", "notes_add"},
                                                       {"description", "add a note"},
                                                       {"inputSchema", {{"type", "object"}}}},
                                                      {{"name", "notes_del"},
                                                       {"description", "delete a note"},
                                                       {"inputSchema", {{"type", "object"}}}}})}}});
  // The second step leaves out its role on purpose; the split sent to the gateway must carry it as
  // an empty string.
  json steps = json::array({{{"role", "writer"}, {"instruction", "part one"}}, {{"instruction", "part two"}}});
  json sc = {
      {"start", Start()},
      {"gateway", {{"mcp_servers", servers}, {"answer", "use the blue one"}, {"mcp_refuse", {"notes_del"}}}},
      {"model",
       {Turn({Call("m1", "mcp__notes__notes_add", {{"text", "hi"}})}),
        Turn({Call("m1b", "mcp__notes__notes_del", json::object())}),
        Turn({Call("m2", "ask_person", {{"question", "Which colour?"}})}),
        Turn({Call("m3", "fetch", {{"url", "https://example.com/a b?x=1"}})}),
        Turn({Call("m4", "browse", {{"action", "goto"}, {"url", "https://example.com"}})}),
        Turn({Call("m5", "screen", json::object())}),
        Turn({Call("m6", "click", {{"x", 10}, {"y", 20}})}),
        Turn({Call("m7", "split", {{"reason", "too big"}, {"steps", steps}})}),
        Turn({Call("m8", "handoff", {{"note", "left part two"}, {"to_role", "writer"}})})}},
  };
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  for (auto& [id, c] : t["calls"].items()) {
    // Only m1b, the tool the gateway is told to refuse, may end as denied. The step goes on after
    // it.
    EXPECT_EQ(c["outcome"], id == "m1b" ? "denied" : "ok") << id << " " << c.dump();
  }
  EXPECT_EQ(ToolText(t, "m1b"), "not allowed to notes_del on notes: refused");

  // The gateway judges its own MCP tools: the runner does not ask first.
  std::vector<std::string> policy;
  for (const auto& a : t["authorized"]) policy.push_back(a["tool"]);
  // Seven of the nine calls are listed. m1 and m1b are missing, since they go to MCP tools, and
  // the order is that of the turns.
  EXPECT_EQ(policy, (std::vector<std::string>{"ask_person", "fetch", "browse", "screen", "click", "split", "handoff"}));
  EXPECT_EQ(t["authorized"][0]["target"], (json{{"question", "Which colour?"}}));
  EXPECT_EQ(ToolText(t, "m1"), "mcp says hi");
  // The arguments reach the MCP call as JSON text, so they are compared as a string.
  EXPECT_EQ(t["mcp_calls"][0], (json{{"server", "notes"}, {"tool", "notes_add"}, {"args", R"({"text":"hi"})"}}));
  EXPECT_EQ(ToolText(t, "m2"), "The person answered: use the blue one");
  EXPECT_EQ(ToolText(t, "m3"), "Example page text");

  std::vector<std::string> seen;
  for (const auto& h : t["hostcalls"]) {
    // Authorize calls are left out, so seen holds just the calls that carry out the tools.
    if (h["target"] == "gateway" && h["path"] == "/api/v1/gw/authorize") continue;
    seen.push_back(h["target"].get<std::string>() + " " + h["path"].get<std::string>());
  }
  // The whole address is one query value, so its own reserved characters are escaped: the space
  // becomes %20, "?" becomes %3F and "=" becomes %3D. Unescaped, they could be taken for parts of
  // the gateway's own address.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "gateway /api/v1/gw/egress/fetch?url=https%3A%2F%2Fexample.com%2Fa%20b%3Fx%3D1"),
            seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "gateway /api/v1/gw/split"), seen.end());
  // The path of the browser call is empty, which leaves the target's name and the joining space.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "browser "), seen.end());
  EXPECT_EQ(t["splits"][0], (json{{"reason", "too big"},
                                  {"steps", json::array({{{"role", "writer"}, {"instruction", "part one"}},
                                                         {{"role", ""}, {"instruction", "part two"}}})}}));
  for (const auto& h : t["hostcalls"]) {
    if (h["target"] == "desktop" && json::parse(h["body"].get<std::string>())["action"] == "click") {
      EXPECT_EQ(json::parse(h["body"].get<std::string>()), (json{{"action", "click"}, {"x", 10}, {"y", 20}}));
    }
  }
  // The screenshot is an artifact with its content, and the model is shown it.
  auto artifacts = Events(t, "artifact");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0]["kind"], "screenshot");
  EXPECT_FALSE(artifacts[0]["content"].get<std::string>().empty());
  bool image = false;
  // Request 6 is the seventh. The screen call is in the sixth answer, so this is the first request
  // that can carry its picture.
  for (const auto& m : t["router_requests"][6]["messages"]) {
    if (m["content"].is_array() && m["content"][1]["type"] == "image_url") image = true;
  }
  EXPECT_TRUE(image);
  // The hand-off ends the step with its note as the summary.
  EXPECT_EQ(t["router_requests"].size(), 9u);
  EXPECT_EQ(Events(t, "summary"), (std::vector<json>{"Handed off to writer: left part two"}));
}

// Under the shipped rules a question is allowed by the read rule and put to
// no one: the agent is told that, with the rule, and never that a person said it.
TEST(RunnerStep, AQuestionNoOneWasAskedSaysSo) {
  Workspace ws;
  json sc = {
      {"start", Start()},
      {"gateway", json::object()},
      {"model", {Turn({Call("q1", "ask_person", {{"question", "Which colour?"}})}), Final("done")}},
  };
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  EXPECT_EQ(t["calls"]["q1"]["outcome"], "ok");
  const std::string text = ToolText(t, "q1");
  EXPECT_TRUE(text.starts_with("No one was asked: ")) << text;
  EXPECT_NE(text.find(R"(matched policy "reading and searching" (shipped default policy))"), std::string::npos) << text;
  // The outcome is "ok" in both situations, so the wording is all that tells the model whether a
  // person replied.
  EXPECT_EQ(text.find("The person answered"), std::string::npos) << text;
}

TEST(RunnerStep, CancelEndsTheRunnerWithinASecond) {
  struct Case {
    const char* name;
    json cancel;
    const char* first_tool;
  } cases[] = {
      {"during a shell command", {{"on", "authorize:shell"}, {"delay", 0.3}}, "shell"},
      {"while the model call is pending", {{"on", "model:2"}, {"hold", true}}, "find"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    json sc = {{"start", Start()},
               {"cancel", c.cancel},
               {"model", {Turn({Call("s1", c.first_tool, {{"command", "sleep 30"}})}), Final("never")}}};
    json t = Drive(ws, sc);
    ExpectClean(t);
    EXPECT_NE(t["exit_code"], 0);
    // The check must be an ASSERT: with a null time, the conversion to double below would throw.
    ASSERT_FALSE(t["cancel_sent_at"].is_null());
    // Both times come from the peer's transcript, so starting Python and the runner is not
    // counted. One second is far below the 30 s sleep of the first case.
    EXPECT_LT(t["exit_at"].get<double>() - t["cancel_sent_at"].get<double>(), 1.0);
    auto failed = Events(t, "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "cancelled: run ceiling reached");
    EXPECT_TRUE(Events(t, "summary").empty());
  }
}

TEST(RunnerStep, StepCapAndModelFailuresEndWithTheirReasons) {
  Workspace ws;
  // The script has three turns with calls but the cap is 2, so the third is there to show that it
  // isn't used. Two calls and two checkpoints must remain.
  json capped = {{"start", Start({{"step_cap", 2}})},
                 {"model",
                  {Turn({Call("a", "find", json::object())}), Turn({Call("b", "find", json::object())}),
                   Turn({Call("c", "find", json::object())})}}};
  json t = Drive(ws, capped);
  ExpectClean(t);
  EXPECT_NE(t["exit_code"], 0);
  EXPECT_EQ(t["calls"].size(), 2u);  // the third round was not made
  auto failed = Events(t, "failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "step_cap");
  EXPECT_EQ(Events(t, "checkpoint").size(), 2u);

  // The first turn succeeds and the second request gets a 502. The error text must name the status
  // and the message taken from inside the JSON body, not the raw body.
  json broken = {{"start", Start()},
                 {"model", {Turn({Call("a", "find", json::object())}),
                            json{{"status", 502}, {"body", R"({"error":{"message":"upstream down"}})"}}}}};
  t = Drive(ws, broken);
  ExpectClean(t);
  EXPECT_NE(t["exit_code"], 0);
  failed = Events(t, "failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "llm");
  EXPECT_EQ(failed[0]["error"], "model call failed: the router answered 502: upstream down");

  // The stream breaks off before an answer is complete, so the step fails with the stream's own
  // error and no usage is reported.
  json cut = {{"start", Start()}, {"model", {json{{"stream_error", "unexpected EOF"}}}}};
  t = Drive(ws, cut);
  ExpectClean(t);
  EXPECT_NE(t["exit_code"], 0);
  failed = Events(t, "failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (json{{"error", "model call failed: unexpected EOF"}, {"reason", "llm"}}));
  EXPECT_TRUE(Events(t, "usage").empty());
}

TEST(RunnerStep, ResumeDoesNotRepeatACallWhoseOutcomeIsKnown) {
  Workspace ws;
  json write_args = {{"path", "made.txt"}, {"content", "x"}};
  json shell_args = {{"command", "echo again >> log.txt"}};
  json messages = json::array({{{"role", "system"}, {"content", "You are an agent."}},
                               {{"role", "user"}, {"content", "Your step:\nWrite made.txt"}}});
  json data = {{"messages", messages}, {"iterations", 3}};
  // The checkpoint stands at version 7 with 3 iterations, and two calls had been made after it.
  // old-1 has a known result; old-2 was interrupted, so its outcome is unknown.
  json start = Start({{"checkpoint_id", "cp-1"},
                      {"checkpoint_version", 7},
                      {"checkpoint_state", "turn 3"},
                      {"checkpoint_data", data.dump()},
                      {"recovered_calls",
                       json::array({{{"call_id", "old-1"}, {"tool", "write"}, {"raw_args", write_args.dump()},
                                     {"outcome", "ok"}, {"result_json", R"("wrote 1 bytes to made.txt")"}},
                                    {{"call_id", "old-2"}, {"tool", "shell"}, {"raw_args", shell_args.dump()},
                                     {"outcome", "unknown"},
                                     {"result_json", "The process restarted while waiting for this tool call to finish."}}})}});
  json sc = {{"start", start},
             {"model", {Turn({Call("n1", "write", R"({ "content": "x", "path": "made.txt" })")}),
                        Final("made.txt is written.")}}};
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  // The repeated write was answered from the record: nothing was written and
  // nothing asked of the gateway for it.
  EXPECT_FALSE(ws.Has("made.txt"));
  // The peer may leave the key out or give an empty list when nothing was authorised; both are
  // accepted.
  EXPECT_TRUE(!t.contains("authorized") || t["authorized"].empty());
  EXPECT_EQ(t["calls"]["n1"]["outcome"], "ok");
  // The model saw the interrupted turn with what is known of it.
  const json& first = t["router_requests"][0]["messages"];
  // Five messages are needed: the two from the checkpoint, one assistant message with both
  // recovered calls, and a tool result for each of them.
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first[0]["content"], "You are an agent.");
  EXPECT_EQ(first[2]["tool_calls"].size(), 2u);
  // The recorded result is a JSON string, so the model gets it without the quotes. The record of
  // old-2 isn't JSON and is passed on as it stands.
  EXPECT_EQ(first[3], (json{{"role", "tool"}, {"tool_call_id", "old-1"}, {"content", "wrote 1 bytes to made.txt"}}));
  EXPECT_EQ(first[4]["content"], "The process restarted while waiting for this tool call to finish.");
  // Checkpoints go on from the resumed version.
  auto cps = Events(t, "checkpoint");
  ASSERT_FALSE(cps.empty());
  // The first new checkpoint continues both counters: version 7 becomes 8 and 3 iterations become
  // 4.
  EXPECT_EQ(cps[0]["version"], 8);
  EXPECT_EQ(json::parse(cps[0]["data"].get<std::string>())["iterations"], 4);
}

TEST(RunnerStep, DirectionsAndBadInputAreTakenInStride) {
  Workspace ws;
  json sc = {{"start", Start()},
             {"noise", true},
             {"directive", {{"on", "model:1"}, {"body", "Use British spelling."}}},
             {"model", {Turn({Call("a", "find", json::object())}), Final("Done, with British spelling.")}}};
  json t = Drive(ws, sc);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  std::string second = t["router_requests"][1]["messages"].dump();
  EXPECT_NE(second.find("Use British spelling."), std::string::npos);
  EXPECT_EQ(t["router_requests"][0]["messages"].dump().find("British"), std::string::npos);
  std::string err = Stderr(t);
  // Bad input lines are reported on standard error and passed over. The clean exit above shows
  // that none of them ended the step.
  for (const char* want : {"malformed input line", R"(unknown type "log")", R"(unknown host call id "nobody")",
                           "longer than 8388608 bytes", "neither an event nor a host reply"}) {
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  }
}

TEST(RunnerStep, AStartRecordThatDoesNotDecodeFailsReadably) {
  Workspace ws;
  // The peer is left out here because the start record itself is wrong: step_cap is text where a
  // number belongs. The runner is last in the pipeline, so its exit status is what pclose returns.
  std::string cmd = "cd '" + ws.dir.string() + "' && echo '{\"step_cap\":\"many\"}' | " + RunnerBin() + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, p);
  int status = pclose(p);
  EXPECT_NE(status, 0);
  // The whole output has to parse as one JSON value, so a second event or stray text after the
  // failure would make this throw.
  json ev = json::parse(std::string(buf, n));
  EXPECT_EQ(ev["type"], "failed");
  EXPECT_EQ(ev["payload"]["error"], "malformed start record: field step_cap: expected an integer");
}

}  // namespace

namespace {

// The runner is one static binary: it runs in the computer image, which has
// little more than libc, just as it runs here.
TEST(RunnerImage, RunsInTheBaseComputerImage) {
  // A missing image skips the test on a developer's machine. In CI it fails the test, unless
  // MURVO_IMAGES is set to "skip".
  if (std::system("podman image exists murvo-base:latest >/dev/null 2>&1") != 0) {
    const char* skip = std::getenv("MURVO_IMAGES");
    if (std::getenv("CI") && !(skip && std::string(skip) == "skip")) FAIL() << "the image murvo-base:latest is missing";
    GTEST_SKIP() << "the image murvo-base:latest is not built here";
  }
  Workspace ws;
  // The peer starts whatever program it is given as the runner, so this script takes the runner's
  // place and starts it in a container. Drive can't be used, as it passes the built binary itself.
  fs::path wrapper = ws.dir / ".podrun.sh";
  {
    std::ofstream w(wrapper);
    // With exec, podman replaces the shell, so the peer's pipes and signals reach it directly; -i
    // keeps standard input open for the peer's lines.
    w << "#!/bin/sh\nexec podman run -i --rm --network=none";
    // Giving -e a name without a value passes on the value that the peer set for the runner.
    for (const char* e : {"MURVO_TOKEN", "MURVO_STEP_TOKEN", "MURVO_GATEWAY_URL", "QUENDEL_API_KEY",
                          "SMART_ROUTER_URL", "MURVO_AGENT_ID", "MURVO_TIMEZONE"}) {
      w << " -e " << e;
    }
    // The workspace is mounted read-write, so made.txt can be checked from outside afterwards. The
    // binary is mounted read-only from the build.
    w << " -v '" << ws.dir.string() << "':/workspace -w /workspace"
      << " -v '" << RunnerBin() << "':/usr/local/bin/murvo-runner:ro murvo-base:latest murvo-runner\n";
  }
  // The script was created without the execute permission that the peer needs to start it.
  fs::permissions(wrapper, fs::perms::owner_all);
  json sc = {{"start", Start()},
             {"timeout", 120},
             {"model",
              {Turn({Call("a", "shell", {{"command", "ldd /usr/local/bin/murvo-runner; echo made > made.txt"}}),
                     Call("b", "find", json::object())}),
               Final("made it")}}};
  fs::path file = ws.dir / ".scenario.json";
  std::ofstream(file) << sc.dump();
  std::string cmd =
      "cd '" + ws.dir.string() + "' && python3 " + RunnerPeer() + " '" + wrapper.string() + "' '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  json t = json::parse(out);
  ExpectClean(t);
  EXPECT_EQ(t["exit_code"], 0) << Stderr(t);
  EXPECT_EQ(ws.Get("made.txt"), "made\n");
  EXPECT_NE(t["calls"]["a"]["result"].get<std::string>().find("not a dynamic executable"), std::string::npos)
      << t["calls"]["a"].dump();
  // Both calls are in one turn with parallel_tools on, yet b's result must list the file that a
  // makes. So b has to run after a has finished.
  EXPECT_NE(ToolText(t, "b").find("made.txt"), std::string::npos);
}

}  // namespace
