/*
 * Maps policy rules, audit entries, passports and MCP servers to their tables. All four carry a
 * required organisation id, which queries should filter on to keep organisations apart. An audit
 * entry can name the passport, run and step run it concerns, and a passport can name its parent;
 * these are plain indexed ids without a foreign key, so a reader must cope with an id whose row is
 * gone. Each description is built once, on first use, and then shared.
 */
#include "internal/domain/gateway_records.hpp"

namespace murvo::domain {

// A rule must have an expression, an effect and a priority, and the table supplies no default for
// them. Priority is not unique, so two rules of one organisation can tie, and code that evaluates
// them needs its own way to order equals.
const orm::Table<PolicyRule>& PolicyRule::Schema() {
  static const auto t = orm::Table<PolicyRule>("policy_rules")
      .Column(MURVO_ORM_FIELD(PolicyRule, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(PolicyRule, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(PolicyRule, Scope), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, Name), orm::Text(128))
      .Column(MURVO_ORM_FIELD(PolicyRule, Priority), orm::Integer().NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, CelExpr), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, Effect), orm::Text(16).NotNull())
      .Column(MURVO_ORM_FIELD(PolicyRule, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(PolicyRule, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// RunID, StepRunID and PassportID are nullable, so a decision made outside a run can be recorded
// too, while actor, tool and decision are required.
const orm::Table<AuditEntry>& AuditEntry::Schema() {
  // DecidedAt must be supplied by the writer and is separate from CreatedAt, since a decision can
  // be made before its row is stored. Seq is indexed but not unique, so keeping the numbers
  // distinct is up to the writer.
  static const auto t = orm::Table<AuditEntry>("audit_entries")
      .Column(MURVO_ORM_FIELD(AuditEntry, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(AuditEntry, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, StepRunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, ActorKind), orm::Text(32).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, ActorID), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, Tool), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, TargetJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(AuditEntry, Decision), orm::Text(16).NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, Reason), orm::Text())
      .Column(MURVO_ORM_FIELD(AuditEntry, DecidedAt), orm::Timestamp().NotNull())
      .Column(MURVO_ORM_FIELD(AuditEntry, PassportID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, Seq), orm::Integer().Index())
      .Column(MURVO_ORM_FIELD(AuditEntry, PrevHash), orm::Text(64))
      .Column(MURVO_ORM_FIELD(AuditEntry, Hash), orm::Text(64))
      .Column(MURVO_ORM_FIELD(AuditEntry, Sig), orm::Text())
      .Column(MURVO_ORM_FIELD(AuditEntry, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(AuditEntry, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// One row follows a passport through its life: the issue, expiry and closing times are nullable
// and get filled as each point is reached. Status is required without a default, so an insert must
// state it.
const orm::Table<Passport>& Passport::Schema() {
  // Defaults are SQL text, which is why request has single quotes inside the C++ string; without
  // them the database would read it as a name. CapSteps and CapSpend have matching Used columns,
  // while CapTokens has none here. Spend is a floating-point number, so sums can be off by tiny
  // fractions: adding 0.1 three times does not give exactly 0.3, and a check against the cap
  // should use an ordering, not equality.
  static const auto t = orm::Table<Passport>("passports")
      .Column(MURVO_ORM_FIELD(Passport, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(Passport, OrgID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Passport, OwnerID), orm::Text(64))
      .Column(MURVO_ORM_FIELD(Passport, AgentID), orm::Text(64).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Passport, AgentName), orm::Text(128))
      .Column(MURVO_ORM_FIELD(Passport, TaskID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, RunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, StepRunID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, TaskTitle), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, Step), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, ParentID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, AskID), orm::Text(64).Index())
      .Column(MURVO_ORM_FIELD(Passport, Kind), orm::Text(16).NotNull().Default("'request'"))
      .Column(MURVO_ORM_FIELD(Passport, WantsJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, ScopesJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, AllowedJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, Flag), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, CapSteps), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, CapTokens), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, CapSpend), orm::Real().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, UsedSteps), orm::Integer().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, UsedSpend), orm::Real().NotNull().Default("0"))
      .Column(MURVO_ORM_FIELD(Passport, Minutes), orm::Integer().NotNull().Default("10"))
      .Column(MURVO_ORM_FIELD(Passport, Status), orm::Text(16).NotNull().Index())
      .Column(MURVO_ORM_FIELD(Passport, Outcome), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, IssuedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Passport, ExpiresAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Passport, ClosedAt), orm::Timestamp())
      .Column(MURVO_ORM_FIELD(Passport, Sig), orm::Text())
      .Column(MURVO_ORM_FIELD(Passport, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(Passport, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

// Name identifies a server within its organisation, while Label is optional and may repeat.
const orm::Table<MCPServer>& MCPServer::Schema() {
  // The shared unique index covers organisation and name together: two organisations can each have
  // a server called "files", but a second "files" in the same one is rejected. A rename can
  // therefore fail just as an insert can. Enabled has no default and must be given.
  static const auto t = orm::Table<MCPServer>("mcp_servers")
      .Column(MURVO_ORM_FIELD(MCPServer, ID), orm::Text(64).PrimaryKey())
      .Column(MURVO_ORM_FIELD(MCPServer, OrgID), orm::Text(64).NotNull().UniqueIndex("idx_mcp_server_org_name"))
      .Column(MURVO_ORM_FIELD(MCPServer, Name), orm::Text(64).NotNull().UniqueIndex("idx_mcp_server_org_name"))
      .Column(MURVO_ORM_FIELD(MCPServer, Label), orm::Text(255))
      .Column(MURVO_ORM_FIELD(MCPServer, URL), orm::Text().NotNull())
      .Column(MURVO_ORM_FIELD(MCPServer, HeadersJSON), orm::Text())
      .Column(MURVO_ORM_FIELD(MCPServer, Enabled), orm::Boolean().NotNull())
      .Column(MURVO_ORM_FIELD(MCPServer, CreatedBy), orm::Text(64).NotNull())
      .Column(MURVO_ORM_FIELD(MCPServer, CreatedAt), orm::Timestamp().CreatedAt())
      .Column(MURVO_ORM_FIELD(MCPServer, UpdatedAt), orm::Timestamp().UpdatedAt());
  return t;
}

}  // namespace murvo::domain
