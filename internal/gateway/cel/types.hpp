#pragma once
// Static types of the checker.
#include <memory>
#include <string>

namespace murvo::gateway::cel {

enum class TypeKind : uint8_t {
  Dyn,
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
  Type,   // the type of a type value; a is the type it denotes
  Param,  // a type parameter of an overload (A, B)
  Error,  // an expression whose checking already failed
};

struct CelType;
using TypeRef = std::shared_ptr<const CelType>;

struct CelType {
  TypeKind kind = TypeKind::Dyn;
  TypeRef a, b;       // list element; map key and value; the denoted type
  std::string param;  // name of a type parameter
};

TypeRef Primitive(TypeKind k);
inline TypeRef DynType() { return Primitive(TypeKind::Dyn); }
TypeRef ListOf(TypeRef elem);
TypeRef MapOf(TypeRef key, TypeRef value);
TypeRef TypeOfType(TypeRef denoted);
TypeRef ParamType(std::string name);

bool SameType(const TypeRef& x, const TypeRef& y);
// "int", "list(string)", "map(string, dyn)", "google.protobuf.Timestamp".
std::string FormatType(const TypeRef& t);

}  // namespace murvo::gateway::cel
