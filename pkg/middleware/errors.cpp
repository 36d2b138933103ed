/*
 * Turns the error bodies of handlers into one JSON shape with a code and a readable sentence. The
 * rewriting handler lets the chain run, then looks at the status and passes the body on; the text
 * found there goes through a fixed order of rules, from whole-text lookup to a sentence that
 * depends on the status alone. Those rules hold no state besides a lookup table and a locale, each
 * made on first use. An exception skips the rewriting and is caught further out, where a finished
 * body is written directly.
 */
#include "pkg/middleware/errors.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pkg/base/text.hpp"

namespace murvo::middleware {

namespace {

// Technical texts of handlers and the sentences a person reads instead.
// Several texts share a sentence; the keys are whole texts in lower case.
const std::pair<const char*, const char*> kErrorSentences[] = {
    {"invalid body", "That request wasn't valid. Try again."},
    {"invalid payload", "That request wasn't valid. Try again."},
    {"unauthorized", "Your session expired. Sign in again."},
    {"authentication required", "Sign in to continue."},
    {"missing authorization header", "Sign in to continue."},
    {"invalid authorization format", "Your session is invalid. Sign in again."},
    {"no bearer token on the request", "Sign in to continue."},
    {"forbidden", "You don't have access to this."},
    {"org mismatch", "You don't have access to this workspace."},
    {"unavailable", "This is unavailable right now. Try again shortly."},
    {"internal_server_error", "Something went wrong on our side. Try again."},
    {"task not found", "This task no longer exists. It may have been deleted."},
    {"run not found", "This run no longer exists."},
    {"plan not found", "This plan no longer exists."},
    {"proposed plan not found", "There's no plan waiting for approval on this task."},
    {"murvo not found", "This murvo no longer exists."},
    {"agent not found", "This agent no longer exists."},
    {"drive not found", "This drive no longer exists."},
    {"file not found", "This file isn't in the drive anymore."},
    {"artifact not found", "This file no longer exists."},
    {"computer not found", "This computer no longer exists."},
    {"project not found", "This project no longer exists."},
    {"grant not found", "This access grant no longer exists."},
    {"ask not found", "This question is no longer waiting for an answer."},
    {"step not found", "This step no longer exists."},
    {"step run not found", "This step no longer exists."},
    {"no such mcp server", "This tool server no longer exists."},
    {"no such tool", "This tool no longer exists."},
    {"failed to list tasks", "Couldn't load your tasks. Try again."},
    {"failed to list runs", "Couldn't load runs. Try again."},
    {"failed to list murvos", "Couldn't load your murvos. Try again."},
    {"failed to list agents", "Couldn't load agents. Try again."},
    {"failed to list computers", "Couldn't load computers. Try again."},
    {"failed to list drives", "Couldn't load drives. Try again."},
    {"failed to list asks", "Couldn't load questions. Try again."},
    {"failed to get events", "Couldn't load activity. Try again."},
    {"failed to load drive", "Couldn't load this drive. Try again."},
    {"failed to read artifact", "Couldn't load this file. Try again."},
    {"artifact content unavailable", "This file's content no longer exists."},
    {"could not read the drive", "Couldn't load the drive. Try again."},
    {"failed to read mcp response", "The tool server sent a response Murvo couldn't read."},
    {"failed to save", "Couldn't save. Try again."},
    {"failed to save schedule", "Couldn't save the schedule. Try again."},
    {"failed to save grant", "Couldn't save access. Try again."},
    {"failed to store grant", "Couldn't save access. Try again."},
    {"failed to create project", "Couldn't create the project. Try again."},
    {"failed to create drive", "Couldn't create the drive. Try again."},
    {"could not create the drive folder",
     "Couldn't create the drive's folder. Check that the drive location is writable."},
    {"failed to delete drive", "Couldn't delete the drive. Try again."},
    {"failed to create murvo", "Couldn't create the murvo. Try again."},
    {"failed to create agents", "Couldn't create the agents. Try again."},
    {"failed to create agent", "Couldn't create the agent. Try again."},
    {"failed to update agent", "Couldn't update the agent. Try again."},
    {"failed to delete agent", "Couldn't delete the agent. Try again."},
    {"failed to update murvo", "Couldn't update the murvo. Try again."},
    {"failed to delete task", "Couldn't delete the task. Try again."},
    {"failed to create the run", "Couldn't start the run. Try again."},
    {"failed to queue the run", "Couldn't start the run. Try again."},
    {"the run could not be queued again", "Couldn't restart the run. Try again."},
    {"failed to raise the cap", "Couldn't raise the token cap. Try again."},
    {"failed to record the answer", "Couldn't save your answer. Try again."},
    {"failed to record the directive", "Couldn't send your message to the agent. Try again."},
    {"could not keep team", "Couldn't keep the team. Try again."},
    {"could not create a channel", "Couldn't create the channel. Try again."},
    {"could not record the proposal", "Couldn't save the proposal. Try again."},
    {"could not open the request", "Couldn't open the request. Try again."},
    {"could not stage the drive", "Couldn't prepare the drive for this run. Try again."},
    {"could not update policy", "Couldn't update the policy. Try again."},
    {"failed to construct mcp request", "Couldn't build the request to the tool server. Try again."},
    {"name is required", "Enter a name."},
    {"name cannot be empty", "Enter a name."},
    {"brief is required", "Describe what the murvo should do."},
    {"text is required", "Enter some text."},
    {"message is required", "Enter a message."},
    {"content is required", "Enter some content."},
    {"path is required", "Choose a path."},
    {"drive_root is required", "Choose a location for drives."},
    {"a run id is required", "Choose a run."},
    {"enabled is required", "Choose whether this is on or off."},
    {"an answer is required", "Enter an answer."},
    {"kind and idempotency_key are required", "That request wasn't valid. Reopen the conversation and try again."},
    {"each agent needs a name and a role", "Enter a name and a role for each agent."},
    {"a directive needs something to say", "Enter a message for the agent."},
    {"no queue", "Murvo isn't ready to run tasks yet. Restart the app."},
    {"task is not in review", "This task isn't waiting for review."},
    {"task has no run", "This task hasn't run yet."},
    {"task has no run to pause", "This task has no run to pause."},
    {"task has no run to stop", "This task has no run to stop."},
    {"task has no paused run", "This task has no paused run to resume."},
    {"run is not in progress", "This run isn't in progress."},
    {"run has already finished", "This run has already finished."},
    {"task has no plan to run", "This task has no plan to run yet."},
    {"no proposed plan to run", "There's no plan waiting for approval on this task."},
    {"task has a run in progress", "This task is still running. Stop it before deleting."},
    {"a run is already in progress", "This task is already running. Wait for it to finish."},
    {"this run has no drive", "This run has no drive."},
    {"drive is in use by a run", "This drive is in use by a run. Wait for it to finish."},
    {"drive is in use by another run", "This drive is in use by another run. Wait for it to finish."},
    {"invalid run snapshot", "The run sent to this worker wasn't valid."},
    {"status must be succeeded or failed", "That request wasn't valid. Reopen the conversation and try again."},
    {"ceiling must be a positive number of tokens, or set unlimited", "Enter a token cap above zero, or choose no cap."},
    {"path is a directory", "This is a folder, not a file."},
    {"file too large to preview", "This file is too large to preview. Download it instead."},
    {"artifact too large to download", "This file is too large to download."},
    {"artifact store not configured", "File storage isn't set up on this server."},
    {"the folder must be an absolute path", "Choose a full folder path, starting with /."},
    {"that folder does not exist", "That folder doesn't exist. Choose another one."},
    {"commit or stash your changes, or share a copy",
     "This repo has uncommitted changes. Commit or stash them, or share a copy."},
    {"this git repo has no commits", "This git repo has no commits yet, so Murvo can't create a branch."},
    {"this drive has no original snapshot", "This drive has no original copy to compare with."},
    {"that is not a murvo backup folder", "That's not a Murvo backup folder."},
    {"this folder is too large to snapshot", "This folder is too large to copy. Choose a smaller one."},
    {"install git to share a folder", "Install git to share a folder."},
    {"could not share that folder", "Couldn't share that folder. Try again."},
    {"could not create a backup folder next to this one",
     "Couldn't create a backup folder next to this one. Check that the location is writable."},
    {"chat is not configured", "Chat isn't set up on this server."},
    {"chat is not configured; set vask_base_url and vask_internal_token", "Chat isn't set up on this server."},
    {"roster recommendation needs smart-router; configure smart_router_url",
     "Murvo suggestions aren't available right now."},
    {"cloud placement needs a connected murvo worker", "Cloud runs aren't set up on this server. Connect a Murvo worker first."},
    {"no compute provider is configured", "No computers are set up to run agents."},
    {"this server has no compute providers", "No computers are set up to run agents."},
    {"this deployment has no local image store", "Local images aren't available on this server."},
    {"no worker to fetch this artifact from", "The cloud worker that holds this file isn't set up on this server."},
    {"policy is not configured", "Policies aren't set up on this server."},
    {"adding mcp servers is not available", "Adding tool servers isn't available on this server."},
    {"only http/https mcp servers are supported by the gateway invocation proxy",
     "Only HTTP and HTTPS tool servers are supported."},
    {"this computer has no view endpoint; headless classes are not watchable", "This computer has no screen to watch."},
    {"project has no grant", "This project has no access granted yet."},
    {"a worker accepts only runs placed in the cloud", "This worker only runs tasks placed in the cloud."},
    {"sign in to use voice", "Sign in to use voice."},
    {"choose a valid voice to preview", "Choose a valid voice to preview."},
    {"too many voice sessions; try again later", "Too many voice sessions are open. Try again later."},
    {"sign in to take over a desktop", "Sign in to take over a desktop."},
    {"take over this desktop before sending input", "Take control of this desktop before typing or clicking."},
};

// For texts whose beginning is fixed but whose tail varies, such as a wrapped cause. They are
// compared with the lower-cased message, so an entry has to be in lower case to match, and the
// first match in array order wins: a longer prefix must stand before a shorter one that it begins
// with.
const std::pair<const char*, const char*> kErrorPrefixes[] = {
    {"the drive sent with this run could not be unpacked", "The drive sent with this run couldn't be unpacked."},
    {"failed to save run snapshot", "Couldn't save this run. Try again."},
    {"failed to invoke mcp server", "Couldn't reach the tool server. Check that it's running."},
    {"could not load the server's tools", "Couldn't load this server's tools. Check that it's running, then reconnect."},
    {"the murvo worker could not be reached", "Can't reach the cloud worker right now. Try again shortly."},
};

// Builds the lookup map on the first call; the language makes that initialisation happen once even
// when threads race. The map is deliberately not deleted, so it stays usable while other static
// objects are destroyed. emplace keeps the first entry when a key occurs twice.
const std::unordered_map<std::string, std::string>& Sentences() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, std::string>();
    for (auto& [k, v] : kErrorSentences) m->emplace(k, v);
    return m;
  }();
  return *table;
}

