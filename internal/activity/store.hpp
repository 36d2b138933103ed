#pragma once
// The activity store: every published event of an organisation, kept in the
// table "activity_events" for 30 days and at most 5000 per organisation. It is
// the event hub's Store.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/frame_records.hpp"
#include "internal/events/hub.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::activity {

// Rows are domain::Event (table activity_events).
using Event = domain::Event;

inline constexpr auto kKeepFor = std::chrono::hours(30 * 24);
inline constexpr int kKeepAtMost = 5000;
// Every this many saves of one organisation (in this process) prune it.
inline constexpr int kPruneEvery = 200;

class Store : public events::Store {
 public:
  Store(std::shared_ptr<orm::DB> db, logger::LoggerPtr log);

  // Inserts the event; the organisation's 200th, 400th, ... save prunes it.
  void Save(const events::Event& e) override;
  // Events before `before` (all when zero), the newest `limit`, oldest first.
  base::Result<std::vector<events::Event>> Recent(const std::string& orgID, base::Time before, int limit) override;
  // Deletes the organisation's events older than 30 days before now, then
  // all but its newest 5000 (rows sharing the cut-off time go too).
  void Prune(const std::string& orgID, base::Time now);

 private:
  std::shared_ptr<orm::DB> db_;
  logger::LoggerPtr log_;
  std::mutex mu_;
  std::map<std::string, int64_t> saves_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<orm::DB> db, logger::LoggerPtr log);

}  // namespace murvo::activity
