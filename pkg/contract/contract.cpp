/*
 * Turns the contract records into compact JSON and back, and splits a byte stream into lines.
 * Writing builds an ordered JSON tree field by field and passes it to Dump; reading goes through
 * Decode, which parses the text and hands a Reader to a fill function that copies the known keys
 * into a zeroed record. The Reader remembers its first error, and that error makes the whole
 * decode fail. For incoming text, LineReader yields one line at a time and ClassifyInput decides
 * from the keys present which record a line holds. Field names and their order appear in both
 * directions, so a change to a writer needs the matching change in its reader.
 */
#include "pkg/base/base64.hpp"
#include "pkg/base/result.hpp"
#include "pkg/contract/contract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace murvo::contract {

// Standard base64 with padding: bodies and file contents travel in it.
using base::Base64Decode;
using base::Base64Encode;

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::ordered_json;  // keeps raw payloads in their order

// An indent of -1 keeps the output on one line. The replace handler puts U+FFFD in place of
// invalid UTF-8; the library's default handler would throw on such text.
std::string Dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// Writers of the field kinds.
void Bytes64(OJ& o, const char* key, const Bytes& b) {
  // The key is written even without bytes, which matters for replies because ClassifyInput looks
  // for "body".
  if (b.empty()) {
    o[key] = nullptr;
  } else {
    o[key] = Base64Encode(b);
  }
}
void Map(OJ& o, const char* key, const StringMap& m) {
  if (!m) {
    o[key] = nullptr;
    return;
  }
  // Starting from an explicit object makes a present but empty map come out as {}, distinct from
  // the null of an absent one.
  OJ obj = OJ::object();
  for (const auto& [k, v] : *m) obj[k] = v;  // std::map keeps the keys sorted
  o[key] = std::move(obj);
}
void OmitStr(OJ& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
// Zero and an absent key are the same to the reader, so leaving out 0 loses nothing when the
// record is decoded.
void OmitInt(OJ& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
void OmitBool(OJ& o, const char* key, bool v) {
  if (v) o[key] = true;
}

// Readers of the field kinds. A missing key or null keeps the zero value.
struct Reader {
  // Only a reference: the parsed document has to outlive the Reader.
  const J& obj;
  // Empty means no failure so far. Readers carry on after an error, so this has to be checked once
  // the fill function is done.
  std::string err;

  // Gives nullptr both for a missing key and for null, so callers leave their output as it was.
  const J* Find(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const char* want) {
    // Keeps the first failure, so the message names the earliest bad field in reading order.
    if (err.empty()) err = fmt::format("field {}: expected {}", key, want);
  }
  void Str(const char* key, std::string& out) {
    if (const J* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Fail(key, "a string");
      }
    }
  }
  // Accepts a float that has no fraction: 3.0 is read as 3, while 3.5 fails. Numbers written as
  // strings fail too.
  void Int(const char* key, int64_t& out) {
    if (const J* v = Find(key)) {
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>()))) {
        out = static_cast<int64_t>(v->get<double>());
      } else {
        Fail(key, "an integer");
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (const J* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Fail(key, "a boolean");
      }
    }
  }
  void Bytes64(const char* key, Bytes& out) {
    if (const J* v = Find(key)) {
      if (!v->is_string()) {
        Fail(key, "a base64 string");
        return;
      }
      // Borrows the string inside the document instead of copying it, which helps with large
      // bodies.
      auto d = Base64Decode(v->get_ref<const std::string&>());
      if (!d) {
        Fail(key, "standard base64");
        return;
      }
      out = std::move(*d);
    }
  }
  void Map(const char* key, StringMap& out) {
    if (const J* v = Find(key)) {
      if (!v->is_object()) {
        Fail(key, "an object of strings");
        return;
      }
      // Collected aside and moved out at the end, so a bad value leaves the output map untouched.
      // A null value becomes an empty string rather than an error.
      std::map<std::string, std::string> m;
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->is_null()) {
          m[it.key()] = "";
        } else if (it->is_string()) {
          m[it.key()] = it->get<std::string>();
        } else {
          Fail(key, "an object of strings");
          return;
        }
      }
      out = std::move(m);
    }
  }
  // Takes a value of any type and turns it back into compact JSON text, so this reader never
  // fails. Key order survives, the original spacing does not: { "a" : 1 } becomes {"a":1}. A
  // missing key or null leaves the text empty, which RawJSON writes as null again.
  void Raw(const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_null()) out = it->dump(-1, ' ', false, J::error_handler_t::replace);
  }
  // Reads an array of records, calling each on every object element with a Reader of its own.
  // Items go straight into the output, so a failure halfway leaves the earlier ones there;
  // DecodeParsed then drops the whole record.
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, F each) {
    if (const J* v = Find(key)) {
      if (!v->is_array()) {
        Fail(key, "a list");
        return;
      }
      for (const J& e : *v) {
        T item{};
        // A null element still takes its place in the list as a zero record, so the positions of
        // later elements do not shift.
        if (e.is_null()) {
          out.push_back(item);
          continue;
        }
        if (!e.is_object()) {
          Fail(key, "a list of objects");
          return;
        }
        Reader r{e, {}};
        each(r, item);
        if (!r.err.empty()) {
          // Prefixes the list's key to the inner message, as in "field skills: field slug:
          // expected a string".
          if (err.empty()) err = fmt::format("field {}: {}", key, r.err);
          return;
        }
        out.push_back(std::move(item));
      }
    }
  }
};

