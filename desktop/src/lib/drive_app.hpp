#pragma once
// The drive-app commands' own work: the effective and detected plans of a
// drive, and the saved run configuration ".murvo/run.json", written and
// removed beneath the drive's real path without following links.
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/detect/run_plan.hpp"
#include "pkg/base/result.hpp"

namespace fenwy {

struct KnownDrives;

// {plan, detected, custom} of a drive folder (after the drive check).
murvo::base::Result<nlohmann::ordered_json> drive_run_config(const std::string& path, KnownDrives& drives);
murvo::base::Status save_run_config(const std::string& path, detect::RunPlan plan, KnownDrives& drives);
murvo::base::Status clear_run_config(const std::string& path, KnownDrives& drives);

}  // namespace fenwy
