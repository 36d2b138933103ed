/*
 * Checks the exact sentences shown to people, through the public functions only. Most tests walk a
 * table of inputs and wanted outputs with EXPECT_EQ, which reports a bad row and carries on with
 * the next. The wanted texts are written out here and not taken from the implementation, so a
 * change of wording has to be made in both places.
 */
#include "internal/stepfail/stepfail.hpp"

#include <gtest/gtest.h>

namespace murvo::stepfail {
namespace {

// Wanted for two separate rules, the rejected token and the one no longer valid.
const std::string kCloud = "Murvo's cloud connection expired. Reconnect to the cloud, then resume the task.";
// The trailing space matters, since each use joins a second sentence to it.
const std::string kClosed = "Murvo was closed while this step was running, which interrupted it. ";
// The fallback for text that says nothing beyond a runner's exit status 1.
const std::string kUnexpected = "This step stopped unexpectedly. Resume the task to try again.";

// Has one row for each rule, in the order of the rule list; a new rule needs a row here. Rows such
// as "401 Unauthorized" and "Failed to send request to LLM API" also prove that the match ignores
// case.
TEST(Readable, EveryRuleOnce) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"Interrupted: the server stopped", kClosed + "The step runs again when Murvo is running."},
      {"run paused: budget exhausted", "This step used its full token allowance. Raise the cap, then resume the task."},
      {"prompt too large for any available model",
       "This step's conversation grew too large for the model. Break the task into smaller steps and try again."},
      {"router: no available provider for model x", "No AI model was available to run this step. Try again in a few minutes."},
      {"run paused: cloud token rejected", kCloud},
      {"the cloud token for this run is no longer valid", kCloud},
      {"an API key is required", "Murvo couldn't get access to an AI model for this step. Sign in again, then resume the task."},
      {"401 Unauthorized", "Murvo's access to the AI model was refused. Sign in again, then resume the task."},
      {"the agent reported the task could not be done",
       "The agent decided this step can't be done as written. Review the instruction and try again."},
      {"tool github.push denied by policy",
       "A tool this step needed isn't allowed by your permissions. Allow it in Settings, then resume."},
      {"model failed to produce valid arguments for write_file",
       "The agent kept calling a tool incorrectly and gave up. Try again, or reword the step."},
      {"upstream stopped streaming", "The AI model stopped responding partway through. Resume the task to try again."},
      {"stream protocol error", "The AI model sent a broken response. Resume the task to try again."},
      {"Failed to send request to LLM API: dial tcp",
       "Murvo couldn't reach the AI model. Check your internet connection, then resume the task."},
      {"temporary internal LLM failure", "The AI model had a temporary problem. Resume the task to try again."},
      {"drive is in use by run r-1", "This task's drive was being used by another task. Resume once that task finishes."},
      {"provision computer: podman run failed",
       "Murvo couldn't start a computer for this step. Check that Podman is running, then resume."},
      {"open session on computer c-1: refused", "Murvo couldn't connect to this step's computer. Resume the task to try again."},
      {"attempt superseded", "This attempt was replaced when the task was started again."},
      {"run stopped", "The run was stopped before this step finished."},
  };
  // The raw text is streamed into the message because the loop would otherwise not show which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Readable(c.raw), c.want) << c.raw;
}

