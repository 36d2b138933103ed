/*
 * Maps the drive and cloud records to their tables. Drives have their own ids, while drive syncs,
 * cloud syncs and drive conflicts use the run id as primary key, so each of those tables holds at
 * most one row per run and a repeat for the same run has to update the row. Cloud commands have
 * ids of their own, so one run can have several waiting. Each table description is built on the
 * first Schema() call and shared from then on.
 */
#include "internal/domain/drive_records.hpp"

namespace murvo::domain {

// Name and Slug are not unique here, not even within an organisation, so code that looks a drive
// up by slug must be ready for more than one match. ParentID is indexed, which makes listing the
// children of a drive cheap.
const orm::Table<Drive>& Drive::Schema() {
  // Scratch is required but has no column default, so an insert that bypasses the record must
  // supply it.
  static const auto t = orm::Table<Drive>("drives")
      .Column(MURVO_ORM_FIELD(Drive, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Drive, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Drive, Name), orm::Text(255).NotNull())
      .Column(MURVO_ORM_FIELD(Drive, ParentID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Drive, Slug), orm::Text(255).Index())
      .Column(MURVO_ORM_FIELD(Drive, HostPath), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, ShareKind), orm::Text(32))
      .Column(MURVO_ORM_FIELD(Drive, GitRoot), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, WorkBranch), orm::Text(255))
      .Column(MURVO_ORM_FIELD(Drive, BaseRef), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Drive, BackupPath), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, ShadowGitDir), orm::Text())
      .Column(MURVO_ORM_FIELD(Drive, OriginalCommit), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Drive, Scratch), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(Drive, LockedByRunID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Drive, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Drive, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// DriveID is a plain index, so many runs can have synced the same drive; the latest one is found
// by comparing SyncedAt, not by key.
const orm::Table<DriveSync>& DriveSync::Schema() {
  static const auto t = orm::Table<DriveSync>("drive_syncs")
      .Column(MURVO_ORM_FIELD(DriveSync, RunID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(DriveSync, DriveID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveSync, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveSync, Files), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveSync, Bytes), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveSync, SyncedAt), orm::Timestamp());
  return t;
}

// Holds the state of a run's sync, not a history: with RunID as the key, a new attempt overwrites
// the earlier times and error text.
const orm::Table<CloudSync>& CloudSync::Schema() {
  static const auto t = orm::Table<CloudSync>("cloud_syncs")
      .Column(MURVO_ORM_FIELD(CloudSync, RunID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(CloudSync, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(CloudSync, SyncedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(CloudSync, AttemptedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(CloudSync, Error), orm::Text())
      .Column(MURVO_ORM_FIELD(CloudSync, DriveAt), orm::Timestamp());
  return t;
}

// Stores a method, path and body, with the attempt count and last error beside them. Body is a
// blob, so its bytes need not be valid text.
const orm::Table<CloudCommand>& CloudCommand::Schema() {
  static const auto t = orm::Table<CloudCommand>("cloud_commands")
      .Column(MURVO_ORM_FIELD(CloudCommand, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(CloudCommand, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(CloudCommand, UserID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(CloudCommand, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(CloudCommand, Method), orm::Text(8))
      .Column(MURVO_ORM_FIELD(CloudCommand, Path), orm::Text())
      .Column(MURVO_ORM_FIELD(CloudCommand, Body), orm::Blob())
      .Column(MURVO_ORM_FIELD(CloudCommand, Label), orm::Text(32))
      .Column(MURVO_ORM_FIELD(CloudCommand, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(CloudCommand, Attempts), orm::Integer())
      .Column(MURVO_ORM_FIELD(CloudCommand, LastError), orm::Text());
  return t;
}

// PathsJSON keeps a list inside one text column, so single paths cannot be searched through an
// index. ResolvedAt stays null until the conflict is settled.
const orm::Table<DriveConflict>& DriveConflict::Schema() {
  static const auto t = orm::Table<DriveConflict>("drive_conflicts")
      .Column(MURVO_ORM_FIELD(DriveConflict, RunID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(DriveConflict, OrgID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveConflict, DriveID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(DriveConflict, StagePath), orm::Text())
      .Column(MURVO_ORM_FIELD(DriveConflict, RootPath), orm::Text())
      .Column(MURVO_ORM_FIELD(DriveConflict, PathsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(DriveConflict, Files), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveConflict, Bytes), orm::Integer())
      .Column(MURVO_ORM_FIELD(DriveConflict, Fingerprint), orm::Text(64))
      .Column(MURVO_ORM_FIELD(DriveConflict, Resolution), orm::Text(16))
      .Column(MURVO_ORM_FIELD(DriveConflict, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(DriveConflict, ResolvedAt), orm::Timestamp());
  return t;
}

}  // namespace murvo::domain