Result<J> ParseObject(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value, which has to be tested before
  // any other use.
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error("invalid JSON"));
  // Null is let through here so that DecodeParsed can turn it into the zero record.
  if (!j.is_null() && !j.is_object()) return base::Fail(base::Error("expected a JSON object"));
  return j;
}

// Separate from Decode so that ClassifyInput can fill a record from a document it has already
// parsed. The caller gets either a complete record or the first error, never a partly filled one.
template <typename T, typename F>
Result<T> DecodeParsed(const J& j, F fill) {
  T out{};
  if (j.is_null()) return out;
  Reader r{j, {}};
  fill(r, out);
  if (!r.err.empty()) return base::Fail(base::Error(r.err));
  return out;
}

template <typename T, typename F>
Result<T> Decode(std::string_view text, F fill) {
  auto j = ParseObject(text);
  if (!j) return std::unexpected(j.error());
  return DecodeParsed<T>(*j, fill);
}

// A named function, unlike most fillers, because DecodeStepEvent and ClassifyInput both use it.
// The same holds for FillHostReply.
void FillStepEvent(Reader& r, StepEvent& v) {
  r.Str("type", v.type);
  r.Raw("payload", v.payload);
}
void FillHostReply(Reader& r, HostReply& v) {
  r.Str("id", v.id);
  r.Int("status", v.status);
  r.Map("headers", v.headers);
  r.Bytes64("body", v.body);
  r.Str("error", v.error);
  r.Bool("chunk", v.chunk);
  r.Bool("done", v.done);
}

// Returns a tree rather than text so that ListJ can nest the record inside another one; the public
// Encode dumps the same tree.
OJ ToJ(const SkillBrief& v) {
  OJ o = OJ::object();
  o["slug"] = v.slug;
  OmitStr(o, "name", v.name);
  o["description"] = v.description;
  return o;
}
void Fill(Reader& r, SkillBrief& v) {
  r.Str("slug", v.slug);
  r.Str("name", v.name);
  r.Str("description", v.description);
}

OJ ToJ(const RecoveredCallPayload& v) {
  OJ o = OJ::object();
  o["call_id"] = v.call_id;
  o["tool"] = v.tool;
  o["raw_args"] = v.raw_args;
  o["outcome"] = v.outcome;
  o["result_json"] = v.result_json;
  return o;
}
void Fill(Reader& r, RecoveredCallPayload& v) {
  r.Str("call_id", v.call_id);
  r.Str("tool", v.tool);
  r.Str("raw_args", v.raw_args);
  r.Str("outcome", v.outcome);
  r.Str("result_json", v.result_json);
}

