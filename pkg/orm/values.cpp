// Values, time texts and the record-independent parts of declarations.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "pkg/base/base64.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/orm/busy.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::orm {

using namespace std::chrono;

const base::Error ErrDuplicateKey = base::Error::Sentinel("duplicate key");
const base::Error ErrTooLong = base::Error::Sentinel("value too long for column");
const base::Error ErrBusy = base::Error::Sentinel("database is busy");

// Cuts a time to the microseconds that FormatTimestamp writes, so a value in memory can equal the
// one read back. floor goes to the earlier microsecond on both sides of 1970: 1 ns before the
// epoch becomes 1 µs before it, where a plain cast would give the epoch itself.
base::Time StoredTime(const base::Time& t) {
  if (t.IsZero()) return t;
  return base::Time(time_point_cast<nanoseconds>(floor<microseconds>(t.point())));
}

// Fixed-width UTC text, so for four-digit years comparing the texts compares the times. The zero
// time gets a fixed text of its own and sorts first among years from 1 on.
std::string FormatTimestamp(const base::Time& t) {
  if (t.IsZero()) return "0001-01-01 00:00:00.000000+00:00";
  auto p = floor<microseconds>(t.point());
  // floor picks the midnight at or before p, which keeps p - day from going negative before 1970.
  // For 1.5 s before the epoch, day is 1969-12-31 and the rest prints as 23:59:58.500000.
  auto day = floor<days>(p);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{p - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::optional<base::Time> ParseTimestamp(std::string_view s) {
  auto t = base::ParseTimeText(s);
  if (!t) return std::nullopt;
  return t->time;
}

// Puts an underscore before a capital that follows a lower-case letter or digit, or that ends a
// run of capitals and starts a new word. "UserID" gives "user_id", "HTTPServer" gives
// "http_server" (split at the S, since "e" follows) and "Sha256Sum" gives "sha256_sum".
std::string SnakeCase(std::string_view f) {
  std::string out;
  auto up = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto low = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (up(c) && i > 0) {
      bool prev_low = low(f[i - 1]);
      bool next_low = i + 1 < f.size() && f[i + 1] >= 'a' && f[i + 1] <= 'z';
      // "IDs" keeps the plural with its initialism: "ids".
      bool plural = i + 2 == f.size() && f[i + 1] == 's';
      if (prev_low || (up(f[i - 1]) && next_low && !plural)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The list for an IN or VALUES clause: 3 gives "?, ?, ?", and 0 gives an empty text, which the
// caller must handle.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
  return out;
}

// A quote inside the name is doubled, so it cannot end the identifier early: a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Compares names exactly, letter case included. The pointer leads into columns_, so don't keep it
// across AddColumn, which appends there.
const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns_) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::vector<const ColumnDef*> TableDef::PrimaryKey() const {
  std::vector<const ColumnDef*> out;
  for (const auto& c : columns_) {
    if (c.primary) out.push_back(&c);
  }
  return out;
}

// Columns that name the same index are gathered into one, in the order they are added, and one
// unique mention makes the whole index unique. An unnamed index on column v of table t becomes
// "idx_t_v".
void TableDef::AddColumn(ColumnDef c, const std::vector<std::pair<std::string, bool>>& indexes) {
  for (const auto& [index, unique] : indexes) {
    std::string iname = index.empty() ? "idx_" + name_ + "_" + c.name : index;
    bool found = false;
    for (auto& ix : indexes_) {
      if (ix.name == iname) {
        ix.columns.push_back(c.name);
        ix.unique = ix.unique || unique;
        found = true;
      }
    }
    if (!found) indexes_.push_back(IndexDef{iname, {c.name}, unique});
  }
  if (!c.no_json) {
    // Runs before the push_back below, so the column is compared only with earlier ones and not
    // with itself.
    for (const auto& have : columns_) shares_json_key_ = shares_json_key_ || (!have.no_json && have.json == c.json);
  }
  columns_.push_back(std::move(c));
}

// Its columns must have been added first. Unlike AddColumn, which extends an index of the same
// name, this refuses a repeated name.
void TableDef::AddIndex(IndexDef ix) {
  // A declaration is a programming fault to be found by the first test that
  // touches the table, not a runtime condition.
  for (const auto& col : ix.columns) {
    if (!Find(col)) throw std::logic_error("orm: index " + ix.name + " names the undeclared column " + col);
  }
  for (const auto& have : indexes_) {
    if (have.name == ix.name) throw std::logic_error("orm: index " + ix.name + " declared twice");
  }
  indexes_.push_back(std::move(ix));
}

// When two columns share a JSON key, the later one written replaces the value, while the key keeps
// its first position.
nlohmann::ordered_json TableDef::ToJSON(const void* rec) const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& c : columns_) {
    if (c.no_json || (c.omit_empty && c.is_zero(rec))) continue;
    j[c.json] = c.to_json(rec);
  }
  return j;
}

// Absent keys leave their fields alone and keys without a column are ignored. The first bad field
// ends the walk, with the columns before it already applied, so a record must not be used as if
// unchanged after an error.
Status TableDef::FromJSON(void* rec, const nlohmann::json& j) const {
  if (!j.is_object()) return base::Failf("{}: want a JSON object", name_);
  for (const auto& c : columns_) {
    if (c.no_json) continue;
    auto it = j.find(c.json);
    if (it == j.end()) continue;
    auto st = c.from_json(rec, *it);
    if (!st) return base::Failf("{}: field {}: {}", name_, c.json, st.error().What());
  }
  return {};
}

namespace detail {

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  // from_chars stops quietly at the first character that doesn't fit, hence the check that it
  // reached the end. "3.0" stops at the point and goes on to ParseReal, which yields 3; "3.5"
  // differs from its whole part and is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size()) return v;
  // A whole number the database wrote as a real ("3.0").
  auto d = ParseReal(s);
  if (d && *d == static_cast<double>(static_cast<int64_t>(*d))) return static_cast<int64_t>(*d);
  return base::Failf("not an integer: {}", base::Quote(s));
}

// Takes 1 and 0 as SQLite stores them and t and f as PostgreSQL prints them. An empty text counts
// as false, whereas ParseInt and ParseReal refuse one.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "true" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "false" || s == "FALSE" || s.empty()) return false;
  return base::Failf("not a boolean: {}", base::Quote(s));
}

