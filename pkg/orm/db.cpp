// The SOCI side: connections, the pool, statement execution with bound
// parameters, transactions and the statement log.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cctype>
#include <ctime>
#include <atomic>
#include <list>
#include <array>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "pkg/base/context.hpp"
#include "pkg/base/errors.hpp"
#include "pkg/base/module.hpp"
#include "pkg/orm/busy.hpp"
#include "pkg/orm/orm.hpp"
#include "pkg/base/queue_wait.hpp"
#include "pkg/base/text.hpp"

namespace murvo::orm {

namespace {

using Clock = std::chrono::steady_clock;

// The values of one statement's parameters and the texts of its result
// columns, at the addresses the statement was bound to. Kinds: 's' text
// (NULL too), 'i' integer, 'r' real.
struct Bound {
  std::string kinds;
  std::vector<std::string> strs;
  std::vector<long long> ints;
  std::vector<double> reals;
  std::vector<soci::indicator> inds;  // one per parameter, in order
  std::vector<std::string> outs;
  std::vector<soci::indicator> out_inds;

  Bound(std::string k, size_t ncols) : kinds(std::move(k)), inds(kinds.size()), outs(ncols), out_inds(ncols) {
    size_t ns = 0, ni = 0, nr = 0;
    for (char c : kinds) (c == 'i' ? ni : c == 'r' ? nr : ns)++;
    strs.resize(ns);
    ints.resize(ni);
    reals.resize(nr);
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  void Exchange(soci::statement& st) {
    size_t s = 0, i = 0, r = 0;
    for (size_t p = 0; p < kinds.size(); p++) {
      if (kinds[p] == 'i') {
        st.exchange(soci::use(ints[i++], inds[p]));
      } else if (kinds[p] == 'r') {
        st.exchange(soci::use(reals[r++], inds[p]));
      } else {
        st.exchange(soci::use(strs[s++], inds[p]));
      }
    }
    for (size_t c = 0; c < outs.size(); c++) st.exchange(soci::into(outs[c], out_inds[c]));
  }
};

// A statement kept prepared on its connection, bound to its own storage.
struct Cached {
  std::string key;
  std::unique_ptr<Bound> bound;
  std::unique_ptr<soci::statement> st;
};

struct Conn {
  soci::session s;
  Dialect dialect = Dialect::SQLite;
  bool broken = false;
  bool in_tx = false;
  // The pool's schema generation the cached statements were prepared under.
  uint64_t schema_gen = 0;
  // Most recently used first.
  std::list<Cached> cache;
  std::unordered_map<std::string, std::list<Cached>::iterator> cached;
  // PostgreSQL: server-side statements to deallocate when the connection is
  // released (a deallocation fails inside an aborted transaction).
  std::vector<std::string> stale;

  ~Conn() { ForgetAll(); }

