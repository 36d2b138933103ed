/*
 * Carries out the runner's host calls and writes the answers back to its input as reply lines.
 * serve picks the branch by target: browser and desktop calls fill in one reply that serve writes,
 * while relay writes its own, because a streamed answer takes several lines. relay joins the
 * call's path to an address fixed at construction, adds the credential for that target and passes
 * the answer back under size limits. Browser and desktop actions share the control registry: they
 * can be held up there while a person has the desktop, and successful looks at the screen are
 * reported to it.
 */
#include "internal/runnerctl/hostcall.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/desktop/screen.hpp"
#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::runnerctl {

using base::Error;
using contract::HostCall;
using contract::HostReply;

namespace {

const std::map<std::string, std::string> kJSONHeaders{{"Content-Type", "application/json"}};

// Header names as HTTP writes them: the first letter and every letter after
// a hyphen upper-case, the rest lower-case. A name with a character that
// cannot stand in a header name is left as it is.
std::string CanonicalHeader(std::string_view name) {
  // One character outside the token set returns the whole name untouched, so "my header" keeps its
  // spelling.
  for (char c : name) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) !=
                                                                     std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  // "content-TYPE" becomes "Content-Type" and "HOST" becomes "Host". The fixed spelling is what
  // lets HopHeader compare with plain equality.
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Headers the HTTP client writes itself from the request it sends; a value
// from the runner would contradict them. Host in particular: the address is
// the base's, whatever the runner says.
bool HopHeader(std::string_view canonical) {
  // Expects a name that has been through CanonicalHeader; "host" in lower case would not match.
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Connection";
}

// The parts joinCallURL compares to tell whether two addresses reach the same server.
struct Authority {
  std::string scheme, host, port;
};

// Gives nullopt when libcurl cannot parse the address or when one of the three parts is absent.
// Scheme and host are lower-cased so that spelling differences do not count as another server.
std::optional<Authority> ParseAuthority(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Authority> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Authority{base::ToLower(scheme), base::ToLower(host), port};
    }
    // A part that was not fetched is still null here, which curl_free accepts. The strings were
    // copied into out before this point.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Actions that look at the page rather than act on it. gateBrowser lets them through after a
// person changed the screen, and browser reports them to the registry as a fresh look.
bool Observing(std::string_view action) {
  return action == "extract" || action == "accessibility" || action == "screenshot";
}

}  // namespace

