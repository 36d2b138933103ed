#pragma once
// Turns the raw text a failed step left behind (a runner exit status, a model
// router error, a gateway refusal, a provider message) into one sentence that
// tells a person what happened and what to do next. Pure and fast; the run
// engine keeps the raw text and shows this sentence.
#include <string>
#include <string_view>

namespace murvo::stepfail {

// The sentence for a raw failure text; empty only for empty or blank input.
std::string Readable(std::string_view raw);

// The sentence for an attempt of a run whose status is known: an attempt
// that the server's stop interrupted is worded by what became of its run
// since (goes on by itself, waits for a resume, was stopped, went on); any
// other text as Readable.
std::string ReadableInRun(std::string_view raw, std::string_view runStatus);

// A whole number in the short form used in sentences: 950, 1.5k, 250k, 2M.
std::string Compact(unsigned long long n);

}  // namespace murvo::stepfail
