#pragma once
// The records the server and the step runner exchange over the runner's
// standard streams, one compact JSON object per line, and the records a step
// exchanges with the gateway routes.
//
// Encoding rules shared by every record: keys in the order of the fields
// below; a field marked "omitted when empty" is left out when it holds "", 0,
// false or an empty list, every other field is always written; bytes are
// standard base64 with padding, or null when empty; an absent map of strings
// is null. Readers ignore keys they do not know and give missing keys (and
// null values) their zero value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"

namespace murvo::contract {

using base::Result;
using base::Status;

// Longest line either side reads on the runner's output or input, newline
// included.
inline constexpr size_t kMaxLineBytes = 8388608;
inline constexpr size_t kInitialLineBuffer = 65536;
// Lines of the runner's error output.
inline constexpr size_t kMaxStderrLineBytes = 65536;
// Body limits of host replies.
inline constexpr size_t kMaxReplyBody = 8388608;
inline constexpr size_t kStreamPieceBytes = 32768;
inline constexpr size_t kMaxStreamBytes = 67108864;

// Host names the runner's environment uses for the model router and the
// gateway. They resolve nowhere (".invalid"); the runner turns requests to
// them into host calls, and the server fills in the real addresses.
inline constexpr std::string_view kRouterHost = "router.murvo.invalid";
inline constexpr std::string_view kGatewayHost = "gateway.murvo.invalid";

// Host call targets.
inline constexpr std::string_view kTargetRouter = "router";
inline constexpr std::string_view kTargetGateway = "gateway";
inline constexpr std::string_view kTargetBrowser = "browser";
inline constexpr std::string_view kTargetDesktop = "desktop";

// Event types.
inline constexpr std::string_view kEventCancel = "cancel";
inline constexpr std::string_view kEventDirective = "directive";
inline constexpr std::string_view kEventHostCall = "hostcall";
inline constexpr std::string_view kEventUsage = "usage";
inline constexpr std::string_view kEventTodo = "todo";
inline constexpr std::string_view kEventSummary = "summary";
inline constexpr std::string_view kEventFailed = "failed";
inline constexpr std::string_view kEventArtifact = "artifact";
inline constexpr std::string_view kEventCallStart = "call_start";
inline constexpr std::string_view kEventCallEnd = "call_end";
inline constexpr std::string_view kEventCheckpoint = "checkpoint";

// Failure reasons the server recognises.
inline constexpr std::string_view kReasonStepCap = "step_cap";
inline constexpr std::string_view kReasonLLM = "llm";

// Outcome and result handed over for a call left pending by an interrupted attempt.
inline constexpr std::string_view kOutcomeUnknown = "unknown";
inline constexpr std::string_view kPendingCallResult =
    "The process restarted while waiting for this tool call to finish.";

// Raw bytes (not text): encoded as base64, or null when empty.
using Bytes = std::string;
// A map of strings that may be absent (null) as well as empty ({}).
using StringMap = std::optional<std::map<std::string, std::string>>;

struct SkillBrief {
  std::string slug;
  std::string name;  // omitted when empty
  std::string description;
  bool operator==(const SkillBrief&) const = default;
};

struct RecoveredCallPayload {
  std::string call_id;
  std::string tool;
  std::string raw_args;
  std::string outcome;
  std::string result_json;
  bool operator==(const RecoveredCallPayload&) const = default;
};

struct StepStart {
  std::string step_run_id;
  std::string plan_id;
  std::string role;
  std::string task_title;
  std::string task_brief;
  std::string instruction;
  int64_t step_cap = 0;
  // Omitted when empty, from here on.
  std::string model;
  std::string agent_name;
  std::string agent_description;
  std::string agent_instructions;
  std::vector<SkillBrief> skills;
  bool parallel_tools = false;
  std::string checkpoint_id;
  int64_t checkpoint_version = 0;
  std::string checkpoint_state;
  std::string checkpoint_data;
  std::vector<RecoveredCallPayload> recovered_calls;
  bool operator==(const StepStart&) const = default;
};

// The envelope of every message but the start record and host replies.
// payload is JSON text; an empty payload is written as null.
struct StepEvent {
  std::string type;
  std::string payload;
  bool operator==(const StepEvent&) const = default;
};

struct Cancel {
  std::string reason;
  bool operator==(const Cancel&) const = default;
};

struct DirectiveDelivery {
  std::string id;
  std::string body;
  bool operator==(const DirectiveDelivery&) const = default;
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct Failure {
  std::string error;
  bool permanent = false;  // omitted when false
  std::string reason;      // omitted when empty
  bool operator==(const Failure&) const = default;
};

struct Artifact {
  std::string kind;
  std::string name;
  Bytes content;      // omitted when empty
  int64_t bytes = 0;  // omitted when 0
  bool operator==(const Artifact&) const = default;
};

struct CallStartPayload {
  std::string call_id;
  std::string tool;
  std::string raw_args;
  bool operator==(const CallStartPayload&) const = default;
};

struct CallEndPayload {
  std::string call_id;
  std::string outcome;
  std::string result_json;
  bool operator==(const CallEndPayload&) const = default;
};

struct CheckpointPayload {
  int64_t version = 0;
  std::string state;
  std::string data;
  bool operator==(const CheckpointPayload&) const = default;
};

struct TodoItem {
  std::string id;
  int64_t ord = 0;
  std::string title;
  std::string status;
  bool operator==(const TodoItem&) const = default;
};

// Payload of "todo": the whole checklist.
struct TodoPayload {
  std::vector<TodoItem> items;
  bool operator==(const TodoPayload&) const = default;
};

struct HostCall {
  std::string id;
  std::string target;
  std::string method;
  std::string path;
  StringMap headers;
  Bytes body;
  bool stream = false;  // omitted when false
  bool operator==(const HostCall&) const = default;
};

struct HostReply {
  std::string id;
  int64_t status = 0;
  StringMap headers;
  Bytes body;
  std::string error;
  bool chunk = false;  // omitted when false
  bool done = false;   // omitted when false
  bool operator==(const HostReply&) const = default;
};

struct DesktopAction {
  std::string action;
  int64_t x = 0;       // omitted when 0
  int64_t y = 0;       // omitted when 0
  int64_t button = 0;  // omitted when 0
  std::string keys;    // omitted when empty
  std::string text;    // omitted when empty
  bool operator==(const DesktopAction&) const = default;
};

struct DesktopReply {
  std::string png_b64;  // omitted when empty
  std::string result;
  std::string error;  // omitted when empty
  bool operator==(const DesktopReply&) const = default;
};

// Body of the gateway's authorisation route; target_json is JSON text,
// written as null when empty.
struct AuthRequestPayload {
  std::string tool;
  std::string target_json;
  bool operator==(const AuthRequestPayload&) const = default;
};

struct AuthorizeDecision {
  std::string decision;
  std::string reason;  // omitted when empty
  // Whether a person answered an ask for the call (omitted when false): an
  // allow without one is a rule's decision, not a person's word.
  bool person_answered = false;
  bool operator==(const AuthorizeDecision&) const = default;
};

struct ProposedStep {
  std::string role;
  std::string instruction;
  std::string computer_class;  // omitted when empty
  int64_t token_budget = 0;    // omitted when 0
  int64_t step_cap = 0;        // omitted when 0
  bool operator==(const ProposedStep&) const = default;
};

struct SplitRequest {
  std::string reason;
  std::vector<ProposedStep> steps;
  bool operator==(const SplitRequest&) const = default;
};

struct SplitResult {
  bool approved = false;
  std::string reason;   // omitted when empty
  int64_t created = 0;  // omitted when 0
  bool operator==(const SplitResult&) const = default;
};

struct TakeoverEvent {
  std::string kind;
  int64_t x = 0;
  int64_t y = 0;
  int64_t button = 0;
  std::string keys;
  std::string text;
  bool operator==(const TakeoverEvent&) const = default;
};

// Compact JSON of a record, without the newline.
std::string Encode(const StepStart& v);
std::string Encode(const SkillBrief& v);
std::string Encode(const RecoveredCallPayload& v);
// Fails when the payload is not valid JSON text.
Result<std::string> Encode(const StepEvent& v);
std::string Encode(const Cancel& v);
std::string Encode(const DirectiveDelivery& v);
std::string Encode(const Usage& v);
std::string Encode(const Failure& v);
std::string Encode(const Artifact& v);
std::string Encode(const CallStartPayload& v);
std::string Encode(const CallEndPayload& v);
std::string Encode(const CheckpointPayload& v);
std::string Encode(const TodoItem& v);
std::string Encode(const TodoPayload& v);
std::string Encode(const HostCall& v);
std::string Encode(const HostReply& v);
std::string Encode(const DesktopAction& v);
std::string Encode(const DesktopReply& v);
// Fails when target_json is neither empty nor valid JSON text.
Result<std::string> Encode(const AuthRequestPayload& v);
std::string Encode(const AuthorizeDecision& v);
std::string Encode(const ProposedStep& v);
std::string Encode(const SplitRequest& v);
std::string Encode(const SplitResult& v);
std::string Encode(const TakeoverEvent& v);

// Readers: the text must be one JSON object (null gives the zero record);
// a value of the wrong type is an error.
Result<StepStart> DecodeStepStart(std::string_view text);
Result<StepEvent> DecodeStepEvent(std::string_view text);
Result<Cancel> DecodeCancel(std::string_view text);
Result<DirectiveDelivery> DecodeDirectiveDelivery(std::string_view text);
Result<Usage> DecodeUsage(std::string_view text);
Result<Failure> DecodeFailure(std::string_view text);
Result<Artifact> DecodeArtifact(std::string_view text);
Result<CallStartPayload> DecodeCallStart(std::string_view text);
Result<CallEndPayload> DecodeCallEnd(std::string_view text);
Result<CheckpointPayload> DecodeCheckpoint(std::string_view text);
Result<TodoPayload> DecodeTodo(std::string_view text);
Result<HostCall> DecodeHostCall(std::string_view text);
Result<HostReply> DecodeHostReply(std::string_view text);
Result<DesktopAction> DecodeDesktopAction(std::string_view text);
Result<DesktopReply> DecodeDesktopReply(std::string_view text);
Result<AuthRequestPayload> DecodeAuthRequest(std::string_view text);
Result<AuthorizeDecision> DecodeAuthorizeDecision(std::string_view text);
Result<SplitRequest> DecodeSplitRequest(std::string_view text);
Result<SplitResult> DecodeSplitResult(std::string_view text);
Result<TakeoverEvent> DecodeTakeoverEvent(std::string_view text);
// "summary" carries a bare JSON string.
std::string EncodeSummary(std::string_view summary);
Result<std::string> DecodeSummary(std::string_view text);

// An event with its payload encoded from a record.
StepEvent MakeEvent(std::string_view type, std::string payload_json);

// One message written as a line: the encoding followed by "\n".
std::string Line(std::string_view encoded);

// What a line on the runner's input is, told apart by its keys. The first
// line is always the start record and is not classified.
enum class InputKind {
  Event,      // keys "type" and "payload"
  Reply,      // keys "id", "status", "headers", "body" and "error"
  Unknown,    // a JSON object of neither shape
  Malformed,  // not a JSON object
};
struct InputLine {
  InputKind kind = InputKind::Malformed;
  StepEvent event;  // when kind is Event
  HostReply reply;  // when kind is Reply
  std::string error;  // why a line is Malformed, or why its record did not decode
};
InputLine ClassifyInput(std::string_view line);

// Reads newline-ended lines with a buffer that starts small and grows to a
// limit. The limit counts the newline: a line of limit bytes including its
// newline is returned, a longer one is refused. After a refusal the reader
// has skipped past the long line, so the caller may go on reading or stop.
class LineReader {
 public:
  // Reads into buf up to n bytes; returns the count, 0 at the end, -1 on error.
  using ReadFn = std::function<long(char* buf, size_t n)>;
  enum class Next { Line, End, TooLong, Error };

  explicit LineReader(ReadFn read, size_t limit = kMaxLineBytes,
                      size_t initial = kInitialLineBuffer);
  // A reader of a file descriptor (retries on EINTR).
  static LineReader FromFD(int fd, size_t limit = kMaxLineBytes);

  // The next line without its newline (a trailing "\r" is dropped as well).
  Next Read(std::string& line);
  // Capacity the buffer has grown to, for tests of the growth rule.
  size_t Capacity() const { return buf_.size(); }

 private:
  bool Fill();  // false at end or error
  ReadFn read_;
  size_t limit_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false, failed_ = false;
};

}  // namespace murvo::contract
