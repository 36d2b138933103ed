/*
 * Turns a parsed and checked expression into a tree of evaluation nodes and runs that tree.
 * Compile chains the parser, the checker and Plan; Plan has a Planner walk the syntax tree,
 * resolving names to slots, folding constant lists and maps and binding calls to function
 * pointers. Evaluation recurses from the root through Eval, handing down one Frame with the
 * caller's variables and the scratch slots of the comprehensions. Failures travel up as error
 * values, so the order in which a node tests its operands decides which error wins or whether one
 * is masked.
 */
#include "internal/gateway/cel/program.hpp"

#include <re2/re2.h>

#include <array>

#include <fmt/format.h>

#include "internal/gateway/cel/functions.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::gateway::cel {

// State of one evaluation. vars is indexed by the checker's variable slots and locals by
// comprehension depth. Neither index is checked, so vars must cover the slots the checker assigned
// and locals at least Planner::Locals() entries.
struct Frame {
  const Value* vars;
  Value* locals;
};

// Base of the evaluation nodes. A non-null Constant lets the planner fold an enclosing list or map
// and precompile a regex, so an override must return a value that does not depend on the Frame and
// lives as long as the node.
class Node {
 public:
  virtual ~Node() = default;
  virtual Value Eval(Frame& f) const = 0;
  // The value when the node is a constant.
  virtual const Value* Constant() const { return nullptr; }
};

using NodePtr = std::unique_ptr<Node>;

namespace {

// Wraps the single offending operand as the argument list of an overload error; shared by the
// logical operators, the conditional and the macro predicates.
Value NotBool(std::string_view op, const Value& v) {
  Value args[] = {v};
  return NoSuchOverload(op, args);
}

class ConstNode final : public Node {
 public:
  explicit ConstNode(Value v) : v_(std::move(v)) {}
  Value Eval(Frame&) const override { return v_; }
  const Value* Constant() const override { return &v_; }

 private:
  Value v_;
};

class VarNode final : public Node {
 public:
  explicit VarNode(int slot) : slot_(slot) {}
  Value Eval(Frame& f) const override { return f.vars[slot_]; }

 private:
  int slot_;
};

class LocalNode final : public Node {
 public:
  explicit LocalNode(int slot) : slot_(slot) {}
  Value Eval(Frame& f) const override { return f.locals[slot_]; }

 private:
  int slot_;
};

// Looks the field up as a string key of a map. With test_ set a missing key gives false, where a
// plain selection gives an error; an operand that fails or is not a map is an error in both modes.
class SelectNode final : public Node {
 public:
  SelectNode(NodePtr operand, std::string field, bool test_only)
      : operand_(std::move(operand)), field_(std::move(field)), key_(Value::String(field_)), test_(test_only) {}
  Value Eval(Frame& f) const override {
    Value v = operand_->Eval(f);
    if (v.IsError()) return v;
    if (v.kind() != Kind::Map) {
      return Value::Error(fmt::format("type '{}' does not support field selection", TypeName(v)));
    }
    const Value* found = v.AsMap().Find(key_);
    if (test_) return Value::Bool(found != nullptr);
    if (!found) return Value::Error(fmt::format("no such key: {}", field_));
    // Copies the entry out, since found points into the map held by v, which goes away on return.
    return *found;
  }

 private:
  NodePtr operand_;
  // Must stay declared ahead of key_, whose initialiser reads it: members are initialised in
  // declaration order.
  std::string field_;
  Value key_;
  bool test_;
};

// Logical and in which a false on either side beats a failure on the other. A false on the left
// skips the right side, but a failed left does not: error && false gives false, error && true
// gives the error.
class AndNode final : public Node {
 public:
  AndNode(NodePtr l, NodePtr r) : l_(std::move(l)), r_(std::move(r)) {}
  Value Eval(Frame& f) const override {
    Value l = l_->Eval(f);
    if (l.kind() == Kind::Bool && !l.AsBool()) return l;
    Value r = r_->Eval(f);
    if (r.kind() == Kind::Bool) {
      if (!r.AsBool()) return r;
      // A boolean left side can only be true here, as a false one returned above, so the true in r
      // is the answer.
      if (l.kind() == Kind::Bool) return r;
    }
    // Neither side is false: an error or a non-boolean decides.
    if (l.IsError()) return l;
    if (r.IsError()) return r;
    // No error is left, but at least one side is not a boolean. The left one is blamed first: 1 &&
    // "a" reports the 1, true && "a" reports the string.
    return NotBool("_&&_", l.kind() == Kind::Bool ? r : l);
  }