OJ ToJ(const TodoItem& v) {
  OJ o = OJ::object();
  o["id"] = v.id;
  o["ord"] = v.ord;
  o["title"] = v.title;
  o["status"] = v.status;
  return o;
}
void Fill(Reader& r, TodoItem& v) {
  r.Str("id", v.id);
  r.Int("ord", v.ord);
  r.Str("title", v.title);
  r.Str("status", v.status);
}

// The three optional fields are left out at their zero value, so a receiver cannot tell an unset
// token_budget from one set to 0.
OJ ToJ(const ProposedStep& v) {
  OJ o = OJ::object();
  o["role"] = v.role;
  o["instruction"] = v.instruction;
  OmitStr(o, "computer_class", v.computer_class);
  OmitInt(o, "token_budget", v.token_budget);
  OmitInt(o, "step_cap", v.step_cap);
  return o;
}
void Fill(Reader& r, ProposedStep& v) {
  r.Str("role", v.role);
  r.Str("instruction", v.instruction);
  r.Str("computer_class", v.computer_class);
  r.Int("token_budget", v.token_budget);
  r.Int("step_cap", v.step_cap);
}

// An empty vector gives [], so callers that want the key left out test for emptiness first. A new
// ToJ overload has to be declared above this template, because argument-dependent lookup does not
// search unnamed namespaces.
template <typename T>
OJ ListJ(const std::vector<T>& items) {
  OJ a = OJ::array();
  for (const auto& i : items) a.push_back(ToJ(i));
  return a;
}

// Input (action or event) of a desktop: the same shape with a different first key.
template <typename T>
OJ DesktopJ(const char* first, const std::string& firstValue, const T& v) {
  OJ o = OJ::object();
  // Set before the shared fields because ordered_json writes keys in the order of insertion.
  o[first] = firstValue;
  // A coordinate of 0 is left out and read back as 0, so a point on the left or top edge survives
  // the round trip.
  OmitInt(o, "x", v.x);
  OmitInt(o, "y", v.y);
  OmitInt(o, "button", v.button);
  OmitStr(o, "keys", v.keys);
  OmitStr(o, "text", v.text);
  return o;
}
// Reads only the shared fields; the caller reads "action" or "kind" itself.
template <typename T>
void DesktopFill(Reader& r, T& v) {
  r.Int("x", v.x);
  r.Int("y", v.y);
  r.Int("button", v.button);
  r.Str("keys", v.keys);
  r.Str("text", v.text);
}

// Parses JSON text and writes it compactly; an empty text is null.
Result<OJ> RawJSON(std::string_view text) {
  // Needed as a case of its own, since the parser rejects empty text.
  if (text.empty()) return OJ(nullptr);
  // Parsing does two jobs: it rejects text that would break the enclosing record, and it drops
  // line breaks between tokens that would split the record over several lines.
  OJ j = OJ::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error("payload is not valid JSON"));
  return j;
}

}  // namespace

std::string Encode(const SkillBrief& v) { return Dump(ToJ(v)); }
std::string Encode(const RecoveredCallPayload& v) { return Dump(ToJ(v)); }
std::string Encode(const TodoItem& v) { return Dump(ToJ(v)); }
std::string Encode(const ProposedStep& v) { return Dump(ToJ(v)); }

