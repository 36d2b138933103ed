#include "pkg/orm/json_text.hpp"

#include "pkg/base/errors.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace murvo::orm {

namespace {

using ojson = nlohmann::ordered_json;

// The library's own text for what the fast paths below do not cover.
void appendDump(std::string& out, const ojson& j) {
  out += j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

template <typename I>
void appendInt(std::string& out, I v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The time as base::FormatRFC3339Nano writes it ("2006-01-02T15:04:05.999999999Z",
// the fraction's trailing zeros cut, none for a whole second), appended in
// place: a listing writes two or three per record.
void appendTime(std::string& out, const base::Time& t) {
  using namespace std::chrono;
  if (t.IsZero()) {
    out += "\"0001-01-01T00:00:00Z\"";
    return;
  }
  auto p = t.point();
  auto day = floor<days>(p);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{p - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    AppendJSONString(out, base::FormatRFC3339Nano(t));
    return;
  }
  char buf[40];
  char* w = buf;
  auto two = [&](unsigned v) {
    *w++ = static_cast<char>('0' + v / 10);
    *w++ = static_cast<char>('0' + v % 10);
  };
  *w++ = '"';
  two(static_cast<unsigned>(year / 100));
  two(static_cast<unsigned>(year % 100));
  *w++ = '-';
  two(static_cast<unsigned>(ymd.month()));
  *w++ = '-';
  two(static_cast<unsigned>(ymd.day()));
  *w++ = 'T';
  two(static_cast<unsigned>(hms.hours().count()));
  *w++ = ':';
  two(static_cast<unsigned>(hms.minutes().count()));
  *w++ = ':';
  two(static_cast<unsigned>(hms.seconds().count()));
  if (auto ns = static_cast<uint64_t>(hms.subseconds().count()); ns != 0) {
    *w++ = '.';
    char frac[9];
    for (int i = 8; i >= 0; i--, ns /= 10) frac[i] = static_cast<char>('0' + ns % 10);
    int n = 9;
    while (frac[n - 1] == '0') n--;
    for (int i = 0; i < n; i++) *w++ = frac[i];
  }
  *w++ = 'Z';
  *w++ = '"';
  out.append(buf, w);
}

template <typename M>
const M& member(const ColumnDef& c, const void* rec) {
  return *reinterpret_cast<const M*>(static_cast<const char*>(rec) + c.offset);
}

template <typename M>
bool is(const ColumnDef& c) {
  return c.ops == &detail::OpsOf<M>::kOps;
}

void appendColumn(std::string& out, const ColumnDef& c, const void* rec) {
  if (is<std::string>(c)) {
    AppendJSONString(out, member<std::string>(c, rec));
  } else if (is<std::optional<std::string>>(c)) {
    const auto& m = member<std::optional<std::string>>(c, rec);
    if (m) AppendJSONString(out, *m);
    else out += "null";
  } else if (is<bool>(c)) {
    out += member<bool>(c, rec) ? "true" : "false";
  } else if (is<int64_t>(c)) {
    appendInt(out, member<int64_t>(c, rec));
  } else if (is<int>(c)) {
    appendInt(out, member<int>(c, rec));
  } else if (is<base::Time>(c)) {
    appendTime(out, member<base::Time>(c, rec));
  } else if (is<std::optional<base::Time>>(c)) {
    const auto& m = member<std::optional<base::Time>>(c, rec);
    if (m) appendTime(out, *m);
    else out += "null";
  } else if (is<nlohmann::json>(c) && member<nlohmann::json>(c, rec).is_null()) {
    out += "null";
  } else {
    appendDump(out, c.to_json(rec));
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Plain ASCII with nothing to escape is copied; anything else (escapes,
  // UTF-8 to check or replace) is left to the library so the bytes match.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int ch = 0x20; ch < 0x80; ch++) t[ch] = ch != '"' && ch != '\\';
    return t;
  }();
  // Eight bytes at a time: whether any is non-ASCII, a control character, a
  // quote or a backslash (the tests below tell only whether one is, exactly).
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  size_t i = 0;
  bool plain = true;
  for (; plain && i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    plain = ((v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | hasZero(v ^ ('"' * kOnes)) |
             hasZero(v ^ ('\\' * kOnes))) == 0;
  }
  for (; plain && i < s.size(); i++) plain = kPlain[static_cast<unsigned char>(s[i])];
  if (!plain) {
    appendDump(out, ojson(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

namespace {

// ---- text already in the form the record would be written in

bool digit(char c) { return c >= '0' && c <= '9'; }

// A stored time in UTC ("2006-01-02 15:04:05.999999+00:00", the T form, Z,
// +00 or +00:00), written as appendTime writes the time it parses to; false
// for any other text, which the record path reads instead (offsets, leap
// seconds, years a time point cannot hold, the text it refuses).
bool appendStoredTime(std::string& out, std::string_view s) {
  if (s.size() < 20) return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!digit(s[i])) return false;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return false;
  auto two = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  const int year = two(0) * 100 + two(2), month = two(5), day = two(8);
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || two(11) > 23 || two(14) > 59 ||
      two(17) > 59)
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap)) return false;
  size_t i = 19, fracFrom = 0, fracTo = 0;
  if (s[i] == '.') {
    fracFrom = ++i;
    while (i < s.size() && digit(s[i])) i++;
    fracTo = std::min(i, fracFrom + 9);  // the parser keeps nanoseconds
  }
  const std::string_view zone = s.substr(i);
  if (zone != "Z" && zone != "z" && zone != "+00:00" && zone != "+00") return false;
  while (fracTo > fracFrom && s[fracTo - 1] == '0') fracTo--;
  out += '"';
  out.append(s.data(), 10);
  out += 'T';
  out.append(s.data() + 11, 8);
  if (fracTo > fracFrom) {
    out += '.';
    out.append(s.data() + fracFrom, fracTo - fracFrom);
  }
  out += "Z\"";
  return true;
}

// The length of the valid UTF-8 sequence at s[i] (of two to four bytes), or
// 0; the JSON parser refuses any other.
size_t utf8Length(std::string_view s, size_t i) {
  auto cont = [&](size_t k, unsigned lo, unsigned hi) {
    if (k >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[k]);
    return b >= lo && b <= hi;
  };
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Whether a JSON text is exactly what the JSON library writes for the value
// it parses to (keys in order, no spaces, its escapes, integers only): then
// the stored text is the record's text. Anything else, and anything nested
// deeper than a listing needs, is left to the library.
class CanonicalJSON {
 public:
  explicit CanonicalJSON(std::string_view s) : s_(s) {}
  bool Check() { return value(0) && i_ == s_.size(); }

 private:
  bool value(int depth) {
    if (i_ >= s_.size() || depth > 32) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool number() {
    size_t from = i_;
    if (s_[i_] == '-') i_++;
    size_t digits = i_;
    while (i_ < s_.size() && digit(s_[i_])) i_++;
    const size_t n = i_ - digits;
    if (n == 0 || n > 18 || (s_[digits] == '0' && (n > 1 || digits > from))) return false;  // "-0" reads as 0
    return i_ == s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
  }
  // A string; with key set, one without escapes, whose bytes are then its text.
  bool string(std::string_view* key) {
    const size_t from = ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (key) *key = s_.substr(from, i_ - from);
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (key || i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_ += 2;
          continue;
        }
        // \u00XX, lower-case hex, only for the controls without a short form.
        if (e != 'u' || s_.substr(i_ + 2, 2) != "00" || i_ + 5 >= s_.size()) return false;
        const char h = s_[i_ + 4], l = s_[i_ + 5];
        if (h != '0' && h != '1') return false;
        int v;
        if (digit(l)) v = l - '0';
        else if (l >= 'a' && l <= 'f') v = l - 'a' + 10;
        else return false;
        v += (h - '0') * 16;
        if (v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
        i_ += 6;
        continue;
      }
      if (c < 0x80) {
        i_++;
        continue;
      }
      const size_t n = utf8Length(s_, i_);
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }
  bool object(int depth) {
    i_++;
    if (i_ < s_.size() && s_[i_] == '}') {
      i_++;
      return true;
    }
    std::string_view last;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(&key)) return false;
      if (!first && !(last < key)) return false;  // the library's map keeps keys sorted and once
      last = key;
      if (i_ >= s_.size() || s_[i_++] != ':' || !value(depth + 1) || i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        i_++;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }
  bool array(int depth) {
    i_++;
    if (i_ < s_.size() && s_[i_] == ']') {
      i_++;
      return true;
    }
    while (true) {
      if (!value(depth + 1) || i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        i_++;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The column's JSON straight from its text, when the text is in the form
// the record would be written in; false to take the record's way.
bool appendFromText(std::string& out, const ColumnDef& c, const std::optional<std::string_view>& text) {
  if (is<std::string>(c)) {
    AppendJSONString(out, text.value_or(std::string_view()));
    return true;
  }
  if (is<std::optional<std::string>>(c)) {
    if (text) AppendJSONString(out, *text);
    else out += "null";
    return true;
  }
  if (is<base::Time>(c)) {
    if (!text || text->empty()) {
      out += "\"0001-01-01T00:00:00Z\"";
      return true;
    }
    return appendStoredTime(out, *text);
  }
  if (is<std::optional<base::Time>>(c)) {
    if (!text) {
      out += "null";
      return true;
    }
    return !text->empty() && appendStoredTime(out, *text);
  }
  if (is<nlohmann::json>(c)) {
    if (!text || text->empty() || *text == "null") {
      out += "null";
      return true;
    }
    if (!CanonicalJSON(*text).Check()) return false;
    out += *text;
    return true;
  }
  return false;
}

}  // namespace

Status AppendJSONRow(std::string& out, const TableDef& t, RowView row, void* scratch) {
  const auto& cols = t.columns();
  if (row.size() < cols.size()) return base::Failf("{}: a row of {} columns, not {}", t.name(), row.size(), cols.size());
  auto read = [&](size_t i) -> Status {
    if (auto st = cols[i].set_text(scratch, row[i]); !st)
      return base::Failf("{}.{}: {}", t.name(), cols[i].name, st.error().What());
    return {};
  };
  if (t.SharesJSONKey()) {
    for (size_t i = 0; i < cols.size(); i++) {
      if (auto st = read(i); !st) return st;
    }
    AppendJSON(out, t, scratch);
    return {};
  }
  // What the record's way would refuse is refused before anything is
  // written, as a failed read of the row into the record is.
  const size_t start = out.size();
  out += '{';
  bool first = true;
  for (size_t i = 0; i < cols.size(); i++) {
    const auto& c = cols[i];
    if (c.no_json || c.omit_empty) {
      if (auto st = read(i); !st) {
        out.resize(start);
        return st;
      }
      if (c.no_json || c.is_zero(scratch)) continue;
    }
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, c.json);
    out += ':';
    if (c.omit_empty || !appendFromText(out, c, row[i])) {
      if (!c.omit_empty) {
        if (auto st = read(i); !st) {
          out.resize(start);
          return st;
        }
      }
      appendColumn(out, c, scratch);
    }
  }
  out += '}';
  return {};
}

size_t ColumnIndex(const TableDef& t, std::string_view column) {
  const ColumnDef* c = t.Find(column);
  if (!c) throw std::logic_error("orm: no column " + std::string(column) + " in " + t.name());
  return static_cast<size_t>(c - t.columns().data());
}

Status SelectJSON(Executor& ex, const Context& ctx, const TableDef& t, std::string_view clause, const Params& params,
                  void* scratch, const std::function<Status(RowView, std::string_view)>& fn) {
  std::string json;
  return ex.QueryRows(ctx, detail::SelectSQL(t, clause), params, t.columns().size(), [&](RowView r) -> Status {
    json.clear();
    if (auto st = AppendJSONRow(json, t, r, scratch); !st) return st;
    return fn(r, json);
  });
}

void AppendJSON(std::string& out, const TableDef& t, const void* rec) {
  // A later column with an already used key replaces the earlier value in
  // place in the tree; no table declares one, but keep the same answer.
  const auto& cols = t.columns();
  if (t.SharesJSONKey()) {
    appendDump(out, t.ToJSON(rec));
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& c : cols) {
    if (c.no_json || (c.omit_empty && c.is_zero(rec))) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, c.json);
    out += ':';
    appendColumn(out, c, rec);
  }
  out += '}';
}

}  // namespace murvo::orm