 private:
  NodePtr l_, r_;
};

// Mirror of AndNode with true as the winning value: error || true gives true, error || false gives
// the error.
class OrNode final : public Node {
 public:
  OrNode(NodePtr l, NodePtr r) : l_(std::move(l)), r_(std::move(r)) {}
  Value Eval(Frame& f) const override {
    Value l = l_->Eval(f);
    if (l.kind() == Kind::Bool && l.AsBool()) return l;
    Value r = r_->Eval(f);
    if (r.kind() == Kind::Bool) {
      if (r.AsBool()) return r;
      // The left side can only be false here, so two falses end up returning false.
      if (l.kind() == Kind::Bool) return r;
    }
    if (l.IsError()) return l;
    if (r.IsError()) return r;
    return NotBool("_||_", l.kind() == Kind::Bool ? r : l);
  }

 private:
  NodePtr l_, r_;
};

// Evaluates only the chosen branch, so an error in the other one does not surface. A failed or
// non-boolean condition is final and neither branch runs.
class CondNode final : public Node {
 public:
  CondNode(NodePtr c, NodePtr a, NodePtr b) : c_(std::move(c)), a_(std::move(a)), b_(std::move(b)) {}
  Value Eval(Frame& f) const override {
    Value c = c_->Eval(f);
    if (c.kind() == Kind::Bool) return c.AsBool() ? a_->Eval(f) : b_->Eval(f);
    if (c.IsError()) return c;
    return NotBool("_?_:_", c);
  }

 private:
  NodePtr c_, a_, b_;
};

// A strict call: the first error among the arguments is the result.
class CallNode final : public Node {
 public:
  CallNode(FunctionImpl fn, std::vector<NodePtr> args) : fn_(fn), args_(std::move(args)) {}
  Value Eval(Frame& f) const override {
    // Up to three arguments, receiver included, sit in a stack array, which spares the vector's
    // allocation. The span is cut to the real count so that fn_ does not see the unused slots.
    if (args_.size() <= 3) {
      std::array<Value, 3> vals;
      for (size_t i = 0; i < args_.size(); i++) {
        vals[i] = args_[i]->Eval(f);
        if (vals[i].IsError()) return vals[i];
      }
      return fn_(std::span<const Value>(vals.data(), args_.size()));
    }
    std::vector<Value> vals;
    vals.reserve(args_.size());
    for (const auto& a : args_) {
      vals.push_back(a->Eval(f));
      if (vals.back().IsError()) return vals.back();
    }
    return fn_(vals);
  }

 private:
  FunctionImpl fn_;
  std::vector<NodePtr> args_;
};

// matches() with a constant pattern, compiled once. A pattern that does not
// compile is still reported when the call is evaluated, as it would be if
// it were compiled at every call.
class ConstRegexNode final : public Node {
 public:
  ConstRegexNode(NodePtr text, std::string_view pattern) : text_(std::move(text)) {
    std::string error;
    // Either re_ is set here or error_ holds the reason, and Eval picks between them by testing
    // re_.
    re_ = CompileRegex(pattern, &error);
    if (!re_) error_ = Value::Error(std::move(error));
  }
  Value Eval(Frame& f) const override {
    Value t = text_->Eval(f);
    if (t.IsError()) return t;
    if (t.kind() != Kind::String) {
      Value args[] = {t, Value::String("")};
      return NoSuchOverload("matches", args);
    }
    // Tested after the text, so a failing or non-string text is reported ahead of a bad pattern.
    if (!re_) return error_;
    return MatchRegex(t.AsText(), *re_);
  }

 private:
  NodePtr text_;
  std::shared_ptr<const re2::RE2> re_;
  Value error_;
};

// Fails with a fixed message when evaluated, which lets the planner postpone a problem to run
// time: an OrNode whose left side is true does not reach it. Constant stays null, so a list or map
// containing one is not folded.
class ErrorNode final : public Node {
 public:
  explicit ErrorNode(std::string msg) : v_(Value::Error(std::move(msg))) {}
  Value Eval(Frame&) const override { return v_; }

 private:
  Value v_;
};

// Evaluates the items left to right and stops at the first error, so a list built here holds no
// error elements.
class ListNode final : public Node {
 public:
  explicit ListNode(std::vector<NodePtr> items) : items_(std::move(items)) {}
  Value Eval(Frame& f) const override {
    std::vector<Value> out;
    out.reserve(items_.size());
    for (const auto& n : items_) {
      out.push_back(n->Eval(f));
      if (out.back().IsError()) return out.back();
    }
    return Value::List(std::move(out));
  }

