#pragma once
// The registry of chat card types and the small constant tables that the
// handlers share: every card the server creates is checked against the
// registry, which also gives a new card its first status.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.hpp"

namespace murvo::handlers {

struct cardSpec {
  std::vector<std::string> requiredContent;
  std::vector<std::string> requiredRefs;
  std::string initialStatus;
};

// The ten card types by name.
const std::map<std::string, cardSpec, std::less<>>& cardRegistry();
// The values a shortcut card's "view" may take: "desktop", "task", "channel".
const std::set<std::string, std::less<>>& shortcutViews();
// The roles an agent proposed by the manager may keep; any other role is
// proposed as "generalist".
const std::set<std::string, std::less<>>& proposableRoles();
// A file name that is only an identifier (16 or more of 0-9, a-f and "-",
// optionally "." and an extension), which file labels replace by something readable.
bool opaqueFileName(std::string_view name);

// Whether a card value counts as given: not absent or null, and for a text
// not blank after trimming. Numbers, booleans, lists and objects always count.
bool present(const nlohmann::json& object, std::string_view key);

// Checks a new card: its type is registered, its required content and
// references are present, and a shortcut names a known view (a desktop
// shortcut also its run). No error means the card may be created.
base::Status validateCard(std::string_view type, const nlohmann::json& content, const nlohmann::json& refs);

}  // namespace murvo::handlers
