/*
 * Sends the conversation to the model router as one host call and turns the answer into a
 * ModelReply. The call asks for a stream, and JoinEventStream rebuilds streamed pieces into the
 * shape of a whole answer, so the checks after it serve both forms. Transport errors, bad statuses
 * and malformed answers come back as failed results, and cancellation is tested before any of
 * them. Missing usage or content is not an error and leaves the defaults.
 */
#include "runner/model.hpp"

#include <map>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::runner {

using json = nlohmann::ordered_json;
using namespace contract;

namespace {

// The router's own words for a failure: {"error": {"message": ...}} or
// {"error": "..."}, else the start of the body.
std::string RouterError(const HostAnswer& a) {
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const json& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  }
  // Cut to 500 before the UTF-8 repair, so an error page of any length gives a short message that
  // can be encoded.
  return base::ToValidUTF8(base::TruncateUTF8(base::TrimSpace(a.body), 500));
}

// A key that is missing or not an integer counts as 0.
int64_t IntOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Joins a streamed answer (server-sent events of chat completion chunks) into
// the shape of a whole answer.
std::expected<json, std::string> JoinEventStream(std::string_view body) {
  std::string content;
  // Pieces of a call are gathered by their index. The map is sorted, so the calls come out in
  // index order however their pieces were interleaved.
  std::map<int64_t, json> calls;
  std::string finish;
  json usage;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still read, and then pos reaches the end and stops the
    // loop.
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Event names, comments and blank lines are skipped. Each data line is parsed by itself, so a
    // piece has to be whole JSON on one line.
    if (!base::HasPrefix(line, "data:")) continue;
    std::string_view data = base::TrimSpace(line.substr(5));
    if (data == "[DONE]") break;
    if (data.empty()) continue;
    auto j = json::parse(data, nullptr, false);
    // One unreadable piece fails the whole answer, since a gap could leave text or arguments that
    // look complete but are not.
    if (!j.is_object()) return std::unexpected("a streamed piece is not JSON");
    if (j.contains("error")) {
      HostAnswer a;
      a.body = std::string(data);
      return std::unexpected(RouterError(a));
    }
    // Read before the check on choices, because the chunk that carries the usage comes with an
    // empty choices list.
    if (j.contains("usage") && j["usage"].is_object()) usage = j["usage"];
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) continue;
    const json& c = j["choices"][0];
    if (c.contains("finish_reason") && c["finish_reason"].is_string()) finish = c["finish_reason"].get<std::string>();
    if (!c.contains("delta") || !c["delta"].is_object()) continue;
    const json& d = c["delta"];
    if (d.contains("content") && d["content"].is_string()) content += d["content"].get<std::string>();
    if (d.contains("tool_calls") && d["tool_calls"].is_array()) {
      for (const auto& tc : d["tool_calls"]) {
        if (!tc.is_object()) continue;
        int64_t index = tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<int64_t>() : 0;
        json& acc = calls[index];
        // The first piece of a call sets up empty strings for later ones to extend. Name and
        // arguments are appended while the id is replaced: {"pa followed by th":"a"} joins to
        // {"path":"a"}.
        if (acc.is_null()) acc = json{{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}};
        if (tc.contains("id") && tc["id"].is_string()) acc["id"] = tc["id"];
        if (tc.contains("function") && tc["function"].is_object()) {
          const json& f = tc["function"];
          if (f.contains("name") && f["name"].is_string()) {
            acc["function"]["name"] = acc["function"]["name"].get<std::string>() + f["name"].get<std::string>();
          }
          if (f.contains("arguments") && f["arguments"].is_string()) {
            acc["function"]["arguments"] =
                acc["function"]["arguments"].get<std::string>() + f["arguments"].get<std::string>();
          }
        }
      }
    }
  }
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!calls.empty()) {
    json list = json::array();
    for (auto& [i, c] : calls) list.push_back(std::move(c));
    msg["tool_calls"] = std::move(list);
  }
  json out = {{"choices", json::array({json{{"index", 0}, {"message", msg}, {"finish_reason", finish}}})}};
  if (!usage.is_null()) out["usage"] = usage;
  return out;
}

}  // namespace

