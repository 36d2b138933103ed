#pragma once
// Type checker: resolves names against the declared variables and the type
// names, and every call against the standard overloads. An undeclared name
// or a call whose argument types fit no overload is an error.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/gateway/cel/ast.hpp"
#include "internal/gateway/cel/types.hpp"
#include "pkg/base/result.hpp"

namespace murvo::gateway::cel {

struct Declarations {
  // Variables in slot order: the evaluator takes their values in this order.
  std::vector<std::pair<std::string, TypeRef>> variables;
  // Namespace that unqualified names are also looked up in ("a.b" makes x
  // resolve as a.b.x, a.x, then x).
  std::string container;

  int Slot(std::string_view name) const;
};

// What an identifier or a qualified name refers to.
struct Reference {
  std::string name;
  int slot = -1;  // a variable's slot, or -1 for a type name
  TypeRef type;   // the denoted type, for type names
};

struct CheckedExpr {
  std::unordered_map<int64_t, TypeRef> types;
  std::unordered_map<int64_t, Reference> refs;
  TypeRef result;
};

// strict=false resolves names the same way but lets calls with unfitting
// argument types through to the evaluator (used for expressions that are
// evaluated without checking).
base::Result<CheckedExpr> Check(const ParsedExpr& expr, const Declarations& decls, bool strict = true);

// The type named by a type identifier ("int", "list", "google.protobuf.Duration"), or null.
TypeRef LookupTypeName(std::string_view name);

}  // namespace murvo::gateway::cel
