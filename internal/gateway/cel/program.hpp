#pragma once
// A compiled expression: a tree of evaluation nodes with names resolved to
// variable slots, functions to their implementations, constant lists and
// maps built once and constant regular expressions compiled once. A Program
// is immutable, so one program may be evaluated by many threads at once.
#include <memory>
#include <span>
#include <string_view>

#include "internal/gateway/cel/ast.hpp"
#include "internal/gateway/cel/checker.hpp"
#include "internal/gateway/cel/parser.hpp"
#include "internal/gateway/cel/types.hpp"
#include "internal/gateway/cel/value.hpp"
#include "pkg/base/result.hpp"

namespace murvo::gateway::cel {

class Node;

class Program {
 public:
  Program(std::unique_ptr<Node> root, int locals, TypeRef result);
  ~Program();

  // Evaluates with the variables' values in declaration order. The result is
  // an error value when evaluation fails; it owns all its text.
  Value Eval(std::span<const Value> vars) const { return EvalBorrowed(vars).Detached(); }
  // The same, but the result may borrow text from vars.
  Value EvalBorrowed(std::span<const Value> vars) const;

  // The checked type of the result (dyn when unknown).
  const TypeRef& ResultType() const { return result_; }

 private:
  std::unique_ptr<Node> root_;
  int locals_;
  TypeRef result_;
};

// Builds the program of a parsed and checked expression. Fails for what
// cannot be evaluated at all (message construction).
base::Result<std::shared_ptr<const Program>> Plan(const ParsedExpr& expr, const CheckedExpr& checked);

// Parse, check and plan in one step; errors are the parser's, the checker's
// or the planner's text. check=false skips type errors (names still resolve).
base::Result<std::shared_ptr<const Program>> Compile(std::string_view text, const Declarations& decls,
                                                     bool check = true, const ParseOptions& options = {});

}  // namespace murvo::gateway::cel
