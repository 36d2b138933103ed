#include "internal/activity/store.hpp"
#include "pkg/base/context.hpp"

#include <algorithm>
#include <set>

namespace murvo::activity {

Store::Store(std::shared_ptr<orm::DB> db, logger::LoggerPtr log, StoreOptions opts)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::Discard()), opts_(opts) {
  writer_ = std::thread([this] { writerLoop(); });
}

Store::~Store() { Close(); }

std::shared_ptr<Store> NewStore(std::shared_ptr<orm::DB> db, logger::LoggerPtr log, StoreOptions opts) {
  return std::make_shared<Store>(std::move(db), std::move(log), opts);
}

void Store::Save(const events::Event& e) {
  Event row{.ID = e.ID, .OrgID = e.OrgID, .Type = e.Type, .TS = e.TS, .Payload = e.Payload};
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    std::vector<Event> one{std::move(row)};
    write(one);
    return;
  }
  // A database that cannot keep up slows the publishers down, as writing
  // in their own thread did, instead of queueing without bound.
  written_.wait(lock, [&] { return queue_.size() < opts_.MaxQueued || closed_; });
  if (closed_) {
    lock.unlock();
    std::vector<Event> one{std::move(row)};
    write(one);
    return;
  }
  queue_.push_back(std::move(row));
  queued_++;
  const bool wake = queue_.size() == 1 || queue_.size() >= opts_.MaxBatch;
  lock.unlock();
  // Woken after the lock is let go: a writer woken under it may take this
  // thread's CPU and find the lock held by a publisher waiting for a CPU.
  if (wake) wake_.notify_one();
}

void Store::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  if (done_ >= target) return;
  flushTo_ = std::max(flushTo_, target);
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

void Store::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    wake_.notify_one();
  }
  // Every caller returns once the writer has written out the queue.
  std::call_once(joined_, [this] {
    if (writer_.joinable()) writer_.join();
  });
}

void Store::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) break;  // closing, nothing left
    // Let a burst gather into one transaction, unless someone waits to read
    // or the batch is full already.
    if (!closing_ && flushTo_ <= done_ && queue_.size() < opts_.MaxBatch) {
      wake_.wait_for(lock, opts_.Linger,
                     [&] { return closing_ || flushTo_ > done_ || queue_.size() >= opts_.MaxBatch; });
    }
    const size_t n = std::min(queue_.size(), opts_.MaxBatch);
    std::vector<Event> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    lock.unlock();
    write(batch);
    lock.lock();
    done_ += n;
    written_.notify_all();
  }
  closed_ = true;
  written_.notify_all();
}

namespace {

// Rows per INSERT on PostgreSQL, largest first: a batch goes in a few
// statements (a round trip each) instead of one per event, and only these
// few statements are ever prepared for it.
constexpr size_t kRowsPerInsert[] = {64, 16, 4, 1};

std::string MultiRowInsert(size_t rows) {
  const auto& cols = Event::Schema().columns();
  std::string names, one = "(";
  for (size_t i = 0; i < cols.size(); i++) {
    names += (i ? ", " : "") + orm::QuoteIdent(cols[i].name);
    one += i ? ", ?" : "?";
  }
  one += ")";
  std::string sql = "INSERT INTO " + orm::QuoteIdent(Event::Schema().name()) + " (" + names + ") VALUES ";
  for (size_t r = 0; r < rows; r++) sql += (r ? ", " : "") + one;
  return sql;
}

base::Status InsertRows(orm::Tx& tx, const base::Context& ctx, const std::vector<Event>& batch) {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> out;
    for (size_t n : kRowsPerInsert) out.push_back(MultiRowInsert(n));
    return out;
  }();
  const auto& cols = Event::Schema().columns();
  size_t at = 0;
  for (size_t k = 0; k < std::size(kRowsPerInsert); k++) {
    const size_t n = kRowsPerInsert[k];
    while (batch.size() - at >= n) {
      orm::Params params;
      params.reserve(n * cols.size());
      for (size_t r = at; r < at + n; r++) {
        for (const auto& c : cols) params.push_back(c.get(&batch[r]));
      }
      if (auto st = tx.Exec(ctx, statements[k], params); !st) return base::Fail(st.error());
      at += n;
    }
  }
  return base::Ok();
}

}  // namespace

void Store::write(std::vector<Event>& batch) {
  // Saving serves the publishers; no request may cancel it.
  auto ctx = base::Background();
  std::vector<bool> stored(batch.size(), true);
  auto all = db_->Transaction(ctx, [&](orm::Tx& tx) -> base::Status {
    if (tx.dialect() == orm::Dialect::Postgres) return InsertRows(tx, ctx, batch);
    for (auto& row : batch) {
      if (auto st = tx.Insert(ctx, row); !st) return st;
    }
    return base::Ok();
  });
  if (!all) {
    // One event the database refuses must not take the others with it.
    for (size_t i = 0; i < batch.size(); i++) {
      if (auto st = db_->Insert(ctx, batch[i]); !st) {
        log_->Warn("activity event not stored", {{"error", st.error()}, {"type", batch[i].Type}});
        stored[i] = false;
      }
    }
  }
  std::set<std::string> prune;
  {
    std::lock_guard g(countsMu_);
    for (size_t i = 0; i < batch.size(); i++) {
      if (!stored[i]) continue;
      if (++saves_[batch[i].OrgID] % kPruneEvery == 0) prune.insert(batch[i].OrgID);
    }
  }
  for (const auto& org : prune) Prune(org, base::Time::Now());
}

// The organisation's rows, newest first, optionally before a time.
constexpr const char* kRecentClause = "WHERE org_id = ? ORDER BY ts DESC LIMIT ?";
constexpr const char* kRecentBeforeClause = "WHERE org_id = ? AND ts < ? ORDER BY ts DESC LIMIT ?";

base::Result<std::vector<events::Event>> Store::Recent(const std::string& orgID, base::Time before, int limit) {
  Flush();
  auto ctx = base::Background();
  auto rows = before.IsZero() ? db_->Select<Event>(ctx, kRecentClause, {orgID, limit})
                              : db_->Select<Event>(ctx, kRecentBeforeClause, {orgID, before, limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<events::Event> out;
  out.reserve(rows->size());
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    out.push_back({.ID = it->ID, .Type = it->Type, .OrgID = it->OrgID, .TS = it->TS, .Payload = it->Payload});
  }
  return out;
}

constexpr const char* kPruneAgeClause = "WHERE org_id = ? AND ts < ?";
// The newest row beyond the ones kept: its time is the cut-off.
constexpr const char* kCutoffClause = "WHERE org_id = ? ORDER BY ts DESC LIMIT 1 OFFSET ?";
constexpr const char* kPruneCountClause = "WHERE org_id = ? AND ts <= ?";

void Store::Prune(const std::string& orgID, base::Time now) {
  auto ctx = base::Background();
  if (auto n = db_->Delete<Event>(ctx, kPruneAgeClause, {orgID, now.Add(-kKeepFor)}); !n) {
    log_->Warn("activity prune by age failed", {{"error", n.error()}});
  }
  auto cut = db_->SelectOne<Event>(ctx, kCutoffClause, {orgID, kKeepAtMost});
  if (!cut || !*cut) return;
  if (auto n = db_->Delete<Event>(ctx, kPruneCountClause, {orgID, (*cut)->TS}); !n) {
    log_->Warn("activity prune by count failed", {{"error", n.error()}});
  }
}

}  // namespace murvo::activity
