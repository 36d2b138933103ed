/*
 * Checks the GitHub client from the typed address to the update check. Two plain tests cover
 * ParseRepo and the small helpers without a network. The others write a git repository on disk,
 * serve it through a local host and run the client against that. Each of them calls open() before
 * it uses the client, because open() creates both the session and the client. The session records
 * requests and can be told to fail them, so the tests look at what was asked for as well as at
 * what came back.
 */
#include "internal/skills/github.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/base/context.hpp"
#include "pkg/base/text.hpp"
#include "pkg/proc/proc.hpp"
#include "pkg/web/web.hpp"
#include "tests/standins/standins.hpp"
#include "tests/support/git_fixture.hpp"

namespace murvo::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Hashes in a single OpenSSL call, apart from the class the client uses, so the expected digest
// does not come from the code under test.
std::string sha256(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

using testsupport::GitFixture;
using Fixture = GitFixture;

// Builds a SKILL.md with front matter. Cases that need a missing or broken header write their text
// by hand.
std::string skillMD(const std::string& name, const std::string& desc, const std::string& body = "Body.") {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\n" + body + "\n";
}

// Holds one session and one client for a test. All three roots point at the same session and
// differ only in path: the API at the top, raw files under /raw and web addresses under /web.
class GitHubSourceTest : public ::testing::Test {
 protected:
  // A session over the repositories (owner/name -> options) and a client of it.
  void open(json repos, std::string token = "") {
    session = standins::GitHubHost().NewSession({{"repos", repos}});
    const std::string b = session.BaseURL();
    gh = std::make_unique<GitHub>(GitHubAddresses{.API = b, .Raw = b + "/raw", .Web = b + "/web"});
    if (!token.empty()) gh->WithToken(token);
  }
  std::string url(const std::string& rest) { return session.BaseURL() + "/web/" + rest; }
  // Takes an address through ParseRepo and Resolve. The argument is what follows the web root,
  // such as "acme/tools/tree/main/docs".
  Manifest resolve(const std::string& rest) {
    auto repo = gh->ParseRepo(url(rest));
    EXPECT_TRUE(repo) << (repo ? "" : repo.error().What());
    auto m = gh->Resolve(ctx, *repo);
    EXPECT_TRUE(m) << (m ? "" : m.error().What());
    return *m;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : session.Requests()) out.push_back(r["target"].get<std::string>());
    return out;
  }

  base::Context ctx = base::Background();
  standins::Session session;
  std::unique_ptr<GitHub> gh;
};

