#pragma once
// The standard functions at run time. Each takes evaluated arguments (never
// errors: calls are strict, so an error argument never reaches them) and
// picks its overload from the argument kinds.
#include <span>
#include <string>
#include <string_view>

#include "internal/gateway/cel/value.hpp"

namespace re2 {
class RE2;
}

namespace murvo::gateway::cel {

using FunctionImpl = Value (*)(std::span<const Value> args);

// The implementation of a function by name, call style (member calls pass
// the receiver as the first argument) and argument count; null if none.
FunctionImpl FindFunction(std::string_view name, bool member, size_t arity);

// "no such overload: name(int, string)".
Value NoSuchOverload(std::string_view name, std::span<const Value> args);

// Whether text has a match of re (anywhere, as matches() asks).
Value MatchRegex(std::string_view text, const re2::RE2& re);
// Compiles pattern; the error text names what is wrong with it.
std::shared_ptr<const re2::RE2> CompileRegex(std::string_view pattern, std::string* error);

// Index, membership and equality, shared with the evaluator's fast paths.
Value IndexValue(const Value& container, const Value& index);
Value InValue(const Value& elem, const Value& container);

}  // namespace murvo::gateway::cel
