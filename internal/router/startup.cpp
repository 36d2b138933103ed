/*
 * Makes the key-service client first and the router client second, since the router's key source
 * wraps the former, then logs which key planning will use.
 */
#include "internal/router/startup.hpp"

namespace murvo::router {

ModelAccess NewModelAccess(const config::Config& cfg, std::shared_ptr<const quendel::UserTokenSource> users,
                           logger::LoggerPtr log) {
  ModelAccess out;
  out.Keys = quendel::NewClient(cfg.QuendelBaseURL, cfg.QuendelInternalToken);
  out.Keys->WithUserTokens(std::move(users));
  if (cfg.QuendelInternalToken.empty() && log) {
    log->Info("QUENDEL_INTERNAL_TOKEN unset; keys will be minted as the signed-in user instead");
  }
  out.Router = NewClient(cfg.SmartRouterURL, cfg.SmartRouterKey, cfg.PlannerModel, log);
  bool keyed = out.Keys->Configured();
  // A base URL is enough to count as keyed, even when no token or signed-in person can mint. The
  // scoped-key line may then be followed by the not-configured warning.
  if (keyed) out.Router->WithKeySource(NewQuendelKeySource(out.Keys));
  if (!log) return out;
  if (keyed) {
    log->Info("planner will mint a scoped key per plan");
  } else if (!cfg.SmartRouterKey.empty()) {
    log->Warn(
        "planner is using the shared SMART_ROUTER_KEY; configure QUENDEL_INTERNAL_TOKEN to mint per-plan keys "
        "instead");
  }
  if (!out.Router->Enabled()) {
    log->Warn(
        "smart-router not configured; task planning will fail until SMART_ROUTER_URL is set, plus either "
        "QUENDEL_INTERNAL_TOKEN or SMART_ROUTER_KEY");
  }
  return out;
}

}  // namespace murvo::router
