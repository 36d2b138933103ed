#pragma once
// What the provider keeps in the worker's database: each VM's host key and
// the id of the deployment, both in settings rows outside every organisation.
#include <memory>
#include <string>

#include "internal/fleet/gce/gce.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::fleet::gce {

// Host keys shared by every worker on the database.
std::shared_ptr<HostKeys> DatabaseHostKeys(std::shared_ptr<orm::DB> db);
// The deployment's id: drawn once by the first worker on the database and
// read by every later one.
base::Result<std::string> WorkerID(const base::Context& ctx, orm::DB& db);

}  // namespace murvo::fleet::gce
