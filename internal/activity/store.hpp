#pragma once
// The activity store: every published event of an organisation, kept in the
// table "activity_events" for 30 days and at most 5000 per organisation. It is
// the event hub's Store.
//
// Saving only queues the event: one writer thread stores what has gathered in
// one transaction (group commit), so publishers never wait for the disk and
// a burst of events costs one commit instead of one each. Reads through the
// store (Recent) first write out what is queued, so an event is readable as
// soon as its Save has returned. Close (and the destructor) write out the rest.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

struct StoreOptions {
  // How long the writer lets events gather after the first one of a batch.
  std::chrono::microseconds Linger = std::chrono::milliseconds(2);
  // Most events in one transaction.
  size_t MaxBatch = 256;
  // Queued events beyond which Save waits for the writer.
  size_t MaxQueued = 8192;
};

class Store : public events::Store {
 public:
  Store(std::shared_ptr<orm::DB> db, logger::LoggerPtr log, StoreOptions opts = {});
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Queues the event for the writer; the organisation's 200th, 400th, ...
  // stored event prunes it. After Close the event is written at once.
  void Save(const events::Event& e) override;
  // Events before `before` (all when zero), the newest `limit`, oldest first;
  // events saved before the call are among them.
  base::Result<std::vector<events::Event>> Recent(const std::string& orgID, base::Time before, int limit) override;
  // Deletes the organisation's events older than 30 days before now, then
  // all but its newest 5000 (rows sharing the cut-off time go too).
  void Prune(const std::string& orgID, base::Time now);
  // Returns once every event saved before the call is stored (or refused).
  void Flush();
  // Writes out what is queued and stops the writer. Idempotent.
  void Close();

 private:
  void writerLoop();
  // Stores one batch, counts and prunes; runs on the writer (or, after
  // Close, in the saving thread).
  void write(std::vector<Event>& batch);

  std::shared_ptr<orm::DB> db_;
  logger::LoggerPtr log_;
  const StoreOptions opts_;

  std::mutex mu_;
  std::condition_variable wake_;     // the writer: events queued, flush asked, closing
  std::condition_variable written_;  // savers and flushers: the writer made progress
  std::deque<Event> queue_;
  uint64_t queued_ = 0;   // events ever queued
  uint64_t done_ = 0;     // of those, stored or refused
  uint64_t flushTo_ = 0;  // a reader waits for the events up to here
  bool closing_ = false;
  bool closed_ = false;
  std::thread writer_;
  std::once_flag joined_;

  std::mutex countsMu_;
  std::map<std::string, int64_t> saves_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<orm::DB> db, logger::LoggerPtr log, StoreOptions opts = {});

}  // namespace murvo::activity
