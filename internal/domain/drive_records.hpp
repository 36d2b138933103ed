/*
 * Declares plain data records whose members are read and written directly, each with a static
 * Schema() that describes its table. Counters and flags have initialisers, so a new record starts
 * from zero or false, and std::optional marks values that can be absent as opposed to empty.
 * Records refer to each other by id strings and own nothing of one another.
 */
#pragma once
// The records of drives and the cloud link.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

struct Drive {
  std::string ID;
  std::string OrgID;
  std::string Name;
  // Absent for a drive without a parent; test has_value() before use, since an empty string would
  // be a different value.
  std::optional<std::string> ParentID;
  std::string Slug;
  std::string HostPath;
  std::string ShareKind;  // "", "git", "shadow", "host"
  std::string GitRoot;
  std::string WorkBranch;
  std::string BaseRef;
  std::string BackupPath;
  std::string ShadowGitDir;
  std::string OriginalCommit;
  bool Scratch = false;
  // Holds the id of the run that has the lock and is absent when the drive is free.
  std::optional<std::string> LockedByRunID;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Drive>& Schema();
};
MURVO_ORM_JSON(Drive)

struct DriveSync {
  std::string RunID;
  std::string DriveID;
  std::string OrgID;
  int64_t Files = 0;
  int64_t Bytes = 0;
  Time SyncedAt;
  static const orm::Table<DriveSync>& Schema();
};
MURVO_ORM_JSON(DriveSync)

struct CloudSync {
  std::string RunID;
  std::string OrgID;
  // The times in this record are not optional, so a step that has not happened yet shows as a
  // default Time, and readers must check for that.
  Time SyncedAt;
  Time AttemptedAt;
  std::string Error;
  Time DriveAt;
  static const orm::Table<CloudSync>& Schema();
};
MURVO_ORM_JSON(CloudSync)

struct CloudCommand {
  std::string ID;
  std::string OrgID;
  std::string UserID;
  std::string RunID;
  std::string Method;
  std::string Path;
  orm::Bytes Body;
  std::string Label;
  Time CreatedAt;
  int64_t Attempts = 0;
  std::string LastError;
  static const orm::Table<CloudCommand>& Schema();
};
MURVO_ORM_JSON(CloudCommand)

struct DriveConflict {
  std::string RunID;
  std::string OrgID;
  std::string DriveID;
  std::string StagePath;
  std::string RootPath;
  std::string PathsJSON;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Fingerprint;
  std::string Resolution;
  Time CreatedAt;
  std::optional<Time> ResolvedAt;
  static const orm::Table<DriveConflict>& Schema();
};
MURVO_ORM_JSON(DriveConflict)

}  // namespace murvo::domain
