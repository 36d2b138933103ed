#pragma once
// The parsed form of an expression. Operators are calls of functions with
// reserved names ("_+_", "_&&_", "@in", "_[_]", "_?_:_", "!_", "-_"); the
// macros (has, all, exists, exists_one, map, filter) are expanded by the
// parser into Select tests and Comprehension nodes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/gateway/cel/value.hpp"

namespace murvo::gateway::cel {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : uint8_t { Const, Ident, Select, Call, List, Map, Struct, Comprehension };

// What a comprehension computes; each is evaluated directly rather than
// through a general accumulator, so map and filter build their lists in place.
enum class Macro : uint8_t { All, Exists, ExistsOne, Map, MapFilter, Filter };

struct Expr {
  ExprKind kind = ExprKind::Const;
  int64_t id = 0;
  int32_t offset = 0;  // byte offset in the source, for messages

  Value constant;             // Const
  std::string name;           // Ident name, Select field, Call function, Struct type
  bool test_only = false;     // Select inside has()
  ExprPtr target;             // Select operand, Call receiver (null for global calls)
  std::vector<ExprPtr> args;  // Call arguments, List elements, Map keys/values interleaved,
                              // Struct field values
  std::vector<std::string> fields;  // Struct field names

  // Comprehension: iter_var ranges over args[0] (list elements or map keys);
  // args[1] is the predicate or transform, args[2] the transform of MapFilter.
  Macro macro = Macro::All;
  std::string iter_var;
};

struct ParsedExpr {
  ExprPtr root;
  int64_t next_id = 0;
  std::string source;
};

}  // namespace murvo::gateway::cel