std::string Encode(const StepStart& v) {
  OJ o = OJ::object();
  o["step_run_id"] = v.step_run_id;
  o["plan_id"] = v.plan_id;
  o["role"] = v.role;
  o["task_title"] = v.task_title;
  o["task_brief"] = v.task_brief;
  o["instruction"] = v.instruction;
  // Written even when 0, unlike the step_cap of a ProposedStep.
  o["step_cap"] = v.step_cap;
  OmitStr(o, "model", v.model);
  OmitStr(o, "agent_name", v.agent_name);
  OmitStr(o, "agent_description", v.agent_description);
  OmitStr(o, "agent_instructions", v.agent_instructions);
  if (!v.skills.empty()) o["skills"] = ListJ(v.skills);
  OmitBool(o, "parallel_tools", v.parallel_tools);
  OmitStr(o, "checkpoint_id", v.checkpoint_id);
  OmitInt(o, "checkpoint_version", v.checkpoint_version);
  OmitStr(o, "checkpoint_state", v.checkpoint_state);
  OmitStr(o, "checkpoint_data", v.checkpoint_data);
  if (!v.recovered_calls.empty()) o["recovered_calls"] = ListJ(v.recovered_calls);
  return Dump(o);
}

Result<StepStart> DecodeStepStart(std::string_view text) {
  return Decode<StepStart>(text, [](Reader& r, StepStart& v) {
    r.Str("step_run_id", v.step_run_id);
    r.Str("plan_id", v.plan_id);
    r.Str("role", v.role);
    r.Str("task_title", v.task_title);
    r.Str("task_brief", v.task_brief);
    r.Str("instruction", v.instruction);
    r.Int("step_cap", v.step_cap);
    r.Str("model", v.model);
    r.Str("agent_name", v.agent_name);
    r.Str("agent_description", v.agent_description);
    r.Str("agent_instructions", v.agent_instructions);
    // The lambda picks the Fill overload for the element type, since an overloaded name cannot be
    // passed as a template argument by itself.
    r.List("skills", v.skills, [](Reader& e, SkillBrief& s) { Fill(e, s); });
    r.Bool("parallel_tools", v.parallel_tools);
    r.Str("checkpoint_id", v.checkpoint_id);
    r.Int("checkpoint_version", v.checkpoint_version);
    r.Str("checkpoint_state", v.checkpoint_state);
    r.Str("checkpoint_data", v.checkpoint_data);
    r.List("recovered_calls", v.recovered_calls,
           [](Reader& e, RecoveredCallPayload& c) { Fill(e, c); });
  });
}

Result<std::string> Encode(const StepEvent& v) {
  auto payload = RawJSON(v.payload);
  if (!payload) return std::unexpected(payload.error());
  OJ o = OJ::object();
  o["type"] = v.type;
  o["payload"] = std::move(*payload);
  return Dump(o);
}

Result<StepEvent> DecodeStepEvent(std::string_view text) {
  return Decode<StepEvent>(text, FillStepEvent);
}

// Does not look at the payload; invalid JSON shows up only when the event is encoded.
StepEvent MakeEvent(std::string_view type, std::string payload_json) {
  return StepEvent{std::string(type), std::move(payload_json)};
}

std::string Encode(const Cancel& v) {
  OJ o = OJ::object();
  o["reason"] = v.reason;
  return Dump(o);
}
Result<Cancel> DecodeCancel(std::string_view text) {
  return Decode<Cancel>(text, [](Reader& r, Cancel& v) { r.Str("reason", v.reason); });
}

std::string Encode(const DirectiveDelivery& v) {
  OJ o = OJ::object();
  o["id"] = v.id;
  o["body"] = v.body;
  return Dump(o);
}
Result<DirectiveDelivery> DecodeDirectiveDelivery(std::string_view text) {
  return Decode<DirectiveDelivery>(text, [](Reader& r, DirectiveDelivery& v) {
    r.Str("id", v.id);
    r.Str("body", v.body);
  });
}

std::string Encode(const Usage& v) {
  OJ o = OJ::object();
  o["prompt_tokens"] = v.prompt_tokens;
  o["completion_tokens"] = v.completion_tokens;
  o["total_tokens"] = v.total_tokens;
  return Dump(o);
}
Result<Usage> DecodeUsage(std::string_view text) {
  return Decode<Usage>(text, [](Reader& r, Usage& v) {
    r.Int("prompt_tokens", v.prompt_tokens);
    r.Int("completion_tokens", v.completion_tokens);
    r.Int("total_tokens", v.total_tokens);
  });
}

