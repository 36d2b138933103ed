/*
 * Drives one step attempt as a loop between the model and the tools. Run restores or builds the
 * conversation, folds in what an interrupted attempt recorded, then repeats: take up new
 * directions, send a compacted copy of messages_ to Complete, run the calls it returns, append
 * their results and checkpoint. An answer without calls, or a tool result that ends the step,
 * leads to Finish; errors and cancellation go through Fail. The conversation belongs to the thread
 * in Run. The input thread reaches only the cancel reason, the queued directions and the cancel
 * function, and mu_ guards the first two.
 */
#include "runner/agent.hpp"

#include <fmt/format.h>
#include <thread>

#include "pkg/base/base64.hpp"
#include "pkg/base/text.hpp"
#include "runner/model.hpp"

namespace murvo::runner {

using namespace contract;
using base::Base64Encode;
using json = nlohmann::ordered_json;

namespace {

constexpr size_t kRequestBudget = 4 * 1024 * 1024;     // a model request, before base64
constexpr size_t kCheckpointBudget = 3 * 1024 * 1024;  // checkpoint data, escaped once more in its event
// A larger screenshot is not emitted as an artifact, but the model is still shown it.
constexpr size_t kMaxScreenshotArtifact = 5 * 1024 * 1024;
constexpr int kImagesKept = 2;
constexpr std::string_view kElided = "[output left out to save space; run the tool again if you need it]";

// Bytes that are not valid UTF-8 are replaced, because the library's default is to throw on them
// and tool output can hold anything.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The text of a recorded result: a JSON string holds it, anything else is
// the text itself.
std::string ResultText(const std::string& result_json) {
  // Parsing without exceptions gives a discarded value on bad input, which is not a string, so
  // plain text falls through unchanged. "\"done\"" gives done, while {"a":1} stays as it is.
  auto j = json::parse(result_json, nullptr, false);
  if (j.is_string()) return j.get<std::string>();
  return result_json;
}

// Arguments in one canonical form (sorted keys, compact), so that a repeat of
// a call matches its record however the model spaced its JSON.
std::string CanonicalArgs(const std::string& args) {
  // This uses nlohmann::json, not the ordered alias above, because its objects sort their keys:
  // {"b": 1, "a": 2} becomes {"a":2,"b":1}. Arguments that do not parse are compared as they
  // stand.
  auto j = nlohmann::json::parse(args, nullptr, false);
  if (j.is_discarded()) return args;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// tools_ is built from the members wire_ and env_, not from the parameters, since env has been
// moved from by then. Both are declared before tools_ in the class and so are ready. A step cap of
// zero or less keeps the default.
Agent::Agent(Wire& wire, Env env, StepStart start)
    : wire_(wire), env_(std::move(env)), start_(std::move(start)), tools_(wire_, env_) {
  base::CancelPair pair = base::WithCancel(base::Background());
  ctx_ = pair.ctx;
  cancel_ = [pair] { pair.Cancel(); };
  if (start_.step_cap > 0) cap_ = start_.step_cap;
}

// Stores the reason before ending the context, so that Cancelled finds it as soon as Run sees the
// context done. The lock is released before cancel_ runs. The first reason stays: a second cancel,
// or the input closing afterwards, does not replace it.
void Agent::Cancel(const contract::Cancel& c) {
  {
    std::lock_guard lk(mu_);
    if (cancel_reason_.empty()) cancel_reason_ = c.reason.empty() ? "cancelled by the server" : c.reason;
  }
  wire_.Log("cancel received: " + c.reason);
  cancel_();
}

// Queues a direction for FoldDirectives, which takes it up at the start of the next round and not
// in the middle of a turn. Blank ones are dropped here, so an entry in the queue has text.
void Agent::Direct(const DirectiveDelivery& d) {
  if (base::TrimSpace(d.body).empty()) return;
  std::lock_guard lk(mu_);
  directives_.push_back(d);
}

void Agent::InputClosed() {
  {
    std::lock_guard lk(mu_);
    if (cancel_reason_.empty()) cancel_reason_ = "the runner's input closed";
  }
  cancel_();
}

// Writes the system message and the first user message of a fresh conversation. Run skips this
// after a successful Restore, whose saved messages already hold them. cap_ is quoted in the text,
// so it has to be settled first.
void Agent::BuildConversation() {
  std::string sys;
  std::string name = start_.agent_name.empty() ? "an AI agent" : start_.agent_name + ", an AI agent";
  sys += fmt::format("You are {}, working as the {} on one step of a task.", name,
                     start_.role.empty() ? "worker" : start_.role);
  if (!start_.agent_description.empty()) sys += " " + start_.agent_description;
  sys += "\n\n";
  if (!start_.agent_instructions.empty()) sys += "Your standing instructions:\n" + start_.agent_instructions + "\n\n";
  sys += "Task: " + start_.task_title + "\n";
  if (!start_.task_brief.empty()) sys += start_.task_brief + "\n";
  sys += fmt::format(
      "\nYou work inside a computer. Your workspace is {}; paths are relative to it. "
      "Every tool call is checked against your organisation's policy first: a refused call comes back as an "
      "error, so do not repeat it unchanged. Keep your checklist current with the tasks tool. Use ask_person only "
      "when you cannot go on without an answer. You may take at most {} rounds of tool calls. When the step is done, "
      "answer without calling a tool: that answer is your summary of what you did, what you made (files, results) "
      "and what is left.\n",
      env_.workspace, cap_);
  if (!start_.skills.empty()) {
    sys += "\nSkills staged for you, each in .murvo/skills/<slug>/ (read its SKILL.md before you use it):\n";
    for (const auto& s : start_.skills) {
      sys += "- " + s.slug;
      if (!s.name.empty()) sys += " (" + s.name + ")";
      if (!s.description.empty()) sys += ": " + s.description;
      sys += "\n";
    }
  }
  if (!env_.timezone.empty()) sys += "\nThe person's time zone is " + env_.timezone + ".\n";
  messages_.push_back(json{{"role", "system"}, {"content", sys}});
  messages_.push_back(json{{"role", "user"}, {"content", "Your step:\n" + start_.instruction}});
}

// Takes up the state that Checkpoint saved. The messages are checked before any member is changed,
// so a false return leaves the agent untouched for BuildConversation. The other fields are
// optional, and one of the wrong type is passed over.
bool Agent::Restore() {
  if (start_.checkpoint_data.empty()) return false;
  auto j = json::parse(start_.checkpoint_data, nullptr, false);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array() || j["messages"].empty()) {
    wire_.Log("checkpoint " + base::Quote(start_.checkpoint_id) + " is not usable; starting afresh");
    return false;
  }
  messages_ = j["messages"];
  // The count carries over, so the cap covers the step across restarts: with a cap of 50 and 30
  // rounds saved, 20 are left.
  if (j.contains("iterations") && j["iterations"].is_number_integer()) iterations_ = j["iterations"].get<int64_t>();
  if (j.contains("todo") && j["todo"].is_string()) {
    if (auto t = DecodeTodo(j["todo"].get<std::string>())) tools_.RestoreChecklist(t->items);
  }
  if (j.contains("files") && j["files"].is_array()) {
    std::vector<std::string> files;
    for (const auto& f : j["files"]) {
      if (f.is_string()) files.push_back(f.get<std::string>());
    }
    tools_.RestoreChangedFiles(files);
  }
  // Checkpoint adds one before it emits, so a resume from version 7 writes version 8 next.
  version_ = start_.checkpoint_version;
  wire_.Log(fmt::format("resuming from checkpoint {} version {}", start_.checkpoint_id, version_));
  return true;
}

// Adds the calls that the interrupted attempt made after its last checkpoint. It must run after
// Restore, because it looks in messages_ for the ids that are already answered there and adds only
// the others.
void Agent::FoldRecoveredCalls() {
  if (start_.recovered_calls.empty()) return;
  std::set<std::string> seen;
  for (const auto& m : messages_) {
    if (m.contains("tool_call_id") && m["tool_call_id"].is_string()) seen.insert(m["tool_call_id"].get<std::string>());
  }
  json calls = json::array();
  json results = json::array();
  for (const auto& rc : start_.recovered_calls) {
    ledger_ids_.insert(rc.call_id);
    // Only known outcomes can answer a repeat in RunOne; a call with an unknown outcome is run
    // again if the model asks for it. The multimap keeps identical calls as separate records.
    if (rc.outcome != kOutcomeUnknown) recorded_.emplace(std::make_pair(rc.tool, CanonicalArgs(rc.raw_args)), rc);
    if (seen.count(rc.call_id)) continue;
    calls.push_back(json{{"id", rc.call_id},
                         {"type", "function"},
                         {"function", {{"name", rc.tool}, {"arguments", rc.raw_args}}}});
    std::string text = ResultText(rc.result_json);
    // The outcome is put in front so that the model does not take a failure for a success: outcome
    // "denied" with text "no network" reads "denied: no network". Text that already starts with
    // "error" needs no prefix.
    if (rc.outcome != "ok" && !base::HasPrefix(text, "error") && rc.outcome != kOutcomeUnknown) {
      text = rc.outcome + ": " + text;
    }
    results.push_back(json{{"role", "tool"}, {"tool_call_id", rc.call_id}, {"content", text}});
  }
  if (calls.empty()) return;
  // The turn the interrupted attempt was in: its calls with what is known of
  // their outcomes. Calls whose outcome is unknown say so; they are not repeated
  // here, the model decides.
  messages_.push_back(json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
  // In chat completions the tool messages have to follow the assistant message whose calls they
  // answer, so the user's note comes after them.
  for (auto& r : results) messages_.push_back(std::move(r));
  messages_.push_back(json{{"role", "user"},
                           {"content",
                            "The computer was restarted while you worked. The tool calls above are those of your "
                            "last turn with their recorded results; continue from there."}});
}

// Swaps the queue out under the lock and builds the messages without it, so the input thread is
// not held up. A direction that arrives meanwhile waits for the next round.
void Agent::FoldDirectives() {
  std::deque<DirectiveDelivery> ds;
  {
    std::lock_guard lk(mu_);
    ds.swap(directives_);
  }
  for (const auto& d : ds) {
    messages_.push_back(json{{"role", "user"},
                             {"content", "A person has sent a new direction for this step. It takes precedence over "
                                         "the step instruction where the two disagree:\n" +
                                             std::string(base::TrimSpace(d.body))}});
  }
}

// Gives a call an id not yet used in this attempt, counting the recovered ones as used. Complete
// numbers missing ids afresh in each reply, so "call_1" can come again: the second becomes
// "call_1-2", the third "call_1-3".
std::string Agent::LedgerID(const std::string& model_id) {
  std::string id = model_id.empty() ? "call" : model_id;
  std::string out = id;
  for (int n = 2; ledger_ids_.count(out); ++n) out = fmt::format("{}-{}", id, n);
  ledger_ids_.insert(out);
  return out;
}

// Answers a call from the record or runs the tool, with a start and an end event either way. It
// can run on several threads at once, so recorded_ is used under mu_, while the tool itself runs
// without the lock.
ToolResult Agent::RunOne(const ToolCall& call) {
  // A call the interrupted attempt already made, with a known outcome, is
  // not made again.
  std::optional<RecoveredCallPayload> known;
  {
    std::lock_guard lk(mu_);  // calls of one turn may run side by side
    auto it = recorded_.find(std::make_pair(call.name, CanonicalArgs(call.args)));
    if (it != recorded_.end()) {
      known = it->second;
      // A record answers one repeat. The same call made once more runs for real, unless another
      // record matches it.
      recorded_.erase(it);
    }
  }
  if (known) {
    wire_.Emit(kEventCallStart, Encode(CallStartPayload{call.id, call.name, call.args}));
    wire_.Emit(kEventCallEnd, Encode(CallEndPayload{call.id, known->outcome, known->result_json}));
    ToolResult r;
    r.outcome = known->outcome;
    r.text = ResultText(known->result_json) + "\n[this call was made before the restart; this is its recorded result]";
    return r;
  }
  wire_.Emit(kEventCallStart, Encode(CallStartPayload{call.id, call.name, call.args}));
  ToolResult r = tools_.Run(ctx_, call);
  // The text is encoded as a JSON string, the form that ResultText unwraps.
  wire_.Emit(kEventCallEnd, Encode(CallEndPayload{call.id, r.outcome, Dump(json(r.text))}));
  return r;
}

// Returns one result per call, in the order of the calls. For read, read, write, read with
// parallel tools on, the first two run together, then the write runs alone, then the last read,
// since a group needs at least two.
std::vector<ToolResult> Agent::RunTools(const std::vector<ToolCall>& calls) {
  std::vector<ToolResult> results(calls.size());
  size_t i = 0;
  while (i < calls.size()) {
    if (ctx_.Done()) {
      // Calls not yet started still get a result, so no slot is left blank. Calls already running
      // receive ctx_ themselves.
      for (; i < calls.size(); ++i) {
        results[i].outcome = std::string(kOutcomeError);
        results[i].text = "error: cancelled before the call was made";
      }
      break;
    }
    // Calls that only look may run side by side; anything that changes
    // things runs alone, in the order the model gave.
    size_t j = i;
    if (start_.parallel_tools) {
      while (j < calls.size() && tools_.ReadOnly(calls[j].name)) ++j;
    }
    if (j - i >= 2) {
      std::vector<std::thread> threads;
      // Each thread writes only its own slot of a vector that is not resized, so the results need
      // no lock. k is captured by value because the loop goes on changing it.
      for (size_t k = i; k < j; ++k) threads.emplace_back([&, k] { results[k] = RunOne(calls[k]); });
      // The whole group is joined before the loop moves on, so a call that changes things cannot
      // overlap the reads before it.
      for (auto& t : threads) t.join();
      i = j;
    } else {
      results[i] = RunOne(calls[i]);
      ++i;
    }
  }
  return results;
}

// Tool results are appended as text, so the images follow in a user message of their own. All
// images of one turn share that message, and kImagesKept therefore counts turns with images, not
// single pictures.
void Agent::ShowImages(const std::vector<std::string>& images) {
  if (images.empty()) return;
  json content = json::array();
  content.push_back(json{{"type", "text"}, {"text", "The screenshot from your last action:"}});
  for (const auto& png : images) {
    content.push_back(
        json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + Base64Encode(png)}}}});
  }
  messages_.push_back(json{{"role", "user"}, {"content", content}});
  // Only the latest screenshots stay in the conversation.
  int kept = 0;
  for (size_t i = messages_.size(); i-- > 0;) {
    json& m = messages_[i];
    // Array content marks an image message here; the other user messages hold a plain string.
    // Walking back from the end, the two newest stay and older ones become a line of text.
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    if (++kept > kImagesKept) m["content"] = "[an earlier screenshot, left out]";
  }
}