TEST(GitHubParse, Addresses) {
  GitHub gh;
  struct Case {
    std::string in;
    std::string owner, name, ref, path;
  };
  for (const Case& c : std::vector<Case>{
           {"https://github.com/acme/tools", "acme", "tools", "", ""},
           {"http://github.com/acme/tools/", "acme", "tools", "", ""},
           {"github.com/acme/tools.git", "acme", "tools", "", ""},
           {" https://www.github.com/acme/tools?tab=readme#top ", "acme", "tools", "", ""},
           {"https://github.com/acme/tools/tree/main/skills/pdf/", "acme", "tools", "main", "skills/pdf"},
           {"https://github.com/acme/tools/blob/release-2/skills/pdf/SKILL.md", "acme", "tools", "release-2",
            "skills/pdf/SKILL.md"},
           {"https://github.com/a_b-c/x.y_z", "a_b-c", "x.y_z", "", ""},
       }) {
    auto r = gh.ParseRepo(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->Owner, c.owner) << c.in;
    EXPECT_EQ(r->Name, c.name) << c.in;
    EXPECT_EQ(r->Ref, c.ref) << c.in;
    EXPECT_EQ(r->Path, c.path) << c.in;
  }
  // These fail at two different points. Another host, a missing host and a tail other than tree or
  // blob do not match the pattern. A "..", a "%" and an owner of 40 characters do match it and are
  // stopped by the checks on names and ref.
  for (const std::string& bad : std::vector<std::string>{"https://gitlab.com/acme/tools", "acme/tools", "https://github.com/acme/tools/issues",
                                "https://github.com/acme/tools/pulls/7", "https://github.com/../tools",
                                "https://github.com/acme/..", "https://github.com/acme/tools/tree/../x",
                                "https://github.com/ac%2fme/tools", "https://github.com/" + std::string(40, 'a') + "/t",
                                "https://github.evil.com/acme/tools", "https://github.com.evil.com/acme/tools"}) {
    auto r = gh.ParseRepo(bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the address as it was typed.
    EXPECT_EQ(r.error().What(), "not a GitHub repository URL: " + base::Quote(bad));
  }
}

TEST(GitHubParse, HumanBytesAndCanonicalRoots) {
  // The values sit around the limits between units: 1048575 is one byte short of a megabyte and
  // rounds to "1024 KB".
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{{1023, "1023 bytes"},
                                                                     {1024, "1 KB"},
                                                                     {1048575, "1024 KB"},
                                                                     {8388609, "8.0 MB"},
                                                                     {67108864, "64.0 MB"},
                                                                     {1073741824, "1.0 GB"}}) {
    EXPECT_EQ(humanBytes(n), want) << n;
  }
  using V = std::vector<std::string>;
  // The four calls show one listed root winning over another, a listed root winning over a folder
  // elsewhere, the first winning on equal rank, and different last elements not competing at all.
  EXPECT_EQ(preferCanonical({".claude/skills/pdf", "skills/pdf"}), V({"skills/pdf"}));
  EXPECT_EQ(preferCanonical({".claude/skills/pdf", "tools/pdf"}), V({".claude/skills/pdf"}));
  EXPECT_EQ(preferCanonical({"a/pdf", "b/pdf"}), V({"a/pdf"}));
  EXPECT_EQ(preferCanonical({"a/pdf", "b/doc"}), V({"a/pdf", "b/doc"}));
  EXPECT_EQ(decodeSymlinkTarget(" ../skills/pdf\n"), "../skills/pdf");
  EXPECT_EQ(decodeSymlinkTarget("c2tpbGxzL3BkZg=="), "skills/pdf");
}

