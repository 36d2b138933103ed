/*
 * Converts a run plan to its JSON form and back, refusing input that breaks the form. Decoding
 * from text takes two passes: the first only looks for a key given twice in one object, and the
 * second builds the tree that the other decode overload checks key by key. Encoding goes through
 * to_json, so the tree and the text share one key order.
 */
#include "desktop/src/detect/run_plan.hpp"
#include "pkg/base/errors.hpp"

#include <set>

namespace fenwy::detect {

namespace base = murvo::base;
using ojson = nlohmann::ordered_json;

namespace {

// kind_name and kind_from both read this table, so a new Kind needs a row here: without one it
// would be written as "files" and decode as Kind::Files. The error sentence in decode lists the
// same names by hand and must be kept in step.
constexpr std::pair<Kind, std::string_view> kKinds[] = {
    {Kind::Static, "static"},   {Kind::NodeWeb, "node-web"}, {Kind::PythonWeb, "python-web"},
    {Kind::GoWeb, "go-web"},    {Kind::Document, "document"}, {Kind::Files, "files"},
};

// Reader events of one JSON text: the keys of every open object, so that a
// repeated key stops the walk and is named.
class RepeatedKeys : public nlohmann::json_sax<ojson> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    scopes_.emplace_back();
    return true;
  }
  // Returning false stops the reader, so the first repeat is the one reported. Only the innermost
  // open object counts: {"a":{"b":1},"b":2} passes because each "b" goes into its own set, while
  // {"env":{"A":"1","A":"2"}} stops at the second "A".
  bool key(string_t& k) override {
    if (!scopes_.back().insert(k).second) {
      repeated = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    scopes_.pop_back();
    return true;
  }
  // An array needs no set, since each object inside it opens its own: [{"a":1},{"a":2}] holds no
  // repeat.
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  std::optional<std::string> repeated;

 private:
  std::vector<std::set<std::string>> scopes_;
};

base::Error wrong(std::string_view key, std::string_view want) {
  return base::Errorf("the run plan's \"{}\" must be {}", key, want);
}

base::Result<std::vector<std::string>> texts(const ojson& j, std::string_view key) {
  if (!j.is_array()) return base::Fail(wrong(key, "a list of texts"));
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return base::Fail(wrong(key, "a list of texts"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string_view kind_name(Kind k) {
  for (const auto& [kind, name] : kKinds)
    if (kind == k) return name;
  return "files";
}

std::optional<Kind> kind_from(std::string_view name) {
  for (const auto& [kind, n] : kKinds)
    if (n == name) return kind;
  return std::nullopt;
}

bool is_app_kind(Kind k) { return k == Kind::NodeWeb || k == Kind::PythonWeb || k == Kind::GoWeb; }

bool valid_root(std::string_view root) {
  if (root.starts_with('/')) return false;
  size_t start = 0;
  while (true) {
    size_t slash = root.find('/', start);
    // "a/../b" is refused at its second part, while "a..b" and "..." pass because the whole part
    // is compared. An empty root is one empty part and passes.
    std::string_view part = root.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

ojson to_json(const RunPlan& p) {
  ojson j = ojson::object();
  j["kind"] = kind_name(p.kind);
  j["root"] = p.root;
  j["label"] = p.label;
  j["install"] = p.install;
  j["command"] = p.command;
  ojson env = ojson::object();
  for (const auto& [k, v] : p.env) env[k] = v;  // std::map: ascending order
  j["env"] = std::move(env);
  // Tests whether a port is present, not its value, so port 0 is written as 0 and stays distinct
  // from null.
  j["port"] = p.port ? ojson(*p.port) : ojson(nullptr);
  j["reasons"] = p.reasons;
  return j;
}

std::string encode(const RunPlan& p, bool pretty) {
  // An indent of -1 gives one line. With the replace handler, bytes that are not valid UTF-8
  // become the replacement character; the default handler would throw.
  return to_json(p).dump(pretty ? 2 : -1, ' ', false, ojson::error_handler_t::replace);
}

base::Result<RunPlan> decode(const ojson& j) {
  if (!j.is_object()) return base::Fail(base::Error("the run plan must be a JSON object"));
  // Starts from the defaults, so a missing optional key keeps its default value. The first wrong
  // key ends the decoding and no partial plan is returned.
  RunPlan p;
  auto kind = j.find("kind");
  if (kind == j.end()) return base::Fail(base::Error("the run plan has no \"kind\""));
  if (!kind->is_string()) return base::Fail(wrong("kind", "a text"));
  auto k = kind_from(kind->get<std::string>());
  if (!k) return base::Fail(base::Errorf("the run plan's kind \"{}\" is not one of static, node-web, python-web, "
                                         "go-web, document and files",
                                         kind->get<std::string>()));
  p.kind = *k;
  for (auto [key, field] : {std::pair{"root", &p.root}, std::pair{"label", &p.label}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return base::Fail(wrong(key, "a text"));
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"install", &p.install}, std::pair{"command", &p.command},
                            std::pair{"reasons", &p.reasons}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    auto v = texts(*it, key);
    if (!v) return base::Fail(v.error());
    *field = std::move(*v);
  }
  if (auto it = j.find("env"); it != j.end()) {
    if (!it->is_object()) return base::Fail(wrong("env", "an object of texts"));
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return base::Fail(wrong("env", "an object of texts"));
      p.env[name] = value.get<std::string>();
    }
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    // A negative number fails here, before the unsigned read below could wrap it to a huge value.
    // The signed case admits trees built in code, where 80 may be stored as a signed integer. A
    // float such as 80.0 is refused.
    bool ok = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    if (!ok || it->get<uint64_t>() > 65535) return base::Fail(wrong("port", "a number from 0 to 65535, or null"));
    p.port = static_cast<uint16_t>(it->get<uint64_t>());
  }
  return p;
}

std::optional<std::string> repeated_key(std::string_view text) {
  // The reader's result is ignored because false may mean a repeat or malformed text; only the
  // recorded key tells them apart.
  RepeatedKeys check;
  (void)ojson::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, false);
  return check.repeated;
}

base::Result<RunPlan> decode(std::string_view text) {
  // Must come before the parse, because the finished tree keeps one value per key and no longer
  // shows the repeat.
  if (auto k = repeated_key(text)) return base::Fail(base::Errorf("the run plan gives \"{}\" twice", *k));
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  ojson j = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error("the run plan is not valid JSON"));
  return decode(j);
}

}  // namespace fenwy::detect
