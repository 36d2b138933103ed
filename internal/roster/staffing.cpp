// Staffing a task: reuse of idle agents, minting of new ones, and the links.
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "internal/domain/vocabulary.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"

namespace murvo::roster {

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An empty status counts as active, so such a row can be reused.
bool IsActive(const Agent& a) { return a.Status.empty() || a.Status == "active"; }

// One staffing at a time per organisation (striped by org id), so the busy
// test, the choice of an idle agent and its link are not split by another
// run start of the same organisation in this process.
std::mutex& StaffingLock(const std::string& orgID) {
  // Organisations whose ids hash to the same slot simply wait for each other. The mutex is not
  // recursive, so whatever StaffTask calls while holding it must not ask for it again.
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(orgID) % locks.size()];
}

// Names go in lower-cased, so "Ada" and "ADA" make one entry. A null database or a failed read
// gives an empty set, and naming then goes on as if no name were taken.
domain::NameSet TakenNames(const Context& ctx, orm::DB* db, const std::string& orgID) {
  domain::NameSet taken;
  if (!db) return taken;
  constexpr std::string_view kNames = "SELECT name FROM agents WHERE org_id = ?";
  auto names = db->ScanColumn<std::string>(ctx, kNames, {orgID});
  if (!names) return taken;
  for (const auto& n : *names) taken.insert(base::ToLower(n));
  return taken;
}

struct Candidate {
  Agent agent;
  int score = 0;
  int64_t lastSeen = 0;
};

// Higher score first, then the card seen later; otherwise the cards' order.
std::vector<Agent> best(std::vector<Candidate> cands) {
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.lastSeen > b.lastSeen;
  });
  std::vector<Agent> out;
  out.reserve(cands.size());
  for (auto& c : cands) out.push_back(std::move(c.agent));
  return out;
}

const std::unordered_set<std::string>& StopWords() {
  static const std::unordered_set<std::string> words = {
      "the",  "and",  "for",  "with", "that", "this",    "use",      "when",      "from",  "into",  "your", "you",
      "are",  "was",  "will", "them", "they", "its",     "one",      "out",       "who",   "how",   "why",  "what",
      "asks", "asked", "someone", "somebody", "something", "skill", "agent", "task", "work", "code"};
  return words;
}

}  // namespace

const std::vector<std::string>& BusyRunStatuses() {
  static const std::vector<std::string> statuses = {"pending", "queued", "running", "in_progress", "paused"};
  return statuses;
}

// Keeps each distinct run of ASCII letters and digits that has five or more characters and is not
// a stop word, in order of first appearance. "Write API-tests for the tests" gives write and
// tests: the other words are too short, and the second tests is already in seen.
std::vector<std::string> significantTerms(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string lower = base::ToLower(text);
  auto flush = [&](std::string& field) {
    if (field.size() >= 5 && !StopWords().contains(field) && seen.insert(field).second) out.push_back(field);
    field.clear();
  };
  std::string field;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      field.push_back(c);
    } else {
      flush(field);
    }
  }
  // The loop flushes at separators, so a word that ends the text is still waiting here.
  flush(field);
  return out;
}

Matcher NewMatcher(SkillsFor skills, std::string brief) { return Matcher(std::move(skills), std::move(brief)); }

// A skill that shares a significant term with the brief outweighs everything else. With one, an
// agent has at least 8 + 40 = 48; without one it reaches at most 8 for skills, 8 for instructions
// and 4 for a description of its own, which is 20.
int Matcher::Score(const Context& ctx, const Agent& agent) const {
  int score = 0;
  if (skills_) {
    auto skills = skills_(ctx, agent.ID);
    if (!skills.empty()) {
      score += 8;
      if (!brief_.empty()) {
        for (const auto& s : skills) {
          bool relevant = false;
          for (const auto& term : significantTerms(s.Name + " " + s.Description)) {
            if (brief_.find(term) != std::string::npos) {
              relevant = true;
              break;
            }
          }
          if (relevant) {
            score += 40;
            break;
          }
        }
      }
    }
  }
  if (!base::TrimSpace(agent.Instructions).empty()) score += 8;
  auto desc = base::TrimSpace(agent.Description);
  // MintScratch fills an empty description with the role's label, so that text earns nothing.
  if (!desc.empty() && !base::EqualFold(desc, domain::RoleLabel(domain::CanonicalRole(agent.Role)))) score += 4;
  return score;
}

