/*
 * Turns a folder into a run plan by reading a few known files and matching them against ordered
 * rules. A usable saved plan wins; otherwise the rule sets run on the folder itself, then on its
 * visible sub-folders in sorted order, and a documents or files plan is the last resort. The first
 * match ends the search, so the order of the rules is part of the result. File contents come
 * through read_text, which makes a missing, oversized, non-regular or non-UTF-8 file look the
 * same: absent.
 */
#include "desktop/src/detect/detect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>

#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace fenwy::detect {

namespace base = murvo::base;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSaved = ".murvo/run.json";
constexpr std::string_view kBuiltSites[] = {"dist", "build", "out", "public", "site", "_site"};
// Sub-folders detect_auto does not search as projects. The built-site names are also here:
// detect_dir looks into them for an index.html, and that is the only way they count.
constexpr std::string_view kSkipped[] = {"node_modules", "venv", "__pycache__", "dist", "build", "out", "public", "site", "_site"};
// Compared with a lowercased extension without its dot, so entries must be written that way.
constexpr std::string_view kDocuments[] = {"md", "csv", "tsv", "txt", "pdf", "png", "jpg", "jpeg", "gif", "svg", "webp", "ipynb"};

bool stat_ok(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }
// Accepts an entry of whatever type, so a folder named yarn.lock counts; links are followed, so a
// dangling one does not.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return stat_ok(p, st);
}
bool is_file(const fs::path& p) {
  struct stat st;
  return stat_ok(p, st) && S_ISREG(st.st_mode);
}
bool is_folder(const fs::path& p) {
  struct stat st;
  return stat_ok(p, st) && S_ISDIR(st.st_mode);
}

// An unreadable file arrives as nullopt and simply does not match.
bool contains(const std::optional<std::string>& text, std::string_view needle) {
  return text && text->find(needle) != std::string::npos;
}

// Entry names of a folder (with invalid UTF-8 replaced), "." and ".." left out.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list, just like an empty one.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(base::ToValidUTF8(n));
  }
  ::closedir(d);
  return out;
}

// Raw entry names, for the file tests that must name the entry exactly.
std::vector<std::string> raw_entries(const fs::path& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Callers rule out negative runes first, because isalnum is undefined for most negative values.
// Without a UTF-8 locale, non-ASCII runes count as not alphanumeric.
bool unicode_alnum(int32_t r) {
  if (r < 0x80) return std::isalnum(r) != 0;
  locale_t loc = base::detail::UTF8Locale();
  return loc && iswalnum_l(static_cast<wint_t>(r), loc) != 0;
}

// Returns views into the text, which must outlive them. Empty text gives one empty line, and a
// final newline gives an empty last line. A "\r" is dropped only before "\n": "a\r\nb\r" gives "a"
// and "b\r".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string module_of(std::string name) {
  while (name.ends_with(".py")) name.resize(name.size() - 3);
  return name;
}

// The variable assigned FastAPI( in the source, "app" when none is.
std::string fastapi_variable(const fs::path& source) {
  auto text = read_text(source);
  if (!text) return "app";
  for (auto line : lines(*text)) {
    // Only the first "=" splits the line, so "x == FastAPI(" leaves "= FastAPI(" on the right and
    // does not match.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view left = base::TrimSpaceUnicode(line.substr(0, eq));
    std::string_view right = line.substr(eq + 1);
    // The start of the right side only.
    while (!right.empty()) {
      auto [r, n] = base::DecodeRune(right, 0);
      if (r < 0 || !base::IsSpaceRune(r)) break;
      right.remove_prefix(n);
    }
    if (!right.starts_with("FastAPI(") || left.empty()) continue;
    // The left side must be a bare name. "app: FastAPI = FastAPI()" fails on the colon and
    // "self.app = FastAPI()" on the dot, and the search goes on to later lines.
    bool word = true;
    for (size_t i = 0; i < left.size() && word;) {
      auto [r, n] = base::DecodeRune(left, i);
      word = r == '_' || (r >= 0 && unicode_alnum(r));
      i += n;
    }
    if (word) return std::string(left);
  }
  return "app";
}

RunPlan plain(Kind kind, std::string label, std::string reason) {
  RunPlan p;
  p.kind = kind;
  p.label = std::move(label);
  p.reasons.push_back(std::move(reason));
  return p;
}

}  // namespace

