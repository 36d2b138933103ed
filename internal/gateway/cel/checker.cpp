/*
 * Infers types for a parsed expression and binds its names to variable slots or to types, before
 * anything is evaluated. Check runs a one-use Checker that walks the tree from the root and fills
 * two tables keyed by node id, types and references. Calls are matched against a shared overload
 * table by unifying parameter types. Mistakes are collected rather than thrown; a faulty node gets
 * the Error type, which passes later matches, so the walk goes on without follow-up messages. With
 * strict off, many mistakes become dyn and are left to evaluation.
 */
#include "internal/gateway/cel/checker.hpp"

#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/gateway/cel/parser.hpp"

namespace murvo::gateway::cel {

// The slot is the position in variables; with a repeated name the first wins, and -1 means
// undeclared.
int Declarations::Slot(std::string_view name) const {
  for (size_t i = 0; i < variables.size(); i++) {
    if (variables[i].first == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns null for a name that is no type, which Lookup takes as not found. Bare list and map
// stand for their dyn-filled forms. The transparent comparator lets find take a string_view
// without building a string.
TypeRef LookupTypeName(std::string_view name) {
  static const std::map<std::string, TypeRef, std::less<>> names = {
      {"bool", Primitive(TypeKind::Bool)},
      {"int", Primitive(TypeKind::Int)},
      {"uint", Primitive(TypeKind::Uint)},
      {"double", Primitive(TypeKind::Double)},
      {"string", Primitive(TypeKind::String)},
      {"bytes", Primitive(TypeKind::Bytes)},
      {"null_type", Primitive(TypeKind::Null)},
      {"list", ListOf(DynType())},
      {"map", MapOf(DynType(), DynType())},
      {"type", TypeOfType(nullptr)},
      {"google.protobuf.Duration", Primitive(TypeKind::Duration)},
      {"google.protobuf.Timestamp", Primitive(TypeKind::Timestamp)},
  };
  auto it = names.find(name);
  return it == names.end() ? nullptr : it->second;
}

namespace {

struct Overload {
  bool member;
  std::vector<TypeRef> params;  // the receiver first for member overloads
  TypeRef result;
};

using Subst = std::map<std::string, TypeRef>;

// Built on first use and shared by later checks. A name has one entry per signature, so VisitCall
// walks an equal_range; A, K and V mean something only within one entry, because each match starts
// with fresh bindings.
const std::multimap<std::string, Overload, std::less<>>& Overloads() {
  static const auto table = [] {
    std::multimap<std::string, Overload, std::less<>> t;
    TypeRef B = Primitive(TypeKind::Bool), I = Primitive(TypeKind::Int), U = Primitive(TypeKind::Uint),
            D = Primitive(TypeKind::Double), S = Primitive(TypeKind::String), Y = Primitive(TypeKind::Bytes),
            DUR = Primitive(TypeKind::Duration), TS = Primitive(TypeKind::Timestamp), DYN = DynType();
    TypeRef A = ParamType("A"), K = ParamType("K"), V = ParamType("V");
    TypeRef LA = ListOf(A), MKV = MapOf(K, V);
    auto add = [&](std::string name, bool member, std::vector<TypeRef> params, TypeRef result) {
      t.emplace(std::move(name), Overload{member, std::move(params), std::move(result)});
    };
    auto global = [&](std::string name, std::vector<TypeRef> params, TypeRef result) {
      add(std::move(name), false, std::move(params), std::move(result));
    };
    auto member = [&](std::string name, std::vector<TypeRef> params, TypeRef result) {
      add(std::move(name), true, std::move(params), std::move(result));
    };

    global("!_", {B}, B);
    global("_&&_", {B, B}, B);
    global("_||_", {B, B}, B);
    global("_?_:_", {B, A, A}, A);
    // One parameter on both sides demands compatible operands: for 1 == 1u, A is bound to int,
    // uint does not fit, and no overload is left.
    global("_==_", {A, A}, B);
    global("_!=_", {A, A}, B);
    // Ordering, unlike equality and arithmetic, also lists the mixed number pairs, so 1 < 1u
    // checks while 1 + 1u does not.
    for (auto [x, y] : std::vector<std::pair<TypeRef, TypeRef>>{
             {B, B}, {I, I}, {U, U}, {D, D}, {S, S}, {Y, Y}, {TS, TS}, {DUR, DUR},
             {I, U}, {I, D}, {U, I}, {U, D}, {D, I}, {D, U}}) {
      for (const char* op : {"_<_", "_<=_", "_>_", "_>=_"}) global(op, {x, y}, B);
    }
    for (TypeRef n : {I, U, D}) {
      for (const char* op : {"_+_", "_-_", "_*_", "_/_"}) global(op, {n, n}, n);
    }
    global("_%_", {I, I}, I);
    global("_%_", {U, U}, U);
    global("_+_", {S, S}, S);
    global("_+_", {Y, Y}, Y);
    global("_+_", {LA, LA}, LA);
    global("_+_", {TS, DUR}, TS);
    global("_+_", {DUR, TS}, TS);
    global("_+_", {DUR, DUR}, DUR);
    global("_-_", {TS, TS}, DUR);
    global("_-_", {TS, DUR}, TS);
    global("_-_", {DUR, DUR}, DUR);
    global("-_", {I}, I);
    global("-_", {D}, D);
    global("@in", {A, LA}, B);
    global("@in", {K, MKV}, B);
    global("_[_]", {LA, I}, A);
    global("_[_]", {MKV, K}, V);

    for (TypeRef x : {S, Y, LA, MKV}) {
      global("size", {x}, I);
      member("size", {x}, I);
    }
    for (const char* f : {"contains", "startsWith", "endsWith", "matches"}) member(f, {S, S}, B);
    global("matches", {S, S}, B);

    for (TypeRef x : {I, U, D, S, TS}) global("int", {x}, I);
    for (TypeRef x : {U, I, D, S}) global("uint", {x}, U);
    for (TypeRef x : {D, I, U, S}) global("double", {x}, D);
    for (TypeRef x : {S, I, U, D, B, Y, TS, DUR}) global("string", {x}, S);
    for (TypeRef x : {Y, S}) global("bytes", {x}, Y);
    for (TypeRef x : {B, S}) global("bool", {x}, B);
    for (TypeRef x : {TS, S, I}) global("timestamp", {x}, TS);
    for (TypeRef x : {DUR, S}) global("duration", {x}, DUR);
    global("dyn", {A}, DYN);
    global("type", {A}, TypeOfType(A));

    for (const char* f : {"getFullYear", "getMonth", "getDate", "getDayOfMonth", "getDayOfYear", "getDayOfWeek",
                          "getHours", "getMinutes", "getSeconds", "getMilliseconds"}) {
      member(f, {TS}, I);
      member(f, {TS, S}, I);
    }
    for (const char* f : {"getHours", "getMinutes", "getSeconds", "getMilliseconds"}) member(f, {DUR}, I);
    return t;
  }();
  return table;
}

// Error counts as loose so that an operand already reported does not fail a second time further
// up.
bool IsLoose(const TypeRef& t) { return t->kind == TypeKind::Dyn || t->kind == TypeKind::Error; }

// Whether two types can stand for one another, dyn matching anything.
bool Compatible(const TypeRef& x, const TypeRef& y) {
  if (IsLoose(x) || IsLoose(y) || x->kind == TypeKind::Param || y->kind == TypeKind::Param) return true;
  if (x->kind != y->kind) return false;
  switch (x->kind) {
    case TypeKind::List: return Compatible(x->a, y->a);
    case TypeKind::Map: return Compatible(x->a, y->a) && Compatible(x->b, y->b);
    default: return true;  // every type value is of the one type "type"

  }
}

// Matches an overload's parameter type p against an argument type a, noting in s what each type
// parameter stands for. Bindings made before a mismatch stay in s, so it cannot be reused for
// another overload. For {1: 'a'}[1u], the map binds K to int and V to string, then the key's uint
// fails against K.
bool Assignable(const TypeRef& p, const TypeRef& a, Subst& s) {
  if (p->kind == TypeKind::Param) {
    auto it = s.find(p->param);
    if (it == s.end()) {
      s[p->param] = a;
      return true;
    }
    if (!Compatible(it->second, a)) return false;
    // Keep the more general binding, so a list of mixed types stays dyn.
    if (!SameType(it->second, a) && !IsLoose(it->second)) it->second = IsLoose(a) ? a : it->second;
    return true;
  }
  // A dyn argument is accepted without binding the parameters inside p; Substitute later turns
  // those into dyn.
  if (a->kind == TypeKind::Param || IsLoose(p) || IsLoose(a)) return true;
  if (p->kind != a->kind) return false;
  switch (p->kind) {
    case TypeKind::List: return Assignable(p->a, a->a, s);
    case TypeKind::Map: return Assignable(p->a, a->a, s) && Assignable(p->b, a->b, s);
    default: return true;
  }
}

TypeRef Substitute(const TypeRef& t, const Subst& s) {
  if (!t) return t;
  switch (t->kind) {
    case TypeKind::Param: {
      auto it = s.find(t->param);
      // Indexing a dyn value matches list(A) with A unset, so the element comes out as dyn.
      return it == s.end() ? DynType() : it->second;
    }
    case TypeKind::List: return ListOf(Substitute(t->a, s));
    case TypeKind::Map: return MapOf(Substitute(t->a, s), Substitute(t->b, s));
    case TypeKind::Type: return t->a ? TypeOfType(Substitute(t->a, s)) : t;
    default: return t;
  }
}

// The common type of list elements or map keys/values.
TypeRef Join(const TypeRef& x, const TypeRef& y) {
  // Null means nothing has been seen yet. For [1, 'a', 2] the type goes from null to int to dyn,
  // and stays dyn whatever follows.
  if (!x) return y;
  if (x->kind == TypeKind::Error) return y;
  if (y->kind == TypeKind::Error) return x;
  return SameType(x, y) ? x : DynType();
}

TypeRef TypeOfConstant(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Primitive(TypeKind::Null);
    case Kind::Bool: return Primitive(TypeKind::Bool);
    case Kind::Int: return Primitive(TypeKind::Int);
    case Kind::Uint: return Primitive(TypeKind::Uint);
    case Kind::Double: return Primitive(TypeKind::Double);
    case Kind::String: return Primitive(TypeKind::String);
    case Kind::Bytes: return Primitive(TypeKind::Bytes);
    default: return DynType();
  }
}

// Good for one Run, which moves the tables out; the expression and the declarations are held by
// reference and must outlive it.
class Checker {
 public:
  Checker(const ParsedExpr& p, const Declarations& d, bool strict) : p_(p), d_(d), strict_(strict) {}

  base::Result<CheckedExpr> Run() {
    out_.result = Visit(*p_.root);
    if (!errors_.empty()) {
      std::string all;
      for (const auto& e : errors_) {
        if (!all.empty()) all += "\n";
        all += e;
      }
      return base::Fail(base::Error(all));
    }
    return std::move(out_);
  }

 private:
  // Messages past the twentieth are dropped, but the expression still fails, since Run only asks
  // whether there are any. The returned type is what keeps callers quiet about the same node.
  TypeRef Error(const Expr& e, std::string msg) {
    if (errors_.size() < 20) errors_.push_back(Location(p_.source, e.offset) + msg);
    return Primitive(TypeKind::Error);
  }

  TypeRef Record(const Expr& e, TypeRef t) {
    out_.types[e.id] = t;
    return t;
  }

  // Searches from the back so that an inner loop variable hides an outer one of the same name. The
  // pointer refers into locals_ and should not be kept across a push or pop.
  const TypeRef* Local(std::string_view name) const {
    for (size_t i = locals_.size(); i-- > 0;) {
      if (locals_[i].first == name) return &locals_[i].second;
    }
    return nullptr;
  }

  // A declared variable or type name for a dotted name, searched in the
  // container from the innermost namespace outwards.
  std::optional<Reference> Lookup(const std::string& name) const {
    // With container a.b, the name x is tried as a.b.x, a.x and x; a leading dot skips the
    // container and leaves just the rest of the name.
    std::vector<std::string> candidates;
    if (name.starts_with(".")) {
      candidates.push_back(name.substr(1));
    } else {
      std::string c = d_.container;
      while (!c.empty()) {
        candidates.push_back(c + "." + name);
        size_t dot = c.rfind('.');
        c = dot == std::string::npos ? "" : c.substr(0, dot);
      }
      candidates.push_back(name);
    }
    for (const auto& n : candidates) {
      // A variable wins over a type of the same name, but only within one candidate: a type found
      // in an inner namespace comes before a variable further out.
      int slot = d_.Slot(n);
      if (slot >= 0) return Reference{n, slot, nullptr};
      if (TypeRef t = LookupTypeName(n)) return Reference{n, -1, t};
    }
    return std::nullopt;
  }

  TypeRef RefType(const Reference& r) const {
    // A type name used as a value has the type of that type, so string by itself is type(string),
    // not string.
    return r.slot >= 0 ? d_.variables[static_cast<size_t>(r.slot)].second : TypeOfType(r.type);
  }

  // For a.b.c: tries "a.b.c", then "a.b", then "a", and records the
  // reference at the node where the longest declared name ends.
  void ResolveChain(const Expr& outer) {
    std::vector<const Expr*> chain;  // innermost (the Ident) last
    const Expr* e = &outer;
    while (e->kind == ExprKind::Select && !e->test_only) {
      chain.push_back(e);
      // Marked whether or not a name is found, so Visit does not try the same chain again from an
      // inner node.
      chain_done_.insert(e->id);
      e = e->target.get();
    }
    if (e->kind != ExprKind::Ident) return;
    chain.push_back(e);
    // A loop variable hides declared names that begin the same way: inside m.map(x, x.b), x.b is a
    // field of x even if a variable x.b is declared.
    if (!e->name.starts_with(".") && Local(e->name)) return;
    std::string name = e->name;
    std::vector<std::string> names(chain.size());
    names[chain.size() - 1] = name;
    // For a.b.c, names becomes a.b.c, a.b, a from index 0 on, in step with chain, so the next loop
    // meets the longest name first.
    for (size_t i = chain.size() - 1; i-- > 0;) {
      name += "." + chain[i]->name;
      names[i] = name;
    }
    for (size_t i = 0; i < chain.size(); i++) {
      if (auto r = Lookup(names[i])) {
        out_.refs[chain[i]->id] = *r;
        return;
      }
    }
  }

  TypeRef Visit(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Const: return Record(e, TypeOfConstant(e.constant));
      case ExprKind::Ident: {
        if (auto it = out_.refs.find(e.id); it != out_.refs.end()) return Record(e, RefType(it->second));
        if (!e.name.starts_with(".")) {
          if (const TypeRef* t = Local(e.name)) return Record(e, *t);
        }
        if (auto r = Lookup(e.name)) {
          out_.refs[e.id] = *r;
          return Record(e, RefType(*r));
        }
        if (!strict_) return Record(e, DynType());
        std::string in = d_.container.empty() ? "" : fmt::format(" (in container '{}')", d_.container);
        return Record(e, Error(e, fmt::format("undeclared reference to '{}'{}", e.name, in)));
      }
      case ExprKind::Select: {
        // has() asks about its last field, so that field is kept out of the name: has(a.b.c)
        // resolves at most a.b, then tests for c.
        if (!chain_done_.count(e.id)) ResolveChain(e.test_only ? *e.target : e);
        if (e.test_only && e.target->kind == ExprKind::Select && !chain_done_.count(e.target->id)) {
          ResolveChain(*e.target);
        }
        // The whole prefix is one variable, so the operand is not visited; visiting it would
        // report a as undeclared when only a.b exists.
        if (auto it = out_.refs.find(e.id); it != out_.refs.end()) return Record(e, RefType(it->second));
        TypeRef t = Visit(*e.target);
        TypeRef r;
        switch (t->kind) {
          case TypeKind::Map:
            if (!IsLoose(t->a) && t->a->kind != TypeKind::String && t->a->kind != TypeKind::Param) {
              r = Error(e, fmt::format("type '{}' does not support field selection", FormatType(t)));
            } else {
              r = t->b;
            }
            break;
          case TypeKind::Dyn:
          case TypeKind::Error:
          case TypeKind::Param: r = t->kind == TypeKind::Error ? t : DynType(); break;
          default:
            r = strict_ ? Error(e, fmt::format("type '{}' does not support field selection", FormatType(t)))
                        : DynType();
        }
        return Record(e, e.test_only ? Primitive(TypeKind::Bool) : r);
      }
      case ExprKind::List: {
        TypeRef elem;
        for (const auto& a : e.args) elem = Join(elem, Visit(*a));
        return Record(e, ListOf(elem ? elem : DynType()));
      }
      case ExprKind::Map: {
        TypeRef k, v;
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
          TypeRef kt = Visit(*e.args[i]);
          switch (kt->kind) {
            case TypeKind::Bool: case TypeKind::Int: case TypeKind::Uint: case TypeKind::String:
            case TypeKind::Dyn: case TypeKind::Error: break;
            default:
              if (strict_) Error(*e.args[i], fmt::format("unsupported map key type: {}", FormatType(kt)));
          }
          k = Join(k, kt);
          v = Join(v, Visit(*e.args[i + 1]));
        }
        return Record(e, MapOf(k ? k : DynType(), v ? v : DynType()));
      }
      case ExprKind::Struct: {
        // Visited only for the mistakes inside the field values; the struct itself is refused in
        // either mode.
        for (const auto& a : e.args) Visit(*a);
        return Record(e, Error(e, fmt::format("unknown type '{}'", e.name)));
      }
      case ExprKind::Comprehension: return Record(e, VisitComprehension(e));
      case ExprKind::Call: return Record(e, VisitCall(e));
    }
    return DynType();
  }

  TypeRef VisitComprehension(const Expr& e) {
    // The range is checked before the variable exists, so in [x].map(x, x) the first x is an outer
    // one. Over a map the variable takes the key type.
    TypeRef range = Visit(*e.args[0]);
    TypeRef iter;
    switch (range->kind) {
      case TypeKind::List: iter = range->a; break;
      case TypeKind::Map: iter = range->a; break;
      case TypeKind::Dyn:
      case TypeKind::Error: iter = DynType(); break;
      default:
        iter = DynType();
        if (strict_) {
          Error(*e.args[0], fmt::format("expression of type '{}' cannot be range of a comprehension "
                                        "(must be list, map, or dynamic)",
                                        FormatType(range)));
        }
    }
    locals_.emplace_back(e.iter_var, iter);
    auto expect_bool = [&](const Expr& x) {
      TypeRef t = Visit(x);
      if (strict_ && !IsLoose(t) && t->kind != TypeKind::Bool) {
        Error(x, fmt::format("expected type 'bool' but found '{}'", FormatType(t)));
      }
    };
    TypeRef result;
    switch (e.macro) {
      case Macro::All:
      case Macro::Exists:
      case Macro::ExistsOne:
        expect_bool(*e.args[1]);
        result = Primitive(TypeKind::Bool);
        break;
      case Macro::Map: result = ListOf(Visit(*e.args[1])); break;
      case Macro::MapFilter:
        expect_bool(*e.args[1]);
        result = ListOf(Visit(*e.args[2]));
        break;
      case Macro::Filter:
        expect_bool(*e.args[1]);
        result = ListOf(iter);
        break;
    }
    // No path returns between the push and this pop, which keeps the stack matched to the loops
    // that enclose a node.
    locals_.pop_back();
    return result;
  }

  TypeRef VisitCall(const Expr& e) {
    std::vector<TypeRef> args;
    bool member = e.target != nullptr;
    if (member) args.push_back(Visit(*e.target));
    for (const auto& a : e.args) args.push_back(Visit(*a));
    std::string_view name = e.name;
    if (name.starts_with(".")) name.remove_prefix(1);
    auto [lo, hi] = Overloads().equal_range(name);
    if (lo == hi) {
      if (!strict_) return DynType();
      return Error(e, fmt::format("undeclared reference to '{}'", name));
    }
    // The bad argument has already been reported; passing its type up spares a second message
    // about the call.
    for (const TypeRef& a : args) {
      if (a->kind == TypeKind::Error) return a;
    }
    TypeRef result;
    bool matched = false;
    // Trying goes on after a match, since dyn can fit several overloads and their results are
    // joined: dyn(1) + 2 fits only the int form and is int, while adding two dyn values fits many
    // and is dyn.
    for (auto it = lo; it != hi; ++it) {
      const Overload& o = it->second;
      if (o.member != member || o.params.size() != args.size()) continue;
      Subst s;
      bool ok = true;
      for (size_t i = 0; i < args.size() && ok; i++) ok = Assignable(o.params[i], args[i], s);
      if (!ok) continue;
      TypeRef r = Substitute(o.result, s);
      result = matched ? Join(result, r) : r;
      matched = true;
    }
    if (matched) return result;
    if (!strict_) return DynType();
    std::string list;
    for (size_t i = member ? 1 : 0; i < args.size(); i++) {
      if (!list.empty()) list += ", ";
      list += FormatType(args[i]);
    }
    std::string applied =
        member ? fmt::format("{}.({})", FormatType(args[0]), list) : fmt::format("({})", list);
    return Error(e, fmt::format("found no matching overload for '{}' applied to '{}'", name, applied));
  }

  const ParsedExpr& p_;
  const Declarations& d_;
  // When false, unknown names, functions and overloads become dyn instead of errors.
  bool strict_;
  CheckedExpr out_;
  std::vector<std::string> errors_;
  std::vector<std::pair<std::string, TypeRef>> locals_;
  std::unordered_set<int64_t> chain_done_;
};

}  // namespace

// Fails with the collected messages joined by newlines, otherwise yields the tables and the root's
// type.
base::Result<CheckedExpr> Check(const ParsedExpr& expr, const Declarations& decls, bool strict) {
  return Checker(expr, decls, strict).Run();
}

}  // namespace murvo::gateway::cel
