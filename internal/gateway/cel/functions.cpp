/*
 * Implements the operators, conversions and methods of the expression language on runtime values.
 * FindFunction picks an implementation by name, call form and argument count from a table built
 * once; the implementation then looks at the argument kinds itself and answers with NoSuchOverload
 * when none fits. Failures come back as error values, so callers have to test the result.
 * Implementations trust the argument count they are registered with and index the span
 * accordingly. Indexing, membership and regex matching are also plain functions, which the
 * registered wrappers call.
 */
#include "internal/gateway/cel/functions.hpp"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "internal/gateway/cel/timeval.hpp"
#include "pkg/base/text.hpp"

namespace murvo::gateway::cel {

namespace {

Value Err(std::string msg) { return Value::Error(std::move(msg)); }
Value Overflow() { return Err("integer overflow"); }

bool Is(const Value& v, Kind k) { return v.kind() == k; }

// Accepts a complete decimal number with an optional sign: "42" and "+7" pass, while "", "4x" and
// " 4" do not.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a valid number
  // look out of range.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // The end pointer catches trailing text and embedded NUL bytes. strtoll skips leading blanks by
  // itself, so these need their own test.
  if (errno == ERANGE || end != t.c_str() + t.size() || std::isspace(static_cast<unsigned char>(t[0]))) {
    return std::nullopt;
  }
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  // strtoull takes a minus sign and wraps, reading "-1" as 18446744073709551615, so signs are
  // refused before it runs.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  if (errno == ERANGE || end != t.c_str() + t.size() || std::isspace(static_cast<unsigned char>(t[0]))) {
    return std::nullopt;
  }
  return v;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

// ---- arithmetic ----

Value Add(std::span<const Value> a) {
  // Operands are not promoted: 1 + 1u leaves the switch through a break and ends as a missing
  // overload. Apart from a timestamp with a duration, in either order, both sides must be of one
  // kind.
  const Value &x = a[0], &y = a[1];
  switch (x.kind()) {
    case Kind::Int:
      if (Is(y, Kind::Int)) {
        int64_t r;
        // The builtin reports the overflow instead of running into undefined behaviour:
        // 9223372036854775807 + 1 becomes an error, not a negative number.
        if (__builtin_add_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
        return Value::Int(r);
      }
      break;
    case Kind::Uint:
      if (Is(y, Kind::Uint)) {
        uint64_t r;
        if (__builtin_add_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
        return Value::Uint(r);
      }
      break;
    case Kind::Double:
      if (Is(y, Kind::Double)) return Value::Double(x.AsDouble() + y.AsDouble());
      break;
    case Kind::String:
      if (Is(y, Kind::String)) {
        std::string s(x.AsText());
        s += y.AsText();
        return Value::String(std::move(s));
      }
      break;
    case Kind::Bytes:
      if (Is(y, Kind::Bytes)) {
        std::string s(x.AsText());
        s += y.AsText();
        return Value::Bytes(std::move(s));
      }
      break;
    case Kind::List:
      if (Is(y, Kind::List)) {
        // With one side empty the other list is the result, which saves building a new vector of
        // items.
        if (y.AsList().empty()) return x;
        if (x.AsList().empty()) return y;
        std::vector<Value> items = x.AsList();
        items.insert(items.end(), y.AsList().begin(), y.AsList().end());
        return Value::List(std::move(items));
      }
      break;
    case Kind::Timestamp:
      if (Is(y, Kind::Duration)) {
        Nanos t = x.AsNanos() + y.AsNanos();
        // The sum is formed first and then checked, so a timestamp that leaves the valid range
        // becomes an error value.
        if (!TimestampInRange(t)) return Err("timestamp out of range");
        return Value::Timestamp(t);
      }
      break;
    case Kind::Duration:
      if (Is(y, Kind::Timestamp)) {
        Nanos t = x.AsNanos() + y.AsNanos();
        if (!TimestampInRange(t)) return Err("timestamp out of range");
        return Value::Timestamp(t);
      }
      if (Is(y, Kind::Duration)) {
        Nanos d = x.AsNanos() + y.AsNanos();
        if (!DurationInRange(d)) return Err("duration out of range");
        return Value::Duration(d);
      }
      break;
    default: break;
  }
  return NoSuchOverload("_+_", a);
}

Value Subtract(std::span<const Value> a) {
  const Value &x = a[0], &y = a[1];
  switch (x.kind()) {
    case Kind::Int:
      if (Is(y, Kind::Int)) {
        int64_t r;
        if (__builtin_sub_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
        return Value::Int(r);
      }
      break;
    case Kind::Uint:
      if (Is(y, Kind::Uint)) {
        // Unsigned values do not wrap below zero: 1u - 2u is an overflow error.
        uint64_t r;
        if (__builtin_sub_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
        return Value::Uint(r);
      }
      break;
    case Kind::Double:
      if (Is(y, Kind::Double)) return Value::Double(x.AsDouble() - y.AsDouble());
      break;
    case Kind::Timestamp:
      if (Is(y, Kind::Timestamp)) {
        // The span between two timestamps must also be countable in 64-bit
        // nanoseconds, which keeps it convertible wherever durations go.
        Nanos d = x.AsNanos() - y.AsNanos();
        // 2^63 nanoseconds are about 292 years, so subtracting a timestamp in the year 1 from one
        // in 2000 is an error, although both are valid on their own.
        if (!DurationInRange(d) || d > Nanos(std::numeric_limits<int64_t>::max()) ||
            d < Nanos(std::numeric_limits<int64_t>::min())) {
          return Err("duration out of range");
        }
        return Value::Duration(d);
      }
      if (Is(y, Kind::Duration)) {
        Nanos t = x.AsNanos() - y.AsNanos();
        if (!TimestampInRange(t)) return Err("timestamp out of range");
        return Value::Timestamp(t);
      }
      break;
    case Kind::Duration:
      if (Is(y, Kind::Duration)) {
        Nanos d = x.AsNanos() - y.AsNanos();
        if (!DurationInRange(d)) return Err("duration out of range");
        return Value::Duration(d);
      }
      break;
    default: break;
  }
  return NoSuchOverload("_-_", a);
}

Value Multiply(std::span<const Value> a) {
  const Value &x = a[0], &y = a[1];
  if (Is(x, Kind::Int) && Is(y, Kind::Int)) {
    int64_t r;
    if (__builtin_mul_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
    return Value::Int(r);
  }
  if (Is(x, Kind::Uint) && Is(y, Kind::Uint)) {
    uint64_t r;
    if (__builtin_mul_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
    return Value::Uint(r);
  }
  if (Is(x, Kind::Double) && Is(y, Kind::Double)) return Value::Double(x.AsDouble() * y.AsDouble());
  return NoSuchOverload("_*_", a);
}

Value Divide(std::span<const Value> a) {
  const Value &x = a[0], &y = a[1];
  if (Is(x, Kind::Int) && Is(y, Kind::Int)) {
    // Integer division by zero is undefined in C++, so it has to be caught before the operator
    // runs.
    if (y.AsInt() == 0) return Err("division by zero");
    // The quotient would be 2^63, one more than int64_t can hold, and the division itself would be
    // undefined.
    if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) return Overflow();
    // Rounds toward zero, so -7 / 2 is -3.
    return Value::Int(x.AsInt() / y.AsInt());
  }
  if (Is(x, Kind::Uint) && Is(y, Kind::Uint)) {
    if (y.AsUint() == 0) return Err("division by zero");
    return Value::Uint(x.AsUint() / y.AsUint());
  }
  // No zero test here: doubles follow IEEE rules, so 1.0 / 0.0 is infinity and 0.0 / 0.0 is NaN.
  if (Is(x, Kind::Double) && Is(y, Kind::Double)) return Value::Double(x.AsDouble() / y.AsDouble());
  return NoSuchOverload("_/_", a);
}

Value Modulo(std::span<const Value> a) {
  const Value &x = a[0], &y = a[1];
  if (Is(x, Kind::Int) && Is(y, Kind::Int)) {
    if (y.AsInt() == 0) return Err("modulus by zero");
    // The remainder would be 0, but C++ leaves the operation undefined because the matching
    // quotient does not fit.
    if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) return Overflow();
    // The sign follows the left operand: -7 % 3 is -1.
    return Value::Int(x.AsInt() % y.AsInt());
  }
  if (Is(x, Kind::Uint) && Is(y, Kind::Uint)) {
    if (y.AsUint() == 0) return Err("modulus by zero");
    return Value::Uint(x.AsUint() % y.AsUint());
  }
  return NoSuchOverload("_%_", a);
}

Value Negate(std::span<const Value> a) {
  const Value& x = a[0];
  if (Is(x, Kind::Int)) {
    // The smallest value has no positive counterpart in 64 bits.
    if (x.AsInt() == std::numeric_limits<int64_t>::min()) return Overflow();
    return Value::Int(-x.AsInt());
  }
  if (Is(x, Kind::Double)) return Value::Double(-x.AsDouble());
  // Unsigned values end up here as well, since they have no negation.
  return NoSuchOverload("-_", a);
}

Value Not(std::span<const Value> a) {
  if (Is(a[0], Kind::Bool)) return Value::Bool(!a[0].AsBool());
  return NoSuchOverload("!_", a);
}

// ---- comparison ----

Value EqualFn(std::span<const Value> a) { return Value::Bool(Equal(a[0], a[1])); }
// Like equality, this takes operands of any kinds and has no missing overload of its own.
Value NotEqualFn(std::span<const Value> a) { return Value::Bool(!Equal(a[0], a[1])); }

// The four ordering operators share one comparison, and kOp picks both the test and the name used
// in errors: 0 is <, 1 is <=, 2 is > and 3 is >=.
template <int kOp>
Value Relation(std::span<const Value> a) {
  static constexpr const char* kNames[] = {"_<_", "_<=_", "_>_", "_>=_"};
  Order o = Compare(a[0], a[1]);
  if (o == Order::Invalid) return NoSuchOverload(kNames[kOp], a);
  // Must come before the switch: <= and >= are written as "not greater" and "not less", which an
  // unordered pair would satisfy.
  if (o == Order::Unordered) return Value::Bool(false);
  switch (kOp) {
    case 0: return Value::Bool(o == Order::Less);
    case 1: return Value::Bool(o != Order::Greater);
    case 2: return Value::Bool(o == Order::Greater);
    default: return Value::Bool(o != Order::Less);
  }
}

// ---- containers ----

Value Index(std::span<const Value> a) { return IndexValue(a[0], a[1]); }
Value In(std::span<const Value> a) { return InValue(a[0], a[1]); }

Value Size(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::String: {
      std::string_view s = x.AsText();
      int64_t n = 0;
      // Counts code points, not bytes, by stepping over one decoded rune at a time: "café" is 5
      // bytes long but has size 4.
      for (size_t i = 0; i < s.size(); n++) i += base::DecodeRune(s, i).second;
      return Value::Int(n);
    }
    case Kind::Bytes: return Value::Int(static_cast<int64_t>(x.AsText().size()));
    case Kind::List: return Value::Int(static_cast<int64_t>(x.AsList().size()));
    case Kind::Map: return Value::Int(static_cast<int64_t>(x.AsMap().entries.size()));
    default: return NoSuchOverload("size", a);
  }
}

// ---- strings ----

template <int kOp>
Value StringTest(std::span<const Value> a) {
  // Indexed by kOp, so the order must agree with the switch below.
  static constexpr const char* kNames[] = {"contains", "startsWith", "endsWith"};
  if (!Is(a[0], Kind::String) || !Is(a[1], Kind::String)) return NoSuchOverload(kNames[kOp], a);
  std::string_view s = a[0].AsText(), t = a[1].AsText();
  switch (kOp) {
    // An empty t is found in any string, and the prefix and suffix tests hold for it too.
    case 0: return Value::Bool(s.find(t) != std::string_view::npos);
    case 1: return Value::Bool(s.starts_with(t));
    default: return Value::Bool(s.ends_with(t));
  }
}

Value Matches(std::span<const Value> a) {
  if (!Is(a[0], Kind::String) || !Is(a[1], Kind::String)) return NoSuchOverload("matches", a);
  std::string error;
  // The pattern is compiled on every call, so a bad one shows up as an error value during
  // evaluation.
  auto re = CompileRegex(a[1].AsText(), &error);
  if (!re) return Err(error);
  return MatchRegex(a[0].AsText(), *re);
}

// ---- conversions ----

Value ToInt(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Int: return x;
    case Kind::Uint:
      // Compared as unsigned, because casting first would turn large values into negative ones.
      if (x.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Err("int range error");
      return Value::Int(static_cast<int64_t>(x.AsUint()));
    case Kind::Double: {
      double d = x.AsDouble();
      // The largest double below 2^63 and the smallest at or above -2^63
      // convert exactly; NaN and everything outside is out of range.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return Err("int range error");
      // Drops the fraction toward zero, so 1.9 gives 1 and -1.9 gives -1.
      return Value::Int(static_cast<int64_t>(d));
    }
    case Kind::String: {
      auto v = ParseInt(x.AsText());
      if (!v) return Err(fmt::format("cannot convert string '{}' to int", x.AsText()));
      return Value::Int(*v);
    }
    case Kind::Timestamp: {
      Nanos t = x.AsNanos();
      Nanos s = t / kNanosPerSecond;
      // Division rounds toward zero, but seconds before the epoch must round down: half a second
      // before it gives quotient 0 with a negative remainder, and so -1.
      if (t % kNanosPerSecond < 0) s--;
      return Value::Int(static_cast<int64_t>(s));
    }
    default: return NoSuchOverload("int", a);
  }
}

Value ToUint(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Uint: return x;
    case Kind::Int:
      if (x.AsInt() < 0) return Err("uint range error");
      return Value::Uint(static_cast<uint64_t>(x.AsInt()));
    case Kind::Double: {
      double d = x.AsDouble();
      // Values between -1 and 0 truncate to 0, so -0.5 is accepted. The upper bound is 2^64, and
      // NaN fails both comparisons, which the negated form turns into an error.
      if (!(d > -1.0 && d < 18446744073709551616.0)) return Err("uint range error");
      return Value::Uint(static_cast<uint64_t>(d));
    }
    case Kind::String: {
      auto v = ParseUint(x.AsText());
      if (!v) return Err(fmt::format("cannot convert string '{}' to uint", x.AsText()));
      return Value::Uint(*v);
    }
    default: return NoSuchOverload("uint", a);
  }
}

Value ToDouble(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Double: return x;
    case Kind::Int: return Value::Double(static_cast<double>(x.AsInt()));
    case Kind::Uint: return Value::Double(static_cast<double>(x.AsUint()));
    case Kind::String: {
      std::string t(x.AsText());
      char* end = nullptr;
      double d = std::strtod(t.c_str(), &end);
      // As in ParseInt, the whole text must be used and may not start with a blank. strtod also
      // reads hexadecimal floats such as "0x1p3", which the search for x and p keeps out.
      if (t.empty() || end != t.c_str() + t.size() || std::isspace(static_cast<unsigned char>(t[0])) ||
          t.find_first_of("xXpP") != std::string::npos) {
        return Err(fmt::format("cannot convert string '{}' to double", t));
      }
      return Value::Double(d);
    }
    default: return NoSuchOverload("double", a);
  }
}

Value ToString(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::String: return x;
    case Kind::Int: return Value::String(std::to_string(x.AsInt()));
    case Kind::Uint: return Value::String(std::to_string(x.AsUint()));
    case Kind::Double: return Value::String(FormatDouble(x.AsDouble()));
    case Kind::Bool: return Value::String(x.AsBool() ? "true" : "false");
    case Kind::Bytes:
      // Strings have to hold valid UTF-8, so other bytes are refused instead of being carried
      // over.
      if (!base::ValidUTF8(x.AsText())) return Err("invalid UTF-8 in bytes, cannot convert to string");
      return Value::String(std::string(x.AsText()));
    case Kind::Timestamp: {
      auto s = FormatTimestampText(x.AsNanos());
      if (!s) return Err("timestamp out of range");
      return Value::String(*s);
    }
    case Kind::Duration: return Value::String(FormatDurationText(x.AsNanos()));
    default: return NoSuchOverload("string", a);
  }
}

Value ToBytes(std::span<const Value> a) {
  const Value& x = a[0];
  if (Is(x, Kind::Bytes)) return x;
  // The bytes are those of the string's UTF-8 text: "é" becomes two bytes.
  if (Is(x, Kind::String)) return Value::Bytes(std::string(x.AsText()));
  return NoSuchOverload("bytes", a);
}

Value ToBool(std::span<const Value> a) {
  const Value& x = a[0];
  if (Is(x, Kind::Bool)) return x;
  if (Is(x, Kind::String)) {
    std::string_view s = x.AsText();
    // Only these exact spellings count; "tRUE" or "yes" is an error, not false.
    if (s == "true" || s == "True" || s == "TRUE" || s == "t" || s == "1") return Value::Bool(true);
    if (s == "false" || s == "False" || s == "FALSE" || s == "f" || s == "0") return Value::Bool(false);
    return Err(fmt::format("cannot convert string '{}' to bool", s));
  }
  return NoSuchOverload("bool", a);
}

Value ToTimestamp(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Timestamp: return x;
    case Kind::String: {
      auto t = ParseTimestampText(x.AsText());
      if (!t) return Err(fmt::format("cannot parse timestamp '{}' (or it is out of range)", x.AsText()));
      return Value::Timestamp(*t);
    }
    case Kind::Int: {
      // The number is taken as whole seconds. The range is tested only after scaling, so Nanos has
      // to be wide enough to hold any int64_t times kNanosPerSecond.
      Nanos t = Nanos(x.AsInt()) * kNanosPerSecond;
      if (!TimestampInRange(t)) return Err("timestamp out of range");
      return Value::Timestamp(t);
    }
    default: return NoSuchOverload("timestamp", a);
  }
}

