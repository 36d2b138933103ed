#pragma once
// The person's voice settings and the tokens of live voice sessions (with
// the manager, with one agent, for transcription) and of voice previews. At
// most 120 tokens per person in any hour, counted in memory before minting.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/voice/voice.hpp"
#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

inline constexpr size_t kVoiceSessionsPerHour = 120;

class VoiceHandler {
 public:
  VoiceHandler(voice::ServicePtr svc, std::shared_ptr<orm::DB> db,
               std::function<base::Time()> now = nullptr);
  void RegisterRoutes(web::Router& r);

  void Get(web::Ctx& c);
  void Put(web::Ctx& c);
  void Session(web::Ctx& c) { session(c, false); }
  void Preview(web::Ctx& c) { session(c, true); }

  // Records a grant for the user unless 120 were granted in the last hour.
  bool allow(const std::string& userID);

 private:
  void session(web::Ctx& c, bool preview);
  nlohmann::json view(const base::Context& ctx, const std::string& org, const std::string& user) const;
  base::Time now() const { return now_ ? now_() : base::Time::Now(); }

  voice::ServicePtr svc_;
  std::shared_ptr<orm::DB> db_;
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, std::vector<base::Time>> recent_;
};

}  // namespace murvo::handlers
