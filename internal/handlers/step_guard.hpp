#pragma once
// The second guard of the gateway group, behind the step-token check: a token
// is only as good as the step it was minted for. The claimed step run must
// exist, belong to the claimed run of the claimed organisation, and still be
// running in a run that has not ended; otherwise 401 with its own text, and
// no route of the group runs (a finished step's token authorises nothing,
// fetches nothing and splits nothing, and one organisation's claims cannot
// reach another's step runs).
#include <memory>

#include "internal/domain/records.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// The text of its refusals.
inline constexpr const char* kStepNotRunning = "the step of this token is not running";

web::Handler LiveStepGuard(std::shared_ptr<orm::DB> db);

// The task of the step that the guard let through, as it read it; nullptr
// when the request did not pass the guard. Routes that need the step's task
// take it from here instead of reading the same three rows again.
const domain::Task* GuardedStepTask(const web::Ctx& c);

}  // namespace murvo::handlers