Value ToDuration(std::span<const Value> a) {
  const Value& x = a[0];
  switch (x.kind()) {
    case Kind::Duration: return x;
    case Kind::String: {
      auto d = ParseDurationText(x.AsText());
      if (!d) return Err(fmt::format("cannot parse duration '{}' (or it is out of range)", x.AsText()));
      return Value::Duration(*d);
    }
    default: return NoSuchOverload("duration", a);
  }
}

// Passes the value through unchanged, so dyn() has no effect at run time.
Value Dyn(std::span<const Value> a) { return a[0]; }
Value TypeOf(std::span<const Value> a) { return Value::Type(TypeName(a[0])); }

// ---- timestamps and durations ----

enum class Field { FullYear, Month, Date, DayOfMonth, DayOfYear, DayOfWeek, Hours, Minutes, Seconds, Millis };

// One template serves all the time getters, on timestamps and, for the hour, minute, second and
// millisecond fields, on durations.
template <Field kField>
Value TimeField(std::span<const Value> a) {
  // Indexed by the enumerator's value, so the names must stay in the order of Field.
  static constexpr const char* kNames[] = {"getFullYear", "getMonth",   "getDate",    "getDayOfMonth",
                                           "getDayOfYear", "getDayOfWeek", "getHours", "getMinutes",
                                           "getSeconds",  "getMilliseconds"};
  const char* name = kNames[static_cast<int>(kField)];
  const Value& x = a[0];
  // A duration takes no time zone; with a second argument it falls through to the missing overload
  // below.
  if (Is(x, Kind::Duration) && a.size() == 1) {
    Nanos d = x.AsNanos();
    switch (kField) {
      // Hours, minutes and seconds are each the whole duration in that unit, not clock parts: 90
      // minutes give 1 hour, 90 minutes and 5400 seconds.
      case Field::Hours: return Value::Int(static_cast<int64_t>(d / (Nanos(3600) * kNanosPerSecond)));
      case Field::Minutes: return Value::Int(static_cast<int64_t>(d / (Nanos(60) * kNanosPerSecond)));
      case Field::Seconds: return Value::Int(static_cast<int64_t>(d / kNanosPerSecond));
      // Unlike its neighbours, this is only the part within the second: 1.5 s gives 500, not 1500.
      case Field::Millis: return Value::Int(static_cast<int64_t>((d % kNanosPerSecond) / 1000000));
      default: return NoSuchOverload(name, a);
    }
  }
  if (!Is(x, Kind::Timestamp) || (a.size() == 2 && !Is(a[1], Kind::String))) return NoSuchOverload(name, a);
  std::string_view zone = a.size() == 2 ? a[1].AsText() : std::string_view();
  auto f = TimestampFields(x.AsNanos(), zone);
  if (!f) return Err(fmt::format("unknown time zone '{}'", zone));
  switch (kField) {
    case Field::FullYear: return Value::Int(f->year);
    case Field::Month: return Value::Int(f->month0);
    case Field::Date: return Value::Int(f->day);
    // Counts from zero where getDate gives the day as it stands: a day of 15 gives 15 there and 14
    // here.
    case Field::DayOfMonth: return Value::Int(f->day - 1);
    case Field::DayOfYear: return Value::Int(f->day0_of_year);
    case Field::DayOfWeek: return Value::Int(f->weekday);
    case Field::Hours: return Value::Int(f->hour);
    case Field::Minutes: return Value::Int(f->minute);
    case Field::Seconds: return Value::Int(f->second);
    case Field::Millis: return Value::Int(f->millis);
  }
  return NoSuchOverload(name, a);
}