// Unicode letter classes through the C.UTF-8 locale (glibc's tables).
locale_t Utf8Locale() {
  // newlocale gives a null handle when the system lacks this locale. The handle is kept for the
  // life of the process, and both callers test it before use, because the _l functions need a
  // valid locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// ASCII is answered without touching the locale. Negative values also take this branch and come
// out false, and without a locale no letter beyond ASCII counts as lower case.
bool IsLowerRune(int32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  locale_t loc = Utf8Locale();
  return loc && iswlower_l(static_cast<wint_t>(r), loc);
}

// In ASCII the cases lie 32 apart: 'a' is 97 and becomes 65, 'A'. Beyond ASCII the locale decides,
// and a rune without an upper-case form, or a missing locale, gives the rune back unchanged.
int32_t ToUpperRune(int32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<int32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// Numbers of the kept keys come back as a generic JSON value reads them: as
// double-precision values (written without a fraction when integral).
void NumbersAsDoubles(nlohmann::json& v) {
  // Containers are walked in place, so numbers at any depth are converted; strings, booleans and
  // null are left as they are.
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) NumbersAsDoubles(e);
  } else if (v.is_number()) {
    // Going through double rounds integers beyond 2^53: 9007199254740993 comes out as
    // 9007199254740992.
    double d = v.get<double>();
    // Integral values become int64 so that 3.0 is written as 3, while 2.5 stays a double. The
    // bound lies just under 2^63, about 9.223e18, because casting a double outside the range of
    // int64_t is undefined; larger values stay doubles.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      v = static_cast<int64_t>(d);
    } else {
      v = d;
    }
  }
}

}  // namespace