std::optional<std::string> read_text(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  // The check uses the open descriptor, so it describes the very file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileBytes) {
    std::string buf;
    // One byte above the limit: a file of exactly kMaxFileBytes passes, while a full buffer shows
    // that it is too large.
    buf.resize(kMaxFileBytes + 1);
    size_t got = 0;
    bool ok = true;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A read error discards the text read so far rather than returning part of a file.
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    // A file that grew past the limit while it was read counts as too large.
    if (ok && got <= kMaxFileBytes && base::ValidUTF8(buf)) out = std::move(buf);
  }
  ::close(fd);
  return out;
}

bool declares_dependency(std::string_view text, std::string_view name) {
  for (auto line : lines(text)) {
    // The name must start the line, after spaces and quotes, which fits requirements.txt and
    // arrays with one item per line. A one-line array such as dependencies = ["flask"] declares
    // nothing here.
    line = base::TrimSpaceUnicode(line);
    while (line.starts_with('"')) line.remove_prefix(1);
    if (!line.starts_with(name)) continue;
    std::string_view rest = line.substr(name.size());
    if (rest.empty()) return true;
    auto [r, n] = base::DecodeRune(rest, 0);
    // The name must also end here: "flask-cors", "flask_login" and "flasker" are other packages,
    // while "flask>=3" and "flask[async]" match.
    if (r == '-' || r == '_') continue;
    if (r >= 0 && unicode_alnum(r)) continue;
    return true;
  }
  return false;
}

std::optional<uint16_t> scan_port(std::string_view text) {
  // The colon must directly follow a quote, so ":9000" in quotes is found and "localhost:9000" is
  // not.
  constexpr std::string_view sep = "\":";
  size_t at = text.find(sep);
  while (at != std::string_view::npos) {
    size_t begin = at + sep.size();
    size_t next = text.find(sep, begin);
    std::string_view piece = text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    if (digits > 0 && digits < piece.size() && piece[digits] == '"') {
      uint64_t v = 0;
      bool small = true;
      for (size_t i = 0; i < digits && small; ++i) {
        v = v * 10 + static_cast<uint64_t>(piece[i] - '0');
        // Stopping once the value passes 65535 keeps a long run of digits from overflowing.
        // "70000" is passed over and the search moves to the next separator; 0 is accepted.
        small = v <= 65535;
      }
      if (small) return static_cast<uint16_t>(v);
    }
    at = next;
  }
  return std::nullopt;
}

std::optional<std::string> find_source(const fs::path& folder, const std::vector<std::string>& candidates,
                                       std::string_view needle) {
  // The order of the candidates decides when several match, and the name returned is relative to
  // the folder.
  for (const auto& c : candidates)
    if (contains(read_text(folder / c), needle)) return c;
  return std::nullopt;
}

