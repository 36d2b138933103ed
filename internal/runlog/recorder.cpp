/*
 * Reads the identifying keys out of an event payload and assembles the text of a run log entry
 * around that same payload.
 */
#include "internal/runlog/recorder.hpp"

namespace murvo::runlog::detail {

std::optional<Keys> ReadKeys(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Keys k;
  struct Want {
    const char* key;
    std::string* into;
  } wants[] = {{"run_id", &k.RunID}, {"step_run_id", &k.StepRunID}, {"ask_id", &k.AskID}, {"computer_id", &k.ComputerID}};
  for (const auto& w : wants) {
    auto it = j.find(w.key);
    if (it == j.end() || it->is_null()) continue;
    // One key of the wrong type rejects the whole payload, not just that key.
    if (!it->is_string()) return std::nullopt;
    *w.into = it->get<std::string>();
  }
  return k;
}

std::string EntryJSON(const std::string& orgID, const std::string& payload, const nlohmann::ordered_json& rows) {
  // Invalid UTF-8 is replaced; the default handler would throw.
  auto dump = [](const auto& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string out = "{\"org_id\":";
  out += dump(nlohmann::json(orgID));
  out += ",\"event\":";
  // Inserted as raw text, so its key order survives. Empty becomes null to keep the entry valid
  // JSON.
  out += payload.empty() ? "null" : payload;
  out += ",\"rows\":";
  out += dump(rows);
  out += "}";
  return out;
}

}  // namespace murvo::runlog::detail
