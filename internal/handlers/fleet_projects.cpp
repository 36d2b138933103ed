// Projects and the grants that bound what agents may touch in them.
#include <sys/stat.h>

#include <algorithm>

#include "internal/drive/drive.hpp"
#include "internal/handlers/fleet.hpp"
#include "internal/handlers/json_body.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/random.hpp"
#include "pkg/base/text.hpp"
#include "pkg/middleware/jwks_auth.hpp"
#include "internal/handlers/respond.hpp"
#include "internal/handlers/store_errors.hpp"

namespace murvo::handlers {

namespace {

constexpr std::string_view kProjectOfOrg = "WHERE id = ? AND org_id = ?";
// The id breaks ties between projects created at the same instant, which keeps their order stable
// from one request to the next.
constexpr std::string_view kProjectsOfOrg = "WHERE org_id = ? ORDER BY created_at DESC, id DESC";

using respond::Fail;

// A manifest file of an ecosystem, and the registry its packages come from.
struct Manifest {
  std::string_view File;
  std::string_view Host;
};
// Two Python manifests name the same registry. inferGrant drops the repeat, so a folder with both
// files yields pypi.org once.
constexpr Manifest kManifests[] = {
    {"package.json", "registry.npmjs.org"}, {"go.mod", "proxy.golang.org"},
    {"requirements.txt", "pypi.org"},       {"pyproject.toml", "pypi.org"},
    {"Cargo.toml", "crates.io"},            {"Gemfile", "rubygems.org"},
    {"pom.xml", "repo.maven.apache.org"},
};

// Anything that exists and is no directory counts, so a folder called go.mod is not taken for a
// manifest. A path holding a NUL is refused, since stat would see only the part before it.
bool IsFile(const std::string& p) {
  struct stat st {};
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A list of strings from the body; a missing key (or null) is an empty list.
base::Result<std::vector<std::string>> StringList(const nlohmann::json& body, const char* key) {
  std::vector<std::string> out;
  const nlohmann::json* v = field(body, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Failf("{} must be a list of strings", key);
  for (const auto& e : *v) {
    // One wrong element refuses the whole list: ["a", 5] is an error, not ["a"].
    if (!e.is_string()) return base::Failf("{} must be a list of strings", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string hostOf(std::string_view repoURL) {
  std::string_view s = base::TrimSpace(repoURL);
  if (s.empty()) return "";
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (size_t at = s.find('@'); at != std::string_view::npos && s.substr(0, at).find("git") != std::string_view::npos) {
    s.remove_prefix(at + 1);
  }
  s = s.substr(0, s.find('/'));
  return std::string(s.substr(0, s.find(':')));
}

// Builds an unsaved grant with a fixed tool list, the repository's host and the registries of the
// manifests found in the folder. An empty localPath skips the disk altogether and leaves Paths
// empty.
domain::Grant inferGrant(std::string_view orgID, std::string_view localPath, std::string_view repoURL) {
  domain::Grant g;
  g.ID = base::NewUUID();
  g.OrgID = std::string(orgID);
  g.Tools = {"shell", "read", "write", "edit", "find", "grep", "tasks", "think", "finish"};
  // Keeps Hosts free of duplicates while preserving the order of adding, so the repository's host
  // comes first.
  auto add = [&g](std::string h) {
    if (std::find(g.Hosts.begin(), g.Hosts.end(), h) == g.Hosts.end()) g.Hosts.push_back(std::move(h));
  };
  if (std::string h = hostOf(repoURL); !h.empty()) add(std::move(h));
  if (!localPath.empty()) {
    for (const auto& m : kManifests) {
      if (IsFile(drive::JoinPath(localPath, m.File))) add(std::string(m.Host));
    }
    g.Paths = {std::string(localPath)};
  }
  g.Source = "inferred";
  return g;
}

// Finds the grant by way of the project, and the project lookup is what ties the request to the
// caller's organisation. An empty result means the error has been answered already, so the callers
// just return.
std::optional<domain::Grant> FleetHandler::grantForProject(web::Ctx& c) {
  if (!DB) {
    Fail(c, 404, "project not found");
    return std::nullopt;
  }
  auto project = foundOrAnswer(
      c, DB->SelectOne<domain::Project>(c.Context(), kProjectOfOrg, {c.Params("id"), middleware::GetActiveOrgID(c)}),
      "project not found", {{"project_id", c.Params("id")}});
  if (!project) return std::nullopt;
  if (!project->GrantID || project->GrantID->empty()) {
    Fail(c, 404, "project has no grant");
    return std::nullopt;
  }
  return foundOrAnswer(c, DB->Get<domain::Grant>(c.Context(), {*project->GrantID}), "grant not found",
                       {{"project_id", project->ID}});
}

// Stores the grant first because the project row refers to it by ID; inferGrant has already chosen
// that ID.
void FleetHandler::CreateProject(web::Ctx& c) {
  auto body = decodeBody(c.Body());
  std::string name, repoURL, branch, localPath;
  if (!body || !body->is_object() ||
      !readStrings(*body, {{"name", &name}, {"repo_url", &repoURL}, {"default_branch", &branch},
                           {"local_path", &localPath}})) {
    return Fail(c, 400, "invalid body");
  }
  // Trimming serves only this test; the name is stored as it was sent.
  if (base::TrimSpace(name).empty()) return Fail(c, 400, "name is required");
  std::string org = middleware::GetActiveOrgID(c);
  // A folder of the server's own host is the person's only on the desktop's
  // local server; elsewhere its path is not looked at, so the route tells no
  // one which files exist on that host.
  if (!HostFolders) localPath.clear();
  domain::Grant grant = inferGrant(org, localPath, repoURL);
  if (!DB || !DB->Insert(c.Context(), grant)) return Fail(c, 500, "failed to store grant");
  domain::Project project{.ID = base::NewUUID(),
                          .OrgID = org,
                          .Name = name,
                          .RepoURL = repoURL,
                          .DefaultBranch = branch,
                          .GrantID = grant.ID,
                          .CreatedBy = middleware::GetUserID(c)};
  if (!DB->Insert(c.Context(), project)) return Fail(c, 500, "failed to create project");
  c.Status(201).JSON({{"project", project}, {"grant", grant}});
}

// An organisation without projects gets an empty list, not null, because out starts as an empty
// vector.
void FleetHandler::ListProjects(web::Ctx& c) {
  std::vector<domain::Project> out;
  if (DB) {
    if (auto ps = DB->Select<domain::Project>(c.Context(), kProjectsOfOrg, {middleware::GetActiveOrgID(c)})) {
      out = std::move(*ps);
    }
  }
  c.JSON({{"projects", out}});
}

void FleetHandler::GetGrant(web::Ctx& c) {
  auto g = grantForProject(c);
  if (!g) return;
  c.JSON({{"grant", *g}});
}

// Replaces all four lists, so a client has to send the full grant: a list left out of the body is
// saved empty. The lists are parsed before the first assignment, so one bad list changes nothing.
void FleetHandler::ConfirmGrant(web::Ctx& c) {
  auto g = grantForProject(c);
  if (!g) return;
  auto body = decodeBody(c.Body());
  if (!body || !body->is_object()) return Fail(c, 400, "invalid body");
  auto paths = StringList(*body, "paths");
  auto hosts = StringList(*body, "hosts");
  auto tools = StringList(*body, "tools");
  auto mcp = StringList(*body, "mcp_servers");
  if (!paths || !hosts || !tools || !mcp) return Fail(c, 400, "invalid body");
  g->Paths = std::move(*paths);
  g->Hosts = std::move(*hosts);
  g->Tools = std::move(*tools);
  g->MCPServers = std::move(*mcp);
  g->Source = "confirmed";
  auto n = DB->Update(c.Context(), *g);
  // Zero updated rows means the grant vanished between the lookup and the save, and is answered
  // like a failed save.
  if (!n || *n == 0) return Fail(c, 500, "failed to save grant");
  c.JSON({{"grant", *g}});
}

}  // namespace murvo::handlers
