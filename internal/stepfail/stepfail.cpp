/*
 * Picks one sentence for a raw failure text by trying an ordered list of substring rules, and
 * tidies the raw text itself when no rule matches. The search runs on a lower-cased copy, while
 * the chosen rule gets the trimmed text in its original case. Text left by a server stop can first
 * be worded by the status of its run, and other text takes the normal path. The patterns and the
 * rule list are built once, at first use, and only read after that.
 */
#include "internal/stepfail/stepfail.hpp"

#include <charconv>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::stepfail {

namespace {

using SentenceMaker = std::function<std::string(std::string_view trimmed)>;

// A rule applies when its whole list is found, so a rule with an empty list would match every text
// and hide the rules after it.
struct Rule {
  std::vector<std::string> substrings;  // all must occur in the lower-cased text
  SentenceMaker sentence;
};

// Runs on text in its original case, so "tokens" must be lower-case there. "412000 of 400000
// tokens" yields "412000" and "400000".
const RE2& SpentPattern() {
  static const RE2 re(R"((\d+) of (\d+) tokens)");
  return re;
}
// Matches only a bracketed status at the very end, with the blanks before it: "oops (exit status
// 3)" becomes "oops", while a bare "exit status 2" stays.
const RE2& ExitSuffix() {
  static const RE2 re(R"(\s*\((?:runner exited with error: )?exit status \d+\)\s*$)");
  return re;
}
// Matches one layer at the start, in either case. The colon and the space are both required, so
// "errors: x" keeps its first word.
const RE2& LayerPrefix() {
  static const RE2 re(R"(^(?i:llm error|agent gave up|error): )");
  return re;
}

// A decimal number in compact form; the digits as written when they do not
// fit a 64-bit number.
std::string CompactDigits(const std::string& digits) {
  // Both checks are needed: ec reports overflow, as with 23 nines, and end shows whether every
  // character was read.
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return digits;
  return Compact(n);
}

// Both numbers must be found for them to be shown; "12 of tokens" gets the sentence without
// numbers.
std::string BudgetSentence(std::string_view trimmed) {
  std::string spent, cap;
  if (!RE2::PartialMatch(trimmed, SpentPattern(), &spent, &cap)) {
    return "This step used its full token allowance. Raise the cap, then resume the task.";
  }
  return fmt::format("This step used its full token allowance ({} of {}). Raise the cap, then resume the task.",
                     CompactDigits(spent), CompactDigits(cap));
}

// An attempt the server's own stop (or a crash) ended did not fail: the run
// is taken up again at the next start, so the step runs again by itself.
constexpr std::string_view kInterrupted = "interrupted: the server stopped";
// Ends in a space because a second sentence is always joined on.
constexpr std::string_view kClosed = "Murvo was closed while this step was running, which interrupted it. ";
constexpr std::string_view kRunsAgain = "The step runs again when Murvo is running.";

// The returned function owns its text and ignores its argument, so it stays valid after the
// caller's string is gone.
SentenceMaker Fixed(std::string text) {
  return [text = std::move(text)](std::string_view) { return text; };
}

// The first match wins, so order matters: "unauthorized: cloud token rejected" must reach the
// cloud rule before the "unauthorized" one. Write new substrings in lower case, or they can never
// match the lower-cased text.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    const std::string cloud = "Murvo's cloud connection expired. Reconnect to the cloud, then resume the task.";
    return std::vector<Rule>{
        {{std::string(kInterrupted)}, Fixed(std::string(kClosed) + std::string(kRunsAgain))},
        {{"budget exhausted"}, BudgetSentence},
        {{"too large for any available model"},
         Fixed("This step's conversation grew too large for the model. Break the task into smaller steps and try again.")},
        {{"no available provider"}, Fixed("No AI model was available to run this step. Try again in a few minutes.")},
        {{"cloud token rejected"}, Fixed(cloud)},
        {{"no longer valid"}, Fixed(cloud)},
        {{"api key is required"},
         Fixed("Murvo couldn't get access to an AI model for this step. Sign in again, then resume the task.")},
        {{"unauthorized"}, Fixed("Murvo's access to the AI model was refused. Sign in again, then resume the task.")},
        {{"the agent reported the task could not be done"},
         Fixed("The agent decided this step can't be done as written. Review the instruction and try again.")},
        {{"denied by policy"},
         Fixed("A tool this step needed isn't allowed by your permissions. Allow it in Settings, then resume.")},
        {{"failed to produce valid arguments"},
         Fixed("The agent kept calling a tool incorrectly and gave up. Try again, or reword the step.")},
        {{"stopped streaming"}, Fixed("The AI model stopped responding partway through. Resume the task to try again.")},
        {{"protocol error"}, Fixed("The AI model sent a broken response. Resume the task to try again.")},
        {{"failed to send request to llm api"},
         Fixed("Murvo couldn't reach the AI model. Check your internet connection, then resume the task.")},
        {{"temporary internal llm failure"}, Fixed("The AI model had a temporary problem. Resume the task to try again.")},
        {{"drive is in use"},
         Fixed("This task's drive was being used by another task. Resume once that task finishes.")},
        {{"provision"}, Fixed("Murvo couldn't start a computer for this step. Check that Podman is running, then resume.")},
        {{"open session on computer"},
         Fixed("Murvo couldn't connect to this step's computer. Resume the task to try again.")},
        {{"superseded"}, Fixed("This attempt was replaced when the task was started again.")},
        {{"run stopped"}, Fixed("The run was stopped before this step finished.")},
    };
  }();
  return rules;
}

