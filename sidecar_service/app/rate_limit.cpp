#include "sidecar_service/app/rate_limit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "common/async.hpp"
#include "sidecar_service/app/blocking.hpp"
#include "common/files.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;
using tw::use_nothrow;

enum class QuotaOutcome { failed, ok, exceeded };

namespace {

// What a pooled connection knows of the files it has open. A quota file written over in place,
// truncated or renamed over, or its log files removed, no longer matches, and the connection (whose
// handles still point at the old log) is dropped instead of counting into files nobody reads.
// Another process's checkpoint also moves the database file's time; that only costs a reopen.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct QuotaFiles {
  std::optional<FileIdentity> database, log, shared_memory;
  bool operator==(const QuotaFiles&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& file, bool with_content) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (!with_content) return FileIdentity{st.st_dev, st.st_ino};
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The log files grow with every commit, so only their identity is compared.
QuotaFiles files_of(const std::string& file) {
  return QuotaFiles{identity_of(file, true), identity_of(file + "-wal", false), identity_of(file + "-shm", false)};
}

// One connection with its statements prepared once; the transaction per request stays immediate
// and durable as before, only the open, the schema read and the close-time checkpoint are saved.
struct QuotaConnection {
  explicit QuotaConnection(const std::string& file)
      : db(open(file)), begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT"), rollback(db, "ROLLBACK"),
        read(db, "SELECT request_count FROM client_daily_usage WHERE client_id = ? AND quota_date = ?"),
        add(db,
            "INSERT INTO client_daily_usage (client_id, quota_date, request_count) VALUES (?, ?, 1)"
            " ON CONFLICT(client_id, quota_date) DO UPDATE SET request_count = request_count + 1"),
        subtract(db,
                 "UPDATE client_daily_usage SET request_count = request_count - 1"
                 " WHERE client_id = ? AND quota_date = ? AND request_count > 0") {}

  static SQLite::Database open(const std::string& file) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("PRAGMA journal_mode=WAL");
    return db;
  }

  static void run(SQLite::Statement& s) {
    s.reset();
    s.exec();
  }

  // A connection whose files changed under it must neither write its stale log into the database
  // file nor delete the log by name (it may be a new connection's): it closes without a checkpoint.
  void close_without_checkpoint() { sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

  SQLite::Database db;
  QuotaFiles seen;  // the files as they were after this connection's last transaction
  SQLite::Statement begin, commit, rollback, read, add, subtract;
};

}  // namespace

// Connections are handed to one worker at a time, so a transaction never shares its connection;
// at most one per worker thread is ever open.
class QuotaStore {
 public:
  explicit QuotaStore(std::string file) : file_(std::move(file)) {}

  QuotaOutcome take(const std::string& client, const std::string& date, std::int64_t limit) {
    return with_connection([&](QuotaConnection& c) {
      QuotaConnection::run(c.begin);
      c.read.reset();
      c.read.bind(1, client);
      c.read.bind(2, date);
      const std::int64_t count = c.read.executeStep() ? c.read.getColumn(0).getInt64() : 0;
      c.read.reset();
      if (count >= limit) {
        QuotaConnection::run(c.rollback);
        return QuotaOutcome::exceeded;
      }
      c.add.reset();
      c.add.bind(1, client);
      c.add.bind(2, date);
      c.add.exec();
      QuotaConnection::run(c.commit);
      return QuotaOutcome::ok;
    });
  }

  QuotaOutcome give_back(const std::string& client, const std::string& date) {
    return with_connection([&](QuotaConnection& c) {
      QuotaConnection::run(c.begin);
      c.subtract.reset();
      c.subtract.bind(1, client);
      c.subtract.bind(2, date);
      c.subtract.exec();
      QuotaConnection::run(c.commit);
      return QuotaOutcome::ok;
    });
  }

