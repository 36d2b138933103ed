/*
 * Turns request text into JSON objects and reads typed members out of them. The functions that
 * parse call duplicateKey first, because nlohmann's parser accepts a repeated key silently. They
 * differ in how a failure leaves them, as an error Result or as null. The typed readers go through
 * field and treat an absent member and a null one alike.
 */
#include "internal/handlers/json_body.hpp"

#include "pkg/base/errors.hpp"
#include "pkg/payload/payload.hpp"

namespace murvo::handlers {

namespace {

// The repeated key of the text, when there is one; text that is no JSON is
// left to the reader's own message.
std::optional<std::string> duplicateKey(std::string_view text) {
  auto walked = payload::detail::CheckDuplicateKeysAndFindEnd(text);
  // The walker's errors are told apart by their text alone, so this prefix must stay in step with
  // its wording.
  if (!walked && walked.error().What().starts_with("duplicate key: ")) return walked.error().What();
  return std::nullopt;
}

}  // namespace

bool refuseDuplicateKeys(web::Ctx& c) {
  auto dup = duplicateKey(c.Body());
  if (!dup) return false;
  c.Status(400).JSON({{"error", *dup}});
  return true;
}

base::Result<nlohmann::json> strictObject(const std::string& body) {
  if (auto dup = duplicateKey(body)) return base::Fail(base::Error(*dup));
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Failf("the body must be a JSON object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

nlohmann::json objectOrNull(const std::string& body) {
  if (duplicateKey(body)) return nullptr;
  // The last argument turns exceptions off; a failed parse gives a discarded value instead.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return j;
}

base::Result<nlohmann::json> decodeBody(const std::string& body) {
  // Must come before the parse, which fails on blank text.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  if (auto dup = duplicateKey(body)) return base::Fail(base::Error(*dup));
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return base::Failf("the body must be a JSON object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    // The parser's own text names its exception and quotes the bytes it
    // last read, which for text that is not UTF-8 are not even printable.
    std::string_view what = e.what();
    if (what.find("ill-formed UTF-8") != std::string_view::npos) {
      return base::Failf("invalid JSON body: the text is not valid UTF-8");
    }
    if (what.starts_with("[json.exception.")) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (auto quoted = what.find("; last read: "); quoted != std::string_view::npos) what = what.substr(0, quoted);
    return base::Failf("invalid JSON body: {}", what);
  }
}

const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Points into obj, so it is good only while obj lives unchanged.
  return it == obj.end() ? nullptr : &*it;
}

base::Status readStrings(const nlohmann::json& obj, const std::vector<std::pair<const char*, std::string*>>& out) {
  // Targets are written in order, so those before a member of the wrong type are already changed
  // when this fails.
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