std::string Encode(const Failure& v) {
  OJ o = OJ::object();
  o["error"] = v.error;
  // The flag appears only when true, so a receiver has to treat its absence as false.
  OmitBool(o, "permanent", v.permanent);
  OmitStr(o, "reason", v.reason);
  return Dump(o);
}
Result<Failure> DecodeFailure(std::string_view text) {
  return Decode<Failure>(text, [](Reader& r, Failure& v) {
    r.Str("error", v.error);
    r.Bool("permanent", v.permanent);
    r.Str("reason", v.reason);
  });
}

std::string Encode(const Artifact& v) {
  OJ o = OJ::object();
  o["kind"] = v.kind;
  o["name"] = v.name;
  // Empty content is left out here, while the host call and reply bodies are written as null
  // through Bytes64.
  if (!v.content.empty()) o["content"] = Base64Encode(v.content);
  OmitInt(o, "bytes", v.bytes);
  return Dump(o);
}
Result<Artifact> DecodeArtifact(std::string_view text) {
  return Decode<Artifact>(text, [](Reader& r, Artifact& v) {
    r.Str("kind", v.kind);
    r.Str("name", v.name);
    r.Bytes64("content", v.content);
    r.Int("bytes", v.bytes);
  });
}

std::string Encode(const CallStartPayload& v) {
  OJ o = OJ::object();
  o["call_id"] = v.call_id;
  o["tool"] = v.tool;
  // Stored as a JSON string with its quotes escaped, so the arguments need not be valid JSON and
  // come back unchanged. This differs from the payload of a StepEvent, which is parsed.
  o["raw_args"] = v.raw_args;
  return Dump(o);
}
Result<CallStartPayload> DecodeCallStart(std::string_view text) {
  return Decode<CallStartPayload>(text, [](Reader& r, CallStartPayload& v) {
    r.Str("call_id", v.call_id);
    r.Str("tool", v.tool);
    r.Str("raw_args", v.raw_args);
  });
}

std::string Encode(const CallEndPayload& v) {
  OJ o = OJ::object();
  o["call_id"] = v.call_id;
  o["outcome"] = v.outcome;
  // Also a quoted string despite its name; the reader gets the text back without parsing it.
  o["result_json"] = v.result_json;
  return Dump(o);
}
Result<CallEndPayload> DecodeCallEnd(std::string_view text) {
  return Decode<CallEndPayload>(text, [](Reader& r, CallEndPayload& v) {
    r.Str("call_id", v.call_id);
    r.Str("outcome", v.outcome);
    r.Str("result_json", v.result_json);
  });
}

std::string Encode(const CheckpointPayload& v) {
  OJ o = OJ::object();
  o["version"] = v.version;
  o["state"] = v.state;
  o["data"] = v.data;
  return Dump(o);
}
Result<CheckpointPayload> DecodeCheckpoint(std::string_view text) {
  return Decode<CheckpointPayload>(text, [](Reader& r, CheckpointPayload& v) {
    r.Int("version", v.version);
    r.Str("state", v.state);
    r.Str("data", v.data);
  });
}

std::string Encode(const TodoPayload& v) {
  OJ o = OJ::object();
  // Written even when empty, so a cleared checklist arrives as an explicit [].
  o["items"] = ListJ(v.items);
  return Dump(o);
}
Result<TodoPayload> DecodeTodo(std::string_view text) {
  return Decode<TodoPayload>(text, [](Reader& r, TodoPayload& v) {
    r.List("items", v.items, [](Reader& e, TodoItem& i) { Fill(e, i); });
  });
}