  // Readies a statement object to be destroyed without the library's own
  // deallocation on PostgreSQL: sent at once, it fails (silently) inside an
  // aborted transaction, leaving the statement on the server for the
  // session's life, and waits on a dead connection. Answers the server-side
  // name, if any, for a deallocation when the connection is released.
  std::string Drop(soci::statement& st) {
    std::string name;
    if (dialect == Dialect::Postgres) {
      auto* b = static_cast<soci::postgresql_statement_backend*>(st.get_backend());
      name = std::move(b->statementName_);
      b->statementName_.clear();
    }
    return name;
  }
  void Forget(std::list<Cached>::iterator it) {
    std::string name = Drop(*it->st);
    if (!name.empty()) stale.push_back(std::move(name));
    cached.erase(it->key);
    cache.erase(it);
  }
  // Every cached statement, when the session goes (or is replaced): the
  // server's side goes with the session.
  void ForgetAll() {
    for (auto& c : cache) (void)Drop(*c.st);
    cache.clear();
    cached.clear();
    stale.clear();
  }
  // Every cached statement of a session that stays.
  void Reset() {
    for (auto& c : cache) {
      if (auto name = Drop(*c.st); !name.empty()) stale.push_back(std::move(name));
    }
    cache.clear();
    cached.clear();
  }
};

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void StdoutWriter(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

// Turns the "?" placeholders of our SQL into SOCI's ":pN", leaving quoted
// text, quoted identifiers and comments alone.
Result<std::string> Rewrite(std::string_view sql, size_t nparams) {
  std::string out;
  out.reserve(sql.size() + nparams * 3);
  size_t n = 0;
  for (size_t i = 0; i < sql.size(); i++) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      out.append(sql.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size();
      out.append(sql.substr(i, j - i));
      i = j - 1;
      continue;
    }
    if (c == '?') {
      out += fmt::format(":p{}", ++n);
      continue;
    }
    out += c;
  }
  if (n != nparams) return base::Failf("orm: statement has {} placeholders for {} parameters", n, nparams);
  return out;
}

base::Error DatabaseError(const std::string& msg) {
  std::string m(base::TrimSpace(msg));
  if (m.rfind("Cannot execute query. ", 0) == 0) m = m.substr(22);
  if (m.rfind("Fatal error. ", 0) == 0) m = m.substr(13);
  // One readable line: the database's first line without its prefixes (the
  // detail lines may repeat the values of the row).
  if (size_t nl = m.find('\n'); nl != std::string::npos) m = std::string(base::TrimSpace(m.substr(0, nl)));
  for (std::string_view p : {"ERROR:  ", "FATAL:  ", "sqlite3_statement_backend::loadOne: ",
                             "sqlite3_statement_backend::prepare: "}) {
    if (m.rfind(p, 0) == 0) m = m.substr(p.size());
  }
  if (m.find("UNIQUE constraint failed") != std::string::npos ||
      m.find("duplicate key value violates unique constraint") != std::string::npos) {
    return base::Error::Wrap(m, ErrDuplicateKey);
  }
  if (m.find("database is locked") != std::string::npos || m.find("database table is locked") != std::string::npos)
    return base::Error::Wrap(m, ErrBusy);
  return base::Error(m);
}

// What a statement is, for the statement cache: data statements are the ones
// a program repeats; schema statements invalidate what was prepared;
// transaction control and settings run as they come.
enum class Verb { Data, Schema, Other };

Verb VerbOf(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) i++;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) j++;
  std::string w = base::ToLower(sql.substr(i, j - i));
  if (w == "select" || w == "insert" || w == "update" || w == "delete" || w == "with") return Verb::Data;
  if (w == "create" || w == "alter" || w == "drop") return Verb::Schema;
  return Verb::Other;
}

// How each parameter is bound (see Bound): PostgreSQL takes every value as
// text; SQLite keeps integers and reals as such.
std::string KindsOf(const Params& params, Dialect d) {
  std::string k;
  k.reserve(params.size());
  for (const auto& p : params) {
    const auto& v = p.get();
    if (std::holds_alternative<int64_t>(v)) {
      k += 'i';
    } else if (d == Dialect::SQLite && std::holds_alternative<bool>(v)) {
      k += 'i';
    } else if (d == Dialect::SQLite && std::holds_alternative<double>(v)) {
      k += 'r';
    } else {
      k += 's';
    }
  }
  return k;
}

void Fill(Bound& b, const Params& params) {
  size_t s = 0, i = 0, r = 0;
  for (size_t p = 0; p < params.size(); p++) {
    b.inds[p] = soci::i_ok;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            b.strs[s++].clear();
            b.inds[p] = soci::i_null;
          } else if constexpr (std::is_same_v<V, std::string>) {
            b.strs[s++] = v;
          } else if constexpr (std::is_same_v<V, int64_t>) {
            b.ints[i++] = v;
          } else if constexpr (std::is_same_v<V, double>) {
            if (b.kinds[p] == 'r') {
              b.reals[r++] = v;
            } else {
              b.strs[s++] = fmt::format("{}", v);
            }
          } else if constexpr (std::is_same_v<V, bool>) {
            if (b.kinds[p] == 'i') {
              b.ints[i++] = v ? 1 : 0;
            } else {
              b.strs[s++] = v ? "true" : "false";
            }
          } else if constexpr (std::is_same_v<V, base::Time>) {
            b.strs[s++] = FormatTimestamp(v);
          }
        },
        params[p].get());
  }
  for (auto& ind : b.out_inds) ind = soci::i_ok;
}

// The PostgreSQL driver, a module of its own (pg_module.cpp) loaded at the
// first PostgreSQL connection; with it the few libpq calls that read an
// answer in place.
struct PGDriver {
  const soci::backend_factory* factory = nullptr;
  bool (*sqlstate)(const std::exception*, char*) = nullptr;
  int (*ntuples)(const PGresult*) = nullptr;
  int (*nfields)(const PGresult*) = nullptr;
  int (*getisnull)(const PGresult*, int, int) = nullptr;
  char* (*getvalue)(const PGresult*, int, int) = nullptr;
  int (*getlength)(const PGresult*, int, int) = nullptr;
  std::string why;  // why it could not be loaded
};

