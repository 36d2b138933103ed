#pragma once
// murvo-server put together: Run reads nothing of its own from the
// environment; every setting comes in through the configuration.
#include "pkg/config/config.hpp"

namespace murvo::server {

// Opens and migrates the mode's database, builds every component in start-up
// order and hands each the others it needs, mounts the routes, opens the
// listener, serves until SIGINT or SIGTERM, then stops everything in a fixed
// order. The process's exit status; a start that cannot go on ends the
// process through the logger's Fatal.
int Run(config::Config cfg);

}  // namespace murvo::server
