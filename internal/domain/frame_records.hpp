#pragma once
// The records of the frame: durable work, the activity store, the run log, friendly names, settings
// and the outbox.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

// One unit of durable work (internal/workq).
struct WorkItem {
  std::string ID;
  std::string Kind;
  std::string PayloadJSON;
  std::optional<std::string> LeaseOwner;  // null when free
  std::optional<Time> LeaseUntil;         // end of the lease or earliest next try
  int64_t Attempts = 0;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<WorkItem>& Schema();
};
MURVO_ORM_JSON(WorkItem)

// One stored hub event of the activity store (table activity_events).
struct Event {
  std::string ID;
  std::string OrgID;
  std::string Type;
  Time TS;
  std::string Payload;  // the payload as JSON text
  static const orm::Table<Event>& Schema();
};
MURVO_ORM_JSON(Event)

// One entry of a worker's run log; Seq is assigned by the database.
struct RunEvent {
  int64_t Seq = 0;
  std::string RunID;
  std::string Type;
  std::string Payload;
  Time CreatedAt;
  static const orm::Table<RunEvent>& Schema();
};
MURVO_ORM_JSON(RunEvent)

// The readable handle of one resource, unique within the organisation.
struct FriendlyName {
  std::string OrgID;
  std::string ResourceKind;
  std::string ResourceID;
  std::string Handle;
  int64_t VocabularyVersion = 0;
  std::optional<Time> ReleasedAt;
  Time CreatedAt;
  static const orm::Table<FriendlyName>& Schema();
};
MURVO_ORM_JSON(FriendlyName)

// One value of an organisation, optionally of one user in it; keyed by
// (org_id, user_id, key). Writers upsert on the three and replace value and
// updated_at (SettingUpsert).
struct Setting {
  std::string OrgID;
  std::string UserID;  // empty for organisation-wide values
  std::string Key;
  std::string Value;
  Time UpdatedAt;
  static const orm::Table<Setting>& Schema();
};
MURVO_ORM_JSON(Setting)
// The upsert every settings writer uses.
inline orm::UpsertOptions SettingUpsert() {
  return {.conflict = {"org_id", "user_id", "key"}, .update = {"value", "updated_at"}};
}

// Outgoing operations to be retried; created by the migration, unused.
struct Outbox {
  std::string ID;
  std::string Op;
  std::string PayloadJSON;
  int64_t Attempts = 0;
  std::optional<Time> NextAttemptAt;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Outbox>& Schema();
};
MURVO_ORM_JSON(Outbox)

}  // namespace murvo::domain