 private:
  std::vector<NodePtr> items_;
};

// Builds a map from a flat run of key, value, key, value, moving the pairs out of kv, which the
// caller must treat as spent. The planner uses it for constant maps and MapNode at run time, so
// both report the same errors. For {1: "a", 1: "b"} the pass at i = 2 finds the key stored at i =
// 0 and fails.
Value BuildMap(std::vector<Value>& kv) {
  auto m = std::make_shared<MapData>();
  m->entries.reserve(kv.size() / 2);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const Value& k = kv[i];
    switch (k.kind()) {
      case Kind::Bool: case Kind::Int: case Kind::Uint: case Kind::String: break;
      default: return Value::Error(fmt::format("unsupported key type: {}", TypeName(k)));
    }
    // Has to come before the move below, while k still refers to an intact kv[i].
    if (m->Find(k)) return Value::Error(fmt::format("Failed with repeated key: {}", DebugString(k)));
    m->entries.emplace_back(std::move(kv[i]), std::move(kv[i + 1]));
  }
  return Value::Map(std::move(m));
}

class MapNode final : public Node {
 public:
  explicit MapNode(std::vector<NodePtr> kv) : kv_(std::move(kv)) {}
  Value Eval(Frame& f) const override {
    std::vector<Value> vals;
    vals.reserve(kv_.size());
    for (const auto& n : kv_) {
      vals.push_back(n->Eval(f));
      if (vals.back().IsError()) return vals.back();
    }
    return BuildMap(vals);
  }

 private:
  // Keys at even positions, each followed by its value, as BuildMap expects.
  std::vector<NodePtr> kv_;
};

// Runs a macro over the elements of a list or the keys of a map, storing the current item in its
// local slot for the LocalNodes of the body to read. a_ is the predicate, or the transform for
// Map; b_ is the transform of MapFilter and is null when the planner had no third argument.
class ComprehensionNode final : public Node {
 public:
  ComprehensionNode(Macro m, int slot, NodePtr range, NodePtr a, NodePtr b)
      : m_(m), slot_(slot), range_(std::move(range)), a_(std::move(a)), b_(std::move(b)) {}

  Value Eval(Frame& f) const override {
    Value range = range_->Eval(f);
    if (range.IsError()) return range;
    // The getter lets Loop treat both containers alike. range is held here, which keeps the items
    // alive while Loop refers to them.
    if (range.kind() == Kind::List) return Loop(f, range.AsList(), [](const Value& v) -> const Value& { return v; });
    if (range.kind() == Kind::Map) {
      return Loop(f, range.AsMap().entries, [](const auto& e) -> const Value& { return e.first; });
    }
    return Value::Error(fmt::format("cannot iterate over a value of type '{}'", TypeName(range)));
  }

 private:
  template <typename Items, typename Get>
  Value Loop(Frame& f, const Items& items, Get get) const {
    // The reference stays good through nested loops because the frame's storage is sized before
    // evaluation starts. A comprehension in the body uses a higher slot and leaves this one alone.
    Value& var = f.locals[slot_];
    switch (m_) {
      case Macro::All:
      case Macro::Exists: {
        // all: a false decides, else an error, else true; exists the mirror.
        const bool decisive = m_ == Macro::Exists;
        Value error;
        bool failed = false;
        for (const auto& item : items) {
          var = get(item);
          Value p = a_->Eval(f);
          if (p.kind() == Kind::Bool) {
            if (p.AsBool() == decisive) return p;
            continue;
          }
          // Remembered instead of returned, because a later item can still decide. For all, the
          // results error, true, false give false, while error, true, true give the error. Only
          // the first failure is kept.
          if (!failed) {
            error = p.IsError() ? p : NotBool(m_ == Macro::All ? "all" : "exists", p);
            failed = true;
          }
        }
        if (failed) return error;
        // An empty range ends here too: all gives true and exists gives false.
        return Value::Bool(!decisive);
      }
      // Does not stop at a second match, so a later failure is still reported: true, true, error
      // gives the error, while true, true, false gives false. An empty range gives false.
      case Macro::ExistsOne: {
        int64_t n = 0;
        for (const auto& item : items) {
          var = get(item);
          Value p = a_->Eval(f);
          if (p.IsError()) return p;
          if (p.kind() != Kind::Bool) return NotBool("exists_one", p);
          if (p.AsBool()) n++;
        }
        return Value::Bool(n == 1);
      }
      case Macro::Map:
      case Macro::MapFilter:
      case Macro::Filter: {
        // Filter keeps the items for which a_ holds, Map applies a_ to each item, and MapFilter
        // applies b_ to those a_ lets through. Over [1, 2, 3], a MapFilter with x > 1 and x * 2
        // gives [4, 6]. The first failure discards what was collected.
        std::vector<Value> out;
        for (const auto& item : items) {
          var = get(item);
          if (m_ != Macro::Map) {
            Value p = a_->Eval(f);
            if (p.IsError()) return p;
            if (p.kind() != Kind::Bool) return NotBool(m_ == Macro::Filter ? "filter" : "map", p);
            if (!p.AsBool()) continue;
          }
          if (m_ == Macro::Filter) {
            out.push_back(var);
            continue;
          }
          Value v = (m_ == Macro::Map ? a_ : b_)->Eval(f);
          if (v.IsError()) return v;
          out.push_back(std::move(v));
        }
        return Value::List(std::move(out));
      }
    }
    return Value::Error("unknown comprehension");
  }

