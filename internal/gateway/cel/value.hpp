#pragma once
// Runtime values of the expression language. A Value is small and cheap to
// copy: scalars are held inline, strings, bytes, lists, maps and errors share
// their storage. A string may also borrow text that outlives the evaluation
// (the bound variables), so binding a long target text copies nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvo::gateway::cel {

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Duration,
  Timestamp,
  Type,
  Error,
};

using Nanos = __int128;

class Value;
struct MapData;

class Value {
 public:
  Value() : kind_(Kind::Null), i_(0) {}

  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v(Kind::Bool);
    v.b_ = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v(Kind::Int);
    v.i_ = i;
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v(Kind::Uint);
    v.u_ = u;
    return v;
  }
  static Value Double(double d) {
    Value v(Kind::Double);
    v.d_ = d;
    return v;
  }
  static Value String(std::string s) { return Text(Kind::String, std::move(s)); }
  // Text the caller keeps alive for as long as the value is used.
  static Value BorrowedString(std::string_view s) {
    Value v(Kind::String);
    v.s_ = {s.data(), s.size()};
    return v;
  }
  static Value Bytes(std::string s) { return Text(Kind::Bytes, std::move(s)); }
  static Value List(std::vector<Value> items);
  static Value Map(std::shared_ptr<const MapData> m);
  static Value Duration(Nanos ns) {
    Value v(Kind::Duration);
    v.t_ = ns;
    return v;
  }
  static Value Timestamp(Nanos ns) {
    Value v(Kind::Timestamp);
    v.t_ = ns;
    return v;
  }
  // A type as a value ("int", "list", "google.protobuf.Duration", ...).
  static Value Type(std::string_view name) { return Text(Kind::Type, std::string(name)); }
  static Value Error(std::string message) { return Text(Kind::Error, std::move(message)); }

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::Error; }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsDouble() const { return d_; }
  Nanos AsNanos() const { return t_; }
  // String, Bytes, Type and Error values.
  std::string_view AsText() const { return {s_.p, s_.n}; }
  const std::vector<Value>& AsList() const { return *static_cast<const std::vector<Value>*>(ref_.get()); }
  const MapData& AsMap() const { return *static_cast<const MapData*>(ref_.get()); }

  // A copy that owns all its text, for results that outlive the bindings.
  Value Detached() const;

 private:
  explicit Value(Kind k) : kind_(k), i_(0) {}
  static Value Text(Kind k, std::string s) {
    Value v(k);
    auto owned = std::make_shared<const std::string>(std::move(s));
    v.s_ = {owned->data(), owned->size()};
    v.ref_ = std::move(owned);
    return v;
  }

  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    Nanos t_;
    struct {
      const char* p;
      size_t n;
    } s_;
  };
  std::shared_ptr<const void> ref_;
};

// Map entries in insertion order; keys are bool, int, uint or string.
struct MapData {
  std::vector<std::pair<Value, Value>> entries;
  // The entry whose key equals key (numbers compare across int, uint and
  // double), or nullptr.
  const Value* Find(const Value& key) const;
};

// The name of the value's type, as type() reports it.
std::string_view TypeName(const Value& v);
std::string_view KindTypeName(Kind k);

// Equality as the language defines it: numbers compare by value across int,
// uint and double; values of different types are unequal; NaN equals nothing.
bool Equal(const Value& a, const Value& b);

// Ordering of two values: -1, 0, 1; 2 when unordered (NaN); nullopt when the
// types have no ordering between them.
enum class Order { Less, Same, Greater, Unordered, Invalid };
Order Compare(const Value& a, const Value& b);

// Text for tests and messages: 1, 2u, 1.5, "a", b"\x00", [1, 2], {"a": 1}.
std::string DebugString(const Value& v);

}  // namespace murvo::gateway::cel