std::optional<RunPlan> detect_node(const fs::path& folder) {
  auto text = read_text(folder / "package.json");
  if (!text) return std::nullopt;
  // Parsing without exceptions yields a discarded value for bad JSON, so the other rule sets still
  // get their turn.
  ojson pkg = ojson::parse(*text, nullptr, false);
  if (pkg.is_discarded() || !pkg.is_object()) return std::nullopt;
  auto scripts = pkg.find("scripts");
  if (scripts == pkg.end() || !scripts->is_object()) return std::nullopt;
  std::string script, script_text;
  // The first name present wins, even if its value is not a string; script_text then stays empty
  // and only the dependencies can tell the framework.
  for (const char* name : {"dev", "start", "serve", "preview"}) {
    auto it = scripts->find(name);
    if (it == scripts->end()) continue;
    script = name;
    if (it->is_string()) script_text = it->get<std::string>();
    break;
  }
  if (script.empty()) return std::nullopt;
  // pnpm and yarn are chosen only when their lock file is there, which is what the frozen install
  // below relies on.
  std::string manager = entry_exists(folder / "pnpm-lock.yaml") ? "pnpm" : entry_exists(folder / "yarn.lock") ? "yarn" : "npm";
  RunPlan p;
  p.kind = Kind::NodeWeb;
  p.label = "Node app";
  if (manager == "npm")
    p.install = {"npm", "install", "--prefer-offline", "--no-audit", "--no-fund"};
  else
    p.install = {manager, "install", "--frozen-lockfile"};
  p.command = {manager, "run", script};
  p.reasons.push_back("package.json has a \"" + script + "\" script");
  auto has_dep = [&](const char* name) {
    for (const char* member : {"dependencies", "devDependencies"}) {
      auto it = pkg.find(member);
      if (it != pkg.end() && it->is_object() && it->contains(name)) return true;
    }
    return false;
  };
  uint16_t port = 3000;
  std::vector<std::string> extra;
  // A substring test, so a "vitest" script also counts as Vite; Vite is tried before Next.js.
  if (script_text.find("vite") != std::string::npos || has_dep("vite")) {
    p.label = "Vite app";
    port = 5173;
    extra = {"--host", "0.0.0.0", "--port", "5173"};
  } else if (script_text.find("next") != std::string::npos || has_dep("next")) {
    p.label = "Next.js app";
    extra = {"-H", "0.0.0.0", "-p", "3000"};
  } else if (script_text.find("react-scripts") != std::string::npos) {
    p.label = "React app";
    // react-scripts takes its address from HOST rather than a flag, and BROWSER=none stops it from
    // opening a browser.
    p.env["HOST"] = "0.0.0.0";
    p.env["BROWSER"] = "none";
  } else {
    p.env["HOST"] = "0.0.0.0";
  }
  p.port = port;
  p.env["PORT"] = std::to_string(port);
  if (!extra.empty()) {
    // npm hands arguments to the script only after "--"; pnpm and yarn pass them on directly.
    if (manager == "npm") p.command.push_back("--");
    p.command.insert(p.command.end(), extra.begin(), extra.end());
  }
  // Cuts the four characters of " app": "Next.js app" gives "Uses Next.js".
  if (p.label != "Node app") p.reasons.push_back("Uses " + p.label.substr(0, p.label.size() - 4));
  return p;
}

std::optional<RunPlan> detect_python(const fs::path& folder) {
  auto req = read_text(folder / "requirements.txt");
  auto pyproject = read_text(folder / "pyproject.toml");
  bool manage = entry_exists(folder / "manage.py");
  if (!req && !pyproject && !manage) return std::nullopt;
  // Lowercased because the names searched for are lowercase and files may say "Django". The
  // newline keeps the last requirement from joining the first line of pyproject.toml.
  std::string deps = base::ToLowerUnicode(req.value_or("") + "\n" + pyproject.value_or(""));
  RunPlan p;
  p.kind = Kind::PythonWeb;
  if (req) {
    p.install = {"pip", "install", "-r", "requirements.txt"};
    p.reasons.push_back("Found requirements.txt");
  } else if (pyproject) {
    p.install = {"pip", "install", "."};
    p.reasons.push_back("Found pyproject.toml");
  }
  // Decides before the dependencies are looked at; with manage.py alone, install stays empty.
  if (manage) {
    p.label = "Django app";
    p.port = 8000;
    p.command = {"python", "manage.py", "runserver", "0.0.0.0:8000"};
    p.reasons.push_back("Found manage.py");
    return p;
  }
  // The first framework declared settles the matter: if its source is not found, the result is
  // nothing and later frameworks are not tried.
  for (const char* fw : {"django", "streamlit", "fastapi", "flask"}) {
    if (!declares_dependency(deps, fw)) continue;
    std::string_view name = fw;
    if (name == "django") return std::nullopt;
    if (name == "streamlit") {
      auto src = find_source(folder, {"streamlit_app.py", "app.py", "main.py"}, "streamlit");
      if (!src) return std::nullopt;
      p.label = "Streamlit app";
      p.port = 8501;
      p.command = {"streamlit", "run", *src, "--server.address", "0.0.0.0", "--server.port", "8501",
                   "--server.headless", "true"};
      p.reasons.push_back("Streamlit app in " + *src);
    } else if (name == "fastapi") {
      auto src = find_source(folder, {"main.py", "app.py", "server.py", "api.py"}, "FastAPI(");
      if (!src) return std::nullopt;
      p.label = "FastAPI app";
      p.port = 8000;
      // With "api = FastAPI(" in app.py, this becomes "app:api".
      p.command = {"uvicorn", module_of(*src) + ":" + fastapi_variable(folder / *src), "--host", "0.0.0.0", "--port",
                   "8000", "--reload"};
      p.reasons.push_back("FastAPI app in " + *src);
    } else {
      auto src = find_source(folder, {"app.py", "main.py", "server.py", "wsgi.py"}, "Flask(");
      if (!src) return std::nullopt;
      p.label = "Flask app";
      p.port = 5000;
      p.command = {"flask", "--app", module_of(*src), "run", "--host", "0.0.0.0", "--port", "5000", "--debug"};
      p.reasons.push_back("Flask app in " + *src);
    }
    return p;
  }
  return std::nullopt;
}

