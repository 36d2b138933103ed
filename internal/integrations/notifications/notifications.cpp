/*
 * Turns events about asks and runs into notices and posts them as JSON to the notifications
 * service. The three public Send methods each fill a SendNotificationRequest with a title, body,
 * data and link, and hand it to send, which decides whether anything goes out, picks the
 * credential and reports failures. A disabled client or an empty recipient counts as success, so
 * callers need no check of their own. The client keeps no record of what it has sent and does not
 * retry.
 */
#include "internal/integrations/notifications/notifications.hpp"

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::notifications {

namespace {

// Limits both how much of the service's answer is read and how much of a refusal is logged.
constexpr size_t kRefusalBodyBytes = 512;
// Counted in code points, with the ellipsis included.
constexpr size_t kReasonRunes = 200;
constexpr const char* kDash = " \u2014 ";

// Escapes byte by byte, so a multi-byte letter becomes several groups: "é" gives %C3%A9. A space
// becomes "+", which is right in a query value but not in a path.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that the shift below yields 0 to 15; a negative char would
  // index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string normalize(std::string_view configured) {
  std::string s(base::TrimSpace(configured));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() >= 7 && s.ends_with("/api/v1")) s.resize(s.size() - 7);
  return s;
}

}  // namespace

std::string Encode(const SendNotificationRequest& r) {
  // ordered_json keeps the keys in insertion order, where plain json would sort them.
  nlohmann::ordered_json j = {{"userId", r.UserID}, {"appId", r.AppID}, {"type", r.Type}, {"title", r.Title},
                              {"body", r.Body}};
  if (!r.Data.empty()) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.Data) data[k] = v;  // std::map: byte order
    j["data"] = std::move(data);
  }
  if (!r.ActionURL.empty()) j["actionUrl"] = r.ActionURL;
  // Invalid UTF-8 in a title or reason is replaced; with the default handler dump would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string truncate(std::string_view text, size_t n) {
  const std::string_view t = base::TrimSpaceUnicode(text);
  if (base::RuneCount(t) <= n) return std::string(t);
  if (n == 0) return "";
  size_t end = 0;
  // Steps over n - 1 whole code points, leaving one for the ellipsis: 201 letters with n = 200
  // become 199 letters and "…". With n = 1 only the ellipsis remains.
  for (size_t runes = 0; runes < n - 1 && end < t.size(); ++runes) end += base::DecodeRune(t, end).second;
  // Trimmed a second time because the cut can fall right behind a space.
  std::string out(base::TrimSpaceUnicode(t.substr(0, end)));
  out += "\u2026";
  return out;
}

std::string taskURL(std::string_view taskID) {
  if (taskID.empty()) return "/tasks";
  return "/tasks?task=" + queryEscape(taskID);
}

// A null logger is replaced by a discarding one, so the rest of the class logs without checking.
Client::Client(std::string baseURL, std::string internalToken, logger::LoggerPtr log, httpclient::Options http)
    : baseURL_(normalize(baseURL)),
      token_(std::move(internalToken)),
      logger_(log ? std::move(log) : logger::Discard()),
      http_(std::move(http)) {}

ClientPtr NewClient(std::string baseURL, std::string internalToken, logger::LoggerPtr log) {
  return std::make_shared<Client>(std::move(baseURL), std::move(internalToken), std::move(log));
}

// The source is stored without a lock, so it has to be set before the client is shared between
// threads.
Client& Client::WithUserTokens(std::shared_ptr<const UserTokenSource> source) {
  if (source) users_ = std::move(source);
  return *this;
}

// The person's token is read anew on each call, so signing in or out takes effect without building
// a new client. The internal token, when set, makes that lookup unnecessary.
bool Client::Enabled() const {
  if (baseURL_.empty()) return false;
  if (!token_.empty()) return true;
  return users_ && !users_->Token().empty();
}

base::Status Client::send(const base::Context& ctx, const SendNotificationRequest& r) const {
  if (!Enabled() || r.UserID.empty()) return base::Ok();
  httpclient::Request req{.Method = "POST", .URL = baseURL_ + "/api/v1/notifications/send"};
  req.Header.Set("Content-Type", "application/json");
  if (!token_.empty()) {
    req.Header.Set("X-Internal-Token", token_);
  } else {
    req.SetBearer(users_ ? users_->Token() : std::string());
  }
  req.Body = Encode(r);
  req.MaxResponseBytes = kRefusalBodyBytes;
  auto resp = http_.Do(ctx, req);
  // No response at all: the transport's error is wrapped, so its cause stays available to the
  // caller.
  if (!resp) {
    logger_->Warn("notification not sent", {{"error", resp.error()}, {"type", r.Type}});
    return base::Fail(base::Wrap(resp.error(), "notifications: send"));
  }
  if (resp->Status >= 200 && resp->Status <= 299) return base::Ok();
  logger_->Warn("notification rejected",
                {{"status", resp->Status}, {"type", r.Type}, {"body", std::string(base::TruncateUTF8(resp->Body, kRefusalBodyBytes))}});
  // The error names just the status; the service's own words go to the log above.
  return base::Failf("notifications: status {}", resp->Status);
}

// The ask's kind picks the title, and a kind other than "policy" or "breakdown" is shown as a
// question. Without a task title the body is the question alone, with no leading dash.
base::Status Client::SendAskNotification(const base::Context& ctx, const std::string& userID, const std::string& askID,
                                         const std::string& kind, const std::string& taskID,
                                         const std::string& taskTitle, const std::string& question) const {
  SendNotificationRequest r{.UserID = userID, .Type = "ask"};
  if (kind == "policy") {
    r.Title = "Permission needed";
  } else if (kind == "breakdown") {
    r.Title = "An agent wants to split its step";
  } else {
    r.Title = "An agent asked a question";
  }
  r.Body = taskTitle.empty() ? question : taskTitle + kDash + question;
  r.Data = {{"askId", askID}, {"kind", kind}, {"taskId", taskID}};
  r.ActionURL = taskURL(taskID);
  return send(ctx, r);
}

base::Status Client::SendRunFinished(const base::Context& ctx, const std::string& userID, const std::string& runID,
                                     const std::string& taskID, const std::string& taskTitle,
                                     const std::string& status, const std::string& reason) const {
  SendNotificationRequest r{.UserID = userID, .Type = "run"};
  // Any status other than "failed" gets the review title, and its reason is not shown.
  const bool failed = status == "failed";
  r.Title = failed ? "Task failed" : "Task ready for review";
  r.Body = taskTitle;
  if (failed && !reason.empty()) r.Body = taskTitle + kDash + truncate(reason, kReasonRunes);
  r.Data = {{"kind", status}, {"runId", runID}, {"taskId", taskID}};
  r.ActionURL = taskURL(taskID);
  return send(ctx, r);
}

base::Status Client::SendRunNotification(const base::Context& ctx, const std::string& userID, const std::string& runID,
                                         const std::string& title, const std::string& body) const {
  SendNotificationRequest r{.UserID = userID, .Type = "run", .Title = title, .Body = body};
  r.Data = {{"runId", runID}};
  // A run notice has no task id to link to, so it opens the task list.
  r.ActionURL = "/tasks";
  return send(ctx, r);
}

}  // namespace murvo::notifications