std::string Encode(const HostCall& v) {
  OJ o = OJ::object();
  o["id"] = v.id;
  o["target"] = v.target;
  o["method"] = v.method;
  o["path"] = v.path;
  // Absent headers become null and an empty set becomes {}; the Reader keeps the two apart on the
  // way back.
  Map(o, "headers", v.headers);
  Bytes64(o, "body", v.body);
  OmitBool(o, "stream", v.stream);
  return Dump(o);
}
Result<HostCall> DecodeHostCall(std::string_view text) {
  return Decode<HostCall>(text, [](Reader& r, HostCall& v) {
    r.Str("id", v.id);
    r.Str("target", v.target);
    r.Str("method", v.method);
    r.Str("path", v.path);
    r.Map("headers", v.headers);
    r.Bytes64("body", v.body);
    r.Bool("stream", v.stream);
  });
}

// The keys from id to error are written whatever their values, because ClassifyInput recognises a
// reply by the presence of all five. Making one of them optional would turn replies into Unknown
// lines.
std::string Encode(const HostReply& v) {
  OJ o = OJ::object();
  o["id"] = v.id;
  o["status"] = v.status;
  Map(o, "headers", v.headers);
  Bytes64(o, "body", v.body);
  o["error"] = v.error;
  OmitBool(o, "chunk", v.chunk);
  OmitBool(o, "done", v.done);
  return Dump(o);
}
Result<HostReply> DecodeHostReply(std::string_view text) {
  return Decode<HostReply>(text, FillHostReply);
}

std::string Encode(const DesktopAction& v) { return Dump(DesktopJ("action", v.action, v)); }
Result<DesktopAction> DecodeDesktopAction(std::string_view text) {
  return Decode<DesktopAction>(text, [](Reader& r, DesktopAction& v) {
    r.Str("action", v.action);
    DesktopFill(r, v);
  });
}

std::string Encode(const TakeoverEvent& v) { return Dump(DesktopJ("kind", v.kind, v)); }
Result<TakeoverEvent> DecodeTakeoverEvent(std::string_view text) {
  return Decode<TakeoverEvent>(text, [](Reader& r, TakeoverEvent& v) {
    r.Str("kind", v.kind);
    DesktopFill(r, v);
  });
}

std::string Encode(const DesktopReply& v) {
  OJ o = OJ::object();
  // Already base64 text in the record, so it is passed on as it is and not encoded again.
  OmitStr(o, "png_b64", v.png_b64);
  o["result"] = v.result;
  OmitStr(o, "error", v.error);
  return Dump(o);
}
Result<DesktopReply> DecodeDesktopReply(std::string_view text) {
  return Decode<DesktopReply>(text, [](Reader& r, DesktopReply& v) {
    r.Str("png_b64", v.png_b64);
    r.Str("result", v.result);
    r.Str("error", v.error);
  });
}

// Like the StepEvent overload, embeds its JSON text as a value. A failure carries RawJSON's
// message, which speaks of a payload even though the field is target_json.
Result<std::string> Encode(const AuthRequestPayload& v) {
  auto target = RawJSON(v.target_json);
  if (!target) return std::unexpected(target.error());
  OJ o = OJ::object();
  o["tool"] = v.tool;
  o["target_json"] = std::move(*target);
  return Dump(o);
}
Result<AuthRequestPayload> DecodeAuthRequest(std::string_view text) {
  return Decode<AuthRequestPayload>(text, [](Reader& r, AuthRequestPayload& v) {
    r.Str("tool", v.tool);
    // Comes back as compact text, so it may differ in spacing from what the sender held.
    r.Raw("target_json", v.target_json);
  });
}

std::string Encode(const AuthorizeDecision& v) {
  OJ o = OJ::object();
  o["decision"] = v.decision;
  OmitStr(o, "reason", v.reason);
  OmitBool(o, "person_answered", v.person_answered);
  return Dump(o);
}
Result<AuthorizeDecision> DecodeAuthorizeDecision(std::string_view text) {
  return Decode<AuthorizeDecision>(text, [](Reader& r, AuthorizeDecision& v) {
    r.Str("decision", v.decision);
    r.Str("reason", v.reason);
    r.Bool("person_answered", v.person_answered);
  });
}