std::optional<RunPlan> detect_go(const fs::path& folder) {
  if (!is_file(folder / "go.mod")) return std::nullopt;
  std::string package, reason;
  std::optional<std::string> main_text = read_text(folder / "main.go");
  if (contains(main_text, "package main")) {
    package = ".";
    reason = "main.go";
  } else {
    main_text.reset();
    auto names = raw_entries(folder / "cmd");
    // readdir promises no order, so sorting makes the choice repeatable: cmd/a comes before cmd/b.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      auto t = read_text(folder / "cmd" / n / "main.go");
      if (!contains(t, "package main")) continue;
      package = "./cmd/" + base::ToValidUTF8(n);
      reason = "cmd/" + base::ToValidUTF8(n) + "/main.go";
      main_text = std::move(t);
      break;
    }
    if (package.empty()) return std::nullopt;
  }
  // The port found in the source, or 8080, goes into both PORT and the plan, so the two agree.
  uint16_t port = main_text ? scan_port(*main_text).value_or(8080) : 8080;
  RunPlan p;
  p.kind = Kind::GoWeb;
  p.label = "Go app";
  p.install = {"go", "mod", "download"};
  p.command = {"go", "run", package};
  p.env["PORT"] = std::to_string(port);
  p.port = port;
  p.reasons = {"Found go.mod", "package main in " + reason};
  return p;
}

std::optional<RunPlan> detect_dir(const fs::path& folder) {
  if (auto p = detect_node(folder)) return p;
  if (auto p = detect_python(folder)) return p;
  if (auto p = detect_go(folder)) return p;
  if (is_file(folder / "index.html")) return plain(Kind::Static, "Website", "Found index.html");
  for (auto site : kBuiltSites) {
    if (!is_file(folder / site / "index.html")) continue;
    RunPlan p = plain(Kind::Static, "Built site", "Found " + std::string(site) + "/index.html");
    p.root = site;
    return p;
  }
  return std::nullopt;
}

RunPlan detect_auto(const fs::path& folder) {
  if (auto p = detect_dir(folder)) return *p;
  std::vector<std::string> candidates;
  auto names = raw_entries(folder);
  for (const auto& n : names) {
    // Dot folders are left out too, which covers .murvo itself.
    if (n.starts_with('.') || std::find(std::begin(kSkipped), std::end(kSkipped), n) != std::end(kSkipped)) continue;
    if (is_folder(folder / n)) candidates.push_back(n);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& n : candidates) {
    auto p = detect_dir(folder / n);
    if (!p) continue;
    std::string name = base::ToValidUTF8(n);
    // The plan's root was relative to the sub-folder: "dist" found in web becomes "web/dist".
    p->root = p->root.empty() ? name : name + "/" + p->root;
    p->reasons.push_back("Project is in " + name + "/");
    return *p;
  }
  for (const auto& n : entries(folder)) {
    size_t dot = n.rfind('.');
    // A dot at the start marks a hidden name, so ".md" has no extension and is no document.
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = base::ToLower(n.substr(dot + 1));
    if (std::find(std::begin(kDocuments), std::end(kDocuments), ext) != std::end(kDocuments))
      return plain(Kind::Document, "Documents", "Holds documents to view");
  }
  return plain(Kind::Files, "Files", "Nothing runnable found");
}

RunPlan detect(const fs::path& folder) {
  auto text = read_text(folder / kSaved);
  if (!text) return detect_auto(folder);
  auto plan = decode(std::string_view(*text));
  // Decoding does not settle whether the root stays inside the folder, so that is checked here;
  // "a/../.." sends us back to detection. Whether the root exists is not checked.
  if (!plan || !valid_root(plan->root)) return detect_auto(folder);
  plan->reasons.insert(plan->reasons.begin(), "Set in .murvo/run.json");
  return *plan;
}

}  // namespace fenwy::detect
