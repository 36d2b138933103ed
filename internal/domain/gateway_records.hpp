#pragma once
// The records of the tool gateway: policy rules, the signed decision history, passports and MCP
// servers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::domain {

using base::Time;

struct PolicyRule {
  std::string ID;
  std::string OrgID;
  std::string Scope;
  std::string Name;
  int64_t Priority = 0;
  std::string CelExpr;
  std::string Effect;  // "allow", "ask", "deny"
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<PolicyRule>& Schema();
};
MURVO_ORM_JSON(PolicyRule)

// One entry of the organisation's signed decision history.
struct AuditEntry {
  std::string ID;
  std::string OrgID;
  std::string RunID;
  std::string StepRunID;
  std::string ActorKind;
  std::string ActorID;
  std::string Tool;
  std::string TargetJSON;
  std::string Decision;
  std::string Reason;
  Time DecidedAt;
  std::string PassportID;
  int64_t Seq = 0;
  std::string PrevHash;
  std::string Hash;
  std::string Sig;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<AuditEntry>& Schema();
};
MURVO_ORM_JSON(AuditEntry)

struct Passport {
  std::string ID;
  std::string OrgID;
  std::string OwnerID;
  std::string AgentID;
  std::string AgentName;
  std::string TaskID;
  std::string RunID;
  std::string StepRunID;
  std::string TaskTitle;
  std::string Step;
  std::string ParentID;
  std::string AskID;
  std::string Kind = "request";
  std::string WantsJSON;
  std::string ScopesJSON;
  std::string AllowedJSON;
  std::string Flag;
  int64_t CapSteps = 0;
  int64_t CapTokens = 0;
  double CapSpend = 0;
  int64_t UsedSteps = 0;
  double UsedSpend = 0;
  int64_t Minutes = 10;
  std::string Status;  // "ask", "active", "completed", "rejected", "expired"
  std::string Outcome;
  std::optional<Time> IssuedAt;
  std::optional<Time> ExpiresAt;
  std::optional<Time> ClosedAt;
  std::string Sig;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<Passport>& Schema();
};
MURVO_ORM_JSON(Passport)

// An MCP server the organisation added; its headers are stored sealed.
struct MCPServer {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Label;
  std::string URL;
  std::string HeadersJSON;
  bool Enabled = false;
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  static const orm::Table<MCPServer>& Schema();
};
MURVO_ORM_JSON(MCPServer)

}  // namespace murvo::domain