size_t errorSentenceCount() { return Sentences().size(); }  // unique keys

// Supplies the code when the handler gave none. Statuses without a case fall into two groups: 500
// gives "internal" and 418 gives "request_failed".
std::string codeForStatus(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 413: return "too_large";
    case 429: return "rate_limited";
    case 502:
    case 504: return "upstream_failed";
    case 503: return "unavailable";
    default: return status >= 500 ? "internal" : "request_failed";
  }
}

// The fallback when the handler's text is empty or must not be shown. It depends on the status
// alone, so nothing from the handler can leak through it. Statuses such as 413 and 429, which have
// codes of their own above, get the general sentence here.
std::string statusSentence(int status) {
  switch (status) {
    case 400: return "That request wasn't valid. Check what you entered and try again.";
    case 401: return "Your session expired. Sign in again.";
    case 403: return "You don't have access to this.";
    case 404: return "This no longer exists. It may have been deleted.";
    case 409: return "This changed in the meantime. Refresh and try again.";
    case 502:
    case 504: return "A service Murvo depends on didn't respond. Try again shortly.";
    case 503: return "This is unavailable right now. Try again shortly.";
    default:
      return status >= 500 ? "Something went wrong on our side. Try again." : "The request failed. Try again.";
  }
}

// The leading words are compared in any case, but the configuration marks only in capitals, so
// "VASK_BASE_URL is unset" matches and "base_url is unset" does not. The ": " test catches wrapped
// causes such as "open store: timeout". ReadableError consults this only for statuses of 500 and
// above.
bool looksInternal(std::string_view message) {
  if (base::ToLower(message).starts_with("failed to")) return true;
  if (message.find(": ") != std::string_view::npos) return true;
  return message.find("_URL") != std::string_view::npos || message.find("_KEY") != std::string_view::npos ||
         message.find("_TOKEN") != std::string_view::npos;
}

