/*
 * Builds the checker's type trees, compares them by structure and spells them as text. A type is a
 * shared, constant node: kinds without parts come from one cached table, while lists, maps, type
 * types and parameters get a new node per call. Equal types can therefore be different objects, so
 * they have to be compared with SameType and not by pointer.
 */
#include "internal/gateway/cel/types.hpp"

#include <array>

namespace murvo::gateway::cel {

TypeRef Primitive(TypeKind k) {
  // Built once, on the first call, and shared from then on. The 15 kinds of TypeKind fit in the 16
  // slots; the index is not checked, so a longer enum needs a longer table.
  static const auto table = [] {
    std::array<TypeRef, 16> t;
    for (size_t i = 0; i < t.size(); i++) {
      auto c = std::make_shared<CelType>();
      c->kind = static_cast<TypeKind>(i);
      t[i] = std::move(c);
    }
    return t;
  }();
  return table[static_cast<size_t>(k)];
}

TypeRef ListOf(TypeRef elem) {
  auto t = std::make_shared<CelType>();
  t->kind = TypeKind::List;
  t->a = std::move(elem);
  return t;
}

TypeRef MapOf(TypeRef key, TypeRef value) {
  auto t = std::make_shared<CelType>();
  t->kind = TypeKind::Map;
  t->a = std::move(key);
  t->b = std::move(value);
  return t;
}

TypeRef TypeOfType(TypeRef denoted) {
  auto t = std::make_shared<CelType>();
  t->kind = TypeKind::Type;
  t->a = std::move(denoted);
  return t;
}

TypeRef ParamType(std::string name) {
  auto t = std::make_shared<CelType>();
  t->kind = TypeKind::Param;
  t->param = std::move(name);
  return t;
}

bool SameType(const TypeRef& x, const TypeRef& y) {
  // A missing type equals another missing one but not Dyn, although FormatType prints both as
  // "dyn".
  if (!x || !y) return !x && !y;
  if (x->kind != y->kind) return false;
  switch (x->kind) {
    case TypeKind::List: return SameType(x->a, y->a);
    case TypeKind::Map: return SameType(x->a, y->a) && SameType(x->b, y->b);
    case TypeKind::Type: return SameType(x->a, y->a);
    case TypeKind::Param: return x->param == y->param;
    default: return true;
  }
}

std::string FormatType(const TypeRef& t) {
  if (!t) return "dyn";
  switch (t->kind) {
    case TypeKind::Dyn: return "dyn";
    case TypeKind::Null: return "null_type";
    case TypeKind::Bool: return "bool";
    case TypeKind::Int: return "int";
    case TypeKind::Uint: return "uint";
    case TypeKind::Double: return "double";
    case TypeKind::String: return "string";
    case TypeKind::Bytes: return "bytes";
    case TypeKind::List: return "list(" + FormatType(t->a) + ")";
    case TypeKind::Map: return "map(" + FormatType(t->a) + ", " + FormatType(t->b) + ")";
    case TypeKind::Duration: return "google.protobuf.Duration";
    case TypeKind::Timestamp: return "google.protobuf.Timestamp";
    // Primitive(TypeKind::Type) has no denoted type and prints as plain "type"; a type node around
    // a list of int prints as "type(list(int))".
    case TypeKind::Type: return t->a ? "type(" + FormatType(t->a) + ")" : "type";
    case TypeKind::Param: return t->param;
    case TypeKind::Error: return "*error*";
  }
  return "dyn";
}

}  // namespace murvo::gateway::cel
