/*
 * Checks the run plan's text format and the detection rules against real folders under /tmp. Most
 * detection cases are table rows of files to create and the plan expected: each row gets its own
 * Drive, detect runs on it, and expect_plan compares the result. Many rows set two rival signs
 * side by side, so a change in the order of the rules shows up as a failed row. The last tests
 * cover a saved plan, usable or not, and files that must be treated as absent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/detect/detect.hpp"

namespace fenwy::detect {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using V = std::vector<std::string>;

// A fresh folder with the files given as path -> content ("/" at the end: a folder).
class Drive {
 public:
  explicit Drive(std::initializer_list<std::pair<std::string, std::string>> files) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/fenwy-detect-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const auto& [p, c] : files) put(p, c);
  }
  // remove_all deletes a symbolic link itself and not its target, so the link to /dev/zero made
  // below can go this way.
  ~Drive() { fs::remove_all(root_); }
  // Replaces the content when the file already exists, which the saved-plan test uses to try
  // several texts in one folder.
  void put(const std::string& p, const std::string& c) {
    if (p.ends_with('/')) {
      fs::create_directories(root_ / p);
      return;
    }
    // Creates the parents, so a row can name "cmd/a/main.go" without listing its folders.
    fs::create_directories((root_ / p).parent_path());
    std::ofstream(root_ / p) << c;
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

TEST(RunPlanTest, ValidRoot) {
  // Empty means the folder itself. Only a whole ".." component counts, so "..x" passes, and a
  // backslash is an ordinary character, which makes "a\..\b" a single name.
  for (const char* ok : {"", "web", "web/", "./web", "a//b", "..x", "a\\..\\b"}) EXPECT_TRUE(valid_root(ok)) << ok;
  // "a/../b" would stay inside the folder but is refused as well: a ".." component is enough.
  for (const char* bad : {"/web", "../x", "web/..", "a/../b", ".."}) EXPECT_FALSE(valid_root(bad)) << bad;
}

TEST(RunPlanTest, DecodeCases) {
  // The rows that decode show that only "kind" is required, that unknown keys are ignored and that
  // a null port is accepted. 65535 is the highest port tried and passes; 70000, a negative number,
  // a fraction and a string do not. A repeated key is an error at the top level and inside "env"
  // alike.
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"kind":"static"})", nullptr},
      {R"({"kind":"go-web","note":"x"})", nullptr},
      {R"({"kind":"node-web","port":null})", nullptr},
      {R"({"kind":"node-web","port":65535})", nullptr},
      {R"({"root":"web"})", "the run plan has no \"kind\""},
      {R"({"kind":"vue"})", "the run plan's kind \"vue\" is not one of"},
      {R"({"kind":"node-web","port":70000})", "the run plan's \"port\" must be"},
      {R"({"kind":"node-web","port":-1})", "the run plan's \"port\" must be"},
      {R"({"kind":"node-web","port":"80"})", "the run plan's \"port\" must be"},
      {R"({"kind":"node-web","port":80.5})", "the run plan's \"port\" must be"},
      {R"({"kind":"node-web","env":{"A":1}})", "the run plan's \"env\" must be"},
      {R"({"kind":"node-web","command":["a",2]})", "the run plan's \"command\" must be"},
      {R"({"kind":"node-web","root":3})", "the run plan's \"root\" must be"},
      {R"({"kind":"node-web","port":1,"port":2})", "the run plan gives \"port\" twice"},
      {R"({"kind":"node-web","env":{"A":"1","A":"2"}})", "the run plan gives \"A\" twice"},
      {R"({"kind":)", "the run plan is not valid JSON"},
      {R"(["static"])", "the run plan must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = decode(std::string_view(c.text));
    if (!c.error) {
      // The error is streamed only if the expectation fails, which is when r holds one.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().What();
    } else {
      // Must be fatal, since the next line reads the error and there is none on a decoded plan.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only the start is compared, so the rest of a message, such as the list of kinds, may
      // change freely.
      EXPECT_THAT(r.error().What(), ::testing::StartsWith(c.error)) << c.text;
    }
  }
  auto p = decode(std::string_view(R"({"kind":"static"})"));
  // The fields not named here keep their defaults, so this also shows that decoding fills in
  // nothing for absent keys.
  EXPECT_EQ(*p, RunPlan{.kind = Kind::Static});
  EXPECT_FALSE(p->port);
}

TEST(RunPlanTest, EncodesAllKeysInOrderAndDropsUnknownOnes) {
  // PORT comes before HOST here but after it in the output: env is written in key order, whatever
  // the input had. "note" disappears, and absent keys are written out as empty values or null.
  auto p = decode(std::string_view(R"({"kind":"go-web","note":"x","env":{"PORT":"1","HOST":"h"}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(encode(*p),
            R"({"kind":"go-web","root":"","label":"","install":[],"command":[],"env":{"HOST":"h","PORT":"1"},"port":null,"reasons":[]})");
  RunPlan site{.kind = Kind::Static, .root = "dist", .label = "Built site"};
  // The second argument asks for the indented form, with two spaces per level; empty lists and
  // objects stay on one line.
  EXPECT_EQ(encode(site, true), R"({
  "kind": "static",
  "root": "dist",
  "label": "Built site",
  "install": [],
  "command": [],
  "env": {},
  "port": null,
  "reasons": []
})");
  // What is written reads back to the same plan.
  RunPlan full{Kind::NodeWeb, "web", "Vite app", {"npm", "i"}, {"npm", "run", "dev"}, {{"PORT", "5173"}}, 5173, {"r"}};
  // Each field of full holds a non-default value, so one that was lost in writing or reading would
  // break the equality.
  EXPECT_EQ(*decode(std::string_view(encode(full, true))), full);
}

// One table row: the files to create and the plan they should lead to. install and env are not
// part of it, so expect_plan does not compare them.
struct DirCase {
  const char* name;
  // Passed to Drive::put in this order; a name ending in "/" makes a folder.
  std::vector<std::pair<std::string, std::string>> files;
  Kind kind;
  std::string label, root;
  V command;
  std::optional<uint16_t> port;
  V reasons;
};

// Uses non-fatal checks, so one run lists each field that differs, along with the row's name.
void expect_plan(const DirCase& c, const RunPlan& p) {
  EXPECT_EQ(p.kind, c.kind) << c.name;
  EXPECT_EQ(p.label, c.label) << c.name;
  EXPECT_EQ(p.root, c.root) << c.name;
  EXPECT_EQ(p.command, c.command) << c.name;
  EXPECT_EQ(p.port, c.port) << c.name;
  EXPECT_EQ(p.reasons, c.reasons) << c.name;
}

TEST(DetectTest, RuleSets) {
  const std::string vite_pkg = R"({"scripts":{"dev":"vite"}})";
  // Some rows rest on details of the matching. "vitest" contains "vite", so it becomes a Vite app
  // on 5173. The numeric dev script still selects "dev", but its framework has to come from
  // devDependencies. In the Go rows ":70000" exceeds 65535 and ":81" is taken, while ":80a" is not
  // closed by a quote after its digits and leaves the default 8080. README.MD is a document
  // because extensions are lowercased first.
  std::vector<DirCase> cases = {
      {"only build and test scripts fall through to the website",
       {{"package.json", R"({"scripts":{"build":"x","test":"y"}})"}, {"index.html", "<p>"}},
       Kind::Static, "Website", "", {}, std::nullopt, {"Found index.html"}},
      {"dev wins over start",
       {{"package.json", R"({"scripts":{"start":"node s.js","dev":"node d.js"}})"}},
       Kind::NodeWeb, "Node app", "", {"npm", "run", "dev"}, 3000, {"package.json has a \"dev\" script"}},
      {"a numeric dev script with vite among the dependencies",
       {{"package.json", R"({"scripts":{"dev":5},"devDependencies":{"vite":"5"}})"}},
       Kind::NodeWeb, "Vite app", "", {"npm", "run", "dev", "--", "--host", "0.0.0.0", "--port", "5173"}, 5173,
       {"package.json has a \"dev\" script", "Uses Vite"}},
      {"pnpm wins over yarn; no -- for pnpm",
       {{"package.json", vite_pkg}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
       Kind::NodeWeb, "Vite app", "", {"pnpm", "run", "dev", "--host", "0.0.0.0", "--port", "5173"}, 5173,
       {"package.json has a \"dev\" script", "Uses Vite"}},
      {"a folder named yarn.lock counts",
       {{"package.json", vite_pkg}, {"yarn.lock/", ""}},
       Kind::NodeWeb, "Vite app", "", {"yarn", "run", "dev", "--host", "0.0.0.0", "--port", "5173"}, 5173,
       {"package.json has a \"dev\" script", "Uses Vite"}},
      {"vitest makes a Vite app",
       {{"package.json", R"({"scripts":{"start":"vitest"}})"}},
       Kind::NodeWeb, "Vite app", "", {"npm", "run", "start", "--", "--host", "0.0.0.0", "--port", "5173"}, 5173,
       {"package.json has a \"start\" script", "Uses Vite"}},
      {"next only in devDependencies",
       {{"package.json", R"({"scripts":{"serve":"x"},"devDependencies":{"next":"14"}})"}},
       Kind::NodeWeb, "Next.js app", "", {"npm", "run", "serve", "--", "-H", "0.0.0.0", "-p", "3000"}, 3000,
       {"package.json has a \"serve\" script", "Uses Next.js"}},
      {"react-scripts only in dependencies is a plain Node app",
       {{"package.json", R"({"scripts":{"start":"x"},"dependencies":{"react-scripts":"5"}})"}},
       Kind::NodeWeb, "Node app", "", {"npm", "run", "start"}, 3000, {"package.json has a \"start\" script"}},
      {"react-scripts in the script",
       {{"package.json", R"({"scripts":{"start":"react-scripts start"}})"}},
       Kind::NodeWeb, "React app", "", {"npm", "run", "start"}, 3000,
       {"package.json has a \"start\" script", "Uses React"}},
      {"node wins over go",
       {{"package.json", R"({"scripts":{"start":"x"}})"}, {"go.mod", "module x"}, {"main.go", "package main"}},
       Kind::NodeWeb, "Node app", "", {"npm", "run", "start"}, 3000, {"package.json has a \"start\" script"}},
      {"go: first quoted address decides",
       {{"go.mod", "m"}, {"main.go", "package main\nhttp.ListenAndServe(\":9000\", nil)\nx(\":7000\")"}},
       Kind::GoWeb, "Go app", "", {"go", "run", "."}, 9000, {"Found go.mod", "package main in main.go"}},
      {"go: port 0", {{"go.mod", "m"}, {"main.go", "package main \":0\""}},
       Kind::GoWeb, "Go app", "", {"go", "run", "."}, 0, {"Found go.mod", "package main in main.go"}},
      {"go: 70000 passed over", {{"go.mod", "m"}, {"main.go", "package main \":70000\" \":81\""}},
       Kind::GoWeb, "Go app", "", {"go", "run", "."}, 81, {"Found go.mod", "package main in main.go"}},
      {"go: a letter before the quote is no port", {{"go.mod", "m"}, {"main.go", "package main \":80a\""}},
       Kind::GoWeb, "Go app", "", {"go", "run", "."}, 8080, {"Found go.mod", "package main in main.go"}},
      {"go: cmd entries sorted",
       {{"go.mod", "m"}, {"main.go", "package other"}, {"cmd/b/main.go", "package main"}, {"cmd/a/main.go", "package main"}},
       Kind::GoWeb, "Go app", "", {"go", "run", "./cmd/a"}, 8080, {"Found go.mod", "package main in cmd/a/main.go"}},
      {"go.mod without main beside index.html",
       {{"go.mod", "m"}, {"main.go", "package lib"}, {"index.html", ""}},
       Kind::Static, "Website", "", {}, std::nullopt, {"Found index.html"}},
      {"built site: build before out",
       {{"out/index.html", ""}, {"build/index.html", ""}},
       Kind::Static, "Built site", "build", {}, std::nullopt, {"Found build/index.html"}},
      {"sub-folder app", {{"web/index.html", ""}, {"notes.md", ""}},
       Kind::Static, "Website", "web", {}, std::nullopt, {"Found index.html", "Project is in web/"}},
      {"built site of a sub-folder", {{"web/dist/index.html", ""}},
       Kind::Static, "Built site", "web/dist", {}, std::nullopt, {"Found dist/index.html", "Project is in web/"}},
      {"sub-folders a wins over b", {{"b/index.html", ""}, {"a/go.mod", ""}, {"a/main.go", "package main"}},
       Kind::GoWeb, "Go app", "a", {"go", "run", "."}, 8080,
       {"Found go.mod", "package main in main.go", "Project is in a/"}},
      {"hidden and node_modules never found", {{".hidden/index.html", ""}, {"node_modules/index.html", ""}},
       Kind::Files, "Files", "", {}, std::nullopt, {"Nothing runnable found"}},
      {"a document", {{"README.MD", ""}}, Kind::Document, "Documents", "", {}, std::nullopt, {"Holds documents to view"}},
      {"a zip only", {{"a.zip", ""}}, Kind::Files, "Files", "", {}, std::nullopt, {"Nothing runnable found"}},
      {"a file named .md", {{".md", ""}}, Kind::Files, "Files", "", {}, std::nullopt, {"Nothing runnable found"}},
      {"documents only in a sub-folder", {{"docs/a.md", ""}}, Kind::Files, "Files", "", {}, std::nullopt,
       {"Nothing runnable found"}},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so files of one case cannot affect the next.
    Drive d({});
    for (const auto& [p, t] : c.files) d.put(p, t);
    // Goes through detect rather than detect_auto; with no saved plan in these folders, it must
    // fall through to looking.
    expect_plan(c, detect(d.path()));
  }
}

TEST(DetectTest, PythonRules) {
  // Rows where no Python plan results end in one of two ways: requirements.txt is itself a .txt
  // file and so gives "Documents", while pyproject.toml and .py files are not documents and give
  // "Files". In the FastAPI row main.py lacks "FastAPI(", so app.py is used; its first line has
  // "app: FastAPI" before the "=", which is no bare name, so the second line supplies "app:api".
  std::vector<DirCase> cases = {
      {"only manage.py", {{"manage.py", ""}}, Kind::PythonWeb, "Django app", "",
       {"python", "manage.py", "runserver", "0.0.0.0:8000"}, 8000, {"Found manage.py"}},
      {"django without manage.py is nothing, even beside flask",
       {{"requirements.txt", "Django\nflask\n"}, {"app.py", "Flask(__name__)"}}, Kind::Document, "Documents", "", {},
       std::nullopt, {"Holds documents to view"}},
      {"streamlit before fastapi; no streamlit source is nothing",
       {{"requirements.txt", "streamlit\nfastapi"}, {"main.py", "app = FastAPI()"}, {"notes.txt", ""}},
       Kind::Document, "Documents", "", {}, std::nullopt, {"Holds documents to view"}},
      {"fastapi in app.py with its variable",
       {{"requirements.txt", "fastapi==0.1"}, {"pyproject.toml", ""}, {"main.py", "print()"},
        {"app.py", "app: FastAPI = FastAPI()\napi = FastAPI(title='x')\r\n"}},
       Kind::PythonWeb, "FastAPI app", "", {"uvicorn", "app:api", "--host", "0.0.0.0", "--port", "8000", "--reload"},
       8000, {"Found requirements.txt", "FastAPI app in app.py"}},
      {"flask in wsgi.py from pyproject",
       {{"pyproject.toml", "dependencies = [\n  \"flask>=3\",\n]"}, {"wsgi.py", "app = Flask(__name__)"}},
       Kind::PythonWeb, "Flask app", "", {"flask", "--app", "wsgi", "run", "--host", "0.0.0.0", "--port", "5000", "--debug"},
       5000, {"Found pyproject.toml", "Flask app in wsgi.py"}},
      {"a one-line dependency list declares nothing",
       {{"pyproject.toml", "dependencies = [\"flask\"]"}, {"app.py", "Flask("}}, Kind::Files, "Files", "", {},
       std::nullopt, {"Nothing runnable found"}},
      {"the needle is case-sensitive",
       {{"requirements.txt", "streamlit"}, {"app.py", "import Streamlit"}}, Kind::Document, "Documents", "", {},
       std::nullopt, {"Holds documents to view"}},
      {"streamlit", {{"requirements.txt", "Streamlit"}, {"main.py", "import streamlit"}}, Kind::PythonWeb,
       "Streamlit app", "",
       {"streamlit", "run", "main.py", "--server.address", "0.0.0.0", "--server.port", "8501", "--server.headless", "true"},
       8501, {"Found requirements.txt", "Streamlit app in main.py"}},
  };
  for (const auto& c : cases) {
    Drive d({});
    for (const auto& [p, t] : c.files) d.put(p, t);
    expect_plan(c, detect(d.path()));
  }
}

TEST(DetectTest, DeclaresDependency) {
  // The character after the name decides: "=", ">", "[" or the end of the line accept it, while
  // "-", "_" and letters mean another package. "flaské" needs the Unicode check, since its last
  // letter is not ASCII.
  struct {
    const char* line;
    bool yes;
  } cases[] = {{"flask", true},       {"flask==3.0.2", true}, {"flask>=2,<4", true},       {"flask[async]", true},
               {"\"flask>=3\",", true}, {"flask-cors", false},  {"flask_login", false},     {"flasker", false},
               {"dependencies = [\"flask\"]", false}, {"  flask  ", true}, {"flaské", false}};
  for (const auto& c : cases) EXPECT_EQ(declares_dependency(c.line, "flask"), c.yes) << c.line;
  // The dependency may stand on a later line, and Windows line endings must not get in the way.
  EXPECT_TRUE(declares_dependency("other\r\nflask\r\n", "flask"));
}

TEST(DetectTest, SavedPlan) {
  Drive d({{"index.html", ""}});
  // The root names a folder that does not exist and the folder also holds an index.html, yet the
  // saved plan is taken as it stands. Its own reasons are kept after the added one.
  d.put(".murvo/run.json", R"({"kind":"node-web","root":"missing","command":["x"],"port":1,"reasons":["mine"]})");
  auto p = detect(d.path());
  EXPECT_EQ(p.kind, Kind::NodeWeb);
  EXPECT_EQ(p.root, "missing");
  EXPECT_THAT(p.reasons, ElementsAre("Set in .murvo/run.json", "mine"));
  // Looking ignores the saved file, so the index.html decides.
  EXPECT_EQ(detect_auto(d.path()).label, "Website");
  // A root that climbs out, broken JSON, a missing kind and a repeated key each lead back to
  // detection, with no error shown.
  for (const char* bad : {R"({"kind":"static","root":"a/../.."})", "{not json", R"({"root":"x"})",
                          R"({"kind":"static","kind":"files"})"}) {
    d.put(".murvo/run.json", bad);
    EXPECT_EQ(detect(d.path()).label, "Website") << bad;
  }
}

// A planted FIFO, a link to a device and an oversized file count as absent
// and never hang detection.
TEST(DetectTest, ReadsOnlyBoundedRegularFiles) {
  Drive d({{"index.html", ""}});
  // Nothing ever writes to this FIFO, so a plain blocking open would wait forever.
  ASSERT_EQ(::mkfifo((d.path() / "package.json").c_str(), 0600), 0);
  // The link is followed to a character device, which fails the regular-file check; reading it
  // would never reach an end.
  fs::create_symlink("/dev/zero", d.path() / "requirements.txt");
  d.put("go.mod", "m");
  // The 13 characters of "package main " put the file just over the limit. go.mod is present, so
  // the Go rules do run, but they find no main package and index.html decides.
  d.put("main.go", "package main " + std::string(kMaxFileBytes, 'x'));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(d.path()).label, "Website");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  d.put("notes.txt", "ok");
  EXPECT_EQ(read_text(d.path() / "notes.txt"), "ok");
  // The byte 0xff cannot occur in UTF-8, so the file counts as unreadable although it is small and
  // regular.
  d.put("bad.txt", "\xff");
  EXPECT_FALSE(read_text(d.path() / "bad.txt"));
}

}  // namespace
}  // namespace fenwy::detect