// Tells a machine word from a sentence by its runes: lower-case letters, digits and underscores
// are allowed, and a blank or a capital ends the test. "run_2_failed" passes. "conflict" does not,
// since a single word without an underscore could be ordinary text; the three words listed at the
// end are the exceptions.
bool isIdentifier(std::string_view text) {
  if (text.empty()) return false;
  bool underscore = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(text, i);
    i += n;
    if (r == '_') {
      underscore = true;
    } else if (!(r >= '0' && r <= '9') && !(r >= 0 && IsLowerRune(r))) {
      return false;
    }
  }
  return underscore || text == "unauthorized" || text == "forbidden" || text == "unavailable";
}

// "plan 7 is locked" becomes "Plan 7 is locked." and "Really?" stays as it is. An empty message
// gives a lone full stop, so ReadableError deals with empty text before it gets here.
std::string sentenceCase(std::string_view message) {
  if (message.empty()) return ".";
  std::string out;
  auto [r, n] = base::DecodeRune(message, 0);
  // A negative rune marks bytes that could not be decoded; they are copied as they came rather
  // than replaced. Only the first rune is touched, so names and capitals later in the text
  // survive.
  if (r >= 0) {
    base::AppendRune(out, ToUpperRune(r));
  } else {
    out.append(message.substr(0, n));
  }
  out.append(message.substr(n));
  if (!(out.ends_with('.') || out.ends_with('!') || out.ends_with('?'))) out += '.';
  return out;
}