// The number with one decimal place, a trailing ".0" dropped.
std::string OneDecimal(double v) {
  // 1.049 formats as "1.0" and ends up as "1"; 1.5 stays "1.5".
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string Tidy(std::string_view trimmed) {
  std::string text(trimmed);
  RE2::Replace(&text, ExitSuffix(), "");
  // Each pass cuts one prefix and shortens the text, so the loop ends: "Error: Error: error:
  // nested" takes three passes.
  while (RE2::Replace(&text, LayerPrefix(), "")) {
  }
  // The view points into text, which must not change from here on. Raw text that was just "(exit
  // status 2)" is empty by now.
  std::string_view t = base::TrimSpaceUnicode(text);
  if (t.empty() || base::ToLowerUnicode(t) == "runner exited with error: exit status 1") {
    return "This step stopped unexpectedly. Resume the task to try again.";
  }
  std::string out;
  // Works on a whole code point, so "élan" becomes "Élan". When decoding gives a negative rune,
  // the first byte is kept as it is.
  auto [r, n] = base::DecodeRune(t, 0);
  if (r >= 0) {
    base::AppendRune(out, base::ToUpperRune(r));
  } else {
    out.push_back(t[0]);
  }
  out.append(t.substr(n));
  if (!out.ends_with('.') && !out.ends_with('!') && !out.ends_with('?')) out.push_back('.');
  return out;
}

}  // namespace

std::string Compact(unsigned long long n) {
  // The unit is chosen before rounding, so 999999 gives "1000k" and not "1M".
  if (n >= 1000000) return OneDecimal(static_cast<double>(n) / 1000000.0) + "M";
  if (n < 1000) return std::to_string(n);
  return OneDecimal(static_cast<double>(n) / 1000.0) + "k";
}

std::string Readable(std::string_view raw) {
  std::string_view trimmed = base::TrimSpaceUnicode(raw);
  if (trimmed.empty()) return "";
  std::string lower = base::ToLowerUnicode(trimmed);
  for (const auto& rule : Rules()) {
    bool all = true;
    for (const auto& sub : rule.substrings) {
      if (lower.find(sub) == std::string::npos) {
        all = false;
        break;
      }
    }
    // Passes the trimmed text, not lower, so a sentence can quote parts of it as written.
    if (all) return rule.sentence(trimmed);
  }
  return Tidy(trimmed);
}

std::string ReadableInRun(std::string_view raw, std::string_view runStatus) {
  std::string_view trimmed = base::TrimSpaceUnicode(raw);
  // The marker may stand anywhere in the text, in either case. Text without it is worded the same
  // for every run status.
  if (base::ToLowerUnicode(trimmed).find(kInterrupted) == std::string::npos) return Readable(raw);
  // Whether the step runs again by itself depends on what became of its run
  // since: a paused run waits for the person, a stopped one never goes on.
  std::string out(kClosed);
  if (runStatus == "paused") return out + "Resume the task to run it again.";
  if (runStatus == "cancelled") return out + "The run has since been stopped.";
  if (runStatus == "completed" || runStatus == "failed") return out + "Murvo took the run up again when it was next running.";
  // Reached for "pending", "running", an empty status and any status not named above.
  return out.append(kRunsAgain);
}

}  // namespace murvo::stepfail