  Macro m_;
  int slot_;
  NodePtr range_, a_, b_;
};

// Builds the node tree for one expression. scopes_ is the stack of iteration variables visible at
// the current point, and a variable's index in it is also its run-time slot. Problems that should
// only matter when reached become ErrorNodes, while error_ fails the whole build.
class Planner {
 public:
  explicit Planner(const CheckedExpr& c) : c_(c) {}

  // Looks at error_ only after the full walk, so a recorded error fails the build even if its
  // expression sits in a branch that would not run.
  base::Result<NodePtr> Build(const Expr& e) {
    NodePtr root = Visit(e);
    if (error_) return base::Fail(*error_);
    return root;
  }
  // Final only once Build has returned. It is the greatest nesting depth, not the number of
  // comprehensions: two side by side share one slot, one inside the body of another needs two.
  int Locals() const { return max_locals_; }

 private:
  NodePtr Visit(const Expr& e) {
    // The checker's reference is consulted before the node's kind, so whatever it resolved to a
    // variable becomes one slot read and the children are not visited. A negative slot denotes a
    // type name, which becomes a constant.
    if (auto it = c_.refs.find(e.id); it != c_.refs.end()) {
      const Reference& r = it->second;
      if (r.slot >= 0) return std::make_unique<VarNode>(r.slot);
      return std::make_unique<ConstNode>(Value::Type(TypeValueName(r.type)));
    }
    switch (e.kind) {
      case ExprKind::Const: return std::make_unique<ConstNode>(e.constant);
      case ExprKind::Ident: {
        // Searches from the innermost scope outwards, so an inner variable hides an outer one of
        // the same name: with scopes x, y, x the name x finds slot 2.
        for (size_t i = scopes_.size(); i-- > 0;) {
          if (scopes_[i] == e.name) return std::make_unique<LocalNode>(static_cast<int>(i));
        }
        return std::make_unique<ErrorNode>(fmt::format("no such attribute: {}", e.name));
      }
      case ExprKind::Select: return std::make_unique<SelectNode>(Visit(*e.target), e.name, e.test_only);
      case ExprKind::List: {
        std::vector<NodePtr> items;
        bool constant = true;
        for (const auto& a : e.args) {
          items.push_back(Visit(*a));
          // An empty list leaves the flag true and is folded as well. Children are visited first,
          // so nested constant lists fold from the inside out.
          constant = constant && items.back()->Constant();
        }
        if (constant) {
          std::vector<Value> vals;
          for (const auto& n : items) vals.push_back(*n->Constant());
          return std::make_unique<ConstNode>(Value::List(std::move(vals)));
        }
        return std::make_unique<ListNode>(std::move(items));
      }
      case ExprKind::Map: {
        std::vector<NodePtr> kv;
        bool constant = true;
        for (const auto& a : e.args) {
          kv.push_back(Visit(*a));
          constant = constant && kv.back()->Constant();
        }
        if (constant) {
          std::vector<Value> vals;
          for (const auto& n : kv) vals.push_back(*n->Constant());
          Value m = BuildMap(vals);
          // A bad constant map is still an evaluation error, not a build error.
          if (!m.IsError()) return std::make_unique<ConstNode>(std::move(m));
          return std::make_unique<ErrorNode>(std::string(m.AsText()));
        }
        return std::make_unique<MapNode>(std::move(kv));
      }
      // Recorded in error_, where the first one is kept. The returned node only lets the walk
      // continue, as Build drops the tree.
      case ExprKind::Struct:
        // Messages are not part of this language's environment.
        if (!error_) error_ = base::Errorf("unknown type '{}'", e.name);
        return std::make_unique<ErrorNode>(fmt::format("unknown type '{}'", e.name));
      case ExprKind::Comprehension: {
        // Planned before the scope opens, so the range cannot see the iteration variable. A
        // comprehension inside the range may reuse this slot, since it finishes before this loop
        // first writes there.
        NodePtr range = Visit(*e.args[0]);
        scopes_.push_back(e.iter_var);
        max_locals_ = std::max(max_locals_, static_cast<int>(scopes_.size()));
        int slot = static_cast<int>(scopes_.size()) - 1;
        NodePtr a = Visit(*e.args[1]);
        NodePtr b = e.args.size() > 2 ? Visit(*e.args[2]) : nullptr;
        scopes_.pop_back();
        return std::make_unique<ComprehensionNode>(e.macro, slot, std::move(range), std::move(a), std::move(b));
      }
      case ExprKind::Call: return VisitCall(e);
    }
    return std::make_unique<ErrorNode>("unknown expression");
  }