// Works on a copy, so messages_ keeps its full text and a later request can be cut differently.
// The budget is a goal and not a guarantee: the newest screenshot, unless drop_images is set, and
// the last two messages are kept even when the result is still too large.
Agent::json Agent::Compacted(size_t budget, bool drop_images) const {
  json msgs = messages_;
  if (drop_images) {
    for (auto& m : msgs) {
      if (m["role"] == "user" && m["content"].is_array()) m["content"] = "[a screenshot, left out]";
    }
  }
  // Measured once in full and then lowered by what each cut removes, which avoids dumping the
  // whole conversation again after every cut. The figure is an estimate, as the short replacement
  // texts are not added back.
  size_t size = Dump(msgs).size();
  // Screenshots are the largest part: all but the latest go first.
  bool latest = true;
  for (size_t i = msgs.size(); size > budget && i-- > 0;) {
    json& m = msgs[i];
    if (m["role"] != "user" || !m["content"].is_array()) continue;
    if (latest) {
      latest = false;
      continue;
    }
    size_t len = Dump(m["content"]).size();
    m["content"] = "[an earlier screenshot, left out]";
    // The subtraction is capped because size is unsigned and would wrap to a huge value below
    // zero.
    size -= std::min(size, len);
  }
  // Then, oldest first, tool outputs and the long arguments of earlier calls
  // (the content of a large write, for instance).
  for (size_t i = 0; size > budget && i + 2 < msgs.size(); ++i) {
    json& m = msgs[i];
    if (m["role"] == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
      for (auto& tc : m["tool_calls"]) {
        json& args = tc["function"]["arguments"];
        if (!args.is_string() || args.get_ref<const std::string&>().size() <= 1024) continue;
        size -= std::min(size, args.get_ref<const std::string&>().size());
        // The replacement is itself a JSON object, so the arguments of the earlier call still
        // parse.
        args = std::string(R"({"left_out":"the arguments of this earlier call, to save space"})");
      }
      continue;
    }
    if (m["role"] != "tool" || !m["content"].is_string()) continue;
    size_t len = m["content"].get_ref<const std::string&>().size();
    // An output no longer than the notice would gain nothing, and this also passes over notices
    // already in place.
    if (len <= kElided.size()) continue;
    m["content"] = std::string(kElided);
    size -= std::min(size, len);
  }
  return msgs;
}