// Identifies an implementation by name, call form and argument count. The count includes the
// receiver of a member call, so s.contains(t) has arity 2. The defaulted comparison supplies the
// ordering std::map needs.
struct Key {
  std::string name;
  bool member;
  size_t arity;
  auto operator<=>(const Key&) const = default;
};

const std::map<Key, FunctionImpl>& Registry() {
  // Built by the first caller; C++ makes other threads wait until it is done. Nothing changes it
  // afterwards, so lookups need no lock.
  static const auto table = [] {
    std::map<Key, FunctionImpl> t;
    // Assignment through the index means that a second entry with the same key would silently
    // replace the first.
    auto global = [&](std::string n, size_t arity, FunctionImpl f) { t[{std::move(n), false, arity}] = f; };
    auto member = [&](std::string n, size_t arity, FunctionImpl f) { t[{std::move(n), true, arity}] = f; };
    global("_+_", 2, Add);
    global("_-_", 2, Subtract);
    global("_*_", 2, Multiply);
    global("_/_", 2, Divide);
    global("_%_", 2, Modulo);
    global("-_", 1, Negate);
    global("!_", 1, Not);
    global("_==_", 2, EqualFn);
    global("_!=_", 2, NotEqualFn);
    global("_<_", 2, Relation<0>);
    global("_<=_", 2, Relation<1>);
    global("_>_", 2, Relation<2>);
    global("_>=_", 2, Relation<3>);
    global("_[_]", 2, Index);
    global("@in", 2, In);
    // size, like matches, is registered in both call forms, so size(x) and x.size() run the same
    // code.
    global("size", 1, Size);
    member("size", 1, Size);
    member("contains", 2, StringTest<0>);
    member("startsWith", 2, StringTest<1>);
    member("endsWith", 2, StringTest<2>);
    member("matches", 2, Matches);
    global("matches", 2, Matches);
    global("int", 1, ToInt);
    global("uint", 1, ToUint);
    global("double", 1, ToDouble);
    global("string", 1, ToString);
    global("bytes", 1, ToBytes);
    global("bool", 1, ToBool);
    global("timestamp", 1, ToTimestamp);
    global("duration", 1, ToDuration);
    global("dyn", 1, Dyn);
    global("type", 1, TypeOf);
    // Each getter is registered twice, with the receiver alone and with an extra time zone
    // argument.
    auto field = [&](std::string n, FunctionImpl f) {
      member(n, 1, f);
      member(n, 2, f);
    };
    field("getFullYear", TimeField<Field::FullYear>);
    field("getMonth", TimeField<Field::Month>);
    field("getDate", TimeField<Field::Date>);
    field("getDayOfMonth", TimeField<Field::DayOfMonth>);
    field("getDayOfYear", TimeField<Field::DayOfYear>);
    field("getDayOfWeek", TimeField<Field::DayOfWeek>);
    field("getHours", TimeField<Field::Hours>);
    field("getMinutes", TimeField<Field::Minutes>);
    field("getSeconds", TimeField<Field::Seconds>);
    field("getMilliseconds", TimeField<Field::Millis>);
    return t;
  }();
  return table;
}

}  // namespace

