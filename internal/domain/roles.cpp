/*
 * Holds the fixed catalogue of agent roles and answers questions about it: canonical id, display
 * label, computer class and the text block listing the roles. The constant rows are turned once,
 * on first use, into a vector that keeps their order and an index from id to position. Public
 * functions that take a role trim and lower-case it first, so the ids in the tables here must be
 * written in lower case to be found. Unknown roles are not errors; each function has its own
 * fallback.
 */
#include <map>
#include <set>
#include <utility>

#include "internal/domain/vocabulary.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::domain {

namespace {

// One constant row of the catalogue. It has no label, because DeriveLabel works that out from the
// id when the catalogue is built.
struct RoleRow {
  const char* id;
  const char* category;
  const char* description;
};

// Catalogue order matters (prompt block); labels are derived below.
constexpr RoleRow kRoles[] = {
    // coding
    {"developer", "coding", "General software implementation."},
    {"frontend", "coding", "Builds user interfaces for the web."},
    {"backend", "coding", "Builds services, APIs and server logic."},
    {"fullstack", "coding", "Works across the interface and the server."},
    {"mobile", "coding", "Builds apps for phones and tablets."},
    {"systems", "coding", "Low-level software close to the operating system."},
    {"embedded", "coding", "Software for devices and microcontrollers."},
    {"game", "coding", "Game mechanics, engines and tooling."},
    {"api", "coding", "Designs and implements programmatic interfaces."},
    {"database", "coding", "Schemas, queries and data storage."},
    {"data_engineer", "coding", "Data pipelines and warehouses."},
    {"ml_engineer", "coding", "Trains and ships machine-learning models."},
    {"mlops", "coding", "Deploys and monitors machine-learning systems."},
    {"devops", "coding", "Build pipelines, deployment and automation."},
    {"sre", "coding", "Keeps production reliable and observable."},
    {"platform", "coding", "Internal platforms that other teams build on."},
    {"infra", "coding", "Cloud resources, networks and provisioning."},
    {"security", "coding", "Finds and fixes security weaknesses."},
    {"appsec", "coding", "Secures application code and dependencies."},
    {"privacy", "coding", "Data protection and privacy by design."},
    {"tester", "coding", "Tests software and reports defects."},
    {"qa", "coding", "Quality assurance across a product."},
    {"qa_automation", "coding", "Automated test suites and harnesses."},
    {"reviewer", "coding", "Reviews code for correctness and clarity."},
    {"architect", "coding", "Designs the structure of larger systems."},
    {"build", "coding", "Build systems and compilation speed."},
    {"release", "coding", "Versioning, packaging and releases."},
    {"performance", "coding", "Profiles and speeds up software."},
    {"observability", "coding", "Logs, metrics and traces."},
    {"protocol", "coding", "Network protocols and wire formats."},
    {"compiler", "coding", "Compilers, interpreters and language tools."},
    {"web3", "coding", "Smart contracts and blockchain code."},
    {"desktop", "coding", "Applications for desktop operating systems."},
    {"accessibility", "coding", "Makes software usable for everyone."},
    // content
    {"copywriter", "content", "Persuasive copy for products and campaigns."},
    {"ux_writer", "content", "Words inside product interfaces."},
    {"technical_writer", "content", "Documentation and how-to guides."},
    {"editor", "content", "Edits texts for structure and style."},
    {"proofreader", "content", "Catches typos and grammar slips."},
    {"content_strategist", "content", "Plans what content to make and why."},
    {"blog_writer", "content", "Blog posts and articles."},
    {"seo_writer", "content", "Content written to be found by search."},
    {"social_writer", "content", "Posts for social networks."},
    {"newsletter_writer", "content", "Newsletters and e-mail campaigns."},
    {"scriptwriter", "content", "Scripts for video, audio and talks."},
    {"journalist", "content", "Researches and reports stories."},
    {"translator", "content", "Translates texts between languages."},
    {"localizer", "content", "Adapts products to local markets."},
    {"grant_writer", "content", "Grant applications and funding proposals."},
    {"proposal_writer", "content", "Bids, pitches and proposals."},
    {"speechwriter", "content", "Speeches and talking points."},
    {"brand_writer", "content", "Brand voice and messaging."},
    {"product_marketer", "content", "Positioning and launch material."},
    {"docs_editor", "content", "Keeps documentation accurate and tidy."},
    {"changelog_writer", "content", "Release notes and changelogs."},
    {"community_writer", "content", "Posts and replies for a community."},
    // business
    {"analyst", "business", "Analyses information and reports findings."},
    {"business_analyst", "business", "Business processes and requirements."},
    {"product_manager", "business", "Decides what to build and in which order."},
    {"product_analyst", "business", "Product usage and metrics."},
    {"data_analyst", "business", "Turns data into answers."},
    {"market_researcher", "business", "Researches markets and customers."},
    {"competitive_intel", "business", "Watches competitors and their moves."},
    {"financial_analyst", "business", "Budgets, forecasts and financial models."},
    {"ops_analyst", "business", "Operational efficiency and processes."},
    {"strategy_analyst", "business", "Strategic options and their trade-offs."},
    {"customer_researcher", "business", "Interviews and studies customers."},
    {"requirements", "business", "Gathers and writes down requirements."},
    {"process_analyst", "business", "Maps and improves processes."},
    {"revenue_analyst", "business", "Revenue, pricing and sales figures."},
    {"risk_analyst", "business", "Identifies and weighs risks."},
    {"policy_analyst", "business", "Analyses policies and regulation."},
    {"procurement_analyst", "business", "Suppliers, purchasing and contracts."},
    {"hr_analyst", "business", "People data and workforce planning."},
    {"legal_analyst", "business", "Reviews legal texts and obligations."},
    {"sales_ops", "business", "Sales processes, tools and pipelines."},
    {"cs_analyst", "business", "Customer health and retention."},
    {"growth_analyst", "business", "Growth experiments and funnels."},
    // general
    {"generalist", "general", "Whatever the brief needs, without a specialist hat."},
    {"researcher", "general", "Finds and summarises information."},
    {"planner", "general", "Breaks work into plans and schedules."},
    {"coordinator", "general", "Keeps people and work in step."},
    {"facilitator", "general", "Runs discussions and workshops."},
    {"project_manager", "general", "Tracks scope, time and progress."},
    {"scrum_master", "general", "Keeps an agile team's rituals running."},
    {"support", "general", "Answers questions and solves problems."},
    {"investigator", "general", "Digs into incidents and open questions."},
    {"summarizer", "general", "Condenses long material into the essentials."},
    {"critic", "general", "Challenges ideas and finds weak spots."},
    {"tutor", "general", "Explains and teaches."},
    {"librarian", "general", "Organises knowledge so it can be found."},
    {"operator", "general", "Carries out routine operations."},
    {"triage", "general", "Sorts incoming work by urgency."},
    {"auditor", "general", "Checks work against rules and standards."},
    {"negotiator", "general", "Prepares and conducts negotiations."},
    {"scribe", "general", "Takes notes and minutes."},
    {"oncall", "general", "Responds to alerts and incidents."},
    {"integrator", "general", "Connects tools and services together."},
    {"manager", "general", "The central AI operator for a user's workspace."},
    {"assistant", "general", "Manages calendars, reminders, and daily tasks."},
    {"trainer", "general", "Diet, workouts, and wellness tracking."},
    {"jester", "general", "Provides comic relief, trivia, and engaging conversation."},
};

// Coding roles whose label is the rule's label followed by " engineer".
const std::set<std::string_view> kEngineerRoles = {
    "frontend", "backend", "mobile", "systems", "embedded", "game",
    "database", "platform", "security", "privacy", "build", "release",
    "performance", "observability", "protocol", "compiler", "desktop", "accessibility"};

// Complete labels for ids the general rule would render badly: "qa" would become "Qa", and "api"
// would become "Api". An entry here replaces the whole label, so it must contain "engineer" itself
// where that is wanted.
const std::map<std::string_view, std::string_view> kLabelExceptions = {
    {"fullstack", "Full-stack engineer"},
    {"api", "API engineer"},
    {"ml_engineer", "ML engineer"},
    {"mlops", "MLOps engineer"},
    {"devops", "DevOps engineer"},
    {"sre", "SRE"},
    {"infra", "Infrastructure engineer"},
    {"appsec", "Application security"},
    {"qa", "QA engineer"},
    {"qa_automation", "QA automation"},
    {"reviewer", "Code reviewer"},
    {"architect", "Software architect"},
    {"web3", "Smart contract engineer"},
    {"ux_writer", "UX writer"},
    {"seo_writer", "SEO writer"},
    {"social_writer", "Social copywriter"},
    {"competitive_intel", "Competitive intelligence"},
    {"ops_analyst", "Operations analyst"},
    {"requirements", "Requirements analyst"},
    {"hr_analyst", "People analyst"},
    {"sales_ops", "Sales operations"},
    {"cs_analyst", "Customer-success analyst"},
    {"support", "Support agent"},
    {"librarian", "Knowledge librarian"},
    {"triage", "Triage agent"},
    {"oncall", "On-call responder"},
    {"manager", "Murvo Manager"},
    {"assistant", "Personal Assistant"},
    {"trainer", "Physical Trainer"},
};

// Roles that get the "desktop" computer class; the rest get "base". The ids are compared after
// normalising, and an id missing from the catalogue would still match here, since this set is
// consulted on its own.
const std::set<std::string_view> kDesktopRoles = {
    "manager", "frontend", "fullstack", "accessibility", "researcher",
    "market_researcher", "competitive_intel", "customer_researcher", "investigator", "journalist"};

// Turns a role id into its display label. An exception wins outright; otherwise underscores become
// spaces, the first letter is raised and " engineer" may be added. So "data_engineer" gives "Data
// engineer", "backend" gives "Backend engineer" and "sre" gives "SRE".
std::string DeriveLabel(std::string_view id) {
  // Returning here skips the suffix step, so an id listed in both tables would not get " engineer"
  // twice.
  if (auto it = kLabelExceptions.find(id); it != kLabelExceptions.end()) return std::string(it->second);
  std::string label(id);
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  // Only the first character is raised, so "product_manager" becomes "Product manager". The range
  // test leaves digits and capitals alone, and the empty check protects label[0].
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  // The lookup uses the original id, not the label, which by now has spaces and a capital.
  if (kEngineerRoles.contains(id)) label += " engineer";
  return label;
}

// The role list in catalogue order, with an index into it by id. The index stores positions rather
// than pointers, so it stays valid while the vector grows during construction.
struct Catalogue {
  std::vector<RoleInfo> roles;
  // std::less<> allows a lookup by string_view without building a temporary string.
  std::map<std::string, size_t, std::less<>> index;
  Catalogue() {
    for (const auto& r : kRoles) {
      // The size is read before push_back, so it is the position the new role is about to take:
      // "developer" gets 0 and "frontend" gets 1. Swapping the two statements would shift each
      // index by one. emplace keeps the first entry for a repeated id, while the list would still
      // receive both rows.
      index.emplace(r.id, roles.size());
      roles.push_back({r.id, DeriveLabel(r.id), r.category, r.description});
    }
  }
  // Expects an id that is already normalised and returns null when it is unknown. The pointer
  // refers into roles, so it lasts as long as the catalogue does.
  const RoleInfo* Find(std::string_view id) const {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &roles[it->second];
  }
};

const Catalogue& TheCatalogue() {
  // Built on the first call and kept until the program ends, which is why references and pointers
  // into it can be handed out. The constructor reads the label tables above, so the first call
  // must come after this file's own statics are initialised, not from a static initialiser
  // elsewhere that may run earlier.
  static const Catalogue c;
  return c;
}

// The common form for lookups: " Backend " becomes "backend". Inner characters other than case are
// kept, so "data engineer" with a space does not match "data_engineer".
std::string Normalise(std::string_view id) { return base::ToLowerUnicode(base::TrimSpaceUnicode(id)); }

}  // namespace

