/*
 * Serves a person's voice settings and hands out tokens for voice sessions. Reading and changing
 * settings both answer with the same view, so a client sees the stored result of its change.
 * Sessions and previews share one path: service available, signed in, body valid, hourly limit,
 * then mint. The grant times behind the limit are the only state that changes in the handler, and
 * a mutex guards them.
 */
#include "internal/handlers/voice.hpp"

#include "internal/domain/records.hpp"
#include "internal/domain/vocabulary.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"

namespace murvo::handlers {

using nlohmann::json;

namespace {

using respond::kAgentOfOrg;

// Decodes an object of strings; nullopt when the body is not one (a value of
// another kind counts as undecodable, as a typed decoder would refuse it).
std::optional<std::map<std::string, std::string>> stringFields(const std::string& body,
                                                               const std::vector<std::string>& keys) {
  // Parsing without exceptions turns malformed or empty input into a discarded value, which is not
  // an object and so ends as nullopt.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& k : keys) {
    auto it = j.find(k);
    // Each requested key ends up in the map, with "" for missing or null, so callers can index it
    // without a check.
    if (it == j.end() || it->is_null()) {
      out[k] = "";
      continue;
    }
    if (!it->is_string()) return std::nullopt;
    out[k] = it->get<std::string>();
  }
  return out;
}

}  // namespace

// An empty now means the system clock. The service may be null: settings then show defaults and
// sessions answer 503. Without a database, agent sessions answer 404.
VoiceHandler::VoiceHandler(voice::ServicePtr svc, std::shared_ptr<orm::DB> db, std::function<base::Time()> now)
    : svc_(std::move(svc)), db_(std::move(db)), now_(std::move(now)) {}

// The routes capture this, so the handler must outlive the router.
void VoiceHandler::RegisterRoutes(web::Router& r) {
  r.Get("/voice", [this](web::Ctx& c) { Get(c); });
  r.Put("/voice", [this](web::Ctx& c) { Put(c); });
  r.Post("/voice/session", [this](web::Ctx& c) { Session(c); });
  r.Post("/voice/preview", [this](web::Ctx& c) { Preview(c); });
}

json VoiceHandler::view(const base::Context& ctx, const std::string& org, const std::string& user) const {
  json models = json::array();
  for (const auto& m : voice::Models()) models.push_back({{"id", m.ID}});
  return json{{"available", svc_ && svc_->Available()},
              {"voice", svc_ ? svc_->VoiceFor(ctx, org, user) : std::string(voice::kDefaultVoice)},
              {"voices", voice::Voices()},
              {"model", svc_ ? svc_->ModelFor(ctx, org, user) : std::string(voice::kDefaultModel)},
              {"models", std::move(models)}};
}

void VoiceHandler::Get(web::Ctx& c) {
  c.JSON(view(c.Context(), middleware::GetActiveOrgID(c), middleware::GetUserID(c)));
}

void VoiceHandler::Put(web::Ctx& c) {
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  auto body = stringFields(c.Body(), {"voice", "model"});
  if (!body || ((*body)["voice"].empty() && (*body)["model"].empty())) {
    c.Status(400).JSON({{"error", "invalid body"}});
    return;
  }
  const std::string& v = (*body)["voice"];
  const std::string& m = (*body)["model"];
  // Checked before either setting is written, so a valid voice sent with an unknown model changes
  // nothing.
  if (!m.empty() && !voice::FindModel(m)) {
    c.Status(400).JSON({{"error", "unknown voice model"}});
    return;
  }
  if (!svc_) {
    c.Status(503).JSON({{"error", voice::ErrUnavailable.What()}});
    return;
  }
  // An empty field leaves that setting as it is. The voice name has no check here; SetVoice
  // refuses a bad one.
  if (!v.empty()) {
    if (auto e = svc_->SetVoice(c.Context(), org, user, v); !e) {
      c.Status(400).JSON({{"error", e.error().What()}});
      return;
    }
  }
  if (!m.empty()) {
    if (auto e = svc_->SetModel(c.Context(), org, user, m); !e) {
      c.Status(400).JSON({{"error", e.error().What()}});
      return;
    }
  }
  c.JSON(view(c.Context(), org, user));
}