// Only chooses an agent; the caller must link it. Until then, a second call without its id in skip
// may return the same one. A null database or unreadable cards give nullopt, just as when nobody
// is free.
std::optional<Agent> FindReusable(const Context& ctx, orm::DB* db, const std::string& orgID, std::string_view role,
                                  const AgentSet& skip, const Matcher* matcher) {
  if (!db) return std::nullopt;
  const std::string want = domain::CanonicalRole(role);
  constexpr std::string_view kLiveCards =
      "WHERE org_id = ? AND memorial = ? AND agent_id IS NOT NULL AND agent_id <> '' ORDER BY last_seen DESC";
  auto cards = db->Select<Collectible>(ctx, kLiveCards, {orgID, false});
  if (!cards) return std::nullopt;
  std::vector<Candidate> cands;
  for (const auto& card : *cards) {
    if (skip.contains(card.AgentID) || domain::CanonicalRole(card.Role) != want) continue;
    auto agent = db->SelectOne<Agent>(ctx, "WHERE id = ? AND org_id = ?", {card.AgentID, orgID});
    if (!agent || !*agent) continue;
    const Agent& a = **agent;
    // The card's role was a first filter before this read; the agent row must agree on it too.
    if (!IsActive(a) || domain::CanonicalRole(a.Role) != want || Busy(ctx, db, a)) continue;
    // Without a matcher each score is 0, so the card seen latest wins; a missing last-seen time
    // counts as 0.
    cands.push_back({a, matcher ? matcher->Score(ctx, a) : 0, card.LastSeen.IsZero() ? 0 : card.LastSeen.Unix()});
  }
  if (cands.empty()) return std::nullopt;
  return best(std::move(cands)).front();
}

std::string PickName(const Context& ctx, orm::DB* db, const std::string& orgID, std::string_view role) {
  return domain::UniqueName(role, TakenNames(ctx, db, orgID));
}

std::string PlannedName(const Context& ctx, orm::DB* db, const std::string& orgID, std::string_view role,
                        std::string_view hint) {
  auto h = Trimmed(hint);
  if (!domain::PlausibleName(h)) return PickName(ctx, db, orgID, role);
  return domain::Edition(h, TakenNames(ctx, db, orgID));
}

