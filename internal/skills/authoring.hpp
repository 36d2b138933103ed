#pragma once
// Model-assisted authoring: adapting a skill written for another agent
// harness (only its references to tools and folders change), distilling a
// new skill from a finished task, and rehearsing what an agent would see of
// a skill. Nothing here stores anything.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/skills/lint.hpp"
#include "internal/skills/store.hpp"

namespace murvo::skills {

// The model, as the authoring tools reach it (the model-router client).
class Completion {
 public:
  virtual ~Completion() = default;
  virtual Result<std::string> CompleteJSON(const Context& ctx, const std::string& systemPrompt,
                                           const std::string& userPrompt, const std::string& subjectID,
                                           const std::string& userID, const std::string& orgID) const = 0;
  virtual bool Enabled() const = 0;
};

// The two system prompts, verbatim.
const std::string& AdaptPrompt();
const std::string& DistillPrompt();

struct Adaptation {
  std::string Original;
  std::string Adapted;
  std::vector<std::string> Changes;   // null in JSON when none
  std::vector<std::string> Concerns;  // null in JSON when none
  std::vector<Finding> Findings;      // null in JSON when none
  bool Unchanged = false;
};
nlohmann::json AdaptationJSON(const Adaptation& a);

struct DiffLine {
  std::string Kind;  // "same", "added" or "removed"
  std::string Text;
};
nlohmann::json DiffJSON(const std::vector<DiffLine>& lines);

struct RunStep {
  std::string Role;
  std::string Agent;
  std::string Instruction;
  std::string Summary;
};
struct Run {
  std::string TaskTitle;
  std::string TaskBrief;
  std::string Summary;
  std::vector<RunStep> Steps;
};

struct RehearsedFile {
  std::string Path;
  std::string Role;
  std::string Call;  // left out when empty
  int64_t Bytes = 0;
};
struct Rehearsal {
  std::string Prompt;
  std::string Loaded;
  std::vector<RehearsedFile> Files;
  int64_t PromptBytes = 0;
  int64_t LoadedBytes = 0;
  std::vector<Finding> Findings;  // null in JSON when none
};
nlohmann::json RehearsalJSON(const Rehearsal& r);

// model may be null (not configured).
Result<Adaptation> Adapt(const Context& ctx, const Completion* model, const Draft& draft, const std::string& subjectID,
                         const std::string& userID, const std::string& orgID);
std::string adaptMaterial(const Draft& draft, const std::string& body);
std::vector<DiffLine> Diff(const std::string& before, const std::string& after);
Result<Draft> Distill(const Context& ctx, const Completion* model, const Run& run, const std::string& taskID,
                      const std::string& userID, const std::string& orgID);
std::string runMaterial(const Run& run);
Rehearsal Rehearse(const Context& ctx, const Store& store, const Skill& skill, const std::string& cls);

// The stored lists of a skill (auto_attach_json, requirements_json); an
// undecodable list reads as none.
std::vector<std::string> decodeList(const std::string& json);

}  // namespace murvo::skills