// Four real folders hold a SKILL.md. The copy in .claude loses to skills/pdf and the broken one
// fails to parse, which leaves two.
TEST_F(GitHubSourceTest, DiscoversCanonicalFoldersLinksAndWarnings) {
  Fixture f;
  f.write("skills/pdf/SKILL.md", skillMD("pdf", "Reads PDFs. Use when a PDF arrives.", "Run `npx pdf-cli` first."));
  f.write("skills/pdf/scripts/a.sh", "echo a");
  f.write("skills/pdf/reference.md", "ref");
  f.write("skills/pdf/logo.png", "png");
  f.write(".claude/skills/pdf/SKILL.md", skillMD("pdf", "Another copy."));
  f.write("tools/notes/SKILL.md", "no front matter at all");
  f.write("tools/notes/scripts/run.py", "x");
  f.write("tools/notes/scripts/more.sh", "x");
  f.write("broken/SKILL.md", "---\nname: [unclosed\n---\nbody");
  f.link("pdf", "skills/pdf");
  f.link("dangling", "nowhere");
  f.link("tools/SKILL.md", "notes/SKILL.md");  // a linked instruction file is none
  f.commit();
  open({{"acme/tools", {{"dir", f.gitDir()}, {"license", "Apache-2.0"}}}});
  Manifest m = resolve("acme/tools");
  // Resolve keeps the repository as it was typed and puts the commit it found in SHA.
  EXPECT_TRUE(m.Repo.Ref.empty());
  EXPECT_EQ(m.SHA.size(), 40u);
  auto found = gh->Discover(ctx, m);
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_EQ(found->size(), 2u);  // the broken folder is left out
  const Found& pdf = (*found)[0];
  EXPECT_EQ(pdf.Dir, "skills/pdf");
  // Only the link counts as another place. The copy in .claude is a folder of its own and is
  // dropped without being listed.
  EXPECT_EQ(pdf.AlsoAt, std::vector<std::string>({"pdf"}));
  EXPECT_EQ(pdf.Scripts.size(), 1u);
  EXPECT_EQ(pdf.References.size(), 1u);
  EXPECT_EQ(pdf.Assets.size(), 1u);
  // The body counts too, along with a.sh, reference.md and logo.png.
  EXPECT_EQ(pdf.FileCount(), 4);
  EXPECT_EQ(pdf.Requirements, std::vector<std::string>({"node"}));
  EXPECT_EQ(pdf.Warnings,
            std::vector<std::string>({"Ships 1 executable script, which run on your computers with your agent's access."}));
  const Found& notes = (*found)[1];
  EXPECT_EQ(notes.Dir, "tools/notes");
  // With no front matter, both slug and name come from the folder's last element.
  EXPECT_EQ(notes.Slug, "notes");
  EXPECT_EQ(notes.Name, "notes");
  ASSERT_EQ(notes.Warnings.size(), 2u);
  EXPECT_TRUE(notes.Warnings[0].starts_with("No description in its frontmatter."));
  EXPECT_EQ(notes.Warnings[1], "Ships 2 executable scripts, which run on your computers with your agent's access.");
  EXPECT_EQ(gh->License(ctx, m.Repo), "Apache-2.0");

  // An address into a skill selects it; a path with none answers so.
  auto into = gh->Discover(ctx, resolve("acme/tools/blob/main/skills/pdf/SKILL.md"));
  ASSERT_TRUE(into);
  EXPECT_EQ(into->size(), 1u);
  auto none = gh->Discover(ctx, resolve("acme/tools/tree/main/docs"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no SKILL.md under docs in acme/tools");
}

TEST_F(GitHubSourceTest, FetchDigestsBudgetsAndNames) {
  Fixture f;
  f.write("skills/hi/SKILL.md", "hi");
  f.write("skills/odd/SKILL.md", skillMD("odd", "Odd names. Use when names are odd."));
  // Names that go wrong in an address unless escaped: "?" and "#" would end the path, "%20" would
  // be read as a space, and the last one needs its UTF-8 bytes encoded.
  const std::vector<std::string> odd = {"a?b.md", "c#d.md", "e%20f.md", "g h.md", "ünï.md"};
  for (const auto& n : odd) f.write("skills/odd/" + n, "content of " + n);
  f.write("skills/big/SKILL.md", skillMD("big", "Big assets. Use when big."));
  f.write("skills/huge/SKILL.md", skillMD("huge", "A huge script. Use when huge."));
  // Three assets of 5 MiB against a limit of 8 MiB, so only the first one fits.
  for (const char* n : {"assets/a.bin", "assets/b.bin", "assets/c.bin"}) f.write(std::string("skills/big/") + n, std::string(5 << 20, 'z'));
  f.commit();
  // The extra entries are in the tree listing but were never written to the git repository.
  // Resolve drops the one with ".." elements. The script's listed 70 MiB is over the 64 MiB limit,
  // so Fetch refuses it without asking for it.
  open({{"acme/tools",
         {{"dir", f.gitDir()},
          {"license", "NOASSERTION"},
          {"extra_entries",
           {{{"path", "skills/odd/../../../etc/passwd"}, {"mode", "100644"}, {"type", "blob"}, {"size", 10}},
            {{"path", "skills/huge/scripts/x.sh"}, {"mode", "100755"}, {"type", "blob"}, {"size", 70 << 20}}}}}}});
  Manifest m = resolve("acme/tools");
  auto found = gh->Discover(ctx, m);
  ASSERT_TRUE(found) << found.error().What();
  std::map<std::string, Found> byDir;
  for (const auto& x : *found) byDir[x.Dir] = x;

  // The two-byte bundle: its digest is SHA-256 of the digest input.
  auto hi = gh->Fetch(ctx, m, byDir["skills/hi"]);
  ASSERT_TRUE(hi) << hi.error().What();
  // Path, length and content of the only file, in the form Fetch hashes them.
  EXPECT_EQ(hi->Digest, sha256("SKILL.md:2:hi\n"));
  EXPECT_EQ(hi->License, "");
  auto again = gh->Fetch(ctx, m, byDir["skills/hi"]);
  EXPECT_EQ(again->Digest, hi->Digest);

  auto oddFetched = gh->Fetch(ctx, m, byDir["skills/odd"]);
  ASSERT_TRUE(oddFetched);
  std::map<std::string, std::string> got;
  for (const auto& file : oddFetched->Files) got[file.Path] = file.Content;
  for (const auto& n : odd) EXPECT_EQ(got[n], "content of " + n) << n;

  auto big = gh->Fetch(ctx, m, byDir["skills/big"]);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Deferred, std::vector<std::string>({"assets/b.bin", "assets/c.bin"}));
  for (const auto& file : big->Files) {
    if (file.Path == "assets/a.bin") {
      EXPECT_EQ(file.Blob.size(), size_t(5 << 20));
    }
    // A deferred asset keeps its size and gets an address at the fixed commit, but has no content.
    if (file.Path == "assets/c.bin") {
      EXPECT_TRUE(file.Blob.empty());
      EXPECT_EQ(file.Bytes, 5 << 20);
      EXPECT_EQ(file.SourceURL, session.BaseURL() + "/raw/acme/tools/" + m.SHA + "/skills/big/assets/c.bin");
    }
  }

  auto huge = gh->Fetch(ctx, m, byDir["skills/huge"]);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().What(), "this skill's files come to more than 64.0 MB, which is more than one skill may hold");

  // No request named a path outside the repository.
  for (const auto& t : targets()) EXPECT_EQ(t.find(".."), std::string::npos) << t;
  for (const auto& t : targets()) EXPECT_EQ(t.find("passwd"), std::string::npos) << t;
}

