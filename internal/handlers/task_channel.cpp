// The task's channel in the chat product: POST "/tasks/:id/channel", and the
// provisioning that task creation and run start attempt.
#include "internal/handlers/api.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/context.hpp"
#include "pkg/middleware/jwks_auth.hpp"

namespace murvo::handlers {

void APIHandler::registerTaskAgents(const base::Context& ctx, const std::vector<domain::Agent>& agents) const {
  if (!d_.vask || !d_.vask->Enabled(ctx)) return;
  for (const auto& a : agents) {
    // An agent without its identity there posts nameless; the task goes on.
    if (auto st = d_.vask->UpsertAgent(ctx, a.ID,
                                       {.OrgID = a.OrgID,
                                        .Name = a.Name,
                                        .Username = "agent-" + a.ID.substr(0, 8),
                                        .AvatarURL = "",
                                        .Description = a.Description,
                                        .OwnerSystem = "murvo"});
        !st)
      d_.log->Warn("agent not registered with the chat platform", {{"error", st.error()}, {"agent_id", a.ID}});
  }
}

void APIHandler::provisionTaskChannel(web::Ctx& c, domain::Task& task, const std::vector<domain::Agent>& agents) const {
  const base::Context ctx = callerContext(c);
  if (!d_.vask || !d_.vask->Enabled(ctx)) return;
  if (task.VaskChannelID && !task.VaskChannelID->empty()) return;
  // Channels are made on the person's behalf, with the request's own token.
  const std::string token = callerToken(c);
  if (token.empty()) return;
  auto id = d_.vask->CreateChannel(ctx, token, task.Title, task.Brief);
  if (!id) {
    d_.log->Warn("task channel not created", {{"error", id.error()}, {"task_id", task.ID}});
    return;
  }
  task.VaskChannelID = *id;
  if (d_.db) {
    if (auto n = d_.db->UpdateColumns<domain::Task>(ctx, {{"vask_channel_id", *id}}, "WHERE id = ?", {task.ID}); !n)
      d_.log->Warn("task channel not recorded", {{"error", n.error()}, {"task_id", task.ID}});
  }
  registerTaskAgents(ctx, agents);
  // The organisation's manager speaks about the task as a whole in the new
  // channel, so it needs its identity there too.
  (void)roster::Reporter(ctx, d_.db.get(), d_.vask.get(), task);
}

void APIHandler::EnsureTaskChannel(web::Ctx& c) {
  auto task = taskOrAnswer(c);
  if (!task) return;
  if (task->VaskChannelID && !task->VaskChannelID->empty()) {
    c.JSON({{"channel_id", *task->VaskChannelID}, {"created", false}});
    return;
  }
  if (!d_.vask || !d_.vask->Enabled(callerContext(c))) {
    c.Status(503).JSON({{"error", "chat is not configured"}});
    return;
  }
  auto agents = d_.agentsForTask ? d_.agentsForTask(c.Context(), task->ID) : std::vector<domain::Agent>{};
  provisionTaskChannel(c, *task, agents);
  if (task->VaskChannelID && !task->VaskChannelID->empty()) {
    c.JSON({{"channel_id", *task->VaskChannelID}, {"created", true}});
    return;
  }
  c.Status(502).JSON({{"error", "could not create a channel"}});
}

}  // namespace murvo::handlers
