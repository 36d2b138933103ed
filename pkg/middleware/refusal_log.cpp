/*
 * Decides for each refusal whether it becomes a log entry or only a count. Write makes a key of
 * the message and the cut fields, looks it up in seen_ under mu_, and logs a key that is new or
 * was last written a second or more ago. Counts that no such entry picks up are logged by the
 * sweep, by the emptying of a full map or by the destructor.
 */
#include "pkg/middleware/refusal_log.hpp"

#include "pkg/base/text.hpp"

namespace murvo::middleware {
namespace {

// Distinct refusals remembered at once; past this the oldest counts are
// written out and forgotten, so varying the refusal cannot grow the map.
constexpr size_t kMaxRemembered = 1024;

void cutField(logger::Field& f) {
  if (!f.value.is_string()) return;
  const auto& s = f.value.get_ref<const std::string&>();
  if (s.size() <= RefusalLog::kMaxFieldBytes) return;
  // s refers into f.value, so the new text is built apart and assigned last. The note comes on top
  // of the limit: 300 ASCII bytes become 256 plus 15.
  std::string cut(base::TruncateUTF8(s, RefusalLog::kMaxFieldBytes));
  cut += "… (" + std::to_string(s.size()) + " bytes)";
  f.value = std::move(cut);
}

}  // namespace

RefusalLog::RefusalLog(logger::LoggerPtr log, std::function<base::Time()> now, logger::Level level)
    : log_(log ? std::move(log) : logger::Discard()), now_(now ? std::move(now) : base::Time::Now), level_(level) {}

RefusalLog::~RefusalLog() {
  std::lock_guard g(mu_);
  for (auto& [key, s] : seen_) {
    if (s.left_out == 0) continue;
    auto fields = s.fields;
    fields.emplace_back("repeated", s.left_out);
    log_->Log(level_, s.msg, fields, s.loc);
  }
}

void RefusalLog::Write(std::string_view msg, logger::Fields fields, std::source_location loc) {
  for (auto& f : fields) cutField(f);
  std::string key(msg);
  for (const auto& f : fields) {
    key += '\0';
    key += f.key;
    key += '\0';
    // Bytes that are not valid UTF-8 are replaced here; the default handler would throw on them.
    key += f.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const base::Time now = now_();
  std::lock_guard g(mu_);
  auto it = seen_.find(key);
  // Measured from the last entry written, not the last refusal: of four at 0, 0.4, 0.9 and 1.0 s,
  // the first is written, two are counted and the fourth is written with "repeated" 2.
  if (it != seen_.end() && now.Sub(it->second.last) < kEvery) {
    it->second.left_out++;
    flushStale(now);
    return;
  }
  logger::Fields written = fields;
  if (it != seen_.end() && it->second.left_out > 0) written.emplace_back("repeated", it->second.left_out);
  log_->Log(level_, msg, written, loc);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxRemembered) {
      // Write out and forget everything counted; the map starts again.
      for (auto& [k, s] : seen_) {
        if (s.left_out == 0) continue;
        auto f = s.fields;
        f.emplace_back("repeated", s.left_out);
        log_->Log(level_, s.msg, f, s.loc);
      }
      seen_.clear();
    }
    seen_.emplace(std::move(key), Seen{std::string(msg), std::move(fields), loc, now, 0});
  } else {
    it->second.last = now;
    it->second.left_out = 0;
  }
  // Runs after last is renewed, so the sweep keeps this entry; sweeping earlier could erase it
  // while the iterator is still in use.
  flushStale(now);
}

void RefusalLog::flushStale(base::Time now) {
  // At most once a second: refusals that stopped coming get their count
  // written and are forgotten.
  if (!swept_.IsZero() && now.Sub(swept_) < kEvery) return;
  swept_ = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    Seen& s = it->second;
    if (now.Sub(s.last) < kEvery) {
      ++it;
      continue;
    }
    if (s.left_out > 0) {
      auto f = s.fields;
      f.emplace_back("repeated", s.left_out);
      log_->Log(level_, s.msg, f, s.loc);
    }
    it = seen_.erase(it);
  }
}

}  // namespace murvo::middleware