TEST_F(GitHubSourceTest, TokensRedirectsAndRefusals) {
  Fixture f;
  f.write("skills/pdf/SKILL.md", skillMD("pdf", "Reads PDFs. Use when PDFs."));
  f.write("skills/pdf/notes.md", "n");
  f.commit();
  open({{"acme/tools", {{"dir", f.gitDir()}}}, {"acme/padded", {{"dir", f.gitDir()}, {"pad_bytes", 65 << 20}}}},
       "tok-1");
  Manifest m = resolve("acme/tools");
  ASSERT_TRUE(gh->Discover(ctx, m));
  // This covers both kinds of request, since Resolve asks the API and Discover reads raw files.
  for (const auto& r : session.Requests()) EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-1") << r["target"];

  // A raw file that moved to another listener: the token does not follow it.
  std::vector<std::string> seen;
  web::App other;
  other.Get("/moved", [&](web::Ctx& c) {
    seen.push_back(c.Get("Authorization"));
    c.SendString("moved content");
  });
  // Port 0 lets the system pick a free port, which is read back for the redirect.
  auto ln = web::Listen("127.0.0.1", "0");
  ASSERT_TRUE(ln);
  const int port = ln->Port();
  std::jthread serving([&] { (void)other.Serve(std::move(*ln)); });
  session.Control("/fail", {{"match", "notes.md"}, {"status", 302},
                            {"location", "http://127.0.0.1:" + std::to_string(port) + "/moved"}});
  auto moved = gh->Blob(ctx, m, "skills/pdf/notes.md");
  // Stopped before the next check that can leave the test early, because the thread's destructor
  // waits for Serve to return.
  other.Shutdown();
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(*moved, "moved content");
  // One request with an empty header shows that the redirect was followed and the token left
  // behind.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "");

  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{403, "GitHub rate limit reached; try again shortly"},
                                         {429, "GitHub rate limit reached; try again shortly"},
                                         {404, "not found on GitHub, or not public"},
                                         {500, "github returned 500 Internal Server Error"}}) {
    session.Control("/fail", {{"match", "/repos/acme/tools"}, {"status", c.status}});
    auto r = gh->Resolve(ctx, *gh->ParseRepo(url("acme/tools")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  auto unknownRef = gh->Resolve(ctx, *gh->ParseRepo(url("acme/tools/tree/nope")));
  ASSERT_FALSE(unknownRef);
  auto nobody = gh->Resolve(ctx, *gh->ParseRepo(url("acme/missing")));
  EXPECT_EQ(nobody.error().What(), "not found on GitHub, or not public");
  // A tree reply past 64 MiB is cut there and fails to decode.
  auto padded = gh->Resolve(ctx, *gh->ParseRepo(url("acme/padded")));
  ASSERT_FALSE(padded);
}

TEST_F(GitHubSourceTest, DraftAndUpdateChecks) {
  Fixture f;
  f.write(".claude/skills/Review Tool/SKILL.md", skillMD("review", "Reviews code. Use when reviewing."));
  f.write(".claude/skills/Review Tool/assets/logo.png", "png");
  f.write("skills/nodesc/SKILL.md", "---\nname: nodesc\n---\nbody\n");
  f.write("SKILL.md", "root");
  const std::string first = f.commit();
  open({{"acme/tools", {{"dir", f.gitDir()}, {"license", "MIT"}}}});
  Manifest m = resolve("acme/tools");
  auto found = gh->Discover(ctx, m);
  ASSERT_TRUE(found);
  std::map<std::string, Found> byDir;
  for (const auto& x : *found) byDir[x.Dir] = x;
  ASSERT_TRUE(byDir.contains("."));
  // The root skill takes its folder's name, ".", and gets no slug from it. Draft checks the slug
  // before the description, so its message is about the name although the description is missing
  // too.
  EXPECT_EQ(byDir["."].Name, ".");
  EXPECT_EQ(byDir["."].FileCount(), 1);
  auto root = gh->Draft(*gh->Fetch(ctx, m, byDir["."]), "u1");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().What(), "could not make a usable name from \".\"");

  auto bundle = gh->Fetch(ctx, m, byDir["skills/nodesc"]);
  auto nodesc = gh->Draft(*bundle, "u1");
  ASSERT_FALSE(nodesc);
  EXPECT_TRUE(nodesc.error().What().starts_with("this skill has no description."));
  // Filling in the found description is enough for Draft to accept the bundle; the spaces around
  // it are trimmed.
  bundle->Found.Description = " Converts PDFs ";
  EXPECT_EQ(gh->Draft(*bundle, "u1")->Description, "Converts PDFs");

  auto review = gh->Draft(*gh->Fetch(ctx, m, byDir[".claude/skills/Review Tool"]), "u1");
  ASSERT_TRUE(review) << review.error().What();
  EXPECT_EQ(review->Source, session.BaseURL() + "/web/acme/tools");
  // The commit is stored, not a branch name, so later checks have a fixed point to compare with.
  EXPECT_EQ(review->SourceRef, first);
  EXPECT_EQ(review->SourceDir, ".claude/skills/Review Tool");
  EXPECT_EQ(review->License, "MIT");
  EXPECT_EQ(review->Trust, "imported");
  EXPECT_FALSE(review->Enabled);
  EXPECT_TRUE(gh->IsSourceAddress(review->Source));

  // The stored skill, as the import leaves it.
  Skill s{.Slug = review->Slug, .Source = review->Source, .SourceRef = review->SourceRef,
          .SourceDir = review->SourceDir};
  // The rows need only path and size, the two things CheckUpdate compares.
  std::vector<SkillFile> rows;
  for (const auto& file : review->Files) rows.push_back({.Path = file.Path, .Bytes = file.Bytes});
  EXPECT_EQ(gh->DirFor(s), ".claude/skills/Review Tool");
  auto same = gh->CheckUpdate(ctx, s, gh->DirFor(s), rows);
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_FALSE(same->Available);
  EXPECT_FALSE(UpdateJSON(*same).contains("changed"));

  // A commit outside the skill's folder counts as an update with no changed file.
  f.write("docs/x.md", "elsewhere");
  f.commit();
  auto moved = gh->CheckUpdate(ctx, s, gh->DirFor(s), rows);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->Available);
  EXPECT_TRUE(moved->Changed.empty());

  // The skill still records the first commit. The stored logo is gone from the tree and new.md was
  // never stored, while SKILL.md keeps its size and so is not listed.
  f.remove(".claude/skills/Review Tool/assets/logo.png");
  f.write(".claude/skills/Review Tool/new.md", "new");
  f.commit();
  auto changed = gh->CheckUpdate(ctx, s, gh->DirFor(s), rows);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Changed, std::vector<std::string>({"assets/logo.png (removed)", "new.md"}));
  // Without a source the check ends before any request is made.
  Skill authored{.Slug = "x"};
  EXPECT_EQ(gh->CheckUpdate(ctx, authored, "skills/x", {}).error().What(), "this skill did not come from a repository");
}

}  // namespace
}  // namespace murvo::skills
