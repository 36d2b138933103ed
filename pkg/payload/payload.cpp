#include "pkg/base/errors.hpp"
#include "pkg/payload/payload.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace murvo::payload {

std::string ExtractJSON(std::string_view reply) {
  std::string_view s = base::TrimSpace(reply);
  size_t open = s.find("```");
  if (open == std::string_view::npos) return std::string(s);
  size_t nl = s.find('\n', open);
  if (nl == std::string_view::npos) return std::string(s);
  size_t close = s.rfind("```");
  size_t start = nl + 1;
  if (start < close) return std::string(base::TrimSpace(s.substr(start, close - start)));
  return std::string(s);
}

namespace detail {
namespace {

using json = nlohmann::json;

// Reader events of one JSON value: remembers the keys of every open object so
// that a repeated key (after unescaping, letter case significant) stops the walk.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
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
  bool key(string_t& k) override {
    if (!scopes_.back().insert(k).second) {
      error_ = base::Errorf("duplicate key: {}", k);
      return false;
    }
    return true;
  }
  bool end_object() override {
    scopes_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = base::Error(ReaderText(ex.what()));
    return false;
  }

  const std::optional<base::Error>& error() const { return error_; }

  // The reader's message without its internal "[json.exception...] " tag.
  static std::string ReaderText(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
  }

 private:
  std::vector<std::unordered_set<std::string>> scopes_;
  std::optional<base::Error> error_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// End of the string token whose opening quote is at i.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the number token at i, following the JSON grammar exactly as the
// reader does, so "1.5.3" ends after "1.5".
size_t NumberEnd(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      i = j;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  return i;
}

// End of the (valid) JSON value that starts at i.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == 't' || c == 'n') return std::min(s.size(), i + 4);
  if (c == 'f') return std::min(s.size(), i + 5);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = StringEnd(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  return NumberEnd(s, i);
}

}  // namespace

base::Result<size_t> CheckDuplicateKeysAndFindEnd(std::string_view text) {
  // Every top-level value is walked in turn, so a repeated key is reported
  // even in a value that trails the first. A syntax error in the first value
  // is the answer; one further on only ends the walk, because anything after
  // the first value is refused as trailing data anyway.
  std::optional<size_t> first_end;
  size_t pos = SkipSpace(text, 0);
  do {
    DuplicateKeyCheck check;
    std::string_view rest = text.substr(pos);
    bool ok = json::sax_parse(rest.begin(), rest.end(), &check, nlohmann::json::input_format_t::json, false);
    if (!ok) {
      if (!first_end || (check.error() && check.error()->What().starts_with("duplicate key: ")))
        return base::Fail(check.error().value_or(base::Error("unreadable JSON")));
      break;
    }
    pos = ValueEnd(text, pos);
    if (!first_end) first_end = pos;
    pos = SkipSpace(text, pos);
  } while (pos < text.size());
  return *first_end;
}

base::Result<nlohmann::ordered_json> ParseValue(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(DuplicateKeyCheck::ReaderText(e.what())));
  }
}

bool OnlySpace(std::string_view rest) { return SkipSpace(rest, 0) == rest.size(); }

std::string KindName(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    default: return "number " + j.dump();
  }
}

base::Error TypeError(const nlohmann::ordered_json& j, const std::string& path, std::string_view want) {
  if (path.empty()) return base::Errorf("cannot unmarshal {} into a value of type {}", KindName(j), want);
  return base::Errorf("cannot unmarshal {} into field {} of type {}", KindName(j), path, want);
}

}  // namespace detail
}  // namespace murvo::payload