std::string origin(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0) {
    auto rest = address.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?#");
    auto host = rest.substr(0, end);
    if (!host.empty()) return std::string(address.substr(0, scheme_end + 3)) + std::string(host);
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

// The variable is read again for each log entry; case and surrounding spaces do not matter, so "
// True " turns bodies on.
bool logBodies() {
  const char* v = std::getenv("MURVO_LOG_ROUTER");
  if (!v) return false;
  auto w = base::ToLower(base::TrimSpace(v));
  return w == "1" || w == "true" || w == "yes";
}

// A body of exactly 4096 bytes is logged whole; one of 5000 is cut and ends in "… [5000 bytes
// total]".
std::string loggedBody(std::string_view body) {
  if (body.size() <= kLoggedBodyBytes) return base::ToValidUTF8(body);
  return fmt::format("{}… [{} bytes total]", base::ToValidUTF8(base::TruncateUTF8(body, kLoggedBodyBytes)),
                     body.size());
}

base::Result<std::string> joinCallURL(std::string_view base_url, std::string_view path) {
  if (!base::HasPrefix(path, "/")) {
    return base::Failf("host call path {} must begin with \"/\"", base::Quote(path));
  }
  std::string url = std::string(base_url) + std::string(path);
  auto want = ParseAuthority(std::string(base_url));
  auto got = ParseAuthority(url);
  // The joined address is parsed again and held against the base, so the decision rests on how
  // libcurl reads it rather than on the text. An address that cannot be parsed is refused as well.
  if (!want || !got || want->scheme != got->scheme || want->host != got->host || want->port != got->port) {
    return base::Failf("host call path {} leaves the target's address", base::Quote(path));
  }
  return url;
}

// o has been moved from by the time the body runs, so the body reads o_.
hostCaller::hostCaller(HostCallerOptions o)
    : client_(httpclient::Options{.Timeout = o.Timeout}), o_(std::move(o)) {
  bases_[std::string(contract::kTargetRouter)] = origin(o_.RouterURL);
  bases_[std::string(contract::kTargetGateway)] = origin(o_.GatewayURL);
}

std::shared_ptr<hostCaller> newHostCaller(HostCallerOptions o) { return std::make_shared<hostCaller>(std::move(o)); }

void hostCaller::write(const HostReply& r) {
  if (!o_.Input) return;
  (void)o_.Input->WriteLine(contract::Encode(r));
}

// The reply carries the call's id so that the runner can match it. Browser and desktop calls have
// a single exit here; relay has to do its own writing on every path.
void hostCaller::serve(const base::Context& ctx, const HostCall& call) {
  HostReply reply;
  reply.id = call.id;
  if (call.target == contract::kTargetBrowser) {
    browser(ctx, call, reply);
    write(reply);
    return;
  }
  if (call.target == contract::kTargetDesktop) {
    desktopAction(ctx, call, reply);
    write(reply);
    return;
  }
  relay(ctx, call, reply);
}

void hostCaller::logCall(const LogEntry& e) {
  if (!o_.Logger) return;
  // Status 0 stands for an exchange that brought no answer, so it counts as failed along with 400
  // and above.
  bool failed = !e.error.empty() || e.status == 0 || e.status >= 400;
  bool bodies = logBodies();
  logger::Fields f{{"target", e.target},
                   {"method", e.method},
                   {"url", e.url},
                   {"status", e.status},
                   {"took", e.took},
                   {"request_bytes", e.request_bytes},
                   {"response_bytes", e.response_bytes},
                   {"run_id", o_.RunID}};
  // The request body is logged only when the switch is on, but a failed call also logs its
  // response, since that usually says why.
  if (bodies) f.emplace_back("request", loggedBody(e.request));
  if (failed || bodies) f.emplace_back("response", loggedBody(e.response));
  if (!e.error.empty()) f.emplace_back("error", e.error);
  if (failed) {
    o_.Logger->Error("hostcall failed", f);
  } else {
    o_.Logger->Info("hostcall", f);
  }
}

// Every early return writes the reply first; a return without it would leave the runner with no
// answer to this id.
void hostCaller::relay(const base::Context& ctx, const HostCall& call, HostReply& reply) {
  auto it = bases_.find(call.target);
  // A known target whose address was not configured gets the same answer as an unknown one.
  if (it == bases_.end() || it->second.empty()) {
    reply.error = fmt::format("unknown host target {}", base::Quote(call.target));
    write(reply);
    return;
  }
  auto url = joinCallURL(it->second, call.path);
  if (!url) {
    // Nothing is sent: the path would carry the step's credentials elsewhere.
    if (o_.Logger) {
      o_.Logger->Warn("hostcall refused",
                      {{"target", call.target}, {"run_id", o_.RunID}, {"error", url.error().What()}});
    }
    reply.error = url.error().What();
    write(reply);
    return;
  }
  httpclient::Request req;
  req.Method = call.method.empty() ? "GET" : call.method;
  req.URL = *url;
  req.Body = call.body;
  if (call.headers) {
    for (const auto& [k, v] : *call.headers) {
      auto name = CanonicalHeader(k);
      // The name is normalised before this test, so "HOST" and "host" are both dropped.
      if (HopHeader(name)) continue;
      req.Header.Set(name, v);
    }
  }
  // entry.request and later entry.response are views, so call.body and body must outlive the
  // logging of entry.
  LogEntry entry{.target = call.target, .method = req.Method, .url = it->second + call.path};
  entry.request_bytes = call.body.size();
  entry.request = call.body;

  if (o_.Creds) {
    // Asked anew for each call, so a credential renewed during the attempt takes effect at once.
    // The router gets the model key, the gateway the step token.
    base::Result<std::string> secret = call.target == contract::kTargetRouter ? o_.Creds->ModelKey(ctx)
                                                                              : o_.Creds->GatewayToken();
    if (!secret) {
      entry.error = secret.error().What();
      logCall(entry);
      reply.error = secret.error().What();
      write(reply);
      return;
    }
    // Comes after the runner's headers have been copied, so that the step's credential is the one
    // set last. An empty secret sets nothing.
    if (!secret->empty()) req.Header.Set("Authorization", "Bearer " + *secret);
  }

  // A streamed 200 goes on piece by piece as it arrives; any other answer is
  // gathered whole, within the cap of one reply.
  bool relaying = false;
  // These record why the sink stopped the transfer. They are looked at before resp, so the runner
  // is told about the size limit rather than a general transfer error.
  bool stream_over = false, body_over = false;
  size_t relayed = 0;
  std::string body;
  std::map<std::string, std::string> stream_headers;
  httpclient::Response head;
  // Gives access to the status even when Do ends in an error and resp holds no response.
  req.HeadOut = &head;
  auto sink = [&](const httpclient::Response& h, std::string_view chunk) {
    if (call.stream && h.Status == 200) {
      if (!relaying) {
        relaying = true;
        // Content-Type is the only response header passed on, and each piece repeats it.
        stream_headers = {{"Content-Type", h.Header.Get("Content-Type")}};
      }
      // A chunk may be larger than one reply line may carry, so it is cut up: a chunk of two full
      // pieces and one byte goes out as three replies.
      while (!chunk.empty()) {
        auto piece = chunk.substr(0, contract::kStreamPieceBytes);
        chunk.remove_prefix(piece.size());
        HostReply r{.id = call.id, .status = 200, .headers = stream_headers, .body = std::string(piece), .chunk = true};
        write(r);
        relayed += piece.size();
        // Counted after writing, so the piece that crosses the limit has already gone out; the
        // closing reply then carries the error.
        if (relayed > contract::kMaxStreamBytes) {
          stream_over = true;
          return false;
        }
      }
      return true;
    }
    // Checked before appending, so body never grows past the limit. A body of exactly
    // kMaxReplyBody bytes still passes.
    if (body.size() + chunk.size() > contract::kMaxReplyBody) {
      body_over = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  auto resp = client_.Do(ctx, req, sink);
  entry.took = std::chrono::steady_clock::now() - start;

  if (stream_over) {
    reply.error = "streamed response exceeds the size limit";
    reply.done = true;
    write(reply);
    return;
  }
  // The second condition covers a 200 that ended or broke off before its first chunk: the sink
  // never ran, yet the runner still waits for a closing reply.
  bool streamed = call.stream && (relaying || head.Status == 200);
  if (streamed) {
    entry.status = head.Status;
    // The closing line has no body, only done and, after a broken transfer, the error. Pieces
    // already sent cannot be taken back.
    reply.done = true;
    if (!resp) {
      reply.error = resp.error().What();
      entry.error = reply.error;
    }
    logCall(entry);
    write(reply);
    return;
  }
  if (body_over) {
    // A reply cut short would reach the runner as a whole, broken body.
    entry.status = head.Status;
    entry.error = "response body exceeds the size limit";
    entry.response = body;
    logCall(entry);
    reply.status = head.Status;
    reply.error = entry.error;
    write(reply);
    return;
  }
  if (!resp) {
    entry.status = 0;
    entry.error = resp.error().What();
    logCall(entry);
    reply.error = entry.error;
    write(reply);
    return;
  }
  entry.status = resp->Status;
  entry.response_bytes = body.size();
  entry.response = body;
  // Must come before body is moved into the reply, because entry.response points into it.
  logCall(entry);
  reply.status = resp->Status;
  reply.headers = std::map<std::string, std::string>{{"Content-Type", resp->Header.Get("Content-Type")}};
  reply.body = std::move(body);
  write(reply);
}

// Returns nullopt when the action may go ahead, otherwise the reason for refusing it. Without a
// registry, a session or a desktop key there is no hold to wait for.
std::optional<Error> hostCaller::gateBrowser(const base::Context& ctx, const std::string& action) {
  if (!o_.Control || !o_.Session || o_.DesktopKey.empty()) return std::nullopt;
  // Holder only decides whether the wait is worth a log line; the waiting itself is done by
  // WaitForAgent.
  if (o_.Control->Holder(o_.DesktopKey) && o_.Logger) {
    o_.Logger->Info("agent's browser waiting for a person to hand back the desktop",
                    {{"run_id", o_.RunID}, {"agent_id", o_.AgentID}, {"action", action}});
  }
  auto st = o_.Control->WaitForAgent(ctx, o_.DesktopKey, kHandBackWait);
  if (st) return std::nullopt;
  // After a hand-back the agent's picture of the screen is out of date. An action that relies on
  // it is refused, while "screenshot" or "extract" goes ahead, as it supplies the new picture.
  if (base::Is(st.error(), desktop::ErrScreenChanged) && Observing(action)) return std::nullopt;
  return st.error();
}

void hostCaller::browser(const base::Context& ctx, const HostCall& call, HostReply& reply) {
  if (!o_.Browsers) {
    reply.error = "no browser is available on this host";
    return;
  }
  auto req = DecodeBrowserRequest(call.body);
  if (!req) {
    reply.error = "malformed browser request: " + req.error().What();
    return;
  }
  // From here on a failure travels inside the browser response with status 200; reply.error is
  // kept for calls that could not be understood or served.
  reply.status = 200;
  reply.headers = kJSONHeaders;
  if (auto refused = gateBrowser(ctx, req->action)) {
    reply.body = EncodeBrowserResponse(BrowserResponse{.error = refused->What()});
    return;
  }
  std::string key = o_.RunID;
  // The NUL keeps the two ids apart: run "a" with agent "bc" and run "ab" with agent "c" get
  // different keys. It is built by count because the literal "\0" would append an empty string.
  if (!o_.AgentID.empty()) key += std::string(1, '\0') + o_.AgentID;
  auto resp = o_.Browsers->Do(ctx, key, *req, o_.Session, o_.AgentID);
  // A failed look does not count, since the agent learned nothing from it.
  if (resp.error.empty() && Observing(req->action) && o_.Control) o_.Control->Seen(o_.DesktopKey);
  reply.body = EncodeBrowserResponse(resp);
}

void hostCaller::desktopAction(const base::Context& ctx, const HostCall& call, HostReply& reply) {
  if (!o_.Session) {
    reply.error = "desktop not available: no computer session";
    return;
  }
  auto act = contract::DecodeDesktopAction(call.body);
  if (!act) {
    reply.error = "malformed desktop request: " + act.error().What();
    return;
  }
  reply.status = 200;
  reply.headers = kJSONHeaders;
  contract::DesktopReply out;
  // Every return below has to go through finish, or the reply would have status 200 and an empty
  // body.
  auto finish = [&] { reply.body = contract::Encode(out); };

  // "screen" skips the wait and answers even while a person holds the desktop. Every other action
  // waits, and unlike in gateBrowser any error from the wait refuses it.
  if (act->action != "screen" && o_.Control) {
    if (o_.Control->Holder(o_.DesktopKey) && o_.Logger) {
      o_.Logger->Info("agent waiting for a person to hand back the desktop",
                      {{"run_id", o_.RunID}, {"agent_id", o_.AgentID}, {"action", act->action}});
    }
    auto st = o_.Control->WaitForAgent(ctx, o_.DesktopKey, kHandBackWait);
    if (!st) {
      out.error = st.error().What();
      return finish();
    }
  }
  auto& s = *o_.Session;
  auto failed = [](std::string_view what, const fleet::ExecResult& r) {
    return fmt::format("{} failed: {} — {}", what, r.Err.error().What(), r.Output);
  };
  if (act->action == "key") {
    if (act->keys.empty()) {
      out.error = "key action requires keys field";
    } else if (auto r = s.Exec(ctx, {"xdotool", "key", "--clearmodifiers", act->keys}); !r.ok()) {
      out.error = failed("key", r);
    } else {
      out.result = fmt::format("sent key {}", base::Quote(act->keys));
    }
  } else if (act->action == "type") {
    // The "--" in the command ends xdotool's options, so text such as "-x" is typed and not read
    // as a flag.
    if (act->text.empty()) {
      out.error = "type action requires text field";
    } else if (auto r = s.Exec(ctx, {"xdotool", "type", "--clearmodifiers", "--", act->text}); !r.ok()) {
      out.error = failed("type", r);
    } else {
      out.result = fmt::format("typed {} chars", act->text.size());
    }
  } else if (act->action == "click") {
    // 0 is what an omitted button decodes to; it becomes 1, the left button.
    int64_t button = act->button == 0 ? 1 : act->button;
    // Move and click are one xdotool command, and --sync holds the click back until the pointer
    // has moved.
    auto r = s.Exec(ctx, {"xdotool", "mousemove", "--sync", std::to_string(act->x), std::to_string(act->y), "click",
                          std::to_string(button)});
    if (!r.ok()) {
      out.error = failed("click", r);
    } else {
      out.result = fmt::format("clicked ({},{}) button {}", act->x, act->y, button);
    }
  } else if (act->action == "screen") {
    auto png = desktop::CaptureScreen(ctx, s);
    if (!png) {
      out.error = png.error().stage == desktop::CaptureFailure::Stage::Copy
                      ? "copy screenshot: " + png.error().err.What()
                      : png.error().err.What();
    } else {
      out.png_b64 = base::Base64Encode(*png);
      out.result = "screenshot captured";
      // Reported only after a successful capture, as with the browser's looks.
      if (o_.Control) o_.Control->Seen(o_.DesktopKey);
    }
  } else {
    out.error = fmt::format("unknown desktop action {}", base::Quote(act->action));
  }
  finish();
}

base::Result<BrowserRequest> DecodeBrowserRequest(std::string_view text) {
  // The false argument turns exceptions off; bad text yields a discarded value instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Failf("invalid JSON");
  // A bare null is taken as a request with every field at its default.
  if (j.is_null()) return BrowserRequest{};
  if (!j.is_object()) return base::Failf("a browser request must be a JSON object");
  BrowserRequest r;
  // An absent or null field keeps its default; a value of another type is an error and is not
  // converted.
  auto str = [&](const char* k, std::string& out) -> base::Status {
    if (!j.contains(k) || j[k].is_null()) return base::Ok();
    if (!j[k].is_string()) return base::Failf("{} must be a string", k);
    out = j[k].get<std::string>();
    return base::Ok();
  };
  auto num = [&](const char* k, int64_t& out) -> base::Status {
    if (!j.contains(k) || j[k].is_null()) return base::Ok();
    // 5 passes, while 5.0 is a floating-point value in JSON terms and is refused.
    if (!j[k].is_number_integer()) return base::Failf("{} must be an integer", k);
    out = j[k].get<int64_t>();
    return base::Ok();
  };
  // The braces run all six reads in order before the loop starts, so with several bad fields the
  // error names the first in this list.
  for (auto st : {str("action", r.action), str("url", r.url), num("ref", r.ref), str("text", r.text),
                  num("timeout_ms", r.timeout_ms), str("tab_id", r.tab_id)}) {
    if (!st) return base::Fail(st.error());
  }
  return r;
}

std::string EncodeBrowserResponse(const BrowserResponse& r) {
  // ordered_json writes the fields in the order they are set here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["result"] = r.result;
  if (!r.screenshot_b64.empty()) j["screenshot_b64"] = r.screenshot_b64;
  if (!r.page_url.empty()) j["page_url"] = r.page_url;
  if (!r.tab_id.empty()) j["tab_id"] = r.tab_id;
  if (!r.error.empty()) j["error"] = r.error;
  // Page text may hold bytes that are not valid UTF-8. The replace handler substitutes them, where
  // the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace murvo::runnerctl
