#pragma once
// The vocabulary every subsystem shares about agents: the role catalogue,
// which roles get a computer with a display, the first names given to agents,
// portraits derived from a seed, and the address of an artifact that stays in
// a drive. Pure functions over constant tables; nothing here touches storage.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace murvo::domain {

struct RoleInfo {
  std::string ID;           // lower case with underscores
  std::string Label;        // shown to people
  std::string Category;     // "coding", "content", "business" or "general"
  std::string Description;  // one line; shown nowhere by the server
};

// The role catalogue (102 roles, each once). The order is significant: the
// prompt block lists the roles in it.
const std::vector<RoleInfo>& AgentRoles();

// The trimmed, lower-cased id when it is in the catalogue, else "developer".
std::string CanonicalRole(std::string_view id);
// The catalogue label of the trimmed, lower-cased id; an unknown id comes
// back trimmed and lower-cased.
std::string RoleLabel(std::string_view id);
// "desktop" for the roles whose agents work on a screen, else "base". Unknown
// ids are not canonicalised, so they get "base".
std::string DefaultComputerClass(std::string_view role);
// The catalogue as four lines, one per category: "coding: developer, frontend, ...".
std::string RolePromptBlock();

// Lower-cased names already used in an organisation; callers build it.
using NameSet = std::unordered_set<std::string>;

// The first names given to agents of the (canonicalised) role, in order.
const std::vector<std::string>& NamesForRole(std::string_view role);
// The 100 names tried after a role's own names are all taken.
const std::vector<std::string>& SpareNames();
// The first role name, then spare name, whose lower-cased form is not taken;
// when all are taken, the edition of the role's first name.
std::string UniqueName(std::string_view role, const NameSet& taken);
// The name itself when free, else "<name> Jr.", else "<name> II", "<name> III" ...
std::string Edition(std::string_view name, const NameSet& taken);
// 1 to 20 characters after trimming, at most two words, only letters of any
// script, spaces, apostrophes and hyphens.
bool PlausibleName(std::string_view name);

// The seed of an agent's portrait: "org:name:canonical role", lower-cased.
std::string PortraitSeed(std::string_view orgID, std::string_view name, std::string_view role);
// The look of a seed, "colour:shape:antenna" (12 colours, 5 shapes, 6 antennae).
std::string PortraitLook(std::string_view seed);
// The unsigned 32-bit hash that PortraitLook derives a look from.
uint32_t PortraitHash(std::string_view text);
// The base seed, or the first of "base#2" ... "base#64" whose look is not
// taken; the base again when all are.
std::string DistinctPortraitSeed(std::string_view base, const std::unordered_set<std::string>& takenLooks);

// The looks of the agents' non-empty portrait seeds, leaving out the agent
// whose id is skipID (an empty skipID leaves out nobody). Agent is any record
// with the fields ID and PortraitSeed.
template <typename Agents>
std::unordered_set<std::string> PortraitLooks(const Agents& agents, std::string_view skipID) {
  std::unordered_set<std::string> looks;
  for (const auto& a : agents) {
    if (a.PortraitSeed.empty()) continue;
    if (!skipID.empty() && a.ID == skipID) continue;
    looks.insert(PortraitLook(a.PortraitSeed));
  }
  return looks;
}

// The address of a file that stays in the task's drive: "drive:/" and the
// trimmed path without one leading "./".
std::string DriveArtifactURI(std::string_view path);

}  // namespace murvo::domain
