/*
 * Maps the conversation records to database tables, giving column types, keys, indexes and, for
 * some records, the names used in JSON. Each Schema() builds its table description on the first
 * call and returns that same object afterwards, so callers share it read-only and need no set-up
 * step. Rows are tied together by id text alone: a channel message names its channel, a card its
 * message and an action its card. No foreign key is declared here, so code that deletes a row must
 * itself deal with the rows that point at it.
 */
#include "internal/domain/conversation_records.hpp"

namespace murvo::domain {

// Role, text and both token counts are required, while ResultJSON has no NotNull(), so the table
// accepts a message that carries no result.
const orm::Table<ManagerMessage>& ManagerMessage::Schema() {
  // A function-local static is initialised once, even if several threads make the first call
  // together. Plain auto makes t an object of its own rather than a reference into the temporary
  // builder chain.
  static const auto t = orm::Table<ManagerMessage>("manager_messages")
      .Column(MURVO_ORM_FIELD(ManagerMessage, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ManagerMessage, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerMessage, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerMessage, Role), orm::Text(16).NotNull())
      .Column(MURVO_ORM_FIELD(ManagerMessage, Text), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(ManagerMessage, ResultJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerMessage, TokensIn), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(ManagerMessage, TokensOut), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(ManagerMessage, CreatedAt), orm::Timestamp().CreatedAt());
  // The reference stays valid until static objects are destroyed at program exit, so a caller may
  // keep it and need not copy the table.
  return t;
}

// Looser than ManagerMessage: the role and the token counts may be null in the table, so queries
// that add up tokens have to allow for nulls. Saved holds a JSON list in a text column and
// disappears from the JSON output when it is empty.
const orm::Table<AgentMessage>& AgentMessage::Schema() {
  // The three owner columns give the same index name, which makes them one combined index instead
  // of three. It suits the lookup of one conversation, by organisation, user and agent together;
  // renaming it on one column would split that column off.
  static const auto t = orm::Table<AgentMessage>("agent_messages")
      .Column(MURVO_ORM_FIELD(AgentMessage, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AgentMessage, OrgID), orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column(MURVO_ORM_FIELD(AgentMessage, UserID), orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column(MURVO_ORM_FIELD(AgentMessage, AgentID), orm::Text(64).NotNull().Index("idx_agent_msgs"))
      .Column(MURVO_ORM_FIELD(AgentMessage, Role), orm::Text(16))
      .Column(MURVO_ORM_FIELD(AgentMessage, Text), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(AgentMessage, CardID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(AgentMessage, Saved), orm::Text().Json("saved").OmitEmpty())
      .Column(MURVO_ORM_FIELD(AgentMessage, TokensIn), orm::Integer().Default("0"))
      .Column(MURVO_ORM_FIELD(AgentMessage, TokensOut), orm::Integer().Default("0"))
      .Column(MURVO_ORM_FIELD(AgentMessage, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// NoJson() keeps the owner ids, both blobs, the model MIME type and the extracted text out of the
// JSON, so a receiver learns the name, type, kind and size but gets no contents. A new column that
// holds contents needs NoJson() as well.
const orm::Table<AgentAttachment>& AgentAttachment::Schema() {
  // AgentID can hold "channel:" followed by a channel id. The prefix takes 8 of the 64 characters,
  // so a channel id must stay within 56 to fit the declared width.
  static const auto t = orm::Table<AgentAttachment>("agent_attachments")
      .Column(MURVO_ORM_FIELD(AgentAttachment, ID), orm::Text(64).PrimaryKey().Json("id"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, OrgID), orm::Text(64).Index().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, UserID), orm::Text(64).NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, AgentID), orm::Text(64).Index().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, MessageID), orm::Text(64).Index().Json("message_id"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Name), orm::Text(255).Json("name"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, MimeType), orm::Text(128).Json("mime_type"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Kind), orm::Text(16).Json("kind"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Bytes), orm::Integer().Json("bytes"))
      .Column(MURVO_ORM_FIELD(AgentAttachment, Data), orm::Blob().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, ModelData), orm::Blob().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, ModelMime), orm::Text(64).NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, Text), orm::Text().NoJson())
      .Column(MURVO_ORM_FIELD(AgentAttachment, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// The name is required but has no unique index, so two channels of one organisation may share it
// and code must tell them apart by id. The organisation and user ids are left out of the JSON.
const orm::Table<Channel>& Channel::Schema() {
  static const auto t = orm::Table<Channel>("channels")
      .Column(MURVO_ORM_FIELD(Channel, ID), orm::Text(64).PrimaryKey().Json("id"))
      .Column(MURVO_ORM_FIELD(Channel, OrgID), orm::Text(64).NotNull().Index().NoJson())
      .Column(MURVO_ORM_FIELD(Channel, UserID), orm::Text(64).NotNull().Index().NoJson())
      .Column(MURVO_ORM_FIELD(Channel, Name), orm::Text(255).NotNull().Json("name"))
      .Column(MURVO_ORM_FIELD(Channel, Purpose), orm::Text().Json("purpose"))
      .Column(MURVO_ORM_FIELD(Channel, CreatedAt), orm::Timestamp().CreatedAt().Json("created_at"));
  return t;
}

// Links agents to channels. Both ids are marked as primary key, so the pair identifies a row: an
// agent can be in many channels but only once in each, and adding it a second time conflicts with
// the existing row.
const orm::Table<ChannelMember>& ChannelMember::Schema() {
  // Position defaults to 0 and is not unique, so members added without a position tie, and a
  // reader that needs a stable order has to sort by a second column too.
  static const auto t = orm::Table<ChannelMember>("channel_members")
      .Column(MURVO_ORM_FIELD(ChannelMember, ChannelID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChannelMember, AgentID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChannelMember, Position), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(ChannelMember, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// AgentID is nullable and left out of the JSON when empty, so a message written by the person
// arrives without an agent_id key, and clients must test for the key rather than for a value. The
// token counts are stored but stay out of the JSON.
const orm::Table<ChannelMessage>& ChannelMessage::Schema() {
  static const auto t = orm::Table<ChannelMessage>("channel_messages")
      .Column(MURVO_ORM_FIELD(ChannelMessage, ID), orm::Text(64).PrimaryKey().Json("id"))
      .Column(MURVO_ORM_FIELD(ChannelMessage, ChannelID), orm::Text(64).NotNull().Index().Json("channel_id"))
      .Column(MURVO_ORM_FIELD(ChannelMessage, OrgID), orm::Text(64).NotNull().Index().NoJson())
      .Column(MURVO_ORM_FIELD(ChannelMessage, AgentID), orm::Text(64).Json("agent_id").OmitEmpty())
      .Column(MURVO_ORM_FIELD(ChannelMessage, Text), orm::Text().NotNull().Json("text"))
      .Column(MURVO_ORM_FIELD(ChannelMessage, Saved), orm::Text().Json("saved").OmitEmpty())
      .Column(MURVO_ORM_FIELD(ChannelMessage, CardID), orm::Text(64).Json("card_id").OmitEmpty())
      .Column(MURVO_ORM_FIELD(ChannelMessage, TokensIn), orm::Integer().NotNull().Default("0").NoJson())
      .Column(MURVO_ORM_FIELD(ChannelMessage, TokensOut), orm::Integer().NotNull().Default("0").NoJson())
      .Column(MURVO_ORM_FIELD(ChannelMessage, CreatedAt), orm::Timestamp().CreatedAt().Json("created_at"));
  return t;
}

// Keeps the question put to the person together with the calls, messages and steps as JSON text in
// the same row. AnsweredAt is optional in the record and nullable here, so a row without an answer
// has no time instead of a made-up one.
const orm::Table<ManagerPermission>& ManagerPermission::Schema() {
  // Status is indexed so that rows in one state, such as "open", can be found without reading the
  // whole table. CanAlways has no column default, so an insert must supply it; the record starts
  // it as false.
  static const auto t = orm::Table<ManagerPermission>("manager_permissions")
      .Column(MURVO_ORM_FIELD(ManagerPermission, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ManagerPermission, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerPermission, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Kind), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Tool), orm::Text(128).NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, ArgsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Title), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Detail), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, CanAlways), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(ManagerPermission, ToolCallID), orm::Text(128))
      .Column(MURVO_ORM_FIELD(ManagerPermission, CallsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, MessagesJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, StepsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(ManagerPermission, Status), orm::Text(16).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ManagerPermission, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(ManagerPermission, AnsweredAt), orm::Timestamp());
  return t;
}

// A card belongs to one message through the required MessageID and may hang under another card
// through the nullable, indexed ParentCardID.
const orm::Table<ChatCard>& ChatCard::Schema() {
  // Both versions default to 1 in the table and in the record, so a card starts at 1 whichever
  // side fills the value; change the two together. Content and EntityRefs are JSON in text columns
  // and start as empty objects in a new record.
  static const auto t = orm::Table<ChatCard>("chat_cards")
      .Column(MURVO_ORM_FIELD(ChatCard, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChatCard, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatCard, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatCard, MessageID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatCard, SchemaVersion), orm::Integer().NotNull().Default("1"))
      .Column(MURVO_ORM_FIELD(ChatCard, Type), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(ChatCard, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(ChatCard, ContentVersion), orm::Integer().NotNull().Default("1"))
      .Column(MURVO_ORM_FIELD(ChatCard, Content), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatCard, EntityRefs), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatCard, ParentCardID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(ChatCard, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(ChatCard, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// The idempotency key guards against recording one action twice. It is required because SQL unique
// indexes commonly treat nulls as different from each other, which would let repeats through.
const orm::Table<ChatAction>& ChatAction::Schema() {
  // OrgID and IdempotencyKey share one unique index, so the key counts per organisation. If
  // organisation A stores key "k1", a second "k1" in A is rejected, while organisation B can still
  // use "k1". Code that inserts must expect that conflict and look up the earlier row.
  static const auto t = orm::Table<ChatAction>("chat_actions")
      .Column(MURVO_ORM_FIELD(ChatAction, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(ChatAction, OrgID), orm::Text(64).NotNull().Index().UniqueIndex("idx_chat_actions_org_key"))
      .Column(MURVO_ORM_FIELD(ChatAction, UserID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatAction, CardID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(ChatAction, Kind), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(ChatAction, ExpectedVersion), orm::Integer().NotNull().Default("1"))
      .Column(MURVO_ORM_FIELD(ChatAction, Input), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, IdempotencyKey), orm::Text(128).NotNull().UniqueIndex("idx_chat_actions_org_key"))
      .Column(MURVO_ORM_FIELD(ChatAction, Status), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(ChatAction, ActorName), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, ResultRefs), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, SafeError), orm::Text())
      .Column(MURVO_ORM_FIELD(ChatAction, CreatedAt), orm::Timestamp().CreatedAt().Index())
      .Column(MURVO_ORM_FIELD(ChatAction, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

}  // namespace murvo::domain