 private:
  template <class F>
  QuotaOutcome with_connection(F work) {
    std::unique_ptr<QuotaConnection> c;
    try {
      std::optional<QuotaFiles> before;
      c = acquire(before);
      const QuotaOutcome out = work(*c);
      release(std::move(c), before);
      return out;
    } catch (const std::exception&) {
      // A connection that failed mid-transaction is dropped (its destructor rolls back); the next
      // request opens a fresh one and so sees the file as it is now.
      if (c) c->close_without_checkpoint();
      return QuotaOutcome::failed;
    }
  }

  // `before` is the files a reused connection was checked against; nothing for a fresh one, which
  // may create the log files itself.
  std::unique_ptr<QuotaConnection> acquire(std::optional<QuotaFiles>& before) {
    const QuotaFiles now = files_of(file_);
    std::unique_ptr<QuotaConnection> found;
    std::vector<std::unique_ptr<QuotaConnection>> stale;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : idle_) {
        if (!found && c->seen == now) {
          found = std::move(c);
        } else if (c->seen != now) {
          stale.push_back(std::move(c));
        }
      }
      std::erase(idle_, nullptr);
    }
    for (auto& c : stale) c->close_without_checkpoint();
    stale.clear();
    if (found) {
      before = now;
      return found;
    }
    if (!now.database) throw std::runtime_error("quota file missing");
    return std::make_unique<QuotaConnection>(file_);
  }

  // A file replaced while the transaction ran (the fresh connection of another worker may already
  // have made new log files) leaves this connection stale even though the files look settled now.
  void release(std::unique_ptr<QuotaConnection> c, const std::optional<QuotaFiles>& before) {
    QuotaFiles after = files_of(file_);
    const auto same_files = [](const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
      return a.has_value() == b.has_value() && (!a || (a->device == b->device && a->inode == b->inode));
    };
    if (before && !(same_files(before->database, after.database) && same_files(before->log, after.log) &&
                    same_files(before->shared_memory, after.shared_memory))) {
      c->close_without_checkpoint();
      return;
    }
    c->seen = std::move(after);
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }

  std::string file_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<QuotaConnection>> idle_;
};

namespace {

struct TakeQuota {
  std::shared_ptr<QuotaStore> store;
  std::string client, date;
  std::int64_t limit;
  QuotaOutcome operator()() const { return store->take(client, date, limit); }
};

struct ReturnQuota {
  std::shared_ptr<QuotaStore> store;
  std::string client, date;
  QuotaOutcome operator()() const { return store->give_back(client, date); }
};

std::string utc_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::int64_t seconds_to_utc_midnight(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const auto next = day + days(1);
  const double remaining = duration<double>(next - t).count();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(remaining)));
}

}  // namespace

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  // unlock() hands the lock over by cancelling this timer.
  auto [ec] = co_await t->async_wait(use_nothrow);
  (void)ec;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

Result<std::unique_ptr<ClientRateLimiter>> ClientRateLimiter::open(asio::any_io_executor loop, asio::thread_pool& blocking,
                                                                   std::int64_t per_minute, std::int64_t daily_quota,
                                                                   std::string database_file, const Clock& clock) {
  try {
    if (!files::prepare_private_database(database_file)) {
      return fail(silent_code_error("QUOTA_STORE_INIT_FAILED", "额度存储初始化失败"));
    }
    SQLite::Database db(database_file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(5000);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(
        "CREATE TABLE IF NOT EXISTS client_daily_usage ("
        " client_id TEXT NOT NULL,"
        " quota_date TEXT NOT NULL,"
        " request_count INTEGER NOT NULL,"
        " PRIMARY KEY (client_id, quota_date))");
  } catch (const std::exception&) {
    return fail(silent_code_error("QUOTA_STORE_INIT_FAILED", "额度存储初始化失败"));
  }
  return std::unique_ptr<ClientRateLimiter>(new ClientRateLimiter(
      std::move(loop), blocking, per_minute, daily_quota, std::make_shared<QuotaStore>(std::move(database_file)), clock));
}

ClientRateLimiter::ClientState& ClientRateLimiter::state_of(const std::string& client_id) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) it = clients_.emplace(client_id, std::make_unique<ClientState>(loop_)).first;
  return *it->second;
}

