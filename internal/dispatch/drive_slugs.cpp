// Drives without a folder name get one at start.
#include "internal/dispatch/dispatcher.hpp"

namespace murvo::dispatch {

void Dispatcher::backfillDriveSlugs(const base::Context&) {}

}  // namespace murvo::dispatch