Status Link(const Context& ctx, orm::DB* db, const std::string& taskID, const Agent& agent, std::string_view role,
            bool reused) {
  if (!db) return base::Failf("no database");
  domain::TaskAgent link{.TaskID = taskID,
                         .AgentID = agent.ID,
                         .Role = domain::CanonicalRole(role),
                         .Reused = reused,
                         .CreatedAt = db->Now()};
  auto inserted = db->InsertOrIgnore(ctx, link);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Creates one agent per distinct canonical role: stores it, links it to the task, then writes its
// card. The first failed insert or link ends the loop with Err set and Agents empty; a failed card
// is only noted in CardErrs.
Staffing MintScratch(const Context& ctx, orm::DB* db, const Task& task, const std::vector<std::string>& roles,
                     const std::vector<Spec>& specs) {
  Staffing out;
  if (!db) {
    out.Err = base::Failf("no database");
    return out;
  }
  std::unordered_map<std::string, Spec> byRole;
  // If two specs share a canonical role, the later one replaces the earlier.
  for (const auto& s : specs) byRole[domain::CanonicalRole(s.Role)] = s;
  auto looks = domain::PortraitLooks(AgentsForTask(ctx, db, task.ID), "");

  std::unordered_set<std::string> done;
  for (const auto& r : roles) {
    const std::string role = domain::CanonicalRole(r);
    if (!done.insert(role).second) continue;
    Spec spec;
    if (auto it = byRole.find(role); it != byRole.end()) spec = it->second;

    Agent a;
    a.ID = base::NewUUID();
    a.OrgID = task.OrgID;
    a.Name = Trimmed(spec.Name);
    // The taken names are read again in each round, so a name inserted for an earlier role counts.
    // A Name given in the spec skips that check.
    if (a.Name.empty()) a.Name = PlannedName(ctx, db, task.OrgID, role, spec.NameHint);
    a.Role = role;
    a.Model = Trimmed(spec.Model);
    if (a.Model.empty()) a.Model = "auto";
    a.ComputerClass = Trimmed(spec.ComputerClass);
    if (a.ComputerClass.empty()) a.ComputerClass = domain::DefaultComputerClass(role);
    a.Description = Trimmed(spec.Description);
    if (a.Description.empty()) a.Description = domain::RoleLabel(role);
    std::string seed = Trimmed(spec.PortraitSeed);
    if (seed.empty()) seed = domain::PortraitSeed(task.OrgID, a.Name, role);
    a.PortraitSeed = domain::DistinctPortraitSeed(seed, looks);
    // Recorded so that the next agent in this loop gets a portrait distinct from this one.
    looks.insert(domain::PortraitLook(a.PortraitSeed));
    a.Instructions = Trimmed(spec.Instructions);
    a.Status = "active";

    if (auto st = db->Insert(ctx, a); !st) {
      out.Agents.clear();
      out.Err = base::Fail(base::Wrap(st.error(), "mint {}", role));
      return out;
    }
    if (auto st = Link(ctx, db, task.ID, a, role, false); !st) {
      out.Agents.clear();
      out.Err = base::Fail(base::Wrap(st.error(), "link {}", role));
      return out;
    }
    // The agent is already stored and linked, so a card error does not end the staffing.
    if (auto st = UpsertLive(ctx, db, a, 0); !st) out.CardErrs.push_back(base::Wrap(st.error(), "card {}", a.ID));
    out.Agents.push_back(std::move(a));
  }
  return out;
}

// Fills the roles the task lacks, first with idle agents, then with new ones, and lists them in
// that order rather than in the order of roles. If minting fails, the reused agents are still
// returned beside Err, since their links are already made.
Staffing StaffTask(const Context& ctx, orm::DB* db, const Task& task, const std::vector<std::string>& roles,
                   const Matcher* matcher, const std::vector<Spec>& specs) {
  std::lock_guard lock(StaffingLock(task.OrgID));
  std::unordered_set<std::string> present;
  AgentSet skip;
  for (const auto& a : AgentsForTask(ctx, db, task.ID)) {
    present.insert(domain::CanonicalRole(a.Role));
    skip.insert(a.ID);
  }

  std::vector<Agent> reused;
  std::vector<std::string> toMint;
  for (const auto& r : roles) {
    const std::string role = domain::CanonicalRole(r);
    if (present.contains(role) || role == "manager") continue;
    // Marked before the search, so a repeated role is passed over however the first attempt ends.
    present.insert(role);
    auto agent = FindReusable(ctx, db, task.OrgID, role, skip, matcher);
    if (!agent) {
      toMint.push_back(role);
      continue;
    }
    // Added before linking, so an agent whose link fails is not offered for a later role.
    skip.insert(agent->ID);
    if (!Link(ctx, db, task.ID, *agent, role, true)) {
      toMint.push_back(role);
      continue;
    }
    reused.push_back(std::move(*agent));
  }
  if (toMint.empty()) return {std::move(reused), {}, {}};
  auto minted = MintScratch(ctx, db, task, toMint, specs);
  for (auto& a : minted.Agents) reused.push_back(std::move(a));
  return {std::move(reused), std::move(minted.Err), std::move(minted.CardErrs)};
}

}  // namespace murvo::roster
