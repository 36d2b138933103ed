/*
 * Retires a finished task's agents, terminates its computers and has the model write a line for
 * each retired agent's card. cleanupTask stores the cards with the default text first, hands them
 * to startWriter, and marks the computers terminated on the caller's own thread. The writer thread
 * runs writeEpitaphs, which takes each agent's instructions from workOf and overwrites the default
 * text, so a failed answer still leaves a complete card. mu_ guards the writer list and the count
 * of running writers; the destructor cancels through stop_, waits for that count to reach zero and
 * then joins.
 */
#include "internal/handlers/task_cleanup.hpp"

#include <nlohmann/json.hpp>

#include "internal/computeruse/computeruse.hpp"
#include "internal/roster/roster.hpp"
#include "pkg/base/result.hpp"
#include "pkg/base/text.hpp"
#include "pkg/base/time.hpp"

namespace murvo::handlers {

const char* const kDefaultEpitaph = "Retired when the work was done.";

// The reply shape asked for here is the one writeEpitaphs parses: change a key in one place only
// and the replies are dropped without a log line. The id the model gets, and must return, is the
// card's id from the request.
const char* const kEpitaphSystemPrompt =
    "You write the one-line send-off shown on a retired AI agent's trading card.\n"
    "\n"
    "You get the task, and for each agent its name, role and the work it did. Write each\n"
    "agent a short, funny, affectionate epitaph (10 to 12 words) that riffs on\n"
    "that agent's actual work and role: an in-joke a teammate would make. Be specific\n"
    "to the work; no generic lines like \"well-earned rest\" or \"job done\". No emoji, no\n"
    "hashtags, do not start with the agent's name, and do not mention retirement.\n"
    "\n"
    "Return ONLY JSON: {\"epitaphs\": [{\"id\": \"<agent id>\", \"epitaph\": \"<text>\"}]}";

namespace {

// One bound for the whole writer: the work queries, the model call and the updates share the same
// context.
constexpr auto kEpitaphBound = std::chrono::seconds(120);

// The first n characters (code points) of s; never splits one.
std::string leadingChars(std::string_view s, size_t n) {
  // i is a byte offset while count counts characters. For "aéb" and n = 2, i goes 0, 1, 3 and the
  // result is "aé".
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    auto [r, size] = base::DecodeRune(s, i);
    (void)r;
    // A decoded size of 0 still moves one byte on, otherwise the loop would spend its counts
    // without advancing.
    i += size > 0 ? size : 1;
  }
  return base::ToValidUTF8(s.substr(0, i));
}

}  // namespace

// A null log becomes the discarding logger, so log_ is used below without a check. stop_ hangs
// from the background context and is therefore not tied to any request.
TaskCleaner::TaskCleaner(std::shared_ptr<orm::DB> db, fleet::Registry* providers, events::HubPtr hub,
                         router::ClientPtr router, logger::LoggerPtr log)
    : db_(std::move(db)),
      providers_(providers),
      hub_(std::move(hub)),
      router_(std::move(router)),
      log_(log ? std::move(log) : logger::Discard()),
      stop_(base::WithCancel(base::Background())) {}

TaskCleaner::~TaskCleaner() {
  // Cancelling comes before Wait; the other way round, destruction could block for as long as a
  // model call may take.
  stop_.Cancel(base::Error("the server is shutting down"));
  Wait();
  std::lock_guard<std::mutex> lock(mu_);
  // Joining with mu_ held cannot deadlock: Wait returned only once each writer had finished its
  // last section under this lock.
  writers_.clear();  // joins
}

void TaskCleaner::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return writing_ == 0; });
}

void TaskCleaner::cleanupTask(const base::Context& ctx, const domain::Task& task) {
  if (!db_) return;
  // Agents reused from the roster stay on it unless the task retires them too.
  std::vector<roster::AgentSet> keep;
  // An empty keep list spares nobody, which is how a task that retires its reused agents is
  // expressed.
  if (!task.RetireReused) keep.push_back(roster::ReusedOnTask(ctx, db_.get(), task.ID));
  auto cards = roster::RetireTaskAgents(ctx, db_.get(), task, "retired", kDefaultEpitaph, keep);
  // RetireTaskAgents has already run with the default epitaph, so the writer has cards to update.
  if (!cards.empty() && router_ && router_->Enabled()) startWriter(ctx, std::move(cards), task);
  terminateComputers(ctx, task);
}

void TaskCleaner::terminateComputers(const base::Context& ctx, const domain::Task& task) {
  // Rows already terminated are left out, so running the clean-up again does not publish them
  // twice. The IN subquery gives each computer once, however many attempts ran on it.
  static constexpr std::string_view kTaskComputers =
      "WHERE status <> 'terminated' AND id IN (SELECT sr.computer_id FROM step_runs sr "
      "JOIN runs r ON r.id = sr.run_id WHERE r.task_id = ? AND sr.computer_id <> '')";
  auto computers = db_->Select<domain::Computer>(ctx, kTaskComputers, {task.ID});
  if (!computers) {
    log_->Warn("task computers not read", {{"error", computers.error()}, {"task_id", task.ID}});
    return;
  }
  for (const auto& c : *computers) {
    if (providers_) {
      // A provider this server does not have (a cloud computer on a local
      // server) is not asked; the row is marked all the same.
      if (auto p = providers_->Get(c.Provider); p) {
        fleet::ComputerRef ref{.ID = c.ID,
                               .Provider = c.Provider,
                               .ExternalID = c.ExternalID,
                               .HostID = c.HostID,
                               .HostAddr = c.HostAddr,
                               .Container = c.Container,
                               .Class = c.Class};
        (void)fleet::Terminate(**p, ctx, ref);
      }
    }
    if (auto st = computeruse::Transition(ctx, *db_, c.ID, "terminated", base::Time::Now()); !st) {
      log_->Warn("computer not marked terminated", {{"error", st.error()}, {"computer_id", c.ID}});
      // A computer whose row was not changed gets no event, and the remaining ones are still
      // handled.
      continue;
    }
    if (hub_) hub_->Publish(task.OrgID, "computer.status", {{"computer_id", c.ID}, {"status", "terminated"}});
  }
}

