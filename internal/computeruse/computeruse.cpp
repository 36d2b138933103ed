/*
 * Keeps a computer's status and its active seconds in step in the database, and lists what is
 * still in use at a provider. Transition reads the row, adds the period that current() measures
 * from the old status and start time, and writes the new status with its time stamp. Seconds of a
 * period still running are not in used_sec until the status changes. The two Live queries share
 * the same three statuses and return an error when the read fails, so a caller can tell that from
 * an empty set.
 */
#include "internal/computeruse/computeruse.hpp"

#include <chrono>

namespace murvo::computeruse {

using base::Fail;
using base::Ok;
using base::Status;

const base::Error ErrNotFound = base::Error::Sentinel("record not found");

bool IsFinal(std::string_view status) {
  // std::less<> lets the set be searched with a string_view without building a string.
  static const std::set<std::string, std::less<>> final_statuses = {"stopped", "terminated", "failed"};
  return final_statuses.contains(status);
}

int64_t current(const base::Time& now, const domain::Computer& c) {
  if (c.Status != "active" || !c.StartedAt || c.StartedAt->IsZero()) return 0;
  // started_at stays in the row after a suspension, so the status check above is what keeps an
  // ended period from counting again. A clock set back gives a negative span, which counts as 0.
  auto span = now.Sub(*c.StartedAt);
  if (span <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();  // truncates
}

Status Transition(const base::Context& ctx, orm::DB& db, const std::string& id, const std::string& status,
                  const base::Time& now) {
  return db.Transaction(ctx, [&](orm::Tx& tx) -> Status {
    auto row = tx.Get<domain::Computer>(ctx, {id});
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNotFound);
    const domain::Computer& c = **row;

    orm::Assignments set{{"status", status}, {"updated_at", now}};
    // Active to active must leave used_sec alone: started_at does not move, so seconds added now
    // would be added again at the next change.
    if (!(c.Status == "active" && status == "active")) {
      // Uses the row as it was before the change. Leaving "suspended" therefore adds 0, while
      // leaving "active" after 100.6 s adds 100.
      set.emplace_back("used_sec", c.UsedSec + current(now, c));
      if (status == "active") {
        set.emplace_back("started_at", now);
      } else if (status == "suspended") {
        set.emplace_back("suspended_at", now);
      } else if (IsFinal(status) && (!c.StoppedAt || c.StoppedAt->IsZero())) {
        set.emplace_back("stopped_at", now);
      }
    }
    static constexpr std::string_view kByID = "WHERE id = ?";
    auto n = tx.UpdateColumns<domain::Computer>(ctx, set, kByID, {id});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

base::Result<std::set<std::string>> LiveContainers(const base::Context& ctx, orm::Executor& db,
                                                   const std::string& provider) {
  static constexpr std::string_view kLive =
      "SELECT container, external_id FROM computers WHERE provider = ? AND status IN ('provisioning', 'active', 'suspended')";
  auto rows = db.Scan<std::optional<std::string>, std::string>(ctx, kLive, {provider});
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  for (const auto& [container, external] : *rows) {
    // A computer may be known by either name, so both go into the one set; a null or empty name is
    // left out, as it identifies nothing.
    if (container && !container->empty()) out.insert(*container);
    if (!external.empty()) out.insert(external);
  }
  return out;
}

base::Result<std::set<std::string>> LiveHosts(const base::Context& ctx, orm::Executor& db, const std::string& provider) {
  static constexpr std::string_view kLive =
      "SELECT host_id FROM computers WHERE provider = ? AND status IN ('provisioning', 'active', 'suspended')";
  auto rows = db.Scan<std::optional<std::string>>(ctx, kLive, {provider});
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  for (const auto& [h] : *rows) {
    // A row may have no host yet; it then adds nothing to the set.
    if (h && !h->empty()) out.insert(*h);
  }
  return out;
}

}  // namespace murvo::computeruse
