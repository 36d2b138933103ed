#pragma once
// Short readable handles for resources (a computer's name instead of its
// UUID): three words joined by hyphens, such as calm-otter-harbor. A handle is
// allocated once per resource and kept; no two resources of one organisation
// share one. The database's keys decide races; no lock is held here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.hpp"
#include "internal/domain/frame_records.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::naming {

// The stored handle of one resource (table friendly_names).
using domain::FriendlyName;

// The version of the word lists below, stored with every handle.
inline constexpr int64_t kVocabularyVersion = 1;
// Draws made for one resource before giving up.
inline constexpr int kMaxAttempts = 24;

// "could not allocate a readable name; try again"
extern const base::Error ErrExhausted;

// The three word lists (32 words each), in the order a handle uses them.
const std::vector<std::string>& Descriptors();
const std::vector<std::string>& Natures();
const std::vector<std::string>& Places();

// One random handle, each word drawn uniformly from the secure random source.
base::Result<std::string> Candidate();

using DrawFunc = std::function<base::Result<std::string>()>;

class Allocator {
 public:
  // callers pass Candidate as draw; tests may pass another.
  Allocator(std::shared_ptr<orm::DB> db, DrawFunc draw) : db_(std::move(db)), draw_(std::move(draw)) {}

  // The resource's handle, allocated when it has none.
  base::Result<std::string> Allocate(const base::Context& ctx, std::string_view orgID, std::string_view kind,
                                     std::string_view resourceID);
  // The stored handle; "" when there is none.
  base::Result<std::string> Lookup(const base::Context& ctx, std::string_view orgID, std::string_view kind,
                                   std::string_view resourceID);

 private:
  std::shared_ptr<orm::DB> db_;
  DrawFunc draw_;
};

// An allocator that draws with Candidate.
Allocator NewAllocator(std::shared_ptr<orm::DB> db);

}  // namespace murvo::naming
