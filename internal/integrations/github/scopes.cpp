/*
 * Turns agents' GitHub tool calls into scopes such as "github.issue.comment:octo/app#12", and
 * lists of allowed scope texts into per-owner permissions. A tool call goes through ScopeFor,
 * which checks its JSON arguments and fills a Scope; String, Describe and Grantable then render
 * that Scope as text, as a sentence for people, or as scopes that can be allowed. In the other
 * direction, Grants reads allowed texts with ParseScope, looks their actions up in one constant
 * table and merges them by owner. The tool names in Defs must match those ScopeFor tests, and the
 * actions ScopeFor sets must match the keys of that table.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "internal/integrations/github/github.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::github {

using base::Error;
using nlohmann::json;

namespace {

struct Perm {
  const char* Permission;
  const char* Level;
};

// Keys are the part of a scope between "github." and the colon. An action set in ScopeFor but
// absent here still parses, yet adds no permission in Grants. The static local is built on the
// first call and only read afterwards.
const std::map<std::string, Perm>& actions() {
  static const std::map<std::string, Perm> table = {
      {"repo.read", {"contents", "read"}},       {"code.search", {"contents", "read"}},
      {"issue.create", {"issues", "write"}},     {"issue.comment", {"issues", "write"}},
      {"branch.create", {"contents", "write"}},  {"contents.write", {"contents", "write"}},
      {"pr.create", {"pull_requests", "write"}}, {"pr.review", {"pull_requests", "write"}},
  };
  return table;
}

void applyPermission(Grant& g, const std::string& action) {
  auto it = actions().find(action);
  if (it == actions().end()) return;
  // operator[] creates an empty level the first time a permission is seen. The test below never
  // lowers "write", so "contents.write" and "repo.read" together give contents "write" in either
  // order.
  auto& level = g.Permissions[it->second.Permission];
  if (level != "write") level = it->second.Level;
}

Error badArgs(const std::string& what) { return base::Wrapf(ErrBadArgs, "{}: {}", ErrBadArgs.What(), what); }

// git's rules for a ref name, for the branch names agents give.
bool validBranch(std::string_view b) {
  // The empty test has to come first: front() and back() on an empty view are undefined.
  if (b.empty() || b.front() == '/' || b.back() == '/' || b.back() == '.' || b == "@") return false;
  if (b.find("..") != std::string_view::npos || b.find("@{") != std::string_view::npos ||
      b.find("//") != std::string_view::npos)
    return false;
  // Read as unsigned, because where char is signed the bytes of non-ASCII letters would be
  // negative and fail the control-character test.
  for (unsigned char c : b)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' ||
        c == '[' || c == '\\')
      return false;
  size_t start = 0;
  // After the last part, start becomes size + 1, which ends the loop: for "a/b" it takes the
  // values 0, 2 and 4. Each part is tested by itself, so "fenwy/.x" and "a.lock/b" are both
  // refused.
  while (start <= b.size()) {
    size_t end = b.find('/', start);
    if (end == std::string_view::npos) end = b.size();
    auto seg = b.substr(start, end - start);
    if (seg.empty() || seg.front() == '.' || seg.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

// A file path for the contents routes: no empty, "." or ".." segment once the
// "/" at both ends are trimmed, so the request cannot step to another route.
bool validPath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // A path made only of "/" has been trimmed to nothing by now and is refused here.
  if (p.empty()) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// A positive Number takes precedence over Branch, so at most one suffix is written: "#12" or
// "@fenwy/x".
std::string Scope::String() const {
  std::string s = fmt::format("github.{}:{}/{}", Action, Owner, Repo);
  if (Number > 0)
    s += fmt::format("#{}", Number);
  else if (!Branch.empty())
    s += "@" + Branch;
  return s;
}

std::optional<Scope> ParseScope(std::string_view text) {
  if (!text.starts_with("github.")) return std::nullopt;
  text.remove_prefix(7);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Scope s;
  s.Action = std::string(text.substr(0, colon));
  if (s.Action.find('*') != std::string::npos) return std::nullopt;
  std::string_view target = text.substr(colon + 1);
  // The branch is cut off before the tests for "*" and "#", so those characters may appear in it:
  // "octo/app@fix#3" gives Branch "fix#3" and no Number.
  if (auto at = target.find('@'); at != std::string_view::npos) {
    s.Branch = std::string(target.substr(at + 1));
    target = target.substr(0, at);
  }
  if (target.find('*') != std::string_view::npos) return std::nullopt;
  if (auto hash = target.find('#'); hash != std::string_view::npos) {
    std::string_view num = target.substr(hash + 1);
    size_t i = 0;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    int64_t n = 0;
    bool any = false;
    // The bound is tested before each multiplication: n is below 2^58 there, so n * 10 + 9 stays
    // under about 2.9e18 and fits in int64_t. Reading stops at the first character that is not a
    // digit.
    while (i < num.size() && num[i] >= '0' && num[i] <= '9' && n < (int64_t{1} << 58)) {
      n = n * 10 + (num[i++] - '0');
      any = true;
    }
    // With no digits the Number is 0, which String treats as having none.
    s.Number = any ? (neg ? -n : n) : 0;
    target = target.substr(0, hash);
  }
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  s.Owner = std::string(target.substr(0, slash));
  s.Repo = std::string(target.substr(slash + 1));
  if (s.Owner.empty() || s.Repo.empty()) return std::nullopt;
  return s;
}

std::vector<Grant> Grants(const std::vector<std::string>& allowed) {
  std::map<std::string, Grant> byOwner;
  std::map<std::string, std::set<std::string>> repos;
  std::set<std::string> ownerWide;
  // Creates the owner's Grant on first use, with metadata read as its base. The returned reference
  // stays valid while other owners are added, since std::map does not move its elements.
  auto grantOf = [&](const std::string& owner) -> Grant& {
    auto [it, fresh] = byOwner.try_emplace(owner);
    if (fresh) {
      it->second.Owner = owner;
      it->second.Permissions["metadata"] = "read";
    }
    return it->second;
  };
  for (const auto& text : allowed) {
    if (auto s = ParseScope(text)) {
      Grant& g = grantOf(s->Owner);
      repos[s->Owner].insert(s->Repo);
      applyPermission(g, s->Action);
      continue;
    }
    std::string_view rest = text;
    if (rest.starts_with("github.")) rest.remove_prefix(7);
    auto colon = rest.find(':');
    std::string action(rest.substr(0, colon));
    std::string_view target = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string owner(target.substr(0, target.find('/')));
    if (owner.empty() || owner.find('*') != std::string::npos) continue;
    Grant& g = grantOf(owner);
    ownerWide.insert(owner);
    // One trailing "*" is dropped before the lookup, so "repo.read*" counts as "repo.read".
    if (action.ends_with('*')) action.pop_back();
    applyPermission(g, action);
  }
  std::vector<Grant> out;
  for (auto& [owner, g] : byOwner) {
    // One owner-wide scope is enough to leave Repos empty, even when other scopes named single
    // repositories. Otherwise the set has already removed duplicates and sorted the names.
    if (!ownerWide.contains(owner)) g.Repos.assign(repos[owner].begin(), repos[owner].end());
    out.push_back(std::move(g));
  }
  return out;
}

// ---- tool definitions and call scopes ----

std::string TextArg(const json& args, const std::string& name) {
  // Missing, non-string and blank arguments all come back as "", so callers need only one test for
  // absence.
  if (!args.is_object()) return "";
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

// Returns 0 for anything that is not a number, including digits in a string such as "12"; ScopeFor
// refuses 0 where a number is required.
int64_t NumberArg(const json& args, const std::string& name) {
  if (!args.is_object()) return 0;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // Casting a NaN, an infinity or an out-of-range double to int64_t is undefined, so those are
  // turned into 0 first. The limit also lies below 2^53, up to which a double holds every whole
  // number exactly. What remains is cut toward zero: 12.9 gives 12.
  if (!std::isfinite(d) || std::fabs(d) > 9e15) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

// Expands a compact table into tool definitions with a JSON schema each. A tool added here also
// needs its own case in ScopeFor, which refuses names it does not know.
std::vector<Def> Defs() {
  struct Arg {
    const char* Name;
    const char* Description;
  };
  struct Row {
    const char* Name;
    const char* Description;
    bool ReadOnly;
    std::vector<Arg> Required, Optional;
  };
  const Arg repo{"repo", "owner/name, e.g. pravik/murvo"};
  const std::vector<Row> rows = {
      {"github.read_file", "Read a file from a repository.", true,
       {repo, {"path", "file path"}},
       {{"ref", "branch, tag or commit; default branch if empty"}}},
      {"github.search_code", "Search code in one repository.", true, {repo, {"query", "search terms"}}, {}},
      {"github.create_issue", "Open an issue.", false, {repo, {"title", "issue title"}},
       {{"body", "issue body, Markdown"}}},
      {"github.comment", "Comment on an issue or pull request.", false,
       {repo, {"number", "issue or pull request number"}, {"body", "comment, Markdown"}}, {}},
      {"github.create_branch", "Create a branch. Agents may only create branches under fenwy/.", false,
       {repo, {"branch", "new branch, must start with fenwy/"}},
       {{"from", "branch to start from; default branch if empty"}}},
      {"github.commit_file", "Create or update one file on a fenwy/ branch.", false,
       {repo,
        {"branch", "branch, must start with fenwy/"},
        {"path", "file path"},
        {"content", "full new file contents"},
        {"message", "commit message"}},
       {}},
      {"github.open_pr", "Open a pull request from a fenwy/ branch. A person merges it.", false,
       {repo, {"head", "branch with the changes, must start with fenwy/"}, {"title", "pull request title"}},
       {{"base", "branch to merge into; default branch if empty"}, {"body", "description, Markdown"}}},
      {"github.review_pr", "Review a pull request: comment or request changes. Approving is left to people.", false,
       {repo, {"number", "pull request number"}, {"event", "COMMENT or REQUEST_CHANGES"}, {"body", "review, Markdown"}},
       {}},
  };
  std::vector<Def> out;
  for (const auto& r : rows) {
    // ordered_json keeps insertion order, so the required arguments come first and in table order;
    // plain json would sort them by key.
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    auto add = [&](const Arg& a) {
      // The type follows from the argument's name alone: "number" is an integer and everything
      // else a string. An integer argument under another name needs a change here.
      props[a.Name] = {{"type", std::string(a.Name) == "number" ? "integer" : "string"},
                       {"description", a.Description}};
    };
    nlohmann::ordered_json required = nlohmann::ordered_json::array();
    for (const auto& a : r.Required) {
      add(a);
      required.push_back(a.Name);
    }
    for (const auto& a : r.Optional) add(a);
    out.push_back({r.Name, r.Description,
                   nlohmann::ordered_json{{"type", "object"}, {"properties", props}, {"required", required}},
                   r.ReadOnly});
  }
  return out;
}

// Checks a call's arguments and names the scope it needs. Number is set just for comments and
// reviews, and Branch just for creating a branch and committing; the other tools get a scope for
// the whole repository.
base::Result<Scope> ScopeFor(const std::string& tool, const json& args) {
  std::string repo = TextArg(args, "repo");
  auto slash = repo.find('/');
  Scope s;
  if (slash != std::string::npos) {
    s.Owner = repo.substr(0, slash);
    s.Repo = repo.substr(slash + 1);
  }
  // Owner and name go into request paths: only GitHub's name shapes pass.
  if (!ValidOwner(s.Owner) || !ValidRepoName(s.Repo)) return base::Fail(badArgs("repo must be owner/name"));

  // The rules below return nullopt when the argument passes. The bare prefix with nothing after it
  // is refused too, so a branch needs a name of its own.
  auto branchRule = [&](const std::string& arg) -> std::optional<Error> {
    std::string b = TextArg(args, arg);
    if (!b.starts_with(kAgentBranchPrefix) || b.size() <= std::string_view(kAgentBranchPrefix).size())
      return badArgs(fmt::format("agents may only write to branches under {}", kAgentBranchPrefix));
    if (!validBranch(b)) return badArgs(fmt::format("{} is not a valid branch name", arg));
    return std::nullopt;
  };
  auto number = [&]() -> std::optional<Error> {
    s.Number = NumberArg(args, "number");
    // Covers a missing or non-numeric argument, which NumberArg reports as 0, as well as negative
    // numbers.
    if (s.Number <= 0) {
      s.Number = 0;
      return badArgs("number is required");
    }
    return std::nullopt;
  };
  auto pathRule = [&](const std::string& arg, bool optional) -> std::optional<Error> {
    std::string p = TextArg(args, arg);
    if (optional && p.empty()) return std::nullopt;
    if (!validPath(p)) return badArgs(fmt::format("{} must not hold an empty, \".\" or \"..\" part", arg));
    return std::nullopt;
  };
  // Call only with an error that is set, as it is dereferenced without a test.
  auto fail = [](const std::optional<Error>& e) -> base::Result<Scope> { return base::Fail(*e); };

  if (tool == "github.read_file") {
    s.Action = "repo.read";
    if (auto e = pathRule("path", false)) return fail(e);
    std::string ref = TextArg(args, "ref");
    // A commit hash passes the branch rules as well, so one test serves all three kinds of ref. An
    // empty ref is left for the default branch.
    if (!ref.empty() && !validBranch(ref)) return base::Fail(badArgs("ref is not a valid branch, tag or commit"));
  } else if (tool == "github.search_code") {
    s.Action = "code.search";
    // The call adds its own repository qualifier; others would widen the search.
    std::string q = base::ToLower(TextArg(args, "query"));
    for (const char* qual : {"repo:", "org:", "user:"}) {
      // Looks at every occurrence, not just the first: in "myrepo:a repo:b" the first match
      // follows a letter and is let through, while the second follows a space and is refused.
      for (size_t at = q.find(qual); at != std::string::npos; at = q.find(qual, at + 1)) {
        if (at == 0 || q[at - 1] == ' ' || q[at - 1] == '\t' || q[at - 1] == '\n' || q[at - 1] == '(' ||
            q[at - 1] == '-' || q[at - 1] == '"')
          return base::Fail(badArgs("query must not name repo:, org: or user:; it searches the given repo"));
      }
    }
  } else if (tool == "github.create_issue") {
    s.Action = "issue.create";
  } else if (tool == "github.comment") {
    s.Action = "issue.comment";
    if (auto e = number()) return fail(e);
  } else if (tool == "github.create_branch") {
    s.Action = "branch.create";
    if (auto e = branchRule("branch")) return fail(e);
    std::string from = TextArg(args, "from");
    if (!from.empty() && !validBranch(from)) return base::Fail(badArgs("from is not a valid branch name"));
    // Keeping the branch in the scope ties it to that one branch, for example
    // "github.branch.create:octo/app@fenwy/x".
    s.Branch = TextArg(args, "branch");
  } else if (tool == "github.commit_file") {
    s.Action = "contents.write";
    if (auto e = branchRule("branch")) return fail(e);
    if (auto e = pathRule("path", false)) return fail(e);
    s.Branch = TextArg(args, "branch");
  } else if (tool == "github.open_pr") {
    s.Action = "pr.create";
    // The head branch is checked but not stored in the scope, so the scope covers opening pull
    // requests in the repository as a whole.
    if (auto e = branchRule("head")) return fail(e);
    std::string base = TextArg(args, "base");
    if (!base.empty() && !validBranch(base)) return base::Fail(badArgs("base is not a valid branch name"));
  } else if (tool == "github.review_pr") {
    s.Action = "pr.review";
    std::string ev = TextArg(args, "event");
    // The comparison is exact, so lower-case "comment" is refused.
    if (ev != "COMMENT" && ev != "REQUEST_CHANGES")
      return base::Fail(badArgs("event must be COMMENT or REQUEST_CHANGES; approving is left to people"));
    if (auto e = number()) return fail(e);
  } else {
    return base::Fail(badArgs(fmt::format("unknown tool {}", tool)));
  }
  return s;
}

// An action without a sentence here falls back to the scope text, so a new action still shows
// something.
std::string Describe(const Scope& s) {
  std::string r = s.Owner + "/" + s.Repo;
  if (s.Action == "repo.read") return "Read files in " + r;
  if (s.Action == "code.search") return "Search code in " + r;
  if (s.Action == "issue.create") return "Open issues in " + r;
  if (s.Action == "issue.comment") return fmt::format("Comment on #{} in {}", s.Number, r);
  if (s.Action == "branch.create") return "Create branch " + s.Branch + " in " + r;
  if (s.Action == "contents.write") return "Commit to " + s.Branch + " in " + r;
  if (s.Action == "pr.create") return "Open pull requests in " + r;
  if (s.Action == "pr.review") return fmt::format("Review pull request #{} in {}", s.Number, r);
  return s.String();
}

// Offers related scopes together: reading comes with code search, and creating a branch or
// committing comes with reading and with both writes on any fenwy/ branch. Since ParseScope allows
// "*" in a branch, Grants still ties these to the one repository. Other actions yield just the
// scope itself, so a comment on #12 offers only #12.
std::vector<std::string> Grantable(const Scope& s) {
  std::string r = s.Owner + "/" + s.Repo;
  if (s.Action == "repo.read" || s.Action == "code.search") return {"github.repo.read:" + r, "github.code.search:" + r};
  if (s.Action == "branch.create" || s.Action == "contents.write")
    return {"github.repo.read:" + r, "github.branch.create:" + r + "@fenwy/*", "github.contents.write:" + r + "@fenwy/*"};
  return {s.String()};
}

}  // namespace murvo::github