// An interrupted attempt goes on by itself only while its run can: the words
// follow what became of the run since.
TEST(Readable, InterruptedAttemptByItsRun) {
  // Longer than the marker, so this also shows that the marker is searched for and not compared
  // with the whole text.
  const std::string raw = "interrupted: the server stopped while this step was running";
  struct Case {
    std::string status, want;
  };
  // The first three rows share the default wording, with the empty status standing for a run whose
  // state is not given. "completed" and "failed" share one sentence too.
  const Case cases[] = {
      {"pending", kClosed + "The step runs again when Murvo is running."},
      {"running", kClosed + "The step runs again when Murvo is running."},
      {"", kClosed + "The step runs again when Murvo is running."},
      {"paused", kClosed + "Resume the task to run it again."},
      {"cancelled", kClosed + "The run has since been stopped."},
      {"completed", kClosed + "Murvo took the run up again when it was next running."},
      {"failed", kClosed + "Murvo took the run up again when it was next running."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableInRun(raw, c.status), c.want) << c.status;
  // Any other failure reads as it always does, whatever the run became.
  EXPECT_EQ(ReadableInRun("run stopped", "cancelled"), Readable("run stopped"));
  // Blank text lacks the marker, so it goes on to Readable and comes back empty, even for a paused
  // run.
  EXPECT_EQ(ReadableInRun("  ", "paused"), "");
}

// Each input contains the substrings of two rules, so moving one rule past the other breaks a case
// here.
TEST(Readable, RuleOrder) {
  // "unauthorized" comes after the cloud rule.
  EXPECT_EQ(Readable("unauthorized: cloud token rejected"), kCloud);
  // "provision" would also match, but the budget rule comes first.
  EXPECT_EQ(Readable("provisioning stopped: budget exhausted"),
            "This step used its full token allowance. Raise the cap, then resume the task.");
}

TEST(Readable, BudgetSentence) {
  // The "LLM ERROR: " prefix has no effect, since the rule answers before any tidying. 412000 /
  // 1000 is 412.0, and the ".0" is dropped to give "412k".
  EXPECT_EQ(Readable("LLM ERROR: run paused: budget exhausted after 412000 of 400000 tokens"),
            "This step used its full token allowance (412k of 400k). Raise the cap, then resume the task.");
  // Each number picks its own unit, so "k" and "M" can meet in one sentence.
  EXPECT_EQ(Readable("budget exhausted: 1500 of 2000000 tokens"),
            "This step used its full token allowance (1.5k of 2M). Raise the cap, then resume the task.");
  // Covers both sides of the first bound: 999 is printed in full, 1000 becomes "1k".
  EXPECT_EQ(Readable("budget exhausted: 999 of 1000 tokens"),
            "This step used its full token allowance (999 of 1k). Raise the cap, then resume the task.");
  // Numbers beyond 64 bits are shown as written rather than wrapped.
  EXPECT_EQ(Readable("budget exhausted: 99999999999999999999999 of 5 tokens"),
            "This step used its full token allowance (99999999999999999999999 of 5). Raise the cap, then resume the task.");
  // With the second number absent the pattern fails as a whole, so the 12 is not shown either.
  EXPECT_EQ(Readable("budget exhausted: 12 of tokens"),
            "This step used its full token allowance. Raise the cap, then resume the task.");
}

// Covers both unit bounds and the rounding to one decimal place.
TEST(Readable, Compact) {
  struct Case {
    unsigned long long n;
    std::string want;
  };
  // 1049 is 1.049, rounds to "1.0" and prints as "1k". 999999 is still under a million, so it
  // rounds up to "1000k". 1250000 is exactly 1.25, a tie that goes to the even digit and gives
  // "1.2M".
  const Case cases[] = {{0, "0"},         {999, "999"},      {1000, "1k"},       {1500, "1.5k"}, {1049, "1k"},
                        {250000, "250k"}, {999999, "1000k"}, {1000000, "1M"},    {1500000, "1.5M"},
                        {2000000, "2M"},  {1250000, "1.2M"}, {12345678, "12.3M"}};
  for (const auto& c : cases) EXPECT_EQ(Compact(c.n), c.want) << c.n;
}

// No row contains a rule's substring, so the text reaches the tidying step, except for the two
// blank rows, which return empty before it. A new rule that matches one of these texts would break
// its row.
TEST(Readable, Tidy) {
  struct Case {
    std::string raw, want;
  };
  // In "exit status 2 (exit status 2)" only the bracketed copy is cut. "ß" has no single
  // upper-case letter in the simple mapping, so it stays, and existing end marks are not doubled.
  const Case cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"error: agent gave up: could not find the file (exit status 2)", "Could not find the file."},
      {"Runner exited with error: exit status 1", kUnexpected},
      {"error: runner exited with error: exit status 1", kUnexpected},
      {"LLM error: oops (runner exited with error: exit status 3)", "Oops."},
      {"error: ", "Error:."},  // nothing after the prefix's space: the prefix needs ": " and keeps the text
      {"élan vital lost", "Élan vital lost."},
      {"ßtrange", "ßtrange."},
      {"did it work?", "Did it work?"},
      {"it broke!", "It broke!"},
      {"Already a sentence.", "Already a sentence."},
      {"exit status 2 (exit status 2)  ", "Exit status 2."},
      {"Error: Error: error: nested", "Nested."},
      {"errors: not a prefix", "Errors: not a prefix."},
  };
  for (const auto& c : cases) EXPECT_EQ(Readable(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace murvo::stepfail