const PGDriver& pg() {
  static PGDriver d;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = base::OpenModule("murvo-pg.so", d.why);
    if (!h) return;
    using base::FindFunction;
    const soci::backend_factory* (*factory)() = nullptr;
    if (!(FindFunction(h, "murvo_pg_factory", factory) && FindFunction(h, "murvo_pg_sqlstate", d.sqlstate) &&
          FindFunction(h, "PQntuples", d.ntuples) && FindFunction(h, "PQnfields", d.nfields) &&
          FindFunction(h, "PQgetisnull", d.getisnull) && FindFunction(h, "PQgetvalue", d.getvalue) &&
          FindFunction(h, "PQgetlength", d.getlength))) {
      d.why = "murvo-pg.so is not the PostgreSQL driver";
      return;
    }
    d.factory = factory();
  });
  return d;
}

// A PostgreSQL error that says the prepared statement itself is no good any
// more: its result type changed under it (a column altered by another
// process) or the server no longer has it.
bool StaleStatement(const std::exception& e) {
  char code[6];
  if (!pg().sqlstate || !pg().sqlstate(&e, code)) return false;
  return std::string_view(code) == "0A000" || std::string_view(code) == "26000";
}

}  // namespace

// SQLite has one writer at a time. The writers of this process take turns
// in the order they come, before they take a connection, so that none waits
// in SQLite's busy handler, which polls and lets a newcomer overtake one that
// has waited long (under a crowd of writes one waited past the whole busy
// timeout). The busy timeout is left for other processes. A writer gives up
// with ErrBusy only when, for a whole busy timeout since it came, no write of
// the process has ended: the store is stuck, not merely busy.
class WriteTurns {
 public:
  Status Take(const Context& ctx, std::chrono::milliseconds stuckAfter) {
    base::QueueWait queued;  // more threads would only wait here too
    std::unique_lock lock(mu_);
    if (!held_ && waiting_.empty()) {
      held_ = true;
      moved_ = std::chrono::steady_clock::now();
      return {};
    }
    auto me = waiting_.insert(waiting_.end(), false);
    const auto arrived = std::chrono::steady_clock::now();
    while (!*me) {
      if (auto e = ctx.Err()) {
        waiting_.erase(me);
        return std::unexpected(*e);
      }
      if (std::chrono::steady_clock::now() - std::max(moved_, arrived) >= stuckAfter) {
        waiting_.erase(me);
        return std::unexpected(base::Error::Wrap(
            fmt::format("database is locked: no write finished within {} ms", stuckAfter.count()), ErrBusy));
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    waiting_.erase(me);
    return {};
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      moved_ = std::chrono::steady_clock::now();
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      // The turn passes on, still held. The front is the longest waiting: a
      // waiter given the turn leaves the list before it can give it on.
      waiting_.front() = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  // In order of arrival; a granted entry stays until its waiter sees it.
  std::list<bool> waiting_;
  std::chrono::steady_clock::time_point moved_;
};

// Whether a statement outside a transaction writes (and so takes a turn).
bool Writes(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) i++;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) j++;
  std::string w = base::ToLower(sql.substr(i, j - i));
  return w == "insert" || w == "update" || w == "delete" || w == "replace" || w == "create" || w == "alter" ||
         w == "drop";
}

struct Pool {
  Dialect dialect;
  std::string connect;
  Options opts;
  WriteTurns turns;  // SQLite only
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  int max = 4;
  // Statements kept prepared per connection (0: none).
  size_t cache_max = 0;
  // Moves on with every schema statement run through the pool: statements
  // prepared before it are let go at their connection's next statement.
  std::atomic<uint64_t> schema_gen{0};

  base::Time Now() const { return opts.clock ? opts.clock() : base::Time::Now(); }

  Result<std::unique_ptr<Conn>> Connect() {
    auto c = std::make_unique<Conn>();
    c->dialect = dialect;
    try {
      if (dialect == Dialect::SQLite) {
        c->s.open(*soci::factory_sqlite3(), connect);
      } else {
        const PGDriver& d = pg();
        if (!d.factory) return base::Failf("postgres: the PostgreSQL driver could not be loaded ({})", d.why);
        c->s.open(*d.factory, connect);
      }
    } catch (const soci::soci_error& e) {
      return std::unexpected(DatabaseError(e.get_error_message()));
    } catch (const std::exception& e) {
      return base::Failf("{}", e.what());
    }
    auto ctx = base::Background();
    std::vector<std::string> setup;
    if (dialect == Dialect::SQLite) {
      // Under WAL, NORMAL syncs at checkpoints rather than at every commit: no
      // commit can corrupt the file, and only the last commits before a power
      // loss can be lost. A commit that waits for the disk at every write
      // holds the write lock for as long (seconds on a shared, busy disk),
      // and every other writer waits behind it.
      setup = {fmt::format("PRAGMA busy_timeout = {}", opts.busy_timeout.count()), "PRAGMA journal_mode = WAL",
               "PRAGMA synchronous = NORMAL"};
    } else {
      setup = {"SET TIME ZONE 'UTC'", "SET client_min_messages TO warning"};
    }
    for (const auto& q : setup) {
      auto r = Run(*c, ctx, q, {}, q.rfind("PRAGMA journal", 0) == 0 ? 1 : 0, nullptr);
      if (!r) return std::unexpected(r.error());
    }
    return c;
  }