  // Leaves out type parameters, so lists with different element types share the type value "list".
  // A null type is named "type".
  static std::string TypeValueName(const TypeRef& t) {
    if (!t) return "type";
    switch (t->kind) {
      case TypeKind::List: return "list";
      case TypeKind::Map: return "map";
      case TypeKind::Type: return "type";
      default: return FormatType(t);
    }
  }

  // Puts the receiver first, so x.f(y) and f(x, y) yield the same argument list, while member
  // tells FindFunction which form was written. The logical operators and the conditional are
  // picked out before the lookup, because a CallNode would evaluate all operands and stop at the
  // first error.
  NodePtr VisitCall(const Expr& e) {
    std::string_view name = e.name;
    if (name.starts_with(".")) name.remove_prefix(1);
    std::vector<NodePtr> args;
    bool member = e.target != nullptr;
    if (member) args.push_back(Visit(*e.target));
    for (const auto& a : e.args) args.push_back(Visit(*a));
    if (name == "_&&_") return std::make_unique<AndNode>(std::move(args[0]), std::move(args[1]));
    if (name == "_||_") return std::make_unique<OrNode>(std::move(args[0]), std::move(args[1]));
    if (name == "_?_:_") {
      return std::make_unique<CondNode>(std::move(args[0]), std::move(args[1]), std::move(args[2]));
    }
    // Covers text.matches(pattern) and matches(text, pattern) alike, as the receiver is already in
    // args[0]. Other patterns go through the ordinary call.
    if (name == "matches" && args.size() == 2 && args[1]->Constant() &&
        args[1]->Constant()->kind() == Kind::String) {
      std::string pattern(args[1]->Constant()->AsText());
      return std::make_unique<ConstRegexNode>(std::move(args[0]), pattern);
    }
    FunctionImpl fn = FindFunction(name, member, args.size());
    if (!fn) return std::make_unique<ErrorNode>(fmt::format("no such overload: {}", name));
    return std::make_unique<CallNode>(fn, std::move(args));
  }

  // Borrowed, so the CheckedExpr must outlive the planner.
  const CheckedExpr& c_;
  std::vector<std::string> scopes_;
  int max_locals_ = 0;
  std::optional<base::Error> error_;
};

}  // namespace

Program::Program(std::unique_ptr<Node> root, int locals, TypeRef result)
    : root_(std::move(root)), locals_(locals), result_(std::move(result)) {}

// Defined here, where Node is complete, because unique_ptr needs the full type to delete it.
Program::~Program() = default;

Value Program::EvalBorrowed(std::span<const Value> vars) const {
  // Up to four nested comprehension variables fit on the stack. The locals are made afresh for
  // each call, so concurrent evaluations do not share them.
  if (locals_ <= 4) {
    std::array<Value, 4> locals;
    Frame f{vars.data(), locals.data()};
    return root_->Eval(f);
  }
  std::vector<Value> locals(static_cast<size_t>(locals_));
  Frame f{vars.data(), locals.data()};
  return root_->Eval(f);
}

base::Result<std::shared_ptr<const Program>> Plan(const ParsedExpr& expr, const CheckedExpr& checked) {
  Planner p(checked);
  auto root = p.Build(*expr.root);
  if (!root) return base::Fail(root.error());
  // Locals is read after Build, when the depth is final. A missing result type is widened to dyn.
  return std::make_shared<const Program>(std::move(*root), p.Locals(),
                                         checked.result ? checked.result : DynType());
}

base::Result<std::shared_ptr<const Program>> Compile(std::string_view text, const Declarations& decls, bool check,
                                                     const ParseOptions& options) {
  auto parsed = Parse(text, options);
  if (!parsed) return base::Fail(parsed.error());
  auto checked = Check(*parsed, decls, check);
  if (!checked) return base::Fail(checked.error());
  return Plan(*parsed, *checked);
}

}  // namespace murvo::gateway::cel
