/*
 * Checks the parts of the GitHub integration that need neither a server nor a database: scope
 * text, the grants folded from a list of scopes, the tool definitions, and the scope a tool call
 * needs. Scope text ties them together, since ScopeFor turns a call into a Scope, String writes
 * it, ParseScope reads it back, and Grants and Grantable take or give lists of such texts. Apart
 * from the definitions, the larger tests are tables run by one loop, with the input streamed into
 * the failure message so that a failing row can be found.
 */
#include <gtest/gtest.h>

#include "internal/integrations/github/github.hpp"

using namespace murvo;
using nlohmann::json;

TEST(GitHubScopes, StringAndParse) {
  // At most one suffix is written and the number wins over the branch: 12 gives "#12", 0 with a
  // branch gives "@fenwy/x", and 3 with the same branch gives "#3". A scope holding both therefore
  // loses its branch in the text.
  EXPECT_EQ((github::Scope{"pr.review", "O", "R", 12, ""}).String(), "github.pr.review:O/R#12");
  EXPECT_EQ((github::Scope{"pr.review", "O", "R", 0, "fenwy/x"}).String(), "github.pr.review:O/R@fenwy/x");
  EXPECT_EQ((github::Scope{"pr.review", "O", "R", 3, "fenwy/x"}).String(), "github.pr.review:O/R#3");

  // A row for a refused text gives only text and ok; the other fields stay empty, and the loop
  // does not look at them.
  struct Case {
    std::string text;
    bool ok;
    std::string action, owner, repo, branch;
    int64_t number = 0;
  };
  // The accepted rows fix how the target is cut. The repository is all that follows the first "/",
  // so "O/R/sub" gives "R/sub". An "@" ahead of a "#" takes the rest as the branch, so "@b#2" is
  // branch "b#2" with number 0. A number is read from its leading digits: "7x" gives 7 and "x"
  // gives 0 without failing the parse. A "*" is refused in the action and the repository but kept
  // in a branch.
  std::vector<Case> cases = {
      {"github.contents.write:O/R@fenwy/*", true, "contents.write", "O", "R", "fenwy/*"},
      {"github.repo.*:O/R", false},
      {"github.repo.read:O/*", false},
      {"github.repo.read:O", false},
      {"repo.read:O/R", false},
      {"github.repo.read", false},
      {"github.repo.read:/R", false},
      {"github.issue.comment:O/R#7x", true, "issue.comment", "O", "R", "", 7},
      {"github.issue.comment:O/R#x", true, "issue.comment", "O", "R", "", 0},
      {"github.issue.comment:O/R@b#2", true, "issue.comment", "O", "R", "b#2", 0},
      {"github.repo.read:O/R/sub", true, "repo.read", "O", "R/sub", ""},
  };
  for (const auto& c : cases) {
    auto s = github::ParseScope(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    // After the assertion an empty result is an expected refusal, so there are no fields to
    // compare.
    if (!s) continue;
    EXPECT_EQ(s->Action, c.action) << c.text;
    EXPECT_EQ(s->Owner, c.owner) << c.text;
    EXPECT_EQ(s->Repo, c.repo) << c.text;
    EXPECT_EQ(s->Branch, c.branch) << c.text;
    EXPECT_EQ(s->Number, c.number) << c.text;
  }
}

// Grants gives one entry per owner, with "metadata" read always present and other permissions
// added by the actions. Owners differing only in letter case stay apart, and "O" sorts before "o".
// An action it does not know, or the wildcard "github.*", adds nothing beyond metadata, and a
// target of "*" names no owner and so gives no entry.
TEST(GitHubScopes, Grants) {
  using Perms = std::map<std::string, std::string>;
  struct Want {
    std::string owner;
    std::vector<std::string> repos;
    Perms perms;
  };
  struct Case {
    std::vector<std::string> allowed;
    std::vector<Want> want;
  };
  // Read and write on the same repository appear in both orders because the stronger permission
  // must win either way; a later "read" may not lower "contents" from "write".
  std::vector<Case> cases = {
      {{"github.repo.read:O/S", "github.contents.write:O/S@fenwy/*", "github.repo.read:O/D"},
       {{"O", {"D", "S"}, {{"metadata", "read"}, {"contents", "write"}}}}},
      {{"github.contents.write:O/R", "github.repo.read:O/R"}, {{"O", {"R"}, {{"metadata", "read"}, {"contents", "write"}}}}},
      {{"github.repo.read:O/R", "github.contents.write:O/R"}, {{"O", {"R"}, {{"metadata", "read"}, {"contents", "write"}}}}},
      {{"github.repo.read:O/*"}, {{"O", {}, {{"metadata", "read"}, {"contents", "read"}}}}},
      {{"github.repo.read:O/*", "github.repo.read:O/R"}, {{"O", {}, {{"metadata", "read"}, {"contents", "read"}}}}},
      {{"github.*:O/*"}, {{"O", {}, {{"metadata", "read"}}}}},
      {{"github.repo.read:*"}, {}},
      {{"github.unknown.thing:O/R"}, {{"O", {"R"}, {{"metadata", "read"}}}}},
      {{"github.issue.comment:o/R#3", "github.pr.review:O/R#4"},
       {{"O", {"R"}, {{"metadata", "read"}, {"pull_requests", "write"}}},
        {"o", {"R"}, {{"metadata", "read"}, {"issues", "write"}}}}},
  };
  for (const auto& c : cases) {
    auto got = github::Grants(c.allowed);
    std::string label = json(c.allowed).dump();
    // The loop below indexes want by the position in got, so unequal sizes must stop the test
    // here. Comparing by position also makes the order of the entries part of what is checked.
    ASSERT_EQ(got.size(), c.want.size()) << label;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Owner, c.want[i].owner) << label;
      EXPECT_EQ(got[i].Repos, c.want[i].repos) << label;
      EXPECT_EQ(got[i].Permissions, c.want[i].perms) << label;
    }
  }
}