base::Result<ModelReply> Complete(Wire& wire, const Env& env, const base::Context& ctx, const std::string& model,
                                  const json& messages, const json& tools, bool parallel_tools) {
  json req = {{"model", model.empty() ? "auto" : model}, {"messages", messages}};
  // The tool settings are sent only together with tools.
  if (!tools.empty()) {
    req["tools"] = tools;
    req["tool_choice"] = "auto";
    req["parallel_tool_calls"] = parallel_tools;
  }
  // Streamed, so that a long answer is not cut at the size limit of a whole
  // reply; a router that answers in one piece is read just as well.
  req["stream"] = true;
  req["stream_options"] = {{"include_usage", true}};
  HostCall call;
  call.target = std::string(kTargetRouter);
  call.method = "POST";
  call.path = Env::PathOf(env.router_url) + "/chat/completions";
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream, application/json"}};
  if (!env.model_key.empty()) headers["Authorization"] = "Bearer " + env.model_key;
  call.headers = std::move(headers);
  // Invalid UTF-8 in the messages is replaced, where the default would throw and end the step.
  call.body = req.dump(-1, ' ', false, json::error_handler_t::replace);
  call.stream = true;
  HostAnswer a = wire.Call(ctx, std::move(call));
  // Tested before the answer is looked at, so a call cut off by a cancel is not reported as a
  // router failure.
  if (ctx.Done()) return base::Fail(base::ErrCanceled);
  if (a.status == 0) {
    return base::Failf("model call failed: {}", a.error.empty() ? std::string("no answer") : a.error);
  }
  if (a.status < 200 || a.status >= 300) {
    return base::Failf("model call failed: the router answered {}: {}", a.status, RouterError(a));
  }
  // An error can come with a good status. The body is not used then, as it may be incomplete.
  if (!a.error.empty()) return base::Failf("model call failed: {}", a.error);
  json j;
  // The start of the body is checked too, for a stream sent under another content type.
  if (a.content_type.find("text/event-stream") != std::string::npos || base::HasPrefix(a.body, "data:")) {
    auto joined = JoinEventStream(a.body);
    if (!joined) return base::Failf("model call failed: {}", joined.error());
    j = std::move(*joined);
  } else {
    j = json::parse(a.body, nullptr, false);
  }
  if (!j.is_object()) return base::Failf("model call failed: the router's answer is not JSON");
  ModelReply out;
  if (j.contains("usage") && j["usage"].is_object()) {
    const json& u = j["usage"];
    out.usage.prompt_tokens = IntOf(u, "prompt_tokens");
    out.usage.completion_tokens = IntOf(u, "completion_tokens");
    out.usage.total_tokens = IntOf(u, "total_tokens");
    // A total that is missing or zero is made from its parts: 120 and 30 give 150.
    if (out.usage.total_tokens == 0) out.usage.total_tokens = out.usage.prompt_tokens + out.usage.completion_tokens;
  }
  if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty() || !j["choices"][0].is_object()) {
    return base::Failf("model call failed: the router returned no choices");
  }
  const json& choice = j["choices"][0];
  if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
    out.finish_reason = choice["finish_reason"].get<std::string>();
  }
  if (!choice.contains("message") || !choice["message"].is_object()) {
    return base::Failf("model call failed: the router's choice has no message");
  }
  const json& msg = choice["message"];
  if (msg.contains("content") && msg["content"].is_string()) out.content = msg["content"].get<std::string>();
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
    int n = 0;
    for (const auto& tc : msg["tool_calls"]) {
      // Counted before the entry is checked, so a made-up id follows the position in the list: if
      // the first entry is skipped, the second becomes "call_2".
      ++n;
      if (!tc.is_object() || !tc.contains("function") || !tc["function"].is_object()) continue;
      const json& f = tc["function"];
      std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
      std::string args;
      if (f.contains("arguments")) {
        // Arguments sent as an object are turned into text, so callers can rely on a string.
        args = f["arguments"].is_string() ? f["arguments"].get<std::string>() : f["arguments"].dump();
      }
      std::string id = tc.contains("id") && tc["id"].is_string() ? tc["id"].get<std::string>() : "";
      if (id.empty()) id = fmt::format("call_{}", n);
      out.tool_calls.push_back(
          json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}});
    }
  }
  return out;
}

}  // namespace murvo::runner
