#pragma once
// Small pure pieces of the run engine, shared by its files and tests.
#include <string>
#include <string_view>

namespace murvo::dispatch {

// The work key of a step: its role trimmed and lower-cased, a NUL byte, then
// its instruction with runs of white space collapsed, trimmed and lower-cased.
// Two steps with the same key are taken to do the same work.
std::string workKey(std::string_view role, std::string_view instruction);

// The media type of an attachment by its file name's extension.
std::string mimeForName(std::string_view name);

// The system prompt of the task summary.
extern const char* const kSummarySystemPrompt;

}  // namespace murvo::dispatch
