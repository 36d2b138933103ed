// The router client's team proposal: one one-shot call whose answer is read
// strictly, then each proposed agent is brought into the catalogue's terms.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <string>

#include "internal/domain/vocabulary.hpp"
#include "internal/router/router.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/payload/payload.hpp"

namespace murvo::router {

// Binds each JSON key to its member; the pointer only selects the type and is not read. The strict
// read refuses keys that are not listed, so this list and the shape shown in rosterSystemPrompt
// must change together.
inline auto PayloadFields(AgentProposal*) {
  return std::tuple{payload::Field("name", &AgentProposal::Name), payload::Field("role", &AgentProposal::Role),
                    payload::Field("description", &AgentProposal::Description),
                    payload::Field("model", &AgentProposal::Model),
                    payload::Field("computer_class", &AgentProposal::ComputerClass)};
}

inline auto PayloadFields(RosterProposal*) {
  return std::tuple{payload::Field("name", &RosterProposal::Name), payload::Field("mission", &RosterProposal::Mission),
                    payload::Field("agents", &RosterProposal::Agents),
                    payload::Field("rationale", &RosterProposal::Rationale)};
}

namespace {

// The role slug with the first letter of each word upper-cased; words are
// split at anything but letters, digits and "_" (slugs are ASCII).
std::string SlugTitle(std::string_view slug) {
  std::string out(slug);
  bool start = true;
  for (char& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    // Counting "_" as part of a word turns "product_manager" into "Product_manager", with a single
    // capital. The unsigned cast above keeps isalnum and toupper within the range they are defined
    // for.
    const bool word = std::isalnum(u) || ch == '_' || u >= 0x80;
    if (word && start) ch = static_cast<char>(std::toupper(u));
    start = !word;
  }
  return out;
}

// Turns a free-text class into one of the known ones: "gpu" becomes "heavy", " Desktop" becomes
// "desktop", and other text, such as "huge" or nothing at all, yields the role's default.
std::string NormalClass(std::string_view proposed, const std::string& role) {
  std::string cls = base::ToLower(base::TrimSpace(proposed));
  if (cls == "gpu") cls = "heavy";
  if (cls == "heavy" || cls == "desktop") return cls;
  // "base" too: a role that needs a browser gets its desktop.
  return domain::DefaultComputerClass(role);
}

}  // namespace

// Describes the organisation's agents for the end of the prompt. An empty list gives an empty
// string, which leaves the prompt as it is. Description and skills appear only where present, so a
// line may be just "- Bo (writer, free)".
std::string albumBlock(const std::vector<Existing>& existing) {
  if (existing.empty()) return "";
  std::string out = "\n\nAgents this organization already has:\n";
  for (const auto& e : existing) {
    out += fmt::format("- {} ({}, {})", e.Name, e.Role, e.Busy ? "busy on other work" : "free");
    const std::string desc(base::TrimSpace(e.Description));
    if (!desc.empty()) out += ": " + desc;
    if (!e.Skills.empty()) out += fmt::format(" — carries {}", fmt::join(e.Skills, ", "));
    out += "\n";
  }
  // This advice mirrors FindReusable, which matches idle agents by canonical role and not by name;
  // change the two together.
  out +=
      "\nPrefer a role one of these already holds over a role nobody holds, when either would do the work: "
      "staffing reuses a free agent by role, so proposing a role somebody already has means that agent does the "
      "work instead of a new one being made. Do not name existing agents in the proposal; propose roles, as always.";
  return out;
}

// Joins the answer's shape, the role catalogue, the rules and the existing agents, in that order.
// With the agents last, the prompt without them is an exact prefix of the prompt with them.
std::string rosterSystemPrompt(const std::vector<Existing>& existing) {
  std::string head = R"(You propose a small team of AI agents for a piece of work.
Reply with JSON only: no prose before or after it and no code fence. Its shape:
{
  "name": "<a short murvo name of 2-3 words>",
  "mission": "<one sentence: what this murvo is for>",
  "rationale": "<one sentence: why this shape of team>",
  "agents": [
    {
      "name": "<a human first name that suits the role and the work>",
      "role": "<a role slug from the catalogue below>",
      "description": "<what this agent handles, one sentence>",
      "model": "auto",
      "computer_class": "<one of: base, heavy, desktop>"
    }
  ]
}

Role catalogue (use the slug; pick the most specific match; do not invent slugs):
)";
  std::string rules = R"(

Rules:
- Prefer the smallest team that can do the work. One specialist is the right answer for most tasks. Add no roles to look thorough.
- Every role is a slug from the catalogue: those are the roles a plan can assign work to. Roles may repeat across coding, content, business analysis and general-purpose work as the brief requires.
- Use "auto" for the model unless the work plainly needs something specific.
- Use "desktop" as computer class when the agent needs a browser (the murvo manager, frontend and full-stack work, research that reads the web); otherwise "base", unless the work is genuinely heavy (large builds, data processing, model work).
- Propose no agents for work that was not asked for.
- Every agent gets a human first name, one word, that echoes its role or the work (Pixel for a designer on a game, Clementine for a nutritionist). Never a number, a title, an emoji or a real public figure. Each name differs from the other proposed names and from every agent the organization already has.)";
  return head + domain::RolePromptBlock() + rules + albumBlock(existing);
}

// Returns a normalised proposal or an error. An unreadable answer or one without agents is refused
// as a whole, whereas an odd role or class, or a blank model or name, is repaired within its
// agent.
base::Result<RosterProposal> Client::RecommendRoster(const base::Context& ctx, const std::string& brief,
                                                     const std::string& subject_id, const std::string& user_id,
                                                     const std::string& org_id,
                                                     const std::vector<Existing>& existing) const {
  if (!Enabled()) return base::Failf("roster recommendation: smart-router is not configured");
  // An empty subject is replaced by a fixed one, which the test finds again in the planning key's
  // name.
  auto answer = complete(ctx, rosterSystemPrompt(existing), brief, subject_id.empty() ? "roster-recommend" : subject_id,
                         user_id, org_id);
  // Passed on without the "roster recommendation" prefix, so the caller sees the router's own
  // message.
  if (!answer) return base::Fail(answer.error());
  RosterProposal p;
  if (auto st = payload::StrictUnmarshal(*answer, p); !st) {
    return base::Fail(base::Wrap(st.error(), "roster recommendation: malformed proposal"));
  }
  if (p.Agents.empty()) return base::Failf("roster recommendation: proposal contains no agents");
  for (auto& a : p.Agents) {
    // The role comes first, because the default class and the fallback name below are derived from
    // it.
    a.Role = domain::CanonicalRole(a.Role);
    a.ComputerClass = NormalClass(a.ComputerClass, a.Role);
    // Only a blank model is replaced; " m-1 " keeps its spaces.
    if (base::TrimSpace(a.Model).empty()) a.Model = "auto";
    if (base::TrimSpace(a.Name).empty()) a.Name = SlugTitle(a.Role);
  }
  return p;
}

}  // namespace murvo::router