asio::awaitable<ApiResult<ClientRateLimiter::Admission>> ClientRateLimiter::check(std::string client_id) {
  ClientState& st = state_of(client_id);
  co_await st.lock.lock();
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{st.lock};

  const auto now = clock_.now();
  const auto today = clock_.wall_now();
  while (!st.accepted.empty() && st.accepted.front() <= now - std::chrono::seconds(60)) st.accepted.pop_front();
  if (static_cast<std::int64_t>(st.accepted.size()) >= per_minute_) {
    const double age = std::chrono::duration<double>(now - st.accepted.front()).count();
    const auto retry = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(60.0 - age)));
    co_return api_fail(ApiError{429, "RATE_LIMIT", "调用频率超过限制。", {{"Retry-After", std::to_string(retry)}}});
  }
  const std::string date = utc_date(today);
  const std::int64_t retry_midnight = seconds_to_utc_midnight(today);
  // Named, not a temporary inside the co_await expression: g++ 12 destroys such temporaries wrongly.
  TakeQuota work{store_, client_id, date, daily_quota_};
  const auto outcome = co_await run_blocking<QuotaOutcome>(blocking_, std::move(work));
  if (outcome == QuotaOutcome::exceeded) {
    co_return api_fail(ApiError{429, "DAILY_QUOTA_EXCEEDED", "UTC 当日调用额度已耗尽。",
                                {{"Retry-After", std::to_string(retry_midnight)}}});
  }
  if (outcome != QuotaOutcome::ok) {
    co_return api_fail(ApiError{503, "QUOTA_STORE_UNAVAILABLE", "额度服务暂不可用。", {{"Retry-After", "5"}}});
  }
  st.accepted.push_back(now);
  co_return Admission{client_id, now, date};
}

asio::awaitable<void> ClientRateLimiter::give_back(Admission admission) {
  ClientState& st = state_of(admission.client_id);
  co_await st.lock.lock();
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{st.lock};
  const auto it = std::find(st.accepted.begin(), st.accepted.end(), admission.at);
  if (it != st.accepted.end()) st.accepted.erase(it);
  ReturnQuota work{store_, admission.client_id, admission.quota_date};
  co_await run_blocking<QuotaOutcome>(blocking_, std::move(work));
}

asio::awaitable<ApiResult<ConcurrencyGate::Permit>> ConcurrencyGate::acquire(std::chrono::steady_clock::duration wait) {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return Permit(this);
  }
  auto w = std::make_shared<Waiter>(ex_);
  w->timer.expires_after(wait);
  waiters_.push_back(w);
  auto [ec] = co_await w->timer.async_wait(use_nothrow);
  (void)ec;
  if (w->granted) co_return Permit(this);
  const auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
  co_return api_fail(ApiError{429, "CONCURRENCY_LIMIT", "服务繁忙，请稍后重试。", {{"Retry-After", "1"}}});
}

void ConcurrencyGate::release_one() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->granted) continue;
    // The permit passes straight to the waiter; it is never counted as free in between.
    w->granted = true;
    w->timer.cancel();
    return;
  }
  ++free_;
}

asio::awaitable<ApiResult<ConcurrencyGate::Permit>> pass_client_limits(ClientRateLimiter& limiter, ConcurrencyGate& gate,
                                                                       std::string client_id,
                                                                       std::chrono::steady_clock::duration wait) {
  auto admission = co_await limiter.check(std::move(client_id));
  if (!admission) co_return api_fail(std::move(admission.error()));
  auto permit = co_await gate.acquire(wait);
  if (!permit) {
    co_await limiter.give_back(std::move(*admission));
    co_return api_fail(std::move(permit.error()));
  }
  co_return std::move(*permit);
}

}  // namespace tw::sidecar_service
