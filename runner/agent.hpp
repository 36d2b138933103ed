#pragma once
// The agent loop of one step attempt: model turns, tool calls with their
// ledger entries, checkpoints after each turn, directions folded in as they
// arrive, cancel, the step cap, and the summary and artifacts at the end.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/base/context.hpp"
#include "pkg/contract/contract.hpp"
#include "runner/env.hpp"
#include "runner/tools.hpp"
#include "runner/wire.hpp"

namespace murvo::runner {

// Used when the start record gives no cap, so that no step loops for ever.
inline constexpr int64_t kDefaultStepCap = 50;

class Agent {
 public:
  Agent(Wire& wire, Env env, contract::StepStart start);

  // Runs the step; returns the process exit status (0: the work is done).
  int Run();

  // From the input thread.
  void Cancel(const contract::Cancel& c);
  void Direct(const contract::DirectiveDelivery& d);
  void InputClosed();

 private:
  using json = nlohmann::ordered_json;

  void BuildConversation();
  bool Restore();
  void FoldRecoveredCalls();
  void FoldDirectives();
  // Runs the tool calls of one turn; returns the tool messages in call order.
  std::vector<ToolResult> RunTools(const std::vector<ToolCall>& calls);
  ToolResult RunOne(const ToolCall& call);
  std::string LedgerID(const std::string& model_id);
  void Checkpoint();
  void ShowImages(const std::vector<std::string>& images);
  int Fail(const std::string& error, std::string_view reason, bool permanent = false);
  int Cancelled();
  int Finish(const std::string& summary);
  // The conversation cut down to fit a budget of bytes: old tool outputs go first.
  json Compacted(size_t budget, bool drop_images) const;

  Wire& wire_;
  Env env_;
  contract::StepStart start_;
  Toolbox tools_;
  base::Context ctx_;
  std::function<void()> cancel_;

  std::mutex mu_;  // guards the fields the input thread touches
  std::string cancel_reason_;
  std::deque<contract::DirectiveDelivery> directives_;

  json messages_ = json::array();
  int64_t iterations_ = 0;
  int64_t version_ = 0;
  int64_t cap_ = kDefaultStepCap;
  int screenshots_ = 0;
  std::set<std::string> ledger_ids_;
  // Known outcomes of calls the interrupted attempt made, by tool and
  // arguments: a repeat of such a call is answered from the record.
  std::multimap<std::pair<std::string, std::string>, contract::RecoveredCallPayload> recorded_;
};

}  // namespace murvo::runner
