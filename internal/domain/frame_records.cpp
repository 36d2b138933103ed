/*
 * Maps the work queue, activity store, run log, friendly names, settings and outbox to their
 * tables. The keys follow how rows are addressed: single ids for items and events, a database
 * counter for the run log, and combined keys for names and settings. Member names appear in the
 * database in snake case, so CreatedAt is created_at, and the places that spell columns as strings
 * must follow any rename.
 */
#include "internal/domain/frame_records.hpp"

namespace murvo::domain {

// LeaseOwner and LeaseUntil are nullable because a new item has neither. LeaseUntil can also be
// set without an owner, to hold an item back until its next try.
const orm::Table<WorkItem>& WorkItem::Schema() {
  // The order of the index columns matters: kind narrows the search, created_at sorts it, and id
  // settles ties, so two items created at the same instant still come out in a fixed order. Moving
  // lease_until forward would lose that sorted walk.
  static const auto t = orm::Table<WorkItem>("work_items")
                            .Column(MURVO_ORM_FIELD(WorkItem, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(WorkItem, Kind), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(WorkItem, PayloadJSON), orm::Text())
                            .Column(MURVO_ORM_FIELD(WorkItem, LeaseOwner), orm::Text(64))
                            .Column(MURVO_ORM_FIELD(WorkItem, LeaseUntil), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(WorkItem, Attempts), orm::Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(WorkItem, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(WorkItem, UpdatedAt), orm::Timestamp().UpdatedAt())
                            // The lease query walks a kind's items oldest first and
                            // checks the lease end from the index itself, so a lease
                            // reads only the items ahead of the first leasable one.
                            .Index("idx_work_items_lease", {"kind", "created_at", "id", "lease_until"});
  return t;
}

// TS is not marked CreatedAt() as in the other tables, so the writer sets it to the time of the
// event. Organisation and time share one index, which serves reading one organisation's events
// over a time span.
const orm::Table<Event>& Event::Schema() {
  static const auto t = orm::Table<Event>("activity_events")
                            .Column(MURVO_ORM_FIELD(Event, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Event, OrgID), orm::Text(64).NotNull().Index("idx_activity_org_ts"))
                            .Column(MURVO_ORM_FIELD(Event, Type), orm::Text(128).NotNull())
                            .Column(MURVO_ORM_FIELD(Event, TS), orm::Timestamp().NotNull().Index("idx_activity_org_ts"))
                            .Column(MURVO_ORM_FIELD(Event, Payload), orm::Text());
  return t;
}

// The counter belongs to the table, not to a run. If run A writes two entries, run B one and A
// another, A holds 1, 2 and 4. Seq therefore orders a run's entries, but gaps do not mean that
// entries are lost.
const orm::Table<RunEvent>& RunEvent::Schema() {
  static const auto t = orm::Table<RunEvent>("run_events")
                            .Column(MURVO_ORM_FIELD(RunEvent, Seq), orm::Integer().AutoIncrement())
                            .Column(MURVO_ORM_FIELD(RunEvent, RunID), orm::Text(64).NotNull().Index())
                            .Column(MURVO_ORM_FIELD(RunEvent, Type), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(RunEvent, Payload), orm::Text().NotNull())
                            .Column(MURVO_ORM_FIELD(RunEvent, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// OrgID takes part in both the primary key and the unique index with Handle: a resource has one
// row, and a handle names one resource per organisation. ReleasedAt is not in that index, so a
// released handle stays taken for as long as its row exists.
const orm::Table<FriendlyName>& FriendlyName::Schema() {
  static const auto t =
      orm::Table<FriendlyName>("friendly_names")
          .Column(MURVO_ORM_FIELD(FriendlyName, OrgID), orm::Text(64).PrimaryKey().UniqueIndex("idx_friendly_names_org_handle"))
          .Column(MURVO_ORM_FIELD(FriendlyName, ResourceKind), orm::Text(32).PrimaryKey())
          .Column(MURVO_ORM_FIELD(FriendlyName, ResourceID), orm::Text(64).PrimaryKey())
          .Column(MURVO_ORM_FIELD(FriendlyName, Handle), orm::Text(38).NotNull().UniqueIndex("idx_friendly_names_org_handle"))
          .Column(MURVO_ORM_FIELD(FriendlyName, VocabularyVersion), orm::Integer().NotNull())
          .Column(MURVO_ORM_FIELD(FriendlyName, ReleasedAt), orm::Timestamp())
          .Column(MURVO_ORM_FIELD(FriendlyName, CreatedAt), orm::Timestamp().CreatedAt());
  return t;
}

// UserID is never null, since SQL treats nulls as distinct and an upsert would then add a second
// organisation-wide row instead of replacing the first. The default is SQL text, so '' inside the
// C++ string means an empty string.
const orm::Table<Setting>& Setting::Schema() {
  static const auto t = orm::Table<Setting>("settings")
                            .Column(MURVO_ORM_FIELD(Setting, OrgID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Setting, UserID), orm::Text(64).PrimaryKey().NotNull().Default("''"))
                            .Column(MURVO_ORM_FIELD(Setting, Key), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Setting, Value), orm::Text())
                            .Column(MURVO_ORM_FIELD(Setting, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

const orm::Table<Outbox>& Outbox::Schema() {
  static const auto t = orm::Table<Outbox>("outboxes")
                            .Column(MURVO_ORM_FIELD(Outbox, ID), orm::Text(64).PrimaryKey())
                            .Column(MURVO_ORM_FIELD(Outbox, Op), orm::Text(64).NotNull())
                            .Column(MURVO_ORM_FIELD(Outbox, PayloadJSON), orm::Text())
                            .Column(MURVO_ORM_FIELD(Outbox, Attempts), orm::Integer().NotNull())
                            .Column(MURVO_ORM_FIELD(Outbox, NextAttemptAt), orm::Timestamp())
                            .Column(MURVO_ORM_FIELD(Outbox, Status), orm::Text(32).NotNull())
                            .Column(MURVO_ORM_FIELD(Outbox, CreatedAt), orm::Timestamp().CreatedAt())
                            .Column(MURVO_ORM_FIELD(Outbox, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

}  // namespace murvo::domain