// The steps key is present even for an empty list.
std::string Encode(const SplitRequest& v) {
  OJ o = OJ::object();
  o["reason"] = v.reason;
  o["steps"] = ListJ(v.steps);
  return Dump(o);
}
Result<SplitRequest> DecodeSplitRequest(std::string_view text) {
  return Decode<SplitRequest>(text, [](Reader& r, SplitRequest& v) {
    r.Str("reason", v.reason);
    r.List("steps", v.steps, [](Reader& e, ProposedStep& s) { Fill(e, s); });
  });
}

std::string Encode(const SplitResult& v) {
  OJ o = OJ::object();
  o["approved"] = v.approved;
  OmitStr(o, "reason", v.reason);
  // A created count of 0 is not written, so an approved split with no count reads back as 0.
  OmitInt(o, "created", v.created);
  return Dump(o);
}
Result<SplitResult> DecodeSplitResult(std::string_view text) {
  return Decode<SplitResult>(text, [](Reader& r, SplitResult& v) {
    r.Bool("approved", v.approved);
    r.Str("reason", v.reason);
    r.Int("created", v.created);
  });
}

std::string EncodeSummary(std::string_view summary) {
  // Wrapping the text in a JSON string adds the quotes and escapes line breaks, so a summary of
  // several lines still fits on one line.
  return Dump(OJ(std::string(summary)));
}
// Does not use ParseObject, which would refuse a bare string. Null reads as an empty summary.
Result<std::string> DecodeSummary(std::string_view text) {
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error("invalid JSON"));
  if (j.is_null()) return std::string();
  if (!j.is_string()) return base::Fail(base::Error("expected a JSON string"));
  return j.get<std::string>();
}

// Adds the newline without checking the text for others. The output of Encode has none, since Dump
// writes compactly and escapes line breaks inside strings.
std::string Line(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() + 1);
  out.append(encoded);
  out.push_back('\n');
  return out;
}

// Parses the line once, then picks the record by which keys exist, whatever their types. The event
// test comes first, so an object with the keys of both shapes is taken as an event.
InputLine ClassifyInput(std::string_view line) {
  InputLine out;
  J j = J::parse(line.begin(), line.end(), nullptr, false);
  // Covers null as well, which the Decode functions would accept as a zero record.
  if (j.is_discarded() || !j.is_object()) {
    out.kind = InputKind::Malformed;
    out.error = j.is_discarded() ? "invalid JSON" : "not a JSON object";
    return out;
  }
  if (j.contains("type") && j.contains("payload")) {
    out.kind = InputKind::Event;
    auto ev = DecodeParsed<StepEvent>(j, FillStepEvent);
    if (ev) {
      out.event = std::move(*ev);
    } else {
      // The shape matched but a field had the wrong type, so the kind set above is taken back and
      // the decode error is passed on.
      out.kind = InputKind::Malformed;
      out.error = ev.error().What();
    }
    return out;
  }
  // The keys chunk and done are not required, because the writer leaves them out when false.
  if (j.contains("id") && j.contains("status") && j.contains("headers") && j.contains("body") &&
      j.contains("error")) {
    out.kind = InputKind::Reply;
    auto rep = DecodeParsed<HostReply>(j, FillHostReply);
    if (rep) {
      out.reply = std::move(*rep);
    } else {
      out.kind = InputKind::Malformed;
      out.error = rep.error().What();
    }
    return out;
  }
  out.kind = InputKind::Unknown;
  // Unknown lines carry a message too, so a non-empty error alone does not mean Malformed.
  out.error = "neither an event nor a host reply";
  return out;
}

// The starting size is capped by the limit. It has to be at least 1, since Fill grows the buffer
// by doubling. With the defaults, 65536 reaches 8388608 after seven doublings.
LineReader::LineReader(ReadFn read, size_t limit, size_t initial)
    : read_(std::move(read)), limit_(limit), buf_(std::min(initial, limit), '\0') {}