// The definitions are held to rules that a new tool must keep too: an object schema, typed
// properties, and a place in the ordered name list.
TEST(GitHubTools, Definitions) {
  auto defs = github::Defs();
  std::vector<std::string> names, readOnly;
  for (const auto& d : defs) {
    names.push_back(d.Name);
    if (d.ReadOnly) readOnly.push_back(d.Name);
    EXPECT_EQ(d.InputSchema["type"], "object") << d.Name;
    for (const auto& [arg, prop] : d.InputSchema["properties"].items())
      EXPECT_EQ(prop["type"], arg == "number" ? "integer" : "string") << d.Name << " " << arg;
    // A required name without a matching property would ask for an argument the schema does not
    // describe.
    for (const auto& r : d.InputSchema["required"]) EXPECT_TRUE(d.InputSchema["properties"].contains(r)) << d.Name;
  }
  // The order is fixed as well as the names, and the checks below rely on it: index 5 is
  // github.commit_file and index 6 is github.open_pr.
  EXPECT_EQ(names, (std::vector<std::string>{"github.read_file", "github.search_code", "github.create_issue",
                                             "github.comment", "github.create_branch", "github.commit_file",
                                             "github.open_pr", "github.review_pr"}));
  EXPECT_EQ(readOnly, (std::vector<std::string>{"github.read_file", "github.search_code"}));
  EXPECT_EQ(defs[5].InputSchema["required"], json({"repo", "branch", "path", "content", "message"}));
  // Comparing the dumped text also fixes the order of the keys. "type" stands before "properties"
  // and "repo" before "head", so the schema has to keep insertion order, where a plain
  // nlohmann::json object would sort its keys.
  EXPECT_EQ(defs[6].InputSchema.dump(),
            R"({"type":"object","properties":{"repo":{"type":"string","description":"owner/name, e.g. pravik/murvo"},)"
            R"("head":{"type":"string","description":"branch with the changes, must start with fenwy/"},)"
            R"("title":{"type":"string","description":"pull request title"},)"
            R"("base":{"type":"string","description":"branch to merge into; default branch if empty"},)"
            R"("body":{"type":"string","description":"description, Markdown"}},"required":["repo","head","title"]})");
}