FunctionImpl FindFunction(std::string_view name, bool member, size_t arity) {
  const auto& r = Registry();
  auto it = r.find(Key{std::string(name), member, arity});
  // Null means that no function has this name, form and count. The argument kinds play no part in
  // the lookup; the implementation checks them when called.
  return it == r.end() ? nullptr : it->second;
}

// Builds the message from the runtime types: adding an int and a string gives "no such overload:
// _+_(int, string)".
Value NoSuchOverload(std::string_view name, std::span<const Value> args) {
  std::string list;
  for (const Value& v : args) {
    if (!list.empty()) list += ", ";
    list += TypeName(v);
  }
  return Err(fmt::format("no such overload: {}({})", name, list));
}

// Returns null for an invalid pattern and puts the reason in *error, which is left alone on
// success.
std::shared_ptr<const re2::RE2> CompileRegex(std::string_view pattern, std::string* error) {
  RE2::Options o;
  // RE2 would otherwise log each bad pattern, although the caller already gets the message.
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) {
    *error = fmt::format("invalid regular expression '{}': {}", pattern, re->error());
    return nullptr;
  }
  return re;
}

Value MatchRegex(std::string_view text, const re2::RE2& re) {
  // Looks for a match anywhere in the text: "b" matches "abc", and a pattern needs ^ and $ to
  // cover the whole string.
  return Value::Bool(re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re));
}