  // Deallocates the statements a connection let go, once it is out of any
  // transaction: at its release, so the cost falls on the work that let them
  // go (a migration's schema statements, say), not on the next user.
  void Tidy(Conn& c) {
    if (c.broken || c.stale.empty()) return;
    auto names = std::move(c.stale);
    c.stale.clear();
    for (const auto& name : names) {
      if (!Run(c, base::Background(), "DEALLOCATE " + QuoteIdent(name), {}, 0, nullptr)) {
        c.broken = true;
        return;
      }
    }
  }

  // Readies an idle connection for its next user: opens a new session for
  // one that failed.
  Status Revive(Conn& c) {
    // Only a connection that failed is checked: the library's check is a
    // round trip to the server.
    if (!c.broken) return {};
    c.ForgetAll();  // the statements belong to the session that goes
    try {
      c.s.reconnect();
      c.broken = false;
    } catch (const soci::soci_error& e) {
      return std::unexpected(DatabaseError(e.get_error_message()));
    }
    c.schema_gen = schema_gen.load();
    if (dialect == Dialect::Postgres) {
      (void)Run(c, base::Background(), "SET TIME ZONE 'UTC'", {}, 0, nullptr);
      (void)Run(c, base::Background(), "SET client_min_messages TO warning", {}, 0, nullptr);
    }
    return {};
  }

  // Taking mu, like waking a waiter, is a wait that more threads could only
  // join, as is waiting for a connection: on a busy processor a wake waits
  // for threads woken before to get a processor, and its caller for it.
  void Lock(std::unique_lock<std::mutex>& lock) {
    base::QueueWait queued;
    lock.lock();
  }

  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) {
    std::unique_lock lock(mu, std::defer_lock);
    Lock(lock);
    for (;;) {
      if (auto e = ctx.Err()) return std::unexpected(*e);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        if (auto st = Revive(*c); !st) {
          Lock(lock);
          open--;
          cv.notify_one();
          return std::unexpected(st.error());
        }
        return c;
      }
      if (open < max) {
        open++;
        lock.unlock();
        auto c = Connect();
        if (!c) {
          Lock(lock);
          open--;
          cv.notify_one();
          return std::unexpected(c.error());
        }
        (*c)->schema_gen = schema_gen.load();
        return c;
      }
      // More threads would only queue here too.
      base::QueueWait queued;
      base::WaitUntil(ctx, cv, lock, [&] { return !idle.empty() || open < max; });
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    c->in_tx = false;
    Tidy(*c);
    base::QueueWait queued;
    {
      std::lock_guard lock(mu);
      idle.push_back(std::move(c));
    }
    // Outside the lock: the waiter it wakes need not wait for mu again, and
    // no thread waits for mu while this one waits for the wake to land.
    cv.notify_one();
  }