const std::vector<RoleInfo>& AgentRoles() { return TheCatalogue().roles; }

// Maps any input to an id that exists in the catalogue: " QA " gives "qa", while an unknown or
// empty role gives "developer". The fallback is not looked up, so "developer" has to remain among
// the rows.
std::string CanonicalRole(std::string_view id) {
  std::string norm = Normalise(id);
  return TheCatalogue().Find(norm) ? norm : "developer";
}

// Unlike CanonicalRole, this keeps an unknown role visible by returning its normalised text:
// "Wizard " gives "wizard", not the label of "developer".
std::string RoleLabel(std::string_view id) {
  std::string norm = Normalise(id);
  const RoleInfo* r = TheCatalogue().Find(norm);
  return r ? r->Label : norm;
}

// An unknown role gets "base", which is also what "developer" gets, so the answer is the same
// whether or not the caller has run CanonicalRole first.
std::string DefaultComputerClass(std::string_view role) {
  return kDesktopRoles.contains(Normalise(role)) ? "desktop" : "base";
}

// Writes one line per category, such as "coding: developer, frontend, backend", with the ids in
// catalogue order and no newline at the end.
std::string RolePromptBlock() {
  std::string out;
  // Points at the category of the previous role. That works because the loop takes each role by
  // reference from the lasting catalogue; with a copy, the pointer would dangle on the next round.
  const std::string* prev = nullptr;
  for (const auto& r : AgentRoles()) {
    // Only neighbouring rows are compared, so the rows of a category must stay together; a stray
    // row further down would open a second line for the same category.
    if (prev == nullptr || *prev != r.Category) {
      if (prev != nullptr) out += '\n';
      out += r.Category;
      out += ": ";
    } else {
      out += ", ";
    }
    out += r.ID;
    prev = &r.Category;
  }
  return out;
}

// Builds a drive URI from a relative path: " ./out/a.txt " gives "drive:/out/a.txt". Trimming
// comes first, since a leading space would hide the "./". Only one "./" is removed, and other path
// segments are left as they are.
std::string DriveArtifactURI(std::string_view path) {
  std::string_view p = base::TrimSpaceUnicode(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  return "drive:/" + std::string(p);
}

}  // namespace murvo::domain
