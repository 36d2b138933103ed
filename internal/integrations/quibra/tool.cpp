/*
 * Turns a server's reply to a tool listing into Tool values without throwing on bad input. Absent
 * and null members count as not given, while a member of the wrong type fails the whole list. The
 * two helpers apply that rule to the text and boolean members.
 */
#include "internal/integrations/quibra/tool.hpp"
#include "pkg/base/errors.hpp"

namespace murvo::quibra {

namespace {

// Keeps "not given" apart from false: {} and null give an empty optional, false gives an optional
// holding false.
base::Result<std::optional<bool>> OptionalBool(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return base::Failf("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key);
  return std::optional<bool>(it->get<bool>());
}

base::Result<std::string> OptionalString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
  return it->get<std::string>();
}

}  // namespace

base::Result<std::vector<Tool>> DecodeToolList(std::string_view reply, std::optional<std::string>* rpcErr) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before anything else.
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded()) return base::Failf("invalid character in JSON");
  if (!j.is_object()) {
    if (j.is_null()) return std::vector<Tool>{};
    return base::Failf("json: cannot unmarshal {} into a tool list", j.type_name());
  }
  // An error member does not end the decoding: {"error":{"code":1}} returns an empty list and sets
  // *rpcErr, so callers must look at both. *rpcErr is not cleared when there is no error. The
  // replace handler keeps dump from throwing on invalid UTF-8.
  if (auto e = j.find("error"); e != j.end() && !e->is_null() && rpcErr) {
    *rpcErr = e->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::vector<Tool> out;
  auto result = j.find("result");
  if (result == j.end() || result->is_null()) return out;
  if (!result->is_object()) return base::Failf("json: cannot unmarshal {} into field result", result->type_name());
  auto tools = result->find("tools");
  if (tools == result->end() || tools->is_null()) return out;
  if (!tools->is_array()) return base::Failf("json: cannot unmarshal {} into field result.tools", tools->type_name());
  for (const auto& t : *tools) {
    // A null entry becomes an empty Tool, so the list keeps its length and callers can meet a tool
    // without a name.
    if (t.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!t.is_object()) return base::Failf("json: cannot unmarshal {} into field result.tools", t.type_name());
    Tool tool;
    auto name = OptionalString(t, "name");
    if (!name) return base::Fail(name.error());
    auto desc = OptionalString(t, "description");
    if (!desc) return base::Fail(desc.error());
    tool.Name = *name;
    tool.Description = *desc;
    // Taken as it is, whatever its type; when absent, the schema stays JSON null.
    if (auto s = t.find("inputSchema"); s != t.end()) tool.InputSchema = *s;
    if (auto a = t.find("annotations"); a != t.end() && !a->is_null()) {
      if (!a->is_object()) return base::Failf("json: cannot unmarshal {} into field annotations", a->type_name());
      auto ro = OptionalBool(*a, "readOnlyHint");
      if (!ro) return base::Fail(ro.error());
      auto de = OptionalBool(*a, "destructiveHint");
      if (!de) return base::Fail(de.error());
      tool.ReadOnlyHint = *ro;
      tool.DestructiveHint = *de;
    }
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace murvo::quibra