  void Log(std::string_view head, Clock::duration took, int64_t rows, std::string_view sql) {
    double ms = std::chrono::duration<double, std::milli>(took).count();
    std::string line = fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", LocalStamp(), head, ms,
                                   rows < 0 ? std::string("-") : std::to_string(rows), sql);
    if (opts.log) {
      opts.log(line);
    } else {
      StdoutWriter(line);
    }
  }

  // The cached statement for key on c, prepared now when it is new; null when
  // it is not to be cached (the cache is full on PostgreSQL, which keeps
  // what it prepared rather than pay a deallocation for every newcomer).
  Cached* Prepared(Conn& c, const std::string& key, const std::string& sql, const std::string& kinds,
                   size_t ncols) {
    if (auto it = c.cached.find(key); it != c.cached.end()) {
      c.cache.splice(c.cache.begin(), c.cache, it->second);
      return &*it->second;
    }
    if (c.cache.size() >= cache_max) {
      if (dialect == Dialect::Postgres) return nullptr;
      c.Forget(std::prev(c.cache.end()));
    }
    Cached entry;
    entry.key = key;
    entry.bound = std::make_unique<Bound>(kinds, ncols);
    entry.st = std::make_unique<soci::statement>(c.s);
    entry.bound->Exchange(*entry.st);
    c.cache.push_front(std::move(entry));
    c.cached.emplace(key, c.cache.begin());
    Cached& e = c.cache.front();
    try {
      e.st->alloc();
      e.st->prepare(sql, soci::details::st_repeatable_query);
      e.st->define_and_bind();
    } catch (...) {
      // Nothing exists on the server for a statement that did not prepare.
      (void)c.Drop(*e.st);
      c.cached.erase(key);
      c.cache.pop_front();
      throw;
    }
    return &e;
  }

  // Runs one statement on c. ncols > 0 reads rows of that many columns and
  // hands each to *fn (when given); the answer is the rows changed
  // (statements) or read (queries).
  Result<int64_t> Run(Conn& c, const Context& ctx, std::string_view sql, const Params& params, size_t ncols,
                      const RowFn* fn) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    auto q = Rewrite(sql, params.size());
    if (!q) return std::unexpected(q.error());
    if (uint64_t gen = schema_gen.load(); c.schema_gen != gen) {
      c.Reset();
      c.schema_gen = gen;
    }
    Verb verb = VerbOf(sql);
    std::string kinds = KindsOf(params, dialect);
    std::string key;
    if (verb == Verb::Data && cache_max > 0) key = fmt::format("{}\x1f{}\x1f{}", *q, kinds, ncols);

    auto start = Clock::now();
    int64_t affected = 0;
    std::optional<base::Error> err;
    std::vector<std::optional<std::string_view>> view(ncols);
    // A failure of *fn: the query's answer, not the database's fault.
    std::optional<base::Error> refused;
    for (int attempt = 0;; attempt++) {
      err.reset();
      bool stale = false;
      Cached* entry = nullptr;
      try {
        if (!key.empty()) entry = Prepared(c, key, *q, kinds, ncols);
        std::unique_ptr<Bound> own;
        std::optional<soci::statement> once;
        Bound* b;
        soci::statement* st;
        if (entry) {
          b = entry->bound.get();
          st = entry->st.get();
          Fill(*b, params);
        } else {
          own = std::make_unique<Bound>(kinds, ncols);
          b = own.get();
          st = &once.emplace(c.s);
          b->Exchange(*st);
          Fill(*b, params);
          st->alloc();
          st->prepare(*q, soci::details::st_one_time_query);
          st->define_and_bind();
        }
        bool got = st->execute(true);
        if (ncols > 0) {
          int64_t n = 0;
          auto hand = [&]() {
            n++;
            if (!fn || refused) return;
            if (auto s = (*fn)(view); !s) refused = s.error();
          };
          if (got && dialect == Dialect::Postgres) {
            // The whole answer is in the driver's result already: each row
            // is read from there in place, instead of the library copying
            // every column into its bound string a row at a time and then
            // into a row of its own.
            auto* pb = static_cast<soci::postgresql_statement_backend*>(st->get_backend());
            PGresult* res = pb->result_.get_result();
            const PGDriver& d = pg();
            const int nrows = res ? d.ntuples(res) : 0;
            if (static_cast<size_t>(res ? d.nfields(res) : 0) < ncols && nrows > 0) {
              throw std::runtime_error(fmt::format("orm: query answers {} columns, {} wanted", d.nfields(res), ncols));
            }
            for (int r = 0; r < nrows && !refused; r++) {
              for (size_t i = 0; i < ncols; i++) {
                const int col = static_cast<int>(i);
                if (d.getisnull(res, r, col)) {
                  view[i].reset();
                } else {
                  view[i].emplace(d.getvalue(res, r, col), static_cast<size_t>(d.getlength(res, r, col)));
                }
              }
              hand();
            }
          } else if (got && dialect == Dialect::SQLite) {
            // The statement stands on its first row: each row is read from
            // SQLite's own column buffers and the statement stepped here,
            // instead of the library copying every column into its bound
            // string first.
            auto* stmt = static_cast<soci::sqlite3_statement_backend*>(st->get_backend())->stmt_;
            if (static_cast<size_t>(sqlite_api::sqlite3_column_count(stmt)) < ncols) {
              throw std::runtime_error(fmt::format("orm: query answers {} columns, {} wanted",
                                                   sqlite_api::sqlite3_column_count(stmt), ncols));
            }
            // An integer is written out here: SQLite's own text of it is
            // the same digits, made in memory it allocates per value.
            std::vector<std::array<char, 24>> digits(ncols);
            while (got) {
              for (size_t i = 0; i < ncols; i++) {
                const int col = static_cast<int>(i);
                const int type = sqlite_api::sqlite3_column_type(stmt, col);
                if (type == SQLITE_NULL) {
                  view[i].reset();
                  continue;
                }
                if (type == SQLITE_INTEGER) {
                  char* d = digits[i].data();
                  auto [end, ec] = std::to_chars(d, d + digits[i].size(), sqlite_api::sqlite3_column_int64(stmt, col));
                  view[i].emplace(d, static_cast<size_t>(end - d));
                  continue;
                }
                // The text first, then its length (the length of the text
                // form once a number has been converted).
                const auto* text = sqlite_api::sqlite3_column_text(stmt, col);
                const int len = sqlite_api::sqlite3_column_bytes(stmt, col);
                view[i].emplace(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(len));
              }
              hand();
              if (refused) break;
              int rc = sqlite_api::sqlite3_step(stmt);
              if (rc == SQLITE_DONE) break;
              if (rc != SQLITE_ROW) {
                throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(sqlite_api::sqlite3_db_handle(stmt)), rc);
              }
            }
          } else {
            while (got) {
              for (size_t i = 0; i < ncols; i++) {
                if (b->out_inds[i] != soci::i_null) {
                  view[i].emplace(b->outs[i]);
                } else {
                  view[i].reset();
                }
              }
              hand();
              // Past a refusal the statement is not read on: SQLite's is
              // reset below, PostgreSQL's answer is already whole.
              got = !refused && st->fetch();
            }
          }
          affected = n;
        } else {
          affected = st->get_affected_rows();
        }
        if (entry && dialect == Dialect::SQLite) {
          // A kept statement that stopped at a row would hold its read
          // snapshot (and the WAL) until its next use.
          sqlite_api::sqlite3_reset(static_cast<soci::sqlite3_statement_backend*>(st->get_backend())->stmt_);
        }
      } catch (const soci::soci_error& e) {
        err = DatabaseError(e.get_error_message());
        stale = dialect == Dialect::Postgres && StaleStatement(e);
      } catch (const std::exception& e) {
        err = base::Error(e.what());
      }
      if (!err) break;
      // A SQLite statement that failed is finalized (it costs nothing); a
      // PostgreSQL one stays unless it went stale, since its failure is the
      // data's and letting it go costs a round trip.
      if (entry && (dialect == Dialect::SQLite || stale)) c.Forget(c.cached.at(key));
      try {
        if (!c.s.is_connected()) c.broken = true;
      } catch (...) {
        c.broken = true;
      }
      // Outside a transaction a stale statement is prepared again once; in one
      // the transaction is lost already and the caller's retry prepares anew.
      if (stale && entry && !c.in_tx && !c.broken && attempt == 0) continue;
      break;
    }
    auto took = Clock::now() - start;
    if (refused) return std::unexpected(*refused);
    if (err) {
      Log(err->What(), took, -1, sql);
      return std::unexpected(*err);
    }
    if (verb == Verb::Schema) schema_gen.fetch_add(1);
    if (took > opts.slow_threshold) {
      Log(fmt::format("SLOW SQL >= {}ms", opts.slow_threshold.count()), took, affected, sql);
    }
    return affected;
  }
};