// Saves what Restore reads back: messages without images, the round count, the checklist as an
// encoded string, and the changed paths without their sizes. Run calls it once the tool results
// are appended, so the saved calls have their answers.
void Agent::Checkpoint() {
  ++version_;
  json data = {{"messages", Compacted(kCheckpointBudget, true)},
               {"iterations", iterations_},
               {"todo", Encode(TodoPayload{tools_.Checklist()})}};
  json files = json::array();
  for (const auto& [path, size] : tools_.ChangedFiles()) files.push_back(path);
  data["files"] = files;
  wire_.Emit(kEventCheckpoint,
             Encode(CheckpointPayload{version_, fmt::format("turn {}", iterations_), Dump(data)}));
}

// Reports the failure and returns the status that Run hands on to main.
int Agent::Fail(const std::string& error, std::string_view reason, bool permanent) {
  wire_.Log("step failed: " + error);
  wire_.Emit(kEventFailed, Encode(Failure{error, permanent, std::string(reason)}));
  return 1;
}

int Agent::Cancelled() {
  std::string reason;
  {
    std::lock_guard lk(mu_);
    reason = cancel_reason_;
  }
  // The fallback covers a context that ended without Cancel or InputClosed, since both of those
  // leave a reason.
  return Fail("cancelled: " + (reason.empty() ? std::string("cancelled") : reason), "");
}

