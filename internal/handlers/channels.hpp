#pragma once
// Channels: a person's group conversations with some of their agents.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/records.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/web/web.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::handlers {

// Matched by ownChannel when no channel has that id, organisation and user.
extern const base::Error ErrChannelNotFound;

// The owner of the files sent with the person's messages in a channel.
inline std::string channelFilesOwner(const std::string& channelID) { return "channel:" + channelID; }

// The channel with that id, organisation and user together.
base::Result<domain::Channel> ownChannel(const base::Context& ctx, orm::Executor* db, const std::string& orgID,
                                         const std::string& userID, const std::string& channelID);
// 404 "channel not found" for a missing channel, else 500 with the error's text.
void channelNotFound(web::Ctx& c, const base::Error& err);
// The members the person may still talk to, in position order.
std::vector<domain::Agent> channelMembers(const base::Context& ctx, orm::Executor* db, const domain::Channel& ch);
// Replaces the member list in one transaction: repeats dropped, every id a
// chattable agent of the channel's organisation.
base::Status setMembers(const base::Context& ctx, orm::DB* db, const domain::Channel& ch,
                        const std::vector<std::string>& agentIDs, base::Time now);
// The channels as sent: their JSON with "member_ids" in position order.
std::vector<nlohmann::json> withMembers(const base::Context& ctx, orm::Executor* db,
                                        const std::vector<domain::Channel>& chans);
// The attachments of the person's messages (no contents) by message id.
std::map<std::string, std::vector<domain::AgentAttachment>> channelFiles(
    const base::Context& ctx, orm::Executor* db, const std::string& channelID,
    const std::vector<domain::ChannelMessage>& msgs);
// The members mentioned as @Name in the text, in the order of their first mention.
std::vector<domain::Agent> mentionedIn(std::string_view text, const std::vector<domain::Agent>& members);
// Whether an agent's reply means it has nothing to add.
bool isPass(std::string_view reply);
nlohmann::json channelMessageJSON(const domain::ChannelMessage& m, const std::vector<domain::AgentAttachment>& files);

}  // namespace murvo::handlers