// The lambda copies the descriptor number but does not own it: nothing here closes it, and it has
// to stay open while lines are read.
LineReader LineReader::FromFD(int fd, size_t limit) {
  return LineReader(
      [fd](char* b, size_t n) -> long {
        for (;;) {
          ssize_t r = ::read(fd, b, n);
          // A signal can interrupt a read before any data arrives. Passing that on as an error
          // would set failed_ and end the reader for good.
          if (r < 0 && errno == EINTR) continue;
          return static_cast<long>(r);
        }
      },
      limit);
}

// Makes room and performs one read, adding at least one byte when it returns true. Unread bytes
// always lie in [start_, end_), and both indexes may change here, so callers must not keep
// positions across the call.
bool LineReader::Fill() {
  // End and error are lasting: once either is seen, the source is not read again.
  if (eof_ || failed_) return false;
  if (start_ > 0) {
    // Move the unread part to the front before reading more.
    std::copy(buf_.begin() + static_cast<long>(start_), buf_.begin() + static_cast<long>(end_), buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    // Full at the limit: returns false with neither flag set. Read tests for this state before it
    // calls Fill, so there a false result means end or error.
    if (buf_.size() >= limit_) return false;
    buf_.resize(std::min(limit_, buf_.size() * 2));
  }
  // May deliver fewer bytes than asked for, or several lines at once; Read copes with both.
  long n = read_(buf_.data() + end_, buf_.size() - end_);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  if (n < 0) {
    failed_ = true;
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

// Looks for a newline in the buffered bytes and calls Fill until one turns up, the limit is
// reached or the input stops. Bytes after the newline stay buffered for the next call, so one read
// can serve many lines.
LineReader::Next LineReader::Read(std::string& line) {
  size_t scanned = start_;  // bytes before this index hold no newline
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      line.assign(buf_.data() + start_, pos - start_);
      // Drops a single "\r": the input "ab\r\n" gives "ab", and "\r\n" gives an empty line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ = pos + 1;
      return Next::Line;
    }
    // With a limit of 8, "abcdefg\n" fits exactly and was found above. Eight bytes without a
    // newline would need a ninth, so the line is refused.
    if (end_ - start_ >= limit_) {
      // The line and its newline cannot fit: skip to the end of it.
      start_ = end_ = 0;
      for (;;) {
        // The whole buffer is reused as scratch space, so skipping a line of any length takes no
        // more memory.
        long n = read_(buf_.data(), buf_.size());
        if (n <= 0) {
          if (n == 0) {
            // The refused line is still reported as TooLong; the next call then returns End, or
            // Error if the read failed.
            eof_ = true;
          } else {
            failed_ = true;
          }
          break;
        }
        const void* p = std::memchr(buf_.data(), '\n', static_cast<size_t>(n));
        if (p) {
          // What follows the newline belongs to the next line and is kept. If "xyz\nab" arrives,
          // start_ becomes 4 and end_ 6, leaving "ab".
          start_ = static_cast<size_t>(static_cast<const char*>(p) - buf_.data()) + 1;
          end_ = static_cast<size_t>(n);
          break;
        }
      }
      return Next::TooLong;
    }
    // Saved as a distance because Fill may move the data. With start_ 10 and end_ 14 the offset is
    // 4; after the move start_ is 0 and the search resumes at index 4, so no byte is scanned
    // twice.
    size_t offset = end_ - start_;
    if (!Fill()) {
      // A partial line is not handed out after a read error; it stays in the buffer and further
      // calls return Error again.
      if (failed_) return Next::Error;
      if (end_ > start_) {
        // A last line without a newline.
        line.assign(buf_.data() + start_, end_ - start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Marks the remainder as used, so the next call returns End instead of the same line.
        start_ = end_;
        return Next::Line;
      }
      return Next::End;
    }
    scanned = start_ + offset;
  }
}

}  // namespace murvo::contract