Result<double> ParseReal(std::string_view text) {
  if (text.empty()) return base::Failf("not a number: \"\"");
  const std::string s(text);  // strtod reads up to a terminating NUL
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Trailing characters leave end short of the full size. So does a NUL inside the text, because
  // strtod stops there.
  if (end != s.c_str() + s.size()) return base::Failf("not a number: {}", base::Quote(s));
  return v;
}

Result<base::Time> ParseTime(std::string_view s) {
  if (s.empty()) return base::Time();
  auto t = ParseTimestamp(s);
  if (!t) return base::Failf("not a time: {}", base::Quote(s));
  return *t;
}

Result<std::vector<std::string>> ParseStringList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty() || s == "null" || s == "[]") return out;
  // With exceptions turned off, a syntax error comes back as a discarded value, which must be
  // tested before use.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Failf("not a JSON list: {}", base::Quote(s));
  for (const auto& e : j) {
    if (!e.is_string()) return base::Failf("not a JSON list of texts: {}", base::Quote(s));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<nlohmann::json> ParseJSONText(std::string_view s) {
  // Empty and null are most of what optional JSON columns hold: no parser for them.
  if (s.empty() || s == "null") return nlohmann::json();
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) return base::Failf("not JSON: {}", base::Quote(s));
  return j;
}

// Writes PostgreSQL's hex form for bytea, two lower-case digits a byte: the bytes 10 and 255
// become \x0aff.
std::string BytesToText(const std::string& b) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + b.size() * 2);
  // The byte must be unsigned: as a negative char, 255 would shift to a negative index into kHex.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> BytesFromText(std::string_view s) {
  if (s.empty()) return std::string();
  // The even length guarantees that s[i + 1] exists for each pair read below.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return base::Failf("not hex-encoded bytes");
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (size_t i = 2; i < s.size(); i += 2) {
    int a = hex(s[i]), b = hex(s[i + 1]);
    if (a < 0 || b < 0) return base::Failf("not hex-encoded bytes");
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string Base64(const std::string& b) { return base::Base64Encode(b); }

Result<std::string> FromBase64(const std::string& s) {
  auto d = base::Base64Decode(s);
  if (!d) return base::Failf("not base64");
  return std::move(*d);
}

// Compact, on one line. Invalid UTF-8 is written as the replacement character; the library's
// default would throw.
std::string DumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace detail

}  // namespace murvo::orm
