// Stand-in answers of the manager until its tool loop is built: commands
// that need the model say so instead of failing.
#include "internal/handlers/api.hpp"
#include "internal/handlers/chat_tools.hpp"

namespace murvo::handlers {

namespace {
commandResult unavailable(std::string text) {
  commandResult r;
  r.Type = "reply";
  r.Text = std::move(text);
  return r;
}
}  // namespace

commandResult APIHandler::managerTurnWith(const base::Context&, const std::string&, const std::string&,
                                          const router::Message&, const commandContext&) const {
  // The router may be null, so it is tested before Enabled(). The text is the same as
  // kManagerOffline in manager.hpp; a change to one belongs in both.
  if (!d_.router || !d_.router->Enabled())
    return unavailable("Quendel is not connected, so I can't think right now. Slash commands still work — /help.");
  return unavailable("I can't take requests in my own words yet. Slash commands work — /help.");
}

commandResult APIHandler::answerPermission(const base::Context&, const std::string&, const std::string&,
                                           const std::string&, const std::string&, const commandContext&) const {
  // Nothing is looked up or run: allowing and denying get the same answer.
  return unavailable("That was already answered.");
}

commandResult APIHandler::cmdQuibra(const base::Context&, const std::string&, const std::string&,
                                    const std::string&) const {
  // The arguments are ignored, so each form of the command ends here.
  return unavailable("The workspace is not connected.");
}

}  // namespace murvo::handlers
