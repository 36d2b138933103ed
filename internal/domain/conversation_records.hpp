#pragma once
// The records of conversations: manager and agent messages, attachments, channels, permissions, chat
// cards and actions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

struct ManagerMessage {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string Role;  // "user" or "assistant"
  std::string Text;
  std::string ResultJSON;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  Time CreatedAt;
  static const orm::Table<ManagerMessage>& Schema();
};
MURVO_ORM_JSON(ManagerMessage)

struct AgentMessage {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string AgentID;
  std::string Role;  // "user" or "assistant"
  std::string Text;
  std::string CardID;
  nlohmann::json Saved;  // list of SavedFile; JSON "saved", left out when empty
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  Time CreatedAt;
  static const orm::Table<AgentMessage>& Schema();
};
MURVO_ORM_JSON(AgentMessage)

// A file sent with a person's message; the contents never travel as JSON.
struct AgentAttachment {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string AgentID;  // owner: an agent id, "manager" or "channel:" and the channel id
  std::string MessageID;
  std::string Name;
  std::string MimeType;
  std::string Kind;  // "image" or "document"
  int64_t Bytes = 0;
  orm::Bytes Data;
  orm::Bytes ModelData;
  std::string ModelMime;
  std::string Text;
  Time CreatedAt;
  static const orm::Table<AgentAttachment>& Schema();
};
MURVO_ORM_JSON(AgentAttachment)

struct Channel {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string Name;
  std::string Purpose;
  Time CreatedAt;
  static const orm::Table<Channel>& Schema();
};
MURVO_ORM_JSON(Channel)

struct ChannelMember {
  std::string ChannelID;
  std::string AgentID;
  int64_t Position = 0;
  Time CreatedAt;
  static const orm::Table<ChannelMember>& Schema();
};
MURVO_ORM_JSON(ChannelMember)

struct ChannelMessage {
  std::string ID;
  std::string ChannelID;
  std::string OrgID;
  std::string AgentID;  // empty for the person's messages
  std::string Text;
  nlohmann::json Saved;
  std::string CardID;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  Time CreatedAt;
  static const orm::Table<ChannelMessage>& Schema();
};
MURVO_ORM_JSON(ChannelMessage)

// One stop of a manager turn waiting for the person's permission.
struct ManagerPermission {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string Kind;
  std::string Tool;
  std::string ArgsJSON;
  std::string Title;
  std::string Detail;
  bool CanAlways = false;
  std::string ToolCallID;
  std::string CallsJSON;
  std::string MessagesJSON;
  std::string StepsJSON;
  std::string Status;  // "open", "allowed", "always", "denied", "expired"
  Time CreatedAt;
  std::optional<Time> AnsweredAt;
  static const orm::Table<ManagerPermission>& Schema();
};
MURVO_ORM_JSON(ManagerPermission)

struct ChatCard {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string MessageID;
  int64_t SchemaVersion = 1;
  std::string Type;
  std::string Status;
  int64_t ContentVersion = 1;
  nlohmann::json Content = nlohmann::json::object();
  nlohmann::json EntityRefs = nlohmann::json::object();
  std::string ParentCardID;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<ChatCard>& Schema();
};
MURVO_ORM_JSON(ChatCard)

struct ChatAction {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string CardID;
  std::string Kind;
  int64_t ExpectedVersion = 1;
  nlohmann::json Input = nlohmann::json::object();
  std::string IdempotencyKey;
  std::string Status;  // "submitting", "succeeded", "failed"
  std::string ActorName;
  nlohmann::json ResultRefs = nlohmann::json::object();
  std::string SafeError;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<ChatAction>& Schema();
};
MURVO_ORM_JSON(ChatAction)

}  // namespace murvo::domain