// ScopeFor both checks the arguments and names the scope, and the rows also fix which complaint
// comes first. The repository is judged before the tool name, so github.nope with repo "O" gets
// the repository error and only with "O/R" the unknown tool one. For a review the event is judged
// before the number.
TEST(GitHubTools, ScopeFor) {
  const std::string bad = "github: bad arguments: ";
  const std::string repoErr = bad + "repo must be owner/name";
  const std::string branchErr = bad + "agents may only write to branches under fenwy/";
  const std::string numErr = bad + "number is required";
  const std::string eventErr = bad + "event must be COMMENT or REQUEST_CHANGES; approving is left to people";
  struct Case {
    std::string tool;
    json args;
    std::string want;  // the scope's text, or the error's text (starts with "github: bad")
  };
  // Rows at the edges show the limits. An owner of 40 characters and a repository name of 101 are
  // refused. A number of 12.9 is cut to 12, while 0, -3 and the string "5" count as no number.
  // Search qualifiers are refused in either letter case and after a "-", but only as a word of
  // their own, so "myrepo:thing" passes. Opening a pull request checks the head branch yet leaves
  // it out of the scope.
  std::vector<Case> cases = {
      {"github.read_file", {{"repo", "  O/R \n"}, {"path", "a.txt"}}, "github.repo.read:O/R"},
      {"github.read_file", {{"repo", "O/R/X"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "O/R#1"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "O/"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "/R"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "O"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", 12}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "O/.."}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "../x"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "O/x?y"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "a?b/x"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", std::string(40, 'o') + "/x"}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "O/" + std::string(101, 'r')}, {"path", "a"}}, repoErr},
      {"github.read_file", {{"repo", "my-org_1/re.po_2"}, {"path", "a"}}, "github.repo.read:my-org_1/re.po_2"},
      {"github.read_file", {{"repo", "O/R"}, {"path", "a/../../b"}}, bad + "path must not"},
      {"github.read_file", {{"repo", "O/R"}, {"path", "./a"}}, bad + "path must not"},
      {"github.read_file", {{"repo", "O/R"}, {"path", "a//b"}}, bad + "path must not"},
      {"github.read_file", {{"repo", "O/R"}, {"path", "/docs/a b#c.md/"}}, "github.repo.read:O/R"},
      {"github.nope", {{"repo", "O/R"}}, bad + "unknown tool github.nope"},
      {"github.nope", {{"repo", "O"}}, repoErr},
      {"github.search_code", {{"repo", "O/R"}, {"query", "x repo:o/other"}}, bad + "query must not"},
      {"github.search_code", {{"repo", "O/R"}, {"query", "ORG:acme x"}}, bad + "query must not"},
      {"github.search_code", {{"repo", "O/R"}, {"query", "x -user:me"}}, bad + "query must not"},
      {"github.search_code", {{"repo", "O/R"}, {"query", "myrepo:thing"}}, "github.code.search:O/R"},
      {"github.create_issue", {{"repo", "O/R"}, {"title", "t"}}, "github.issue.create:O/R"},
      {"github.comment", {{"repo", "O/R"}, {"number", 12.9}}, "github.issue.comment:O/R#12"},
      {"github.comment", {{"repo", "O/R"}, {"number", 0}}, numErr},
      {"github.comment", {{"repo", "O/R"}, {"number", -3}}, numErr},
      {"github.comment", {{"repo", "O/R"}, {"number", "5"}}, numErr},
      {"github.comment", {{"repo", "O/R"}}, numErr},
      {"github.create_branch", {{"repo", "O/R"}, {"branch", " fenwy/x "}}, "github.branch.create:O/R@fenwy/x"},
      {"github.create_branch", {{"repo", "O/R"}, {"branch", "fenwy/"}}, branchErr},
      {"github.create_branch", {{"repo", "O/R"}, {"branch", "main"}}, branchErr},
      {"github.create_branch", {{"repo", "O/R"}, {"branch", "fenwy/../main"}}, bad + "branch is not a valid"},
      {"github.create_branch", {{"repo", "O/R"}, {"branch", "fenwy/x"}, {"from", "a/../b"}}, bad + "from is not"},
      {"github.commit_file", {{"repo", "O/R"}, {"branch", "fenwy/x"}, {"path", "a.txt"}},
       "github.contents.write:O/R@fenwy/x"},
      {"github.commit_file", {{"repo", "O/R"}, {"branch", "fenwy/x"}, {"path", "../pulls/1/merge"}},
       bad + "path must not"},
      {"github.commit_file", {{"repo", "O/R"}, {"branch", "fenwy/x y"}, {"path", "a"}}, bad + "branch is not"},
      {"github.open_pr", {{"repo", "O/R"}, {"head", "fenwy/x"}}, "github.pr.create:O/R"},
      {"github.open_pr", {{"repo", "O/R"}, {"head", "main"}}, branchErr},
      {"github.review_pr", {{"repo", "O/R"}, {"event", "APPROVE"}}, eventErr},
      {"github.review_pr", {{"repo", "O/R"}, {"event", "comment"}, {"number", 3}}, eventErr},
      {"github.review_pr", {{"repo", "O/R"}, {"event", "COMMENT"}}, numErr},
      {"github.review_pr", {{"repo", "O/R"}, {"event", "REQUEST_CHANGES"}, {"number", 3}}, "github.pr.review:O/R#3"},
  };
  for (const auto& c : cases) {
    auto s = github::ScopeFor(c.tool, c.args);
    std::string label = c.tool + " " + c.args.dump();
    // The expected text picks the check: a scope's text begins "github." and an error's "github:
    // bad", so the two cannot be confused.
    if (c.want.starts_with("github: bad")) {
      ASSERT_FALSE(s.has_value()) << label;
      EXPECT_TRUE(base::Is(s.error(), github::ErrBadArgs)) << label;
      // Only the start is compared, which lets a row give "path must not" without the rest of the
      // sentence.
      EXPECT_TRUE(s.error().What().starts_with(c.want)) << label << ": " << s.error().What();
    } else {
      // The streamed s.error() is evaluated only when the assertion fails, so it is not touched
      // while s holds a value.
      ASSERT_TRUE(s.has_value()) << label << ": " << s.error().What();
      EXPECT_EQ(s->String(), c.want) << label;
    }
  }
}

