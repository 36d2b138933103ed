#pragma once
// The settings API: a signed-in person reads and changes the organisation's
// drive root, the folder on the person's machine under which new drives get
// their folders. driveRootFor is how drive creation reads it.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// The key of the organisation's drive root among the settings.
inline constexpr std::string_view kDriveRootKey = "drive_root";

class SettingsHandler {
 public:
  // db may be null (a server without a database): reads then look unset and
  // saves fail.
  explicit SettingsHandler(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {}

  // GET and PUT "/settings".
  void RegisterRoutes(web::Router& r);

  // {"drive_root": text, "configured": whether a value is stored}.
  void Get(web::Ctx& c);
  // Body {"drive_root": text}: an absolute path of an existing folder, or ""
  // to go back to the default location.
  void Put(web::Ctx& c);

 private:
  std::shared_ptr<orm::DB> db_;
};

// The organisation's drive root, trimmed; "" when none is stored or the read
// fails. The organisation-wide row (empty user id) wins over per-user rows.
std::string driveRootFor(orm::Executor* db, std::string_view orgID);

}  // namespace murvo::handlers
