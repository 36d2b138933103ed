/*
 * Turns the error of a store into the answer of a request in two steps: the error is sorted into
 * one of three kinds, and the kind picks the status and the JSON body. A missing row and a
 * duplicate key are answered without a log entry. Any other error is logged when a logger is
 * given, while the client sees only a fixed text.
 */
#include "internal/handlers/store_errors.hpp"

#include "internal/computeruse/computeruse.hpp"
#include "internal/mcpservers/store.hpp"
#include "internal/passport/store.hpp"
#include "internal/skills/store.hpp"
#include "pkg/middleware/errors.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::handlers {

StoreFailure classifyStoreError(const base::Error& err) {
  if (base::Is(err, skills::ErrNotFound) || base::Is(err, mcpservers::ErrNotFound) ||
      base::Is(err, passport::ErrNotFound) || base::Is(err, computeruse::ErrNotFound)) {
    return StoreFailure::NotFound;
  }
  if (base::Is(err, orm::ErrDuplicateKey)) return StoreFailure::Duplicate;
  // Internal is the fallback, so a store whose not-found error is missing from the test above has
  // its absent rows answered with 500.
  return StoreFailure::Internal;
}

std::string storeFailureSentence() { return middleware::ReadableError(500, "internal_server_error"); }

void answerStoreError(web::Ctx& c, const base::Error& err, std::string_view notFound, logger::Fields fields,
                      logger::Logger* log) {
  switch (classifyStoreError(err)) {
    case StoreFailure::NotFound:
      c.Status(404).JSON({{"error", notFound}});
      return;
    case StoreFailure::Duplicate:
      c.Status(409).JSON({{"error", "duplicate"}});
      return;
    case StoreFailure::Internal:
      break;
  }
  if (log) {
    // The error goes first and the path last, around the fields of the caller.
    fields.insert(fields.begin(), logger::Field("error", err));
    fields.emplace_back("path", std::string(c.Path()));
    log->Error("store failed", fields);
  }
  c.Status(500).JSON({{"error", "internal_server_error"}});
}

}  // namespace murvo::handlers