namespace {
// A write turn taken for one statement or transaction (SQLite), given on as
// it leaves.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
  Turn& operator=(Turn&& o) noexcept {
    if (this != &o) {
      Give();
      pool_ = std::exchange(o.pool_, nullptr);
    }
    return *this;
  }
  ~Turn() { Give(); }
  static Result<Turn> Take(Pool& pool, const Context& ctx) {
    Turn t;
    if (pool.dialect != Dialect::SQLite) return t;
    if (auto st = pool.turns.Take(ctx, pool.opts.busy_timeout); !st) return std::unexpected(st.error());
    t.pool_ = &pool;
    return t;
  }
  void Give() {
    if (auto* p = std::exchange(pool_, nullptr)) p->turns.Give();
  }

 private:
  Pool* pool_ = nullptr;
};
}  // namespace

struct DB::Impl {
  std::shared_ptr<Pool> pool;
};

struct Tx::Impl {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
  Turn turn;  // given on after the connection's release (members go after the body)

  ~Impl() {
    if (conn) {
      auto r = pool->Run(*conn, base::Background(), "ROLLBACK", {}, 0, nullptr);
      if (!r) conn->broken = true;
      pool->Release(std::move(conn));
    }
  }
};

// ---------------------------------------------------------------------------

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;
Dialect DB::dialect() const { return impl_->pool->dialect; }
base::Time DB::Now() const { return impl_->pool->Now(); }

