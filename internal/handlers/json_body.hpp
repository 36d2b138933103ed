#pragma once
// Reading the JSON bodies of the API's requests: an object whose known keys
// have the expected types; unknown keys are ignored.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"
#include "pkg/web/web.hpp"

namespace murvo::handlers {

// The body as an object; an empty body is an empty object. The error is the
// decoder's message, or "duplicate key: k" for a key repeated in one object
// (whichever copy a reader kept, the other was meant by someone).
base::Result<nlohmann::json> decodeBody(const std::string& body);
// Answers 400 {"error": "duplicate key: k"} and returns true when the request's
// body repeats a key in one object; handlers call it before reading the body.
bool refuseDuplicateKeys(web::Ctx& c);
// The body as an object, read as strictly: a repeated key fails with
// "duplicate key: k", other text that is no JSON object with the parser's
// message. Unlike decodeBody, an empty body fails too.
base::Result<nlohmann::json> strictObject(const std::string& body);
// The body as an object, or null when it does not read strictly as one: for
// the routes where a body that does not parse counts as none.
nlohmann::json objectOrNull(const std::string& body);
// The member, or null when absent.
const nlohmann::json* field(const nlohmann::json& obj, const char* key);
// Reads text members (absent or null leaves the target as it is); a member
// of another type fails with a sentence naming it.
base::Status readStrings(const nlohmann::json& obj, const std::vector<std::pair<const char*, std::string*>>& out);
// A bool member: absent or null gives def; another type fails.
base::Result<bool> readBool(const nlohmann::json& obj, const char* key, bool def = false);

}  // namespace murvo::handlers