TEST(GitHubTools, DescribeAndGrantable) {
  using S = github::Scope;
  struct Case {
    // Fields are given in the order action, owner, repository, number, branch, which is why rows
    // with a branch carry a 0 before it.
    S scope;
    std::string line;
    std::vector<std::string> grantable;
  };
  std::vector<Case> cases = {
      {{"repo.read", "O", "R"}, "Read files in O/R", {"github.repo.read:O/R", "github.code.search:O/R"}},
      {{"code.search", "O", "R"}, "Search code in O/R", {"github.repo.read:O/R", "github.code.search:O/R"}},
      {{"issue.create", "O", "R"}, "Open issues in O/R", {"github.issue.create:O/R"}},
      {{"issue.comment", "O", "R", 7}, "Comment on #7 in O/R", {"github.issue.comment:O/R#7"}},
      {{"branch.create", "O", "R", 0, "fenwy/X"},
       "Create branch fenwy/X in O/R",
       {"github.repo.read:O/R", "github.branch.create:O/R@fenwy/*", "github.contents.write:O/R@fenwy/*"}},
      {{"contents.write", "O", "R", 0, "fenwy/X"},
       "Commit to fenwy/X in O/R",
       {"github.repo.read:O/R", "github.branch.create:O/R@fenwy/*", "github.contents.write:O/R@fenwy/*"}},
      {{"pr.create", "O", "R"}, "Open pull requests in O/R", {"github.pr.create:O/R"}},
      {{"pr.review", "O", "R", 4}, "Review pull request #4 in O/R", {"github.pr.review:O/R#4"}},
      {{"odd.thing", "O", "R"}, "github.odd.thing:O/R", {"github.odd.thing:O/R"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(github::Describe(c.scope), c.line) << c.scope.String();
    EXPECT_EQ(github::Grantable(c.scope), c.grantable) << c.scope.String();
  }
}
