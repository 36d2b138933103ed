/*
 * Answers what a card must carry and whether a given one does. The registry holds the plain
 * requirements as data; validateCard looks up the type and puts each required key through present,
 * content first and references second, then applies two shortcut rules that the table has no
 * column for. It stops at the first failure, so the order of the checks decides which message a
 * caller gets.
 */
#include "internal/handlers/cards.hpp"

#include <re2/re2.h>

#include "pkg/base/errors.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/unicode.hpp"

namespace murvo::handlers {

// Function-local statics: each table is built once, before the first route
// that needs it, and never changes afterwards.

const std::map<std::string, cardSpec, std::less<>>& cardRegistry() {
  // Each row reads required content, required references, first status. A key listed here is
  // enforced by validateCard with no further code.
  static const std::map<std::string, cardSpec, std::less<>> registry = {
      {"task_draft", {{"title", "brief"}, {}, "draft"}},
      {"agent_draft", {{"name"}, {}, "draft"}},
      {"task_stage", {{"title"}, {"task_id"}, "live"}},
      {"shortcut", {{"title", "view"}, {"task_id"}, "live"}},
      {"task_detail", {{"title"}, {"task_id"}, "live"}},
      {"task_search", {{"query"}, {}, "live"}},
      {"usage", {{"period", "unit"}, {}, "live"}},
      {"files", {{"task_title"}, {"task_id"}, "live"}},
      {"agent", {{"name"}, {"agent_id"}, "live"}},
      {"settings", {{"title"}, {}, "live"}},
  };
  return registry;
}

const std::set<std::string, std::less<>>& shortcutViews() {
  static const std::set<std::string, std::less<>> views = {"desktop", "task", "channel"};
  return views;
}

const std::set<std::string, std::less<>>& proposableRoles() {
  static const std::set<std::string, std::less<>> roles = {"manager", "assistant", "trainer", "jester", "generalist"};
  return roles;
}

bool opaqueFileName(std::string_view name) {
  // Hyphens count towards the sixteen, and capitals match too. Only one extension fits, so sixteen
  // hex digits followed by ".tar.gz" do not match.
  static const RE2 pattern(R"((?i)^[0-9a-f-]{16,}(\.[a-z0-9]+)?$)");
  return RE2::FullMatch(name, pattern);
}

bool present(const nlohmann::json& object, std::string_view key) {
  // Content or references passed as JSON null hold no keys, so each required key is reported as
  // missing.
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_string()) return !base::TrimSpaceUnicode(it->get_ref<const std::string&>()).empty();
  return true;
}

base::Status validateCard(std::string_view type, const nlohmann::json& content, const nlohmann::json& refs) {
  const auto& registry = cardRegistry();
  auto spec = registry.find(type);
  if (spec == registry.end()) return base::Failf("card type {} is not registered", base::Quote(type));
  for (const auto& key : spec->second.requiredContent) {
    if (!present(content, key)) return base::Failf("{} card needs content {}", type, base::Quote(key));
  }
  for (const auto& key : spec->second.requiredRefs) {
    if (!present(refs, key)) return base::Failf("{} card needs reference {}", type, base::Quote(key));
  }
  if (type == "shortcut") {
    // present lets a number through, so a view of 7 gets this far; it leaves the text empty and is
    // refused as view "".
    std::string view;
    if (content.is_object()) {
      auto it = content.find("view");
      if (it != content.end() && it->is_string()) view = it->get<std::string>();
    }
    if (!shortcutViews().contains(view)) return base::Failf("shortcut view {} is not supported", base::Quote(view));
    // The run is needed for one view only, so it cannot stand in the registry row: "task" and
    // "channel" pass with just "task_id".
    if (view == "desktop" && !present(refs, "run_id")) {
      return base::Failf("a desktop shortcut needs reference \"run_id\"");
    }
  }
  return base::Ok();
}

}  // namespace murvo::handlers
