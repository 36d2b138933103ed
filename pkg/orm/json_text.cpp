#include "pkg/orm/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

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
