#pragma once
// One shape for every API error that leaves the server (the gateway routes of
// steps excepted): {"code": identifier, "error": a sentence a person can read},
// plus any other keys the handler wrote. Handlers answer with whatever status
// and body suits them (mostly {"error": "task not found"}); ErrorResponses
// rewrites the body after the handler has run, and Recovery turns a fault that
// escapes a handler into the same shape.
//
//   app.Use(middleware::Recovery(log));                      // outside
//   app.Use(middleware::ErrorResponses(log, {"/api/v1/gw"}));  // inside
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::middleware {

// Rewrites error responses (status 400 and above) of every path that does not
// begin with one of skipPrefixes.
web::Handler ErrorResponses(logger::LoggerPtr log, std::vector<std::string> skipPrefixes);

// Catches a fault (exception) escaping the rest of the chain: logs "panic
// recovered" and answers 500 {"code": "internal", "error": ...}.
web::Handler Recovery(logger::LoggerPtr log);

// Rewrites the response body of c in place for its status.
void rewriteErrorBody(web::Ctx& c, int status, const logger::LoggerPtr& log);

// The readable sentence for a handler's text under status. Pure.
std::string ReadableError(int status, std::string_view message);

// True for texts that must not reach a person under a 5xx status: a leading
// "failed to", a wrapped error (": "), or a configuration name.
bool looksInternal(std::string_view message);
// True for "not_found"-style identifiers, and "unauthorized", "forbidden", "unavailable".
bool isIdentifier(std::string_view text);
// First character upper-cased, a full stop added unless it ends in . ! or ?.
std::string sentenceCase(std::string_view message);
std::string codeForStatus(int status);
std::string statusSentence(int status);

// The number of distinct texts in the sentence table (for tests).
size_t errorSentenceCount();

}  // namespace murvo::middleware