// Emits the summary, unless it is blank, and one artifact per changed file, giving its path and
// size with no content. Run checkpoints before both calls to it.
int Agent::Finish(const std::string& summary) {
  std::string s = std::string(base::TrimSpace(summary));
  if (!s.empty()) wire_.Emit(kEventSummary, EncodeSummary(s));
  for (const auto& [path, size] : tools_.ChangedFiles()) {
    wire_.Emit(kEventArtifact, Encode(Artifact{"file", path, "", size}));
  }
  return 0;
}

// The order of the setup matters: FoldRecoveredCalls reads the messages that Restore or
// BuildConversation put in place, and the tool definitions are taken once, after LoadMCP, for use
// in each request.
int Agent::Run() {
  tools_.LoadMCP(ctx_);
  if (ctx_.Done()) return Cancelled();
  if (!Restore()) BuildConversation();
  FoldRecoveredCalls();
  json defs = tools_.Definitions();

  for (;;) {
    if (ctx_.Done()) return Cancelled();
    FoldDirectives();
    auto reply = Complete(wire_, env_, ctx_, start_.model, Compacted(kRequestBudget, false), defs, start_.parallel_tools);
    if (!reply) {
      // The context is checked as well, so an error that arrives together with a cancel is
      // reported as the cancel and not as a model failure.
      if (base::Is(reply.error(), base::ErrCanceled) || ctx_.Done()) return Cancelled();
      return Fail(reply.error().What(), kReasonLLM);
    }
    // Emitted before the reply is judged, so the tokens of a reply that runs into the cap are
    // reported too.
    wire_.Emit(kEventUsage, Encode(reply->usage));

    json msg = {{"role", "assistant"}};
    msg["content"] = reply->content.empty() && !reply->tool_calls.empty() ? json(nullptr) : json(reply->content);
    if (!reply->tool_calls.empty()) msg["tool_calls"] = reply->tool_calls;

    if (reply->tool_calls.empty()) {
      messages_.push_back(std::move(msg));
      bool more;
      {
        std::lock_guard lk(mu_);
        more = !directives_.empty();
      }
      // A direction that came while the model wrote its last answer is
      // still taken up.
      if (more) continue;
      Checkpoint();
      return Finish(reply->content);
    }
    // Checked only for replies that call tools, and before any of them runs. With a cap of 3,
    // three rounds run; a fourth reply with calls fails the step, while a plain answer at that
    // point still finishes it.
    if (iterations_ >= cap_) {
      return Fail(fmt::format("the step reached its cap of {} tool iterations", cap_), kReasonStepCap);
    }
    ++iterations_;

    // Ledger ids are unique within the attempt, whatever ids the model uses.
    std::vector<ToolCall> calls;
    for (auto& tc : msg["tool_calls"]) {
      ToolCall c;
      c.id = LedgerID(tc["id"].get<std::string>());
      // The new id is written back into the message, so the assistant's call and its tool message
      // carry the same one. The plain get calls rely on Complete having made id, name and
      // arguments strings.
      tc["id"] = c.id;
      c.name = tc["function"]["name"].get<std::string>();
      c.args = tc["function"]["arguments"].get<std::string>();
      calls.push_back(std::move(c));
    }
    messages_.push_back(std::move(msg));
    auto results = RunTools(calls);
    std::vector<std::string> images;
    std::string handoff;
    bool ends = false;
    for (size_t i = 0; i < calls.size(); ++i) {
      messages_.push_back(json{{"role", "tool"}, {"tool_call_id", calls[i].id}, {"content", results[i].text}});
      for (auto& png : results[i].images) {
        // The number goes up even when the image is too large to emit, so the artifact names can
        // skip one.
        ++screenshots_;
        if (png.size() <= kMaxScreenshotArtifact) {
          wire_.Emit(kEventArtifact,
                     Encode(Artifact{"screenshot", fmt::format("screenshot-{}.png", screenshots_), png, 0}));
        }
        // The move comes last because the artifact above still reads the bytes.
        images.push_back(std::move(png));
      }
      // The turn's other calls have already run and are recorded too. If several results end the
      // step, the last one gives the summary.
      if (results[i].ends_step) {
        ends = true;
        handoff = results[i].summary;
      }
    }
    // A cancelled turn is not checkpointed, so the latest checkpoint stays that of the turn
    // before.
    if (ctx_.Done()) return Cancelled();
    // Images wait until all tool messages are in, since a user message between them would part the
    // calls from their answers.
    ShowImages(images);
    Checkpoint();
    if (ends) return Finish(handoff);
  }
}

}  // namespace murvo::runner