namespace {

// Texts of the storage layer (a column or a table by name, a constraint, the
// database's own words): the layout of the tables is nobody's business
// outside, whatever the status; the log keeps the text.
bool namesStorage(std::string_view lower) {
  // The marks are in lower case and are searched for anywhere in the text, so the caller must pass
  // the lower-cased message. One hit is enough to withhold the whole text.
  for (std::string_view mark : {"column ", "table ", "such table", "constraint", "sqlite", "violates", "relation \"", "syntax error"})
    if (lower.find(mark) != std::string_view::npos) return true;
  return false;
}

// A hand-off that the worker answered with a refusal: the run handlers'
// "the Murvo worker did not accept the run: ", then the cloud link's "worker
// rejected the run (409): " (or "the drive") and the worker's own error body.
// The worker is this program, whose error bodies are already written for a
// person, so its sentence is the one to read: a revoked cloud token or a
// drive in use there will not go away by trying again. Anything else (no
// answer at all, an answer that is not the worker's) is left to the rules
// that follow, which read it as a service that did not respond.
std::optional<std::string> workerRefusal(std::string_view message, std::string_view lower) {
  // The lead is matched in the lower-cased text but cut from the original, because the JSON that
  // follows must keep its case to be parsed and quoted. Both views must therefore come from the
  // same trimmed message.
  constexpr std::string_view lead = "the murvo worker did not accept the run: ";
  if (!lower.starts_with(lead)) return std::nullopt;
  std::string_view rest = message.substr(lead.size());
  for (std::string_view what : {"worker rejected the run (", "worker rejected the drive ("}) {
    if (!rest.starts_with(what)) continue;
    rest.remove_prefix(what.size());
    // With "409): {...}" left, the separator is found at 3. The digits before it are the status,
    // and the body starts three characters further on, at 6.
    size_t close = rest.find("): ");
    if (close == std::string_view::npos) return std::nullopt;
    int status = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + close, status);
    // Comparing end with the separator's position makes the number fill the whole bracket: "409x"
    // parses as 409 but stops early and is refused. The range keeps out statuses that are not
    // errors. Each nullopt hands the text back to the later rules.
    if (ec != std::errc() || end != rest.data() + close || status < 400 || status > 599) return std::nullopt;
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
    // so the next check covers both bad syntax and a body of another type.
    auto body = nlohmann::json::parse(rest.substr(close + 3), nullptr, false);
    if (!body.is_object()) return std::nullopt;
    auto said = body.find("error");
    if (said == body.end() || !said->is_string()) return std::nullopt;
    std::string text = said->get<std::string>();
    // An identifier says nothing to a person, so the body's message takes its place. Without one
    // the text becomes empty, and ReadableError then answers with the sentence for the worker's
    // status.
    if (isIdentifier(text)) {
      auto m = body.find("message");
      text = m != body.end() && m->is_string() ? m->get<std::string>() : "";
    }
    // The worker's status is used here, not the one this server answers with. This calls back into
    // ReadableError, but with a text shorter than the message it was cut from, so the recursion
    // ends. A 409 with "drive is in use by a run" reads "The Murvo worker didn't accept the run.
    // This drive is in use by a run. Wait for it to finish."
    std::string out = "The Murvo worker didn't accept the run. " + ReadableError(status, text);
    // The worker did not take this device's cloud token.
    if (status == 401) out += " Connect cloud again.";
    return out;
  }
  return std::nullopt;
}

}  // namespace

// The first rule that applies wins, so their order matters: known texts, known beginnings, worker
// refusals, storage texts, then the handler's own words where they may be shown. Under 400,
// "failed to parse the date" is shown as "Failed to parse the date."; under 500 the same text is
// replaced by the general sentence.
std::string ReadableError(int status, std::string_view messageIn) {
  std::string_view message = base::TrimSpace(messageIn);
  if (message.empty()) return statusSentence(status);
  // Trimming comes first and the keys are lower case, so " Task Not Found " still finds its entry.
  // The original spelling is kept in message for the rules that quote it.
  std::string lower = base::ToLower(message);
  const auto& table = Sentences();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  for (auto& [prefix, sentence] : kErrorPrefixes) {
    if (lower.starts_with(prefix)) return sentence;
  }
  // Must come before the looksInternal test: a refusal contains ": ", so under a 5xx status it
  // would be replaced by a general sentence and the worker's reason would be lost.
  if (auto refused = workerRefusal(message, lower)) return *refused;
  // Stands before the line that lets texts below 500 through; otherwise a 400 with "no such
  // column: owner" would be shown to the caller.
  if (namesStorage(lower)) return statusSentence(status);
  // Below 500 the handler's words are taken to be about the request and are shown, tidied. From
  // 500 on they are shown only when they do not look internal.
  if (status < 500 || !looksInternal(message)) return sentenceCase(message);
  if (status == 502 || status == 504) return "A service Murvo depends on didn't respond. Try again shortly.";
  if (status == 503) return "This is unavailable right now. Try again shortly.";
  return "Something went wrong on our side. Try again.";
}