void TaskCleaner::startWriter(const base::Context& ctx, std::vector<domain::Collectible> cards, domain::Task task) {
  // The writer acts for the caller (its token travels in the values) but
  // outlives the request; it ends at its own bound or when the server stops.
  base::CancelPair wctx = base::WithCancel(base::WithoutCancel(ctx));
  std::lock_guard<std::mutex> lock(mu_);
  writers_.remove_if([](const writer& w) { return w.done->load(); });  // joins the finished ones
  // Counted before the thread exists, so a Wait called right after cleanupTask cannot see zero and
  // return early.
  writing_++;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The new thread may finish at once, but it needs mu_, held here, to mark itself done; its entry
  // is therefore in the list by then.
  writers_.push_back(writer{
      .thread = std::jthread([this, wctx, done, cards = std::move(cards), task = std::move(task)] {
        {
          // WithoutCancel cut the writer off from the caller's cancellation, so the server's stop
          // has to be passed on to it explicitly.
          auto reg = stop_.ctx.OnDone([cancel = wctx.cancel] { cancel(base::Error("the server is shutting down")); });
          writeEpitaphs(wctx.ctx, cards, task);
        }
        wctx.cancel(std::nullopt);
        std::lock_guard<std::mutex> l(mu_);
        // Marked under the lock: whoever sees it done joins a thread that
        // no longer needs the lock.
        done->store(true);
        writing_--;
        cv_.notify_all();
      }),
      .done = done});
}

std::vector<std::string> TaskCleaner::workOf(const base::Context& ctx, const std::string& taskID,
                                             const std::string& agentID) {
  // An agent is tied to its steps through the computer leased to it. DISTINCT folds the attempts
  // of a retried step into one instruction.
  static constexpr std::string_view kWork =
      "SELECT DISTINCT s.instruction FROM step_runs sr "
      "JOIN runs r ON r.id = sr.run_id "
      "JOIN steps s ON s.id = sr.step_id "
      "JOIN computers c ON c.id = sr.computer_id "
      "WHERE r.task_id = ? AND c.agent_id = ?";
  auto rows = db_->ScanColumn<std::string>(ctx, kWork, {taskID, agentID});
  std::vector<std::string> out;
  // A failed query counts as no known work; the agent is still sent to the model with its name and
  // role.
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(leadingChars(r, 600));
  return out;
}

void TaskCleaner::writeEpitaphs(const base::Context& parent, const std::vector<domain::Collectible>& cards,
                                const domain::Task& task) {
  if (!db_ || !router_) return;
  base::CancelPair bounded = base::WithTimeout(parent, kEpitaphBound);
  const base::Context& ctx = bounded.ctx;

  nlohmann::json agents = nlohmann::json::array();
  for (const auto& card : cards) {
    agents.push_back({{"id", card.ID},
                      {"name", card.Name},
                      {"role", card.Role},
                      {"work", workOf(ctx, task.ID, card.AgentID)}});
  }
  nlohmann::json request = {{"task", task.Title}, {"brief", leadingChars(task.Brief, 1500)}, {"agents", agents}};
  std::string user;
  try {
    // The replace handler substitutes invalid UTF-8 in titles or names, where the default handler
    // would throw.
    user = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }

  auto answer = router_->CompleteJSON(ctx, kEpitaphSystemPrompt, user, task.ID, task.CreatedBy, task.OrgID);
  if (!answer) return;
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(*answer);
  } catch (const std::exception&) {
    return;
  }
  if (!reply.is_object() || !reply.contains("epitaphs") || !reply["epitaphs"].is_array()) return;
  for (const auto& e : reply["epitaphs"]) {
    // A malformed entry is skipped alone; the valid ones around it are still stored.
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !e.contains("epitaph") ||
        !e["epitaph"].is_string()) {
      continue;
    }
    // Trimmed before it is cut, so leading blanks do not use up the 100 characters.
    std::string text = leadingChars(base::TrimSpace(e["epitaph"].get<std::string>()), 100);
    // A blank answer must not overwrite the default text already on the card.
    if (text.empty()) continue;
    // Only the task's organisation's cards: an id of another organisation's
    // card changes nothing.
    if (auto n = db_->UpdateColumns<domain::Collectible>(ctx, {{"epitaph", text}}, "WHERE id = ? AND org_id = ?",
                                                         {e["id"].get<std::string>(), task.OrgID});
        !n) {
      log_->Warn("epitaph not stored", {{"error", n.error()}, {"task_id", task.ID}});
    }
  }
}

}  // namespace murvo::handlers