namespace {

// An integral number as a list position, or nullopt.
std::optional<int64_t> Position(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v.AsInt();
    case Kind::Uint:
      // Too large for any list, so it becomes -1 and IndexValue reports it as out of range and not
      // as a wrong type.
      if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return -1;
      return static_cast<int64_t>(v.AsUint());
    case Kind::Double: {
      double d = v.AsDouble();
      // Whole doubles work as positions, so 1.0 means 1, while 1.5 and NaN are refused. The bounds
      // keep the cast below within int64_t.
      if (d != std::trunc(d) || !(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

}  // namespace

// Reads a list by position or a map by key. A position or key that is absent is an error value,
// never null.
Value IndexValue(const Value& c, const Value& index) {
  if (Is(c, Kind::List)) {
    auto pos = Position(index);
    if (!pos) {
      // The arguments are copied into an array because NoSuchOverload takes them as one contiguous
      // span.
      Value args[] = {c, index};
      return NoSuchOverload("_[_]", args);
    }
    const auto& items = c.AsList();
    // The sign is tested first; cast to size_t, a negative position would turn into a huge number.
    if (*pos < 0 || static_cast<size_t>(*pos) >= items.size()) {
      return Err(fmt::format("index out of range: {}", *pos));
    }
    return items[static_cast<size_t>(*pos)];
  }
  if (Is(c, Kind::Map)) {
    // Kinds that cannot serve as a key give a missing overload, which keeps them apart from a
    // usable key that is simply not in the map.
    switch (index.kind()) {
      case Kind::Bool: case Kind::Int: case Kind::Uint: case Kind::Double: case Kind::String: break;
      default: {
        Value args[] = {c, index};
        return NoSuchOverload("_[_]", args);
      }
    }
    if (const Value* v = c.AsMap().Find(index)) return *v;
    return Err(fmt::format("no such key: {}", DebugString(index)));
  }
  Value args[] = {c, index};
  return NoSuchOverload("_[_]", args);
}

// Scans a list from the front and stops at the first equal item. Elements of other kinds are no
// error, they just do not match, and an empty list gives false.
Value InValue(const Value& elem, const Value& c) {
  if (Is(c, Kind::List)) {
    for (const Value& v : c.AsList()) {
      if (Equal(v, elem)) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  // For a map, membership concerns the keys and not the values.
  if (Is(c, Kind::Map)) return Value::Bool(c.AsMap().Find(elem) != nullptr);
  Value args[] = {elem, c};
  return NoSuchOverload("@in", args);
}

}  // namespace murvo::gateway::cel
