/*
 * Implements the parts of runtime values that need more than an inline accessor: building
 * containers, taking owning copies, equality, ordering, map lookup and debug text. Equal and
 * Compare first send pairs of numbers, of whatever numeric kinds, to CompareNumbers, and otherwise
 * require the same kind. Equal and MapData::Find call each other, so nested lists and maps are
 * compared to their full depth.
 */
#include "internal/gateway/cel/value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "internal/gateway/cel/timeval.hpp"

namespace murvo::gateway::cel {

Value Value::List(std::vector<Value> items) {
  Value v(Kind::List);
  v.ref_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Map(std::shared_ptr<const MapData> m) {
  Value v(Kind::Map);
  v.ref_ = std::move(m);
  return v;
}

// A string without ref_ is borrowed, so its text is copied; an owned one is returned as it is,
// sharing its storage. Lists and maps are rebuilt element by element, because an owned container
// can still hold borrowed strings. Other kinds either sit inline or own their text through Text().
Value Value::Detached() const {
  switch (kind_) {
    case Kind::String:
      return ref_ ? *this : String(std::string(AsText()));
    case Kind::List: {
      std::vector<Value> items;
      items.reserve(AsList().size());
      for (const Value& e : AsList()) items.push_back(e.Detached());
      return List(std::move(items));
    }
    case Kind::Map: {
      auto m = std::make_shared<MapData>();
      for (const auto& [k, v] : AsMap().entries) m->entries.emplace_back(k.Detached(), v.Detached());
      return Map(std::move(m));
    }
    default:
      return *this;
  }
}

namespace {

bool IsNumber(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Double; }

// Compares two numbers of any numeric kinds exactly (no rounding through
// double for large integers).
Order CompareNumbers(const Value& a, const Value& b) {
  // NaN must be sorted out before this is called: both tests are false for it, which would give
  // Same.
  auto sign = [](auto x, auto y) { return x < y ? Order::Less : (x > y ? Order::Greater : Order::Same); };
  Kind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    switch (ka) {
      case Kind::Int: return sign(a.AsInt(), b.AsInt());
      case Kind::Uint: return sign(a.AsUint(), b.AsUint());
      default: {
        double x = a.AsDouble(), y = b.AsDouble();
        if (std::isnan(x) || std::isnan(y)) return Order::Unordered;
        return sign(x, y);
      }
    }
  }
  if (ka == Kind::Int && kb == Kind::Uint) {
    // A negative int is below any uint and has to be answered before the cast, which would turn -1
    // into 18446744073709551615.
    if (a.AsInt() < 0) return Order::Less;
    return sign(static_cast<uint64_t>(a.AsInt()), b.AsUint());
  }
  if (ka == Kind::Uint && kb == Kind::Int) {
    if (b.AsInt() < 0) return Order::Greater;
    return sign(a.AsUint(), static_cast<uint64_t>(b.AsInt()));
  }
  // One side is a double: integers are compared as doubles, as the
  // language defines mixed comparisons (so 2^63-1 and 2^63 compare equal).
  double x = ka == Kind::Double ? a.AsDouble() : (ka == Kind::Int ? static_cast<double>(a.AsInt())
                                                                   : static_cast<double>(a.AsUint()));
  double y = kb == Kind::Double ? b.AsDouble() : (kb == Kind::Int ? static_cast<double>(b.AsInt())
                                                                   : static_cast<double>(b.AsUint()));
  if (std::isnan(x) || std::isnan(y)) return Order::Unordered;
  return sign(x, y);
}

}  // namespace

// Scans the entries in order and returns the first match, so a lookup takes time in proportion to
// the map's size. A key of int 1 is found by 1u or 1.0. The pointer leads into entries and is good
// only while the map lives and is unchanged.
const Value* MapData::Find(const Value& key) const {
  for (const auto& [k, v] : entries) {
    if (k.kind() == key.kind() || (IsNumber(k.kind()) && IsNumber(key.kind()))) {
      if (Equal(k, key)) return &v;
    }
  }
  return nullptr;
}

std::string_view KindTypeName(Kind k) {
  switch (k) {
    case Kind::Null: return "null_type";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Duration: return "google.protobuf.Duration";
    case Kind::Timestamp: return "google.protobuf.Timestamp";
    case Kind::Type: return "type";
    case Kind::Error: return "error";
  }
  return "unknown";
}

std::string_view TypeName(const Value& v) { return KindTypeName(v.kind()); }

bool Equal(const Value& a, const Value& b) {
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return CompareNumbers(a, b) == Order::Same;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::String:
    case Kind::Bytes:
    case Kind::Type:
    case Kind::Error: return a.AsText() == b.AsText();
    case Kind::Duration:
    case Kind::Timestamp: return a.AsNanos() == b.AsNanos();
    case Kind::List: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      const auto& x = a.AsMap().entries;
      const MapData& y = b.AsMap();
      // Equal sizes make it enough to look up x's keys in y, provided the keys are distinct. Entry
      // order does not matter: {"a": 1, "b": 2} equals {"b": 2u, "a": 1.0}.
      if (x.size() != y.entries.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* other = y.Find(k);
        if (!other || !Equal(v, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Kinds without an ordering give Invalid even for two equal values: two nulls are Equal, yet
// Compare answers Invalid. The same goes for lists, maps, types and errors.
Order Compare(const Value& a, const Value& b) {
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return CompareNumbers(a, b);
  if (a.kind() != b.kind()) return Order::Invalid;
  auto sign = [](auto x, auto y) { return x < y ? Order::Less : (x > y ? Order::Greater : Order::Same); };
  switch (a.kind()) {
    case Kind::Bool: return sign(a.AsBool(), b.AsBool());
    case Kind::String:
    case Kind::Bytes: {
      // Compares byte by byte as unsigned, not by locale: "Z" comes before "a", and a prefix
      // before the longer text.
      int c = a.AsText().compare(b.AsText());
      return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Same);
    }
    case Kind::Duration:
    case Kind::Timestamp: return sign(a.AsNanos(), b.AsNanos());
    default: return Order::Invalid;
  }
}

namespace {

void QuoteInto(std::string& out, std::string_view s, bool bytes) {
  out += bytes ? "b\"" : "\"";
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
  // characters. Text keeps those bytes as they are, since UTF-8 characters are made of them; a
  // bytes value shows them escaped, so 0xc3 0xa9 becomes \xc3\xa9.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
}

// Containers recurse into the same buffer. Map entries keep their stored order, so two Equal maps
// can print differently.
void DebugInto(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.AsInt()); break;
    case Kind::Uint: out += std::to_string(v.AsUint()) + "u"; break;
    case Kind::Double: out += fmt::format("{}", v.AsDouble()); break;
    case Kind::String: QuoteInto(out, v.AsText(), false); break;
    case Kind::Bytes: QuoteInto(out, v.AsText(), true); break;
    case Kind::Type: out += v.AsText(); break;
    case Kind::Error: out += "error(" + std::string(v.AsText()) + ")"; break;
    case Kind::Duration: out += "duration(\"" + FormatDurationText(v.AsNanos()) + "\")"; break;
    case Kind::Timestamp: {
      // The text is missing when the time cannot be formatted; debug output then shows a question
      // mark instead of failing.
      auto text = FormatTimestampText(v.AsNanos());
      out += "timestamp(\"" + (text ? *text : std::string("?")) + "\")";
      break;
    }
    case Kind::List: {
      out += "[";
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        DebugInto(out, e);
      }
      out += "]";
      break;
    }
    case Kind::Map: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : v.AsMap().entries) {
        if (!first) out += ", ";
        first = false;
        DebugInto(out, k);
        out += ": ";
        DebugInto(out, e);
      }
      out += "}";
      break;
    }
  }
}

}  // namespace

std::string DebugString(const Value& v) {
  std::string out;
  DebugInto(out, v);
  return out;
}

}  // namespace murvo::gateway::cel