Result<int64_t> DB::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  Turn turn;
  if (Writes(sql)) {
    auto t = Turn::Take(*impl_->pool, ctx);
    if (!t) return std::unexpected(t.error());
    turn = std::move(*t);
  }
  auto c = impl_->pool->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  auto r = impl_->pool->Run(**c, ctx, sql, params, 0, nullptr);
  impl_->pool->Release(std::move(*c));
  return r;
}

Status DB::QueryRows(const Context& ctx, std::string_view sql, const Params& params, size_t ncols,
                     const RowFn& fn) {
  if (ncols == 0) return base::Failf("orm: a query needs at least one column");
  Turn turn;
  if (Writes(sql)) {  // INSERT … RETURNING
    auto t = Turn::Take(*impl_->pool, ctx);
    if (!t) return std::unexpected(t.error());
    turn = std::move(*t);
  }
  auto c = impl_->pool->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  auto r = impl_->pool->Run(**c, ctx, sql, params, ncols, &fn);
  impl_->pool->Release(std::move(*c));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Tx> DB::Begin(const Context& ctx) {
  auto turn = Turn::Take(*impl_->pool, ctx);
  if (!turn) return std::unexpected(turn.error());
  auto c = impl_->pool->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  auto r = impl_->pool->Run(**c, ctx, dialect() == Dialect::SQLite ? "BEGIN IMMEDIATE" : "BEGIN", {}, 0, nullptr);
  if (!r) {
    impl_->pool->Release(std::move(*c));
    return std::unexpected(r.error());
  }
  (*c)->in_tx = true;
  auto ti = std::make_unique<Tx::Impl>();
  ti->pool = impl_->pool;
  ti->conn = std::move(*c);
  ti->turn = std::move(*turn);
  return Tx(std::move(ti));
}

Status DB::Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  auto tx = Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto st = fn(*tx);
  if (!st) return st;  // the Tx rolls back as it leaves
  return tx->Commit();
}

Status DB::Connection(const Context& ctx) {
  auto c = impl_->pool->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  impl_->pool->Release(std::move(*c));
  return {};
}

Status DB::Ping(const Context& ctx) {
  auto r = ScanValue<int64_t>(ctx, "SELECT 1");
  if (!r) return std::unexpected(r.error());
  return {};
}

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

Dialect Tx::dialect() const { return impl_->pool->dialect; }
base::Time Tx::Now() const { return impl_->pool->Now(); }

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (!impl_ || !impl_->conn) return base::Failf("orm: transaction already finished");
  return impl_->pool->Run(*impl_->conn, ctx, sql, params, 0, nullptr);
}

