#include "internal/handlers/json_body.hpp"

namespace murvo::handlers {

base::Result<nlohmann::json> decodeBody(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Failf("the body must be a JSON object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("invalid JSON body: {}", e.what());
  }
}

const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

base::Status readStrings(const nlohmann::json& obj, const std::vector<std::pair<const char*, std::string*>>& out) {
  for (const auto& [key, target] : out) {
    const auto* v = field(obj, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Failf("\"{}\" must be a string", key);
    *target = v->get<std::string>();
  }
  return base::Ok();
}

base::Result<bool> readBool(const nlohmann::json& obj, const char* key, bool def) {
  const auto* v = field(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) return base::Failf("\"{}\" must be true or false", key);
  return v->get<bool>();
}

}  // namespace murvo::handlers
