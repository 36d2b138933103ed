#pragma once
// Strict reading of model replies: a reply must hold exactly one JSON value of
// the expected shape, or it is refused.
//
//   struct Plan { std::vector<PlanStep> steps; std::string summary; };
//   inline auto PayloadFields(Plan*) {
//     return std::tuple{payload::Field("steps", &Plan::steps),
//                       payload::Field("summary", &Plan::summary)};
//   }
//   Plan plan;
//   if (auto st = payload::StrictUnmarshal(reply, plan); !st) ...
//
// A record declares its JSON fields with a PayloadFields(T*) function found by
// argument-dependent lookup. Keys match field names regardless of letter case
// (an exact match wins); a key that matches no field is refused, at every
// level. Supported field types: std::string, bool, integers, floating point,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, nlohmann json
// values (anything goes) and further declared records. A JSON null leaves a
// field as it is (optional: empty; vector and map: cleared).
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"

namespace murvo::payload {

// The JSON text inside a model reply: the content of a fenced block when the
// reply has one (words before the first fence and after the last dropped),
// else the trimmed reply.
std::string ExtractJSON(std::string_view reply);

// One JSON field of a record: its key and the member it fills.
template <typename Rec, typename M>
struct FieldRef {
  std::string_view name;
  M Rec::*member;
};
template <typename Rec, typename M>
constexpr FieldRef<Rec, M> Field(std::string_view name, M Rec::*member) {
  return {name, member};
}

namespace detail {

// Checks that every object of the text has each key at most once and finds
// the end of the first JSON value. On success returns that end offset.
base::Result<size_t> CheckDuplicateKeysAndFindEnd(std::string_view text);
// Parses exactly the given JSON value text (already checked), keeping key order.
base::Result<nlohmann::ordered_json> ParseValue(std::string_view text);
// Reports whether only white space is left.
bool OnlySpace(std::string_view rest);
std::string KindName(const nlohmann::ordered_json& j);
base::Error TypeError(const nlohmann::ordered_json& j, const std::string& path, std::string_view want);

template <typename T>
concept Described = requires(T* p) { PayloadFields(p); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <typename T>
base::Status Decode(const nlohmann::ordered_json& j, T& out, const std::string& path);

template <typename Tuple, typename Fn>
void ForEachField(const Tuple& fields, Fn&& fn) {
  std::apply([&](const auto&... f) {
    int i = 0;
    (fn(i++, f), ...);
  }, fields);
}

template <typename Rec>
base::Status DecodeRecord(const nlohmann::ordered_json& j, Rec& out, const std::string& path) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(TypeError(j, path, "object"));
  auto fields = PayloadFields(static_cast<Rec*>(nullptr));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // An exact match wins over a match that ignores letter case.
    int exact = -1, folded = -1;
    ForEachField(fields, [&](int i, const auto& f) {
      if (exact < 0 && f.name == key) exact = i;
      if (folded < 0 && base::EqualFold(f.name, key)) folded = i;
    });
    int pick = exact >= 0 ? exact : folded;
    if (pick < 0) return base::Fail(base::Errorf("unknown field {}", base::Quote(key)));
    base::Status st;
    ForEachField(fields, [&](int i, const auto& f) {
      if (i == pick) st = Decode(it.value(), out.*(f.member), Join(path, f.name));
    });
    if (!st) return st;
  }
  return base::Ok();
}

template <typename T>
base::Status Decode(const nlohmann::ordered_json& j, T& out, const std::string& path) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = j;
    return base::Ok();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = nlohmann::json::parse(j.dump());
    return base::Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return base::Ok();
    }
    typename T::value_type v{};
    if (auto st = Decode(j, v, path); !st) return st;
    out = std::move(v);
    return base::Ok();
  } else if constexpr (Described<T>) {
    return DecodeRecord(j, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return base::Ok();
    if (!j.is_string()) return base::Fail(TypeError(j, path, "string"));
    out = j.template get<std::string>();
    return base::Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return base::Ok();
    if (!j.is_boolean()) return base::Fail(TypeError(j, path, "boolean"));
    out = j.template get<bool>();
    return base::Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return base::Ok();
    if (j.is_number_unsigned()) {
      auto v = j.template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return base::Fail(TypeError(j, path, "integer in range"));
      out = static_cast<T>(v);
      return base::Ok();
    }
    if (j.is_number_integer()) {
      auto v = j.template get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return base::Fail(TypeError(j, path, "unsigned integer"));
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return base::Fail(TypeError(j, path, "integer in range"));
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return base::Fail(TypeError(j, path, "integer in range"));
      }
      out = static_cast<T>(v);
      return base::Ok();
    }
    return base::Fail(TypeError(j, path, "integer"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return base::Ok();
    if (!j.is_number()) return base::Fail(TypeError(j, path, "number"));
    out = j.template get<T>();
    return base::Ok();
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return base::Ok();
    }
    if (!j.is_array()) return base::Fail(TypeError(j, path, "array"));
    T result;
    result.reserve(j.size());
    size_t i = 0;
    for (const auto& el : j) {
      typename T::value_type v{};
      if (auto st = Decode(el, v, path + "[" + std::to_string(i++) + "]"); !st) return st;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return base::Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return base::Ok();
    }
    if (!j.is_object()) return base::Fail(TypeError(j, path, "object"));
    T result;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto st = Decode(it.value(), v, Join(path, it.key())); !st) return st;
      result[it.key()] = std::move(v);
    }
    out = std::move(result);
    return base::Ok();
  } else {
    static_assert(sizeof(T) == 0, "payload: field type not supported; declare PayloadFields for it");
  }
}

}  // namespace detail

// Reads data (a model reply) into target, refusing anything that is not
// exactly one JSON value of the target's shape: duplicate keys in any object,
// keys the target does not know, values of the wrong kind and anything after
// the first value. Errors read "strict parse error: " and the cause.
template <typename T>
base::Status StrictUnmarshal(std::string_view data, T& target) {
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Error::Wrap("strict parse error: " + e.What(), e));
  };
  std::string text = ExtractJSON(data);
  auto end = detail::CheckDuplicateKeysAndFindEnd(text);
  if (!end) return wrap(end.error());
  auto value = detail::ParseValue(std::string_view(text).substr(0, *end));
  if (!value) return wrap(value.error());
  if (auto st = detail::Decode(*value, target, ""); !st) return wrap(st.error());
  if (!detail::OnlySpace(std::string_view(text).substr(*end)))
    return wrap(base::Error("trailing data after JSON"));
  return base::Ok();
}

}  // namespace murvo::payload