Status Tx::QueryRows(const Context& ctx, std::string_view sql, const Params& params, size_t ncols,
                     const RowFn& fn) {
  if (!impl_ || !impl_->conn) return base::Failf("orm: transaction already finished");
  if (ncols == 0) return base::Failf("orm: a query needs at least one column");
  auto r = impl_->pool->Run(*impl_->conn, ctx, sql, params, ncols, &fn);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Tx::Commit() {
  if (!impl_ || !impl_->conn) return base::Failf("orm: transaction already finished");
  auto r = impl_->pool->Run(*impl_->conn, base::Background(), "COMMIT", {}, 0, nullptr);
  if (!r) return std::unexpected(r.error());  // the destructor rolls back what is left
  impl_->pool->Release(std::move(impl_->conn));
  impl_->turn.Give();
  return {};
}

Status Tx::Rollback() {
  if (!impl_ || !impl_->conn) return base::Failf("orm: transaction already finished");
  auto r = impl_->pool->Run(*impl_->conn, base::Background(), "ROLLBACK", {}, 0, nullptr);
  if (!r) impl_->conn->broken = true;
  impl_->pool->Release(std::move(impl_->conn));
  impl_->turn.Give();
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return base::Failf("postgres: bad escape in URL");
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a < 0 || b < 0) return base::Failf("postgres: bad escape in URL");
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string KeywordValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The database library reads options of its own out of the connection text
// and mangles URIs with parameters, so a URI is handed on in libpq's
// keyword=value form.
Result<std::string> KeywordForm(const std::string& url) {
  std::string_view u = url;
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return url;
  std::string_view sch = u.substr(0, scheme);
  if (sch != "postgres" && sch != "postgresql") return base::Failf("postgres: unknown URL scheme");
  u.remove_prefix(scheme + 3);
  std::string_view query;
  if (size_t q = u.find('?'); q != std::string_view::npos) {
    query = u.substr(q + 1);
    u = u.substr(0, q);
  }
  std::string_view path;
  if (size_t sl = u.find('/'); sl != std::string_view::npos) {
    path = u.substr(sl + 1);
    u = u.substr(0, sl);
  }
  std::vector<std::pair<std::string, std::string>> kv;
  auto add = [&](std::string k, std::string_view raw) -> Status {
    auto v = Unescape(raw);
    if (!v) return std::unexpected(v.error());
    kv.emplace_back(std::move(k), std::move(*v));
    return {};
  };
  if (size_t at = u.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = u.substr(0, at);
    u = u.substr(at + 1);
    size_t colon = cred.find(':');
    if (auto st = add("user", cred.substr(0, colon)); !st) return std::unexpected(st.error());
    if (colon != std::string_view::npos) {
      if (auto st = add("password", cred.substr(colon + 1)); !st) return std::unexpected(st.error());
    }
  }
  if (!u.empty()) {
    std::string_view host = u, port;
    if (!u.empty() && u[0] == '[') {
      size_t end = u.find(']');
      if (end == std::string_view::npos) return base::Failf("postgres: bad host in URL");
      host = u.substr(1, end - 1);
      if (end + 1 < u.size() && u[end + 1] == ':') port = u.substr(end + 2);
    } else if (size_t colon = u.rfind(':'); colon != std::string_view::npos) {
      host = u.substr(0, colon);
      port = u.substr(colon + 1);
    }
    if (!host.empty()) {
      if (auto st = add("host", host); !st) return std::unexpected(st.error());
    }
    if (!port.empty()) {
      if (auto st = add("port", port); !st) return std::unexpected(st.error());
    }
  }
  if (!path.empty()) {
    if (auto st = add("dbname", path); !st) return std::unexpected(st.error());
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto k = Unescape(pair.substr(0, eq));
    if (!k) return std::unexpected(k.error());
    if (auto st = add(*k, pair.substr(eq + 1)); !st) return std::unexpected(st.error());
  }
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += ' ';
    out += k + "=" + KeywordValue(v);
  }
  return out;
}

Result<std::shared_ptr<DB>> OpenPool(Dialect d, std::string connect, Options o, int default_max) {
  auto pool = std::make_shared<Pool>();
  pool->dialect = d;
  pool->connect = std::move(connect);
  pool->max = o.pool_size > 0 ? o.pool_size : default_max;
  pool->cache_max = o.statement_cache < 0 ? 0 : o.statement_cache > 0 ? o.statement_cache : 256;
  pool->opts = std::move(o);
  // One connection at once, so that a bad path or URL is reported here.
  auto c = pool->Connect();
  if (!c) return std::unexpected(c.error());
  pool->open = 1;
  pool->idle.push_back(std::move(*c));
  auto impl = std::make_unique<DB::Impl>();
  impl->pool = std::move(pool);
  return std::make_shared<DB>(std::move(impl));
}

}  // namespace

Result<std::shared_ptr<DB>> OpenSQLite(const std::string& path, Options o) {
  if (path.empty()) return base::Failf("sqlite: empty database path");
  if (path.find('"') != std::string::npos) return base::Failf("sqlite: database path contains a quote");
  // SQLite counts every allocation of every connection under one
  // process-wide mutex (memory statistics nothing here reads), so with a
  // reader per core that mutex is where concurrent queries queue. And each
  // connection would lock its own mutex around every call (a row of five
  // columns is sixteen calls), while the pool already hands a connection to
  // one caller at a time, as the session over it requires. Both off before
  // SQLite starts; once it has started the calls change nothing.
  static std::once_flag memstatus;
  std::call_once(memstatus, [] {
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  });
  int max = path == ":memory:" ? 1 : 4;
  return OpenPool(Dialect::SQLite, "db=\"" + path + "\"", std::move(o), max);
}

Result<std::shared_ptr<DB>> OpenPostgres(const std::string& url, Options o) {
  if (url.empty()) return base::Failf("postgres: empty connection string");
  auto kw = KeywordForm(url);
  if (!kw) return std::unexpected(kw.error());
  return OpenPool(Dialect::Postgres, *kw, std::move(o), 8);
}

}  // namespace murvo::orm
