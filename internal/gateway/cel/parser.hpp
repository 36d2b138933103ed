#pragma once
// Lexer and recursive-descent parser. Nesting and size are bounded so that a
// hostile expression is refused with an error instead of exhausting the stack.
#include <string_view>

#include "internal/gateway/cel/ast.hpp"
#include "pkg/base/result.hpp"

namespace murvo::gateway::cel {

struct ParseOptions {
  // Nesting of parentheses, calls, lists, maps, indexes and conditionals.
  int max_recursion = 128;
  // Height of the resulting tree, which also bounds the checker's and the
  // evaluator's recursion (chains of && and || are balanced, so they stay low).
  int max_height = 250;
  size_t max_code_points = 100000;
};

// The error lists every problem as "<input>:line:column: message", one a line.
base::Result<ParsedExpr> Parse(std::string_view text, const ParseOptions& options = {});

// "<input>:line:column: " for a byte offset of source.
std::string Location(std::string_view source, int32_t offset);

}  // namespace murvo::gateway::cel