// Brings the body to an object, picks out the text and the code, and writes both back beside the
// handler's other keys. A 404 with {"error": "not_found", "message": "run not found"} leaves as
// code "not_found" and error "This run no longer exists."
void rewriteErrorBody(web::Ctx& c, int status, const logger::LoggerPtr& log) {
  const std::string& body = c.ResponseBody();
  std::string contentType = c.GetResponseHeader("Content-Type");
  nlohmann::json obj;
  // The content type decides whether the body is parsed; a plain-text body becomes the error text
  // as a whole. An empty body becomes an empty object whatever its type, and ends up with the
  // status's code and sentence.
  if (!body.empty() && contentType.find("json") == std::string::npos) {
    obj = nlohmann::json::object({{"error", body}});
  } else if (body.empty()) {
    obj = nlohmann::json::object();
  } else {
    obj = nlohmann::json::parse(body, nullptr, false);
    // A body that claims to be JSON but does not parse, or is an array or a bare value, is left
    // exactly as the handler wrote it, since there is no object to put the keys into.
    if (obj.is_discarded() || !obj.is_object()) return;
    NumbersAsDoubles(obj);
  }
  std::string text;
  if (auto it = obj.find("error"); it != obj.end() && it->is_string()) text = it->get<std::string>();
  // An identifier in "error" moves to "code", unless the handler set a code itself, which is kept.
  // The text is cleared first so that, without a message, the identifier is not shown as if it
  // were a sentence.
  if (isIdentifier(text)) {
    if (!obj.contains("code")) obj["code"] = text;
    text.clear();
    if (auto it = obj.find("message"); it != obj.end() && it->is_string()) text = it->get<std::string>();
  }
  if (!obj.contains("code")) obj["code"] = codeForStatus(status);
  std::string sentence = ReadableError(status, text);
  // Logged only when the wording changed, because the handler's text is then gone from the
  // response and the log is where it can still be found.
  if (sentence != text && log) {
    log->Info("error response rewritten",
              {{"status", status}, {"path", logger::Clip(c.Path())}, {"original", logger::Clip(text)}});
  }
  obj["error"] = sentence;
  // The message has either been used as the text or is dropped, so a person's sentence is found
  // under one key.
  obj.erase("message");
  c.Set("Content-Type", "application/json");
  // The replace handler swaps invalid UTF-8 for the replacement character; by default dump would
  // throw on it, and a handler's text may hold such bytes.
  c.SetResponseBody(obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

web::Handler ErrorResponses(logger::LoggerPtr log, std::vector<std::string> skipPrefixes) {
  if (!log) log = logger::Discard();
  return [log, skip = std::move(skipPrefixes)](web::Ctx& c) {
    // The status and body exist only after the rest of the chain has run. If it throws, nothing
    // below runs and the exception travels on to Recovery, which therefore has to be installed
    // outside this handler.
    c.Next();
    int status = c.StatusCode();
    if (status < 400) return;
    // A plain prefix test, as in the gateway guard: skipping "/api/v1/gw" also skips
    // "/api/v1/gwx".
    for (const auto& p : skip) {
      if (c.Path().starts_with(p)) return;
    }
    rewriteErrorBody(c, status, log);
  };
}

web::Handler Recovery(logger::LoggerPtr log) {
  if (!log) log = logger::Discard();
  return [log](web::Ctx& c) {
    std::string fault;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      // Catches thrown values that do not derive from std::exception, which carry no text to read;
      // uncaught, they would leave this handler.
      fault = "unknown fault";
    }
    log->Error("panic recovered", {{"error", fault},
                                   {"stack", logger::StackTrace(1)},
                                   {"path", logger::Clip(c.Path())},
                                   {"method", logger::Clip(c.Method())}});
    // The fault's text goes to the log and not into the answer. Both keys are written here because
    // ErrorResponses, further in, has already been left by the exception and will not complete the
    // body.
    c.Status(500).JSON({{"error", "Something went wrong on our side. Try again."}, {"code", "internal"}});
  };
}

}  // namespace murvo::middleware
