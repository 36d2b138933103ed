#include "pkg/orm/json_text.hpp"

#include <array>
#include <charconv>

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
    AppendJSONString(out, base::FormatRFC3339Nano(member<base::Time>(c, rec)));
  } else if (is<std::optional<base::Time>>(c)) {
    const auto& m = member<std::optional<base::Time>>(c, rec);
    if (m) AppendJSONString(out, base::FormatRFC3339Nano(*m));
    else out += "null";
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
  for (unsigned char ch : s) {
    if (!kPlain[ch]) {
      appendDump(out, ojson(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendJSON(std::string& out, const TableDef& t, const void* rec) {
  // A later column with an already used key replaces the earlier value in
  // place in the tree; no table declares one, but keep the same answer.
  const auto& cols = t.columns();
  for (size_t i = 0; i < cols.size(); i++) {
    for (size_t k = 0; k < i; k++) {
      if (!cols[k].no_json && !cols[i].no_json && cols[k].json == cols[i].json) {
        appendDump(out, t.ToJSON(rec));
        return;
      }
    }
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
