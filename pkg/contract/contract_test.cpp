/*
 * Checks the contract records' encoders and decoders, the sorting of input lines, the line reader
 * and base64, partly against an independent Python peer and partly against literal strings. In one
 * direction OurRecords encodes samples, RunPeer hands them to the peer in "check" mode, and the
 * peer's own encoding must match byte for byte. In the other, the peer emits lines in "emit" mode
 * and Reencode must give each back unchanged. Peer output arrives through PipeLines, so those
 * tests depend on LineReader too. The literal tests run without a child process and pin details
 * such as omitted fields, nulls and size limits.
 */
#include "pkg/contract/contract.hpp"

#include "pkg/base/base64.hpp"
#include "pkg/proc/pipe_end.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/proc/proc.hpp"
#include "tests/support/paths.hpp"

namespace murvo::contract {

using base::Base64Decode;
using base::Base64Encode;
namespace {

using nlohmann::json;

// The independent peer, run with these arguments.
proc::Command Peer(std::vector<std::string> args) {
  // The script path goes in front because python3 takes its first argument as the program, so
  // Peer({"check"}) runs python3 with the path and then "check". The vector is taken by value, so
  // the caller's arguments stay as they were.
  args.insert(args.begin(), murvo::testpaths::Source("pkg/contract/testdata/peer.py"));
  return proc::Command{"python3", std::move(args)};
}

// A line reader over a child's output pipe.
LineReader PipeLines(proc::PipeEnd* out) {
  // A failed read becomes -1, while a byte count, zero included, passes through. The lambda keeps
  // the raw pointer, so the process that owns the pipe must outlive the reader.
  return LineReader([out](char* b, size_t n) -> long {
    auto k = out->Read(std::span<char>(b, n));
    return k ? static_cast<long>(*k) : -1;
  });
}

// Runs the independent peer with the given mode, feeding it input on its
// standard input, and returns its output lines.
std::vector<std::string> RunPeer(const std::string& mode, const std::string& input) {
  proc::StartOptions so;
  so.StdinPipe = true;
  so.StdoutPipe = true;
  auto p = proc::Process::Start(Peer({mode}), so);
  // An ASSERT macro cannot be used here, since it returns without a value and this function
  // returns a vector. A failed start is therefore recorded and then answered with no lines, which
  // the callers' count checks also reject.
  EXPECT_TRUE(p) << p.error().What();
  if (!p) return {};
  // Fed from a thread of its own, so a peer that answers as it reads cannot
  // fill its output pipe while we are still writing.
  std::jthread feeder([&] {
    // The close tells the peer that its input has ended. Without it a peer that reads to the end
    // would keep waiting, and the read loop below would wait with it. Empty input, as in "emit"
    // mode, takes the same path.
    EXPECT_TRUE((*p)->Stdin()->Write(input));
    (*p)->Stdin()->Close();
  });
  LineReader r = PipeLines((*p)->Stdout());
  std::vector<std::string> lines;
  // The loop stops at any answer other than a line, so an overlong line ends the collection just
  // as the end of output does.
  std::string line;
  while (r.Read(line) == LineReader::Next::Line) lines.push_back(line);
  // The feeder uses the process and the input by reference, so it is finished before the process
  // is waited on.
  feeder.join();
  auto st = (*p)->Wait();
  EXPECT_TRUE(st) << st.error().What();
  return lines;
}

// Encodings of our records, by the peer's record names. Each record appears
// once full and once with everything omissible left empty.
std::vector<std::pair<std::string, std::string>> OurRecords() {
  std::vector<std::pair<std::string, std::string>> out;
  // Results are kept as ordered pairs because names repeat and the peer's answers are matched to
  // them by position.
  auto add = [&](std::string name, std::string line) { out.emplace_back(std::move(name), std::move(line)); };

  // The quotes, tab and newlines here must be escaped in JSON, which also keeps the encoded record
  // on a single line.
  StepStart bare{.step_run_id = "sr", .plan_id = "p", .role = "engineer", .task_title = "T \"q\"",
                 .task_brief = "brief\twith tab", .instruction = "do\n\n## New direction", .step_cap = 25};
  bare.parallel_tools = true;
  add("StepStart", Encode(bare));
  StepStart full = bare;
  full.model = "m";
  full.agent_name = "Ada";
  full.agent_description = "desc";
  full.agent_instructions = "ins";
  // The two skills leave different fields empty, so omission is checked for each field separately
  // from the other.
  full.skills = {{"slug-a", "", "d"}, {"slug-b", "Named", ""}};
  full.checkpoint_id = "cp";
  full.checkpoint_version = 4;
  full.checkpoint_state = "turn 4";
  full.checkpoint_data = R"({"messages":[]})";
  full.recovered_calls = {{"c1", "write", R"({"path":"a"})", "unknown", std::string(kPendingCallResult)}};
  add("StepStart", Encode(full));
  StepStart zero;
  add("StepStart", Encode(zero));

  // Encoding happens twice: the usage becomes JSON text, and that text becomes the event's
  // payload. The event encoder can refuse a payload that is not JSON, so its result has to be
  // dereferenced.
  add("StepEvent", *Encode(MakeEvent(kEventUsage, Encode(Usage{1, 2, 3}))));
  add("StepEvent", *Encode(StepEvent{"log", ""}));
  add("Cancel", Encode(Cancel{"run ceiling reached"}));
  // Text outside ASCII shows whether both sides write such characters in the same form.
  add("DirectiveDelivery", Encode(DirectiveDelivery{"d", "über ✓"}));
  add("Usage", Encode(Usage{}));
  add("Failure", Encode(Failure{"cap", false, "step_cap"}));
  add("Failure", Encode(Failure{"gave up", true, ""}));
  add("Artifact", Encode(Artifact{"file", "out/report.md", "", 120}));
  // The explicit length of 6 keeps the zero byte and the one after it; built from the plain
  // literal, the string would stop after 4 bytes.
  add("Artifact", Encode(Artifact{"screenshot", "s.png", std::string("\x89PNG\0\x01", 6), 0}));
  add("CallStartPayload", Encode(CallStartPayload{"call_1", "read", R"({"path":"x"})"}));
  add("CallEndPayload", Encode(CallEndPayload{"call_1", "ok", R"("text")"}));
  add("CheckpointPayload", Encode(CheckpointPayload{2, "turn 2", "{}"}));
  add("TodoPayload", Encode(TodoPayload{}));
  add("TodoPayload", Encode(TodoPayload{{{"a", 0, "one", "done"}, {"b", 0, "two", ""}}}));
  add("HostCall", Encode(HostCall{"h1", "router", "POST", "/v1/chat/completions",
                                  std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                                  R"({"model":"m"})", true}));
  add("HostCall", Encode(HostCall{"h2", "browser", "", "", std::nullopt, "", false}));
  // An empty header map is a different value from the absent map of "h2" above, and the two must
  // stay distinct on the wire.
  add("HostCall", Encode(HostCall{"h3", "gateway", "GET", "/x", std::map<std::string, std::string>{}, "", false}));
  add("HostReply", Encode(HostReply{"h1", 0, std::nullopt, "", "dial tcp: refused", false, false}));
  add("HostReply", Encode(HostReply{"h1", 200, std::map<std::string, std::string>{{"Content-Type", "text/event-stream"}},
                                    "data: {}\n\n", "", true, false}));
  add("HostReply", Encode(HostReply{"h1", 0, std::nullopt, "", "", false, true}));
  add("DesktopAction", Encode(DesktopAction{"click", 5, 0, 0, "", ""}));
  add("DesktopAction", Encode(DesktopAction{"type", 0, 0, 0, "", "hello"}));
  add("DesktopReply", Encode(DesktopReply{"", "clicked (1,2) button 1", ""}));
  add("DesktopReply", Encode(DesktopReply{"iVBORw0KGgo=", "screenshot captured", "x"}));
  // As with StepEvent, this encoder's result must be unwrapped before use.
  add("AuthRequestPayload", *Encode(AuthRequestPayload{"read", R"({"path": "a b"})"}));
  add("AuthRequestPayload", *Encode(AuthRequestPayload{"split", ""}));
  add("AuthorizeDecision", Encode(AuthorizeDecision{"deny", "no matching policy rule"}));
  add("AuthorizeDecision", Encode(AuthorizeDecision{"allow", ""}));
  add("AuthorizeDecision", Encode(AuthorizeDecision{"allow", "Blue", true}));
  add("SplitRequest", Encode(SplitRequest{"too big", {{"", "a", "", 0, 0}, {"r", "b", "desktop", 100, 7}}}));
  add("SplitRequest", Encode(SplitRequest{}));
  add("SplitResult", Encode(SplitResult{true, "", 2}));
  add("SplitResult", Encode(SplitResult{false, "nobody answered in time", 0}));
  add("TakeoverEvent", Encode(TakeoverEvent{"click", 3, 4, 2, "", ""}));
  add("TakeoverEvent", Encode(TakeoverEvent{"key", 0, 0, 0, "Return", ""}));
  add("SkillBrief", Encode(SkillBrief{"s", "", ""}));
  add("RecoveredCallPayload", Encode(RecoveredCallPayload{}));
  return out;
}

// Our encoding of a line the peer made: decode by record name, encode again.
std::string Reencode(const std::string& name, const std::string& line) {
  // The table is built on the first call and then kept. A failed decode makes value() throw, which
  // GoogleTest reports as a failure of the running test. StepEvent and AuthRequestPayload need a
  // second value() because their encoders can fail too. SkillBrief and RecoveredCallPayload have
  // no entry, although OurRecords sends them to the peer.
  static const std::map<std::string, std::function<std::string(const std::string&)>> by = {
      {"StepStart", [](const std::string& l) { return Encode(DecodeStepStart(l).value()); }},
      {"StepEvent", [](const std::string& l) { return Encode(DecodeStepEvent(l).value()).value(); }},
      {"Cancel", [](const std::string& l) { return Encode(DecodeCancel(l).value()); }},
      {"DirectiveDelivery", [](const std::string& l) { return Encode(DecodeDirectiveDelivery(l).value()); }},
      {"Usage", [](const std::string& l) { return Encode(DecodeUsage(l).value()); }},
      {"Failure", [](const std::string& l) { return Encode(DecodeFailure(l).value()); }},
      {"Artifact", [](const std::string& l) { return Encode(DecodeArtifact(l).value()); }},
      {"CallStartPayload", [](const std::string& l) { return Encode(DecodeCallStart(l).value()); }},
      {"CallEndPayload", [](const std::string& l) { return Encode(DecodeCallEnd(l).value()); }},
      {"CheckpointPayload", [](const std::string& l) { return Encode(DecodeCheckpoint(l).value()); }},
      {"TodoPayload", [](const std::string& l) { return Encode(DecodeTodo(l).value()); }},
      {"HostCall", [](const std::string& l) { return Encode(DecodeHostCall(l).value()); }},
      {"HostReply", [](const std::string& l) { return Encode(DecodeHostReply(l).value()); }},
      {"DesktopAction", [](const std::string& l) { return Encode(DecodeDesktopAction(l).value()); }},
      {"DesktopReply", [](const std::string& l) { return Encode(DecodeDesktopReply(l).value()); }},
      {"AuthRequestPayload", [](const std::string& l) { return Encode(DecodeAuthRequest(l).value()).value(); }},
      {"AuthorizeDecision", [](const std::string& l) { return Encode(DecodeAuthorizeDecision(l).value()); }},
      {"SplitRequest", [](const std::string& l) { return Encode(DecodeSplitRequest(l).value()); }},
      {"SplitResult", [](const std::string& l) { return Encode(DecodeSplitResult(l).value()); }},
      {"TakeoverEvent", [](const std::string& l) { return Encode(DecodeTakeoverEvent(l).value()); }},
  };
  auto it = by.find(name);
  // A name without a decoder fails the test instead of being skipped, so a new record emitted by
  // the peer needs an entry in the table.
  if (it == by.end()) {
    ADD_FAILURE() << "no decoder for " << name;
    return "";
  }
  return it->second(line);
}

TEST(ContractPeer, EveryRecordRoundTripsThroughThePeer) {
  auto records = OurRecords();
  std::string input;
  // Each encoded record travels as a string inside another JSON object. The outer escaping
  // preserves its exact bytes and keeps one request to a line.
  for (const auto& [name, line] : records) input += json{{"record", name}, {"line", line}}.dump() + "\n";
  auto answers = RunPeer("check", input);
  // This must stop the test on a mismatch, because the loop indexes the answers by the position of
  // our records.
  ASSERT_EQ(answers.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    json a = json::parse(answers[i]);
    SCOPED_TRACE(records[i].first + " " + records[i].second);
    EXPECT_TRUE(a["ok"].get<bool>()) << a["error"];
    // The peer's own encoding of what it read is byte for byte ours.
    EXPECT_EQ(a["line"].get<std::string>(), records[i].second);
  }
}

TEST(ContractPeer, PeerRecordsDecodeAndEncodeBackUnchanged) {
  auto lines = RunPeer("emit", "");
  // The lower bound keeps the loop from passing on empty or badly shortened output, such as the
  // empty list RunPeer returns when the peer does not start.
  ASSERT_GT(lines.size(), 20u);
  for (const auto& l : lines) {
    json j = json::parse(l);
    std::string name = j["record"], line = j["line"];
    SCOPED_TRACE(line);
    EXPECT_EQ(Reencode(name, line), line);
  }
}

TEST(ContractPeer, PeerCatchesAShapeFault) {
  // The peer is a real check: an omissible empty field written, or keys out
  // of order, are refused.
  auto answers = RunPeer("check",
                         json{{"record", "Failure"}, {"line", R"({"error":"x","permanent":false})"}}.dump() + "\n" +
                             json{{"record", "Cancel"}, {"line", R"({"reason":"x","extra":1})"}}.dump() + "\n" +
                             json{{"record", "Usage"}, {"line", R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2})"}}.dump() + "\n");
  // The second line's fault is an unknown key. The peer refuses it, whereas our DecodeFailure
  // ignores unknown keys, so the peer is the stricter reader. The count check also ensures that
  // the loop has answers to examine.
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_FALSE(json::parse(a)["ok"].get<bool>()) << a;
}

TEST(ContractEncoding, ExactLinesTheServerRelyOn) {
  StepStart s{.step_run_id = "a", .plan_id = "b", .role = "c", .task_title = "d", .task_brief = "e",
              .instruction = "f", .step_cap = 30};
  s.parallel_tools = true;
  // The key order is part of the expectation, and unset fields such as the model, skills and
  // checkpoint leave no key behind.
  EXPECT_EQ(Encode(s),
            R"({"step_run_id":"a","plan_id":"b","role":"c","task_title":"d","task_brief":"e","instruction":"f","step_cap":30,"parallel_tools":true})");
  // Absent headers and an empty body are written as null rather than left out, while the two false
  // flags vanish. The headers key matters to the receiver: ClassifyInput answers Unknown for a
  // reply that lacks it.
  EXPECT_EQ(Encode(HostReply{"h9", 0, std::nullopt, "", "unknown host target \"printer\"", false, false}),
            R"({"id":"h9","status":0,"headers":null,"body":null,"error":"unknown host target \"printer\""})");
  // The payload is embedded as a JSON object, not as a quoted string holding JSON.
  EXPECT_EQ(*Encode(MakeEvent(kEventCancel, Encode(Cancel{"run ceiling reached"}))),
            R"({"type":"cancel","payload":{"reason":"run ceiling reached"}})");
  // A summary's payload is a bare JSON string, so its quotes are escaped once only.
  EXPECT_EQ(*Encode(MakeEvent(kEventSummary, EncodeSummary("all \"done\""))),
            R"({"type":"summary","payload":"all \"done\""})");
  EXPECT_EQ(Encode(Artifact{"file", "a.txt", "", 3}), R"({"kind":"file","name":"a.txt","bytes":3})");
  // The body is carried as base64, so the two bytes of "hi" become "aGk=".
  EXPECT_EQ(Encode(HostCall{"1", "gateway", "POST", "/api/v1/gw/authorize", std::nullopt, "hi", false}),
            R"({"id":"1","target":"gateway","method":"POST","path":"/api/v1/gw/authorize","headers":null,"body":"aGk="})");
  // A payload is re-written compactly; one that is not JSON is refused.
  EXPECT_EQ(*Encode(StepEvent{"todo", "{ \"items\" : [ ] }"}), R"({"type":"todo","payload":{"items":[]}})");
  EXPECT_FALSE(Encode(StepEvent{"todo", "{nope"}).has_value());
  // Invalid UTF-8 never throws; it is replaced.
  EXPECT_EQ(Encode(Cancel{"a\xff"}), "{\"reason\":\"a\xEF\xBF\xBD\"}");
  // The encoders return no newline; Line adds the one that ends a record on the stream.
  EXPECT_EQ(Line("{}"), "{}\n");
}

TEST(ContractDecoding, LenientOnKeysStrictOnTypes) {
  // Three leniencies meet here: an unknown key with nested content is ignored, a null leaves the
  // string empty, and the missing flag stays false.
  auto f = DecodeFailure(R"({"error":"e","surprise":{"deep":[1]},"reason":null})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (Failure{"e", false, ""}));
  EXPECT_EQ(*DecodeUsage("{}"), Usage{});
  EXPECT_EQ(*DecodeUsage("null"), Usage{});

  // Each case holds a function that answers true when decoding is refused. Since the loop below
  // uses EXPECT, one wrongly accepted input does not hide the others, and its label is printed.
  struct Bad {
    const char* what;
    std::function<bool()> fails;
  } bad[] = {
      {"string as integer", [] { return !DecodeUsage(R"({"prompt_tokens":"5"})"); }},
      {"fraction as integer", [] { return !DecodeUsage(R"({"prompt_tokens":1.5})"); }},
      {"number as string", [] { return !DecodeCancel(R"({"reason":5})"); }},
      {"not an object", [] { return !DecodeUsage("[1,2]"); }},
      {"usage as a string", [] { return !DecodeUsage(R"("tokens")"); }},
      {"not JSON", [] { return !DecodeUsage("{"); }},
      {"bad base64", [] { return !DecodeHostReply(R"({"id":"x","status":0,"headers":null,"body":"a$==","error":""})"); }},
      {"unpadded base64", [] { return !DecodeHostReply(R"({"id":"x","status":0,"headers":null,"body":"aGk","error":""})"); }},
      {"map of numbers", [] { return !DecodeHostCall(R"({"headers":{"a":1}})"); }},
      {"list of strings as items", [] { return !DecodeTodo(R"({"items":["a"]})"); }},
      {"summary object", [] { return !DecodeSummary(R"({"a":1})"); }},
  };
  for (const auto& b : bad) EXPECT_TRUE(b.fails()) << b.what;

  auto r = DecodeHostReply(R"({"id":"x","status":200,"headers":{"Content-Type":"a/b"},"body":"aGk=","error":"","chunk":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hi");
  EXPECT_TRUE(r->chunk);
  ASSERT_TRUE(r->headers.has_value());
  EXPECT_EQ(r->headers->at("Content-Type"), "a/b");
  EXPECT_EQ(*DecodeSummary(R"("x")"), "x");
  // The payload comes back as compact JSON text, not as the original bytes: the spaces around the
  // colon are gone.
  EXPECT_EQ(DecodeStepEvent(R"({"type":"x","payload":{"a" : 1}})")->payload, R"({"a":1})");
}

TEST(ContractInput, LinesAreToldApartByTheirKeys) {
  // An event needs both its type and its payload key, though the payload may be null. Unknown
  // means a valid object whose keys fit neither shape; Malformed covers text that is not JSON, a
  // value that is not an object, and a reply with the right keys but a wrongly typed status.
  struct Case {
    const char* line;
    InputKind kind;
  } cases[] = {
      {R"({"type":"cancel","payload":{"reason":"r"}})", InputKind::Event},
      {R"({"type":"directive","payload":null})", InputKind::Event},
      {R"({"id":"1","status":200,"headers":null,"body":null,"error":""})", InputKind::Reply},
      {R"({"id":"1","status":200,"body":null,"error":""})", InputKind::Unknown},
      {R"({"type":"cancel"})", InputKind::Unknown},
      {R"({})", InputKind::Unknown},
      {R"([1,2])", InputKind::Malformed},
      {R"(not json)", InputKind::Malformed},
      {R"()", InputKind::Malformed},
      {R"({"id":"1","status":"x","headers":null,"body":null,"error":""})", InputKind::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInput(c.line).kind, c.kind) << c.line;
  // The payload remains JSON text after classification, so a second decoder, chosen by the event's
  // type, reads it.
  auto ev = ClassifyInput(R"({"type":"directive","payload":{"id":"d1","body":"b"}})");
  EXPECT_EQ(ev.event.type, "directive");
  EXPECT_EQ(*DecodeDirectiveDelivery(ev.event.payload), (DirectiveDelivery{"d1", "b"}));
}

TEST(ContractLineReader, EightMiBAcceptedOneByteMoreRefused) {
  // The peer writes a host reply line of exactly the limit (newline
  // included), then one a byte longer, then a short one.
  proc::StartOptions so;
  so.StdoutPipe = true;
  auto p = proc::Process::Start(Peer({"long", std::to_string(kMaxLineBytes)}), so);
  ASSERT_TRUE(p) << p.error().What();
  LineReader r = PipeLines((*p)->Stdout());
  std::string line;
  ASSERT_EQ(r.Read(line), LineReader::Next::Line);
  // The limit counts the newline but the returned line does not contain it, hence one byte less.
  EXPECT_EQ(line.size(), kMaxLineBytes - 1);
  auto first = ClassifyInput(line);
  ASSERT_EQ(first.kind, InputKind::Reply) << first.error;
  EXPECT_EQ(first.reply.id, "big");
  // The buffer has grown to the limit and no further, even though the line filled it completely.
  EXPECT_EQ(r.Capacity(), kMaxLineBytes);
  EXPECT_EQ(r.Read(line), LineReader::Next::TooLong);
  // The reader skipped the long line and goes on.
  ASSERT_EQ(r.Read(line), LineReader::Next::Line);
  EXPECT_EQ(ClassifyInput(line).reply.id, "after");
  // Reading to the end before waiting lets the peer finish writing; a child blocked on a full pipe
  // could not exit.
  EXPECT_EQ(r.Read(line), LineReader::Next::End);
  EXPECT_TRUE((*p)->Wait());
}

TEST(ContractLineReader, SmallReadsLastLineAndCarriageReturns) {
  // The expected results show the rules: a carriage return before the newline is dropped, an empty
  // line is still a line, and the last line counts without a newline.
  std::string data = "one\r\ntwo\n\nthree";
  size_t pos = 0;
  // Feeds one byte at a time, so every line crosses refills.
  LineReader r(
      [&](char* b, size_t n) -> long {
        // Zero signals the end of the data to the reader.
        if (pos >= data.size() || n == 0) return 0;
        b[0] = data[pos++];
        return 1;
      },
      8, 2);
  std::string line;
  std::vector<std::string> got;
  while (r.Read(line) == LineReader::Next::Line) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));

  // The reader below has a limit of 8 bytes, newline included. "1234567" uses exactly 8 and is
  // accepted; "12345678" needs 9 and is refused.
  std::string tight = "1234567\n12345678\nok\n";
  // Both readers' callbacks use the same data and position by reference, so these are reset only
  // after the first reader is done.
  pos = 0;
  data = tight;
  LineReader t(
      [&](char* b, size_t n) -> long {
        // One call may hand over bytes from more than one line, so the reader has to keep what
        // follows a newline for its next Read. Once the data is used up, the count is 0.
        size_t k = std::min(n, data.size() - pos);
        std::memcpy(b, data.data() + pos, k);
        pos += k;
        return static_cast<long>(k);
      },
      8, 4);
  EXPECT_EQ(t.Read(line), LineReader::Next::Line);
  EXPECT_EQ(line, "1234567");
  // The refusal consumes the whole long line, so the next read gives "ok" and not a leftover
  // piece.
  EXPECT_EQ(t.Read(line), LineReader::Next::TooLong);
  EXPECT_EQ(t.Read(line), LineReader::Next::Line);
  EXPECT_EQ(line, "ok");
  EXPECT_EQ(t.Read(line), LineReader::Next::End);
}

TEST(ContractBase64, StandardAlphabetWithPadding) {
  // The lengths cover two, one and no padding characters. The bytes fb ff split into the six-bit
  // values 62, 63 and 60, giving "+/8=" and so reaching the two symbols in which the standard and
  // URL alphabets differ.
  struct {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    EXPECT_EQ(Base64Decode(c.enc).value(), c.raw);
  }
  // Decoding is strict: incomplete padding, a trailing newline and the URL alphabet's "-" are each
  // refused rather than repaired or skipped.
  EXPECT_FALSE(Base64Decode("Zg=").has_value());
  EXPECT_FALSE(Base64Decode("Zm9v\n").has_value());
  EXPECT_FALSE(Base64Decode("Z-8=").has_value());
}

}  // namespace
}  // namespace murvo::contract
