#pragma once
// One mapping from a store's failure to the answer of a request, used by
// every handler: a missing row is "not found" (404, with the route's own
// text), a key already taken is a duplicate (409), any other failure is the
// server's own (500 with the internal sentence, logged with its context).
// A state that moved on meanwhile is not an error of the store: the status
// store answers it as a move that did not apply (409 with the status found).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/result.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

enum class StoreFailure { NotFound, Duplicate, Internal };

// What kind of failure the error is (the stores' not-found sentinels and the
// database's duplicate key are recognised through wrapping).
StoreFailure classifyStoreError(const base::Error& err);

// Answers the failure: 404 {"error": notFound}, 409 {"error": "duplicate"}
// or 500 {"error": "internal_server_error"}; the last is logged as
// "store failed" with the error and the fields.
void answerStoreError(web::Ctx& c, const base::Error& err, std::string_view notFound, logger::Fields fields = {},
                      logger::Logger* log = nullptr);

// What a person reads for a store's failure where the answer is a sentence
// rather than an HTTP error (slash commands, the manager's tools): the 500
// answer's own sentence.
std::string storeFailureSentence();

// The row a lookup found, or nothing once the request is answered: a failed
// read is answered by answerStoreError (500 unless the error is a store's
// not-found), an absent row is 404 {"error": notFound}.
template <class T>
std::optional<T> foundOrAnswer(web::Ctx& c, base::Result<std::optional<T>> found, std::string_view notFound,
                               logger::Fields fields = {}, logger::Logger* log = nullptr) {
  if (!found) {
    answerStoreError(c, found.error(), notFound, std::move(fields), log);
    return std::nullopt;
  }
  if (!*found) {
    c.Status(404).JSON({{"error", notFound}});
    return std::nullopt;
  }
  return std::move(**found);
}

}  // namespace murvo::handlers