bool VoiceHandler::allow(const std::string& userID) {
  std::lock_guard lock(mu_);
  base::Time t = now();
  base::Time since = t.Add(-std::chrono::hours(1));
  auto& list = recent_[userID];
  // A grant exactly an hour old no longer counts: one from 11:00:00 is dropped at 12:00:00.
  std::erase_if(list, [&](const base::Time& at) { return !at.After(since); });
  // A refused attempt is not recorded, so retrying does not lengthen the wait.
  if (list.size() >= kVoiceSessionsPerHour) return false;
  list.push_back(t);
  return true;
}

void VoiceHandler::session(web::Ctx& c, bool preview) {
  if (!svc_ || !svc_->Available()) {
    c.Status(503).JSON({{"error", voice::ErrUnavailable.What()}});
    return;
  }
  const std::string org = middleware::GetActiveOrgID(c), user = middleware::GetUserID(c);
  if (org.empty() || user.empty()) {
    c.Status(401).JSON({{"error", "sign in to use voice"}});
    return;
  }
  std::string voiceName, handle, agentID, mode;
  if (preview) {
    auto body = stringFields(c.Body(), {"voice"});
    if (!body || !voice::KnownVoice((*body)["voice"])) {
      c.Status(400).JSON({{"error", "choose a valid voice to preview"}});
      return;
    }
    voiceName = (*body)["voice"];
  } else if (!base::TrimSpace(c.Body()).empty()) {
    // A blank body never gets here and is valid: all fields stay empty, which gives a manager
    // session in the person's own voice.
    auto body = stringFields(c.Body(), {"handle", "agent_id", "mode"});
    if (!body) {
      c.Status(400).JSON({{"error", "invalid body"}});
      return;
    }
    handle = base::TrimSpace((*body)["handle"]);
    agentID = base::TrimSpace((*body)["agent_id"]);
    mode = base::TrimSpace((*body)["mode"]);
  }
  // Counted after the body checks but before the agent lookup and the mint, so a malformed body
  // costs nothing while an unknown agent or a failed mint uses up a grant.
  if (!allow(user)) {
    c.Status(429).JSON({{"error", "too many voice sessions; try again later"}});
    return;
  }
  std::string model = svc_->ModelFor(c.Context(), org, user);
  // A starting value only: each branch below assigns tok or returns.
  base::Result<voice::Token> tok = base::Fail(base::Error("unreachable"));
  if (preview) {
    tok = svc_->MintPreview(c.Context(), model, voiceName);
  } else if (mode == "transcribe") {
    // Transcription wins over an agent_id in the same body, and uses neither the chosen model nor
    // the handle.
    tok = svc_->MintTranscribe(c.Context(), voice::kDefaultModel);
  } else if (!agentID.empty()) {
    std::optional<domain::Agent> agent;
    if (db_) {
      auto a = db_->SelectOne<domain::Agent>(c.Context(), kAgentOfOrg, {agentID, org});
      // A failed query and a missing row both leave agent empty and give the 404.
      if (a && *a) agent = **a;
    }
    if (!agent) {
      c.Status(404).JSON({{"error", "that agent is not one of yours"}});
      return;
    }
    voice::Persona p{agent->Name, domain::RoleLabel(agent->Role), agent->Description};
    tok = svc_->MintAgent(c.Context(), model, p, voice::AgentVoice(agent->ID), handle);
  } else {
    tok = svc_->Mint(c.Context(), model, svc_->VoiceFor(c.Context(), org, user), handle);
  }
  if (!tok) {
    // A bad resume handle is the caller's error, hence 400; other mint failures are reported as
    // 502.
    int status = base::Is(tok.error(), voice::ErrInvalidResumeHandle) ? 400 : 502;
    c.Status(status).JSON({{"error", tok.error().What()}});
    return;
  }
  c.JSON(voice::ToJSON(*tok));
}

}  // namespace murvo::handlers
