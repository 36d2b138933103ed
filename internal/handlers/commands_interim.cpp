// Stand-in answers of the slash commands until their table is built.
#include "internal/handlers/api.hpp"
#include "internal/handlers/chat_tools.hpp"

namespace murvo::handlers {

// Answers the slash command entry points with fixed results and gives the two task helpers a
// minimal form. The command methods ignore their arguments and return an error result with a
// message for the user, while the helpers return either a value or an error text. Nothing here
// keeps state, so the methods can be called in any order.
commandResult APIHandler::runTier1(const base::Context&, const std::string&, const std::string&, const std::string&,
                                   const commandContext&) const {
  commandResult r;
  r.Type = "error";
  r.Text = "Slash commands are not available yet.";
  return r;
}

// An empty answer from taskInOrg, whatever its cause, becomes the same "No task matches" error,
// which quotes ref as it was given.
base::Result<domain::Task> APIHandler::lookupTask(const base::Context& ctx, const std::string& orgID,
                                                  const std::string& ref) const {
  auto task = taskInOrg(ctx, ref, orgID);
  if (!task) return std::unexpected(base::Error("No task matches “" + ref + "”."));
  return *task;
}

// Only the first argument counts and it comes back unchecked: {"fix", "login"} gives "fix". The
// result may therefore be a title or match no task at all.
base::Result<std::string> APIHandler::resolveTaskID(const base::Context&, const std::string&,
                                                    const std::vector<std::string>& args,
                                                    const commandContext&) const {
  if (args.empty()) return std::unexpected(base::Error("Which task? Give its id or title."));
  return args.front();
}

std::string APIHandler::getManagerName(const base::Context&, const std::string&) const { return "Manager"; }

commandResult APIHandler::cmdControl(const base::Context&, const std::string&, const std::string&,
                                     const std::string&, const std::vector<std::string>&,
                                     const commandContext&) const {
  commandResult r;
  r.Type = "error";
  r.Text = "Task control is not available yet.";
  return r;
}

std::vector<managerTool> APIHandler::showCardTools(const std::string&) const { return {}; }

}  // namespace murvo::handlers
