/*
 * Decides who may call the business routes and keeps the App access tokens in a SQLite table.
 * require_api_access tries the development token, then the internal origin, then
 * AppAccessTokenService::verify, which looks for the token's digest in the store. After open has
 * created or converted the table, each operation takes the mutex, opens its own connection and
 * turns database exceptions into a 500 error. Times are stored as UTC text, empty when not set,
 * and parsed into microseconds wherever moments are compared.
 */
#include "sidecar_service/app/auth.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "sidecar_service/app/private_bridge.hpp"
#include "common/files.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace {

// Part of the text that is hashed, so a caller must send the token with its prefix. verify does
// not look at the prefix itself, so tokens issued under an earlier value would keep working after
// a change.
constexpr std::string_view kTokenPrefix = "quorlink_";
constexpr std::string_view kIdPrefix = "token_";

// An empty expires_at means the token never expires, and an empty revoked_at that it is not
// revoked. convert_legacy_table edits this text to name its temporary table, so the words "IF NOT
// EXISTS access_token" must stay in it.
const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS access_token ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " token_sha256 TEXT NOT NULL UNIQUE,"
    " expires_at TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL,"
    " revoked_at TEXT NOT NULL DEFAULT '',"
    " last_used_at TEXT NOT NULL DEFAULT '')";

ApiError store_failed(std::string message) { return {500, "ACCESS_TOKEN_STORE_FAILED", std::move(message)}; }

// The same answer serves for a missing, unknown, expired or revoked token, so the caller cannot
// tell these cases apart.
ApiError unauthorized_token() {
  return {401, "UNAUTHORIZED", "授权码无效或已失效。", {{"WWW-Authenticate", "Bearer"}}};
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// at the end, and are grouped into eras of 400 years or 146097 days. For 1970-01-01 the year
// becomes 1969, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, since it indexes the table directly; the parser checks the month first.
unsigned month_days(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at a position, with no sign or blank accepted. A field that would
// run past the end gives nothing, so callers may ask before they know the length.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

std::int64_t now_micros(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string iso_from_micros(std::int64_t us) {
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division rounds toward zero, so a moment before 1970 needs its fraction made positive: -1
  // becomes second -1 with fraction 999999, written as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    out += f;
  }
  out += 'Z';
  return out;
}

// Active, expired or revoked, from the stored texts.
std::string status_of(const std::string& expires_at, const std::string& revoked_at, std::int64_t now_us) {
  // Revocation is tested first, so a token that is both revoked and past its expiry reports
  // "revoked".
  if (!revoked_at.empty()) return "revoked";
  if (!expires_at.empty()) {
    const auto at = parse_iso_with_zone(expires_at);
    // An expiry that cannot be read counts as passed, so a damaged row does not become a token
    // without end. The expiry moment itself is already too late.
    if (!at || *at <= now_us) return "expired";
  }
  return "active";
}

OrderedJson nullable(const std::string& s) { return s.empty() ? OrderedJson(nullptr) : OrderedJson(s); }

struct Row {
  std::string id, name, expires_at, created_at, revoked_at, last_used_at;
};

// Builds the JSON shown to clients. Only create passes a token; the other callers pass none, which
// gives a null "token" field, and unset times become null as well.
OrderedJson record_of(const Row& r, const std::optional<std::string>& token, std::int64_t now_us) {
  OrderedJson j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["token"] = token ? OrderedJson(*token) : OrderedJson(nullptr);
  j["expiresAt"] = nullable(r.expires_at);
  j["status"] = status_of(r.expires_at, r.revoked_at, now_us);
  j["createdAt"] = r.created_at;
  j["revokedAt"] = nullable(r.revoked_at);
  j["lastUsedAt"] = nullable(r.last_used_at);
  return j;
}

std::string text_column(SQLite::Statement& q, int i) {
  const auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// Opens one connection; the caller holds the service's lock.
std::optional<SQLite::Database> connect(const std::string& file) {
  try {
    if (!files::prepare_private_database(file)) return std::nullopt;
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Waits up to 5 s for a lock held by another connection, such as one from another process,
    // before a statement fails.
    db.setBusyTimeout(5000);
    return db;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A table written by an older release keeps the token text in `token`: rewrite it with digests only,
// overwriting the freed pages so that no token text stays in the file.
void convert_legacy_table(SQLite::Database& db) {
  std::vector<std::string> columns;
  {
    // The block ends this statement before the table it describes is replaced.
    SQLite::Statement info(db, "PRAGMA table_info(access_token)");
    while (info.executeStep()) columns.push_back(info.getColumn(1).getString());
  }
  auto has = [&](const char* c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  // No such column means the table is already in the digest form, so later openings stop here.
  if (!has("token")) return;
  // Makes SQLite overwrite deleted content with zeros; it has to be on before the old table is
  // dropped.
  db.exec("PRAGMA secure_delete = ON");
  {
    // IMMEDIATE takes the write lock at once, so no other connection can add a row between the
    // copy and the drop. An exception before the commit rolls everything back and leaves the old
    // table as it was.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec("DROP TABLE IF EXISTS access_token_converted");
    std::string create = kCreateTable;
    // Derives the temporary table from the one definition, so the two cannot drift apart.
    create.replace(create.find("IF NOT EXISTS access_token"), std::string("IF NOT EXISTS access_token").size(),
                   "access_token_converted");
    db.exec(create);
    // The old table may lack some columns, and those it has may hold NULL. Both cases become '',
    // because the new columns are NOT NULL.
    auto col = [&](const char* c) { return has(c) ? std::string("COALESCE(") + c + ", '')" : std::string("''"); };
    SQLite::Statement rows(db, "SELECT id, COALESCE(name, ''), token, " + col("expires_at") + ", " + col("created_at") +
                                   ", " + col("revoked_at") + ", " + col("last_used_at") + " FROM access_token");
    SQLite::Statement insert(db,
                             "INSERT INTO access_token_converted (id, name, token_sha256, expires_at, created_at,"
                             " revoked_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    const std::string now = iso_utc_micros(std::chrono::system_clock::now());
    while (rows.executeStep()) {
      std::string token = text_column(rows, 2);
      insert.bind(1, text_column(rows, 0));
      insert.bind(2, text_column(rows, 1));
      insert.bind(3, sha256_hex(token));
      wipe(token);
      insert.bind(4, text_column(rows, 3));
      const std::string created = text_column(rows, 4);
      // Rows without a creation time get the time of the conversion, the same one for all of them.
      insert.bind(5, created.empty() ? now : created);
      insert.bind(6, text_column(rows, 5));
      insert.bind(7, text_column(rows, 6));
      insert.exec();
      insert.reset();
      insert.clearBindings();
    }
    // SQLite refuses to drop a table that an unfinished SELECT is still reading.
    rows.reset();
    db.exec("DROP TABLE access_token");
    db.exec("ALTER TABLE access_token_converted RENAME TO access_token");
    tx.commit();
  }
  // Rebuilds the file without its free pages. SQLite does not allow this inside a transaction, so
  // it follows the commit.
  db.exec("VACUUM");
}

}  // namespace

std::string iso_utc_micros(SystemTime t) { return iso_from_micros(now_micros(t)); }

std::optional<std::int64_t> parse_iso_with_zone(std::string_view s) {
  // YYYY-MM-DD, one separator, HH[:MM[:SS[.fff|.ffffff]]], then Z or ±HH:MM.
  const auto y = digits(s, 0, 4);
  const auto mo = digits(s, 5, 2);
  const auto d = digits(s, 8, 2);
  // The length test stands before the first direct index, and indexes 4, 7 and 10 are valid once
  // it has passed.
  if (!y || !mo || !d || s.size() < 11 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > month_days(*y, *mo)) return std::nullopt;
  const auto sep = static_cast<unsigned char>(s[10]);
  // Takes one ASCII character that is not a digit, so "T" and a space both work; a byte from 0x80
  // up would be a piece of a longer character.
  if (sep >= 0x80 || (sep >= '0' && sep <= '9')) return std::nullopt;
  std::size_t i = 11;
  const auto h = digits(s, i, 2);
  if (!h || *h > 23) return std::nullopt;
  i += 2;
  unsigned mi = 0, se = 0, micros = 0;
  if (i < s.size() && s[i] == ':') {
    const auto m2 = digits(s, i + 1, 2);
    if (!m2 || *m2 > 59) return std::nullopt;
    mi = *m2;
    i += 3;
    if (i < s.size() && s[i] == ':') {
      const auto s2 = digits(s, i + 1, 2);
      if (!s2 || *s2 > 59) return std::nullopt;
      se = *s2;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        std::size_t n = 0;
        while (i + 1 + n < s.size() && s[i + 1 + n] >= '0' && s[i + 1 + n] <= '9') ++n;
        // Only milliseconds or microseconds are accepted: ".123" gives 123000, ".000123" gives
        // 123, and ".5" is refused.
        if (n != 3 && n != 6) return std::nullopt;
        micros = *digits(s, i + 1, n) * (n == 3 ? 1000u : 1u);
        i += 1 + n;
      }
    }
  }
  std::int64_t offset_minutes = 0;
  // The zone must end the text, which is why both branches compare the position with the full
  // length.
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    i += 1;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    const auto oh = digits(s, i + 1, 2);
    const auto om = digits(s, i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (s[i] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 60 + *om);
    i += 6;
  } else {
    return std::nullopt;  // no zone, or something after it
  }
  const std::int64_t days = days_from_civil(*y, *mo, *d);
  // The offset is subtracted because local time runs ahead of UTC by that much: 05:00 at +02:00 is
  // 300 - 120 = 180 minutes, or 03:00Z.
  const std::int64_t secs = days * 86400 + *h * 3600 + mi * 60 + se - offset_minutes * 60;
  return secs * 1000000 + micros;
}

ApiResult<std::optional<std::string>> normalize_expiry(const std::optional<std::string>& expires_at, SystemTime now) {
  if (!expires_at) return std::optional<std::string>{};
  // A blank text means "never", just like an absent one.
  const std::string_view t = tw::text::trim(*expires_at);
  if (t.empty()) return std::optional<std::string>{};
  const auto at = parse_iso_with_zone(t);
  // An offset can carry a moment past the last second of year 9999, which the stored text (four
  // year digits) cannot hold; such an expiry is as invalid as one that does not parse.
  static const std::int64_t kLatestStorable = (days_from_civil(9999, 12, 31) * 86400 + 86399) * 1000000 + 999999;
  // An expiry equal to now is refused, in line with status_of, which would call it expired.
  // 9999-12-31T23:59:59-01:00 parses but falls in year 10000 in UTC, so it fails the last test.
  if (!at || *at <= now_micros(now) || *at > kLatestStorable) return api_fail(errors::validation());
  // Stored in UTC whatever zone was given: "2026-08-12T05:00:00+02:00" becomes
  // "2026-08-12T03:00:00Z".
  return std::optional<std::string>(iso_from_micros(*at));
}

ApiResult<std::unique_ptr<AppAccessTokenService>> AppAccessTokenService::open(std::string database_file) {
  std::unique_ptr<AppAccessTokenService> svc(new AppAccessTokenService(std::move(database_file)));
  // Declared after svc, so on a failing return the mutex is unlocked before the service that owns
  // it is destroyed.
  std::lock_guard lk(svc->mutex_);
  auto db = connect(svc->file_);
  if (!db) return api_fail(store_failed("授权码存储初始化失败。"));
  try {
    // Conversion must come first: on an old table the CREATE below would find the name taken and
    // change nothing.
    if (db->tableExists("access_token")) convert_legacy_table(*db);
    db->exec(kCreateTable);
  } catch (const std::exception&) {
    return api_fail(store_failed("授权码存储初始化失败。"));
  }
  return svc;
}

ApiResult<OrderedJson> AppAccessTokenService::create(std::string_view name, const std::optional<std::string>& expires_at) {
  // One reading of the clock serves the expiry check, the creation time and the reported status,
  // so a new record cannot come out already expired.
  const SystemTime now = std::chrono::system_clock::now();
  auto expiry = normalize_expiry(expires_at, now);
  if (!expiry) return api_fail(expiry.error());
  const std::string created = iso_utc_micros(now);
  std::lock_guard lk(mutex_);
  auto db = connect(file_);
  if (!db) return api_fail(store_failed("授权码存储不可用。"));
  try {
    std::string id;
    std::string token;
    std::string digest;
    SQLite::Statement taken(*db, "SELECT 1 FROM access_token WHERE id = ? OR token_sha256 = ? LIMIT 1");
    // Draws a new pair until neither the id nor the digest is in the table. Should another process
    // insert the same value after the check, the table's unique columns make the insert fail.
    for (;;) {
      auto id_part = random_urlsafe(16);
      auto token_part = random_urlsafe(32);
      if (!id_part || !token_part) return api_fail(store_failed("授权码保存失败。"));
      id = std::string(kIdPrefix) + *id_part;
      // Clears the candidate of a previous round before its text is replaced.
      wipe(token);
      token = std::string(kTokenPrefix) + *token_part;
      wipe(*token_part);
      digest = sha256_hex(token);
      taken.bind(1, id);
      taken.bind(2, digest);
      const bool exists = taken.executeStep();
      // The statement must be reset before it can be bound again, and this also ends its read
      // before the insert.
      taken.reset();
      if (!exists) break;
    }
    SQLite::Statement insert(*db,
                             "INSERT INTO access_token (id, name, token_sha256, expires_at, created_at, revoked_at,"
                             " last_used_at) VALUES (?, ?, ?, ?, ?, '', '')");
    insert.bind(1, id);
    insert.bind(2, std::string(name));
    insert.bind(3, digest);
    insert.bind(4, expiry->value_or(std::string()));
    insert.bind(5, created);
    insert.exec();
    Row r{id, std::string(name), expiry->value_or(std::string()), created, "", ""};
    // The one time the token text is handed out. The table keeps only the digest, so a lost token
    // cannot be shown again and has to be replaced.
    auto rec = record_of(r, token, now_micros(now));
    wipe(token);
    return rec;
  } catch (const std::exception&) {
    return api_fail(store_failed("授权码保存失败。"));
  }
}

ApiResult<OrderedJson> AppAccessTokenService::list_tokens() {
  const std::int64_t now = now_micros(std::chrono::system_clock::now());
  std::vector<Row> rows;
  {
    // Covers only the database work; sorting and building the JSON use the copied rows without the
    // lock.
    std::lock_guard lk(mutex_);
    auto db = connect(file_);
    if (!db) return api_fail(store_failed("授权码存储不可用。"));
    try {
      SQLite::Statement q(*db,
                          "SELECT id, name, expires_at, created_at, revoked_at, last_used_at FROM access_token"
                          " ORDER BY created_at DESC, id DESC");
      while (q.executeStep()) {
        rows.push_back({text_column(q, 0), text_column(q, 1), text_column(q, 2), text_column(q, 3), text_column(q, 4),
                        text_column(q, 5)});
      }
    } catch (const std::exception&) {
      return api_fail(store_failed("授权码读取失败。"));
    }
  }
  // Text order puts a time written without a fraction after the same second with one; order by
  // the moment itself so that "newest first" holds.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const auto ta = parse_iso_with_zone(a.created_at);
    const auto tb = parse_iso_with_zone(b.created_at);
    if (ta && tb && *ta != *tb) return *ta > *tb;
    // Tokens created at the same moment are ordered by id, descending as in the query.
    if (ta && tb) return a.id > b.id;
    return false;
  });
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows) out.push_back(record_of(r, std::nullopt, now));
  return out;
}

ApiResult<OrderedJson> AppAccessTokenService::revoke(std::string_view token_id) {
  const SystemTime now = std::chrono::system_clock::now();
  std::lock_guard lk(mutex_);
  auto db = connect(file_);
  if (!db) return api_fail(store_failed("授权码存储不可用。"));
  try {
    SQLite::Statement q(*db,
                        "SELECT id, name, expires_at, created_at, revoked_at, last_used_at FROM access_token"
                        " WHERE id = ?");
    q.bind(1, std::string(token_id));
    if (!q.executeStep()) return api_fail(ApiError{404, "ACCESS_TOKEN_NOT_FOUND", "授权码不存在。"});
    Row r{text_column(q, 0), text_column(q, 1), text_column(q, 2), text_column(q, 3), text_column(q, 4), text_column(q, 5)};
    q.reset();
    // Revoking twice succeeds and keeps the first revocation time. The condition in the UPDATE
    // also protects a time that another connection stored after the row was read.
    if (r.revoked_at.empty()) {
      r.revoked_at = iso_utc_micros(now);
      SQLite::Statement u(*db, "UPDATE access_token SET revoked_at = ? WHERE id = ? AND revoked_at = ''");
      u.bind(1, r.revoked_at);
      u.bind(2, r.id);
      u.exec();
    }
    return record_of(r, std::nullopt, now_micros(now));
  } catch (const std::exception&) {
    return api_fail(store_failed("授权码撤销失败。"));
  }
}

ApiResult<std::string> AppAccessTokenService::verify(std::string_view token) {
  // Refused before the database is opened; require_api_access relies on this for requests that
  // carry no token.
  if (token.empty()) return api_fail(unauthorized_token());
  const SystemTime now = std::chrono::system_clock::now();
  const std::string digest = sha256_hex(token);
  std::lock_guard lk(mutex_);
  auto db = connect(file_);
  if (!db) return api_fail(store_failed("授权码存储不可用。"));
  try {
    std::optional<Row> match;
    {
      SQLite::Statement q(*db, "SELECT id, token_sha256, expires_at, revoked_at FROM access_token");
      // Goes through the whole table even after a match, so the time taken does not show where the
      // matching row lies.
      while (q.executeStep()) {
        const std::string stored = text_column(q, 1);
        // The comparison stands before the !match test on purpose; the other way round, rows after
        // a match would be skipped.
        if (constant_time_equal(stored, digest) && !match) {
          // Fills only the id, expiry and revocation time, which are the fields used below.
          match = Row{text_column(q, 0), "", text_column(q, 2), "", text_column(q, 3), ""};
        }
      }
    }
    if (!match || status_of(match->expires_at, match->revoked_at, now_micros(now)) != "active") {
      return api_fail(unauthorized_token());
    }
    SQLite::Statement u(*db, "UPDATE access_token SET last_used_at = ? WHERE id = ?");
    u.bind(1, iso_utc_micros(now));
    u.bind(2, match->id);
    // Recording the use is part of the check: if this write fails, the caller gets a 500 and not
    // the id.
    u.exec();
    return match->id;
  } catch (const std::exception&) {
    return api_fail(store_failed("授权码校验失败。"));
  }
}

bool is_internal_origin(std::string_view origin) {
  // Trimmed and lowered once, so the comparisons below can be exact against lower-case text.
  const std::string o = tw::text::ascii_lower(tw::text::trim(origin));
  if (o == kWebViewOrigin) return true;
  // http://host:port with nothing after it, where the host is a loopback name of this machine.
  constexpr std::string_view kHttp = "http://";
  if (o.rfind(kHttp, 0) != 0) return false;
  const std::string_view rest = std::string_view(o).substr(kHttp.size());
  std::string_view host;
  std::string_view port;
  // An IPv6 address contains colons itself, so it is cut at the bracket: "[::1]:1421" gives the
  // host "[::1]" and the port "1421".
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    const auto tail = rest.substr(close + 1);
    if (tail.size() < 2 || tail[0] != ':') return false;
    port = tail.substr(1);
  } else {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  // The port of the built-in web site, kWebServerPort in the desktop code, so the two must change
  // together. It is compared as text, which means that "1421/" or "01421" does not match.
  if (port == "1421") return true;
#ifdef TIDEWELL_SIDECAR_DEV_ORIGINS
  if (port == "1420") return true;
#endif
  return false;
}

ApiResult<std::string> require_api_access(const AccessHeaders& request, const Settings& settings,
                                          AppAccessTokenService& tokens) {
  std::string_view supplied;
  {
    const std::string_view auth = tw::text::trim(request.authorization);
    const auto space = auth.find(' ');
    // The scheme may be in any letter case. A header without a space or with another scheme leaves
    // supplied empty and counts as no token.
    if (space != std::string_view::npos && tw::text::ascii_lower(auth.substr(0, space)) == "bearer") {
      supplied = tw::text::trim(auth.substr(space + 1));
    }
  }
  // The tunnel's port is public through and through: not even the development token passes there.
  if (!request.relayed && settings.enable_dev_bearer_token && !supplied.empty() &&
      constant_time_equal(supplied, settings.dev_bearer_token)) {
    // The condition demands a non-empty token, so an empty configured development token cannot
    // match a request that sent none. This path returns before the origin check and therefore
    // needs no Origin.
    return std::string("dev-access-token");
  }
  const std::string_view origin = tw::text::trim(request.origin);
  // Applies to requests with an access token too: one of the two headers must say something,
  // although its value is not judged here.
  if (origin.empty() && tw::text::trim(request.client_origin).empty()) {
    return api_fail(ApiError{401, "ORIGIN_REQUIRED", "业务请求缺少 Origin，已拒绝访问。", {{"WWW-Authenticate", "Bearer"}}});
  }
  // Only a browser sets "Origin" on a page's behalf; any other header or any other account of the
  // machine can claim a desktop origin, so neither makes a request internal.
  if (supplied.empty() && !request.relayed && is_internal_origin(origin) && request.peer != nullptr &&
      request.peer->same_user()) {
    // Reached only without a token. A request from an internal origin that does send one is judged
    // by that token and gets no second chance here.
    return std::string("internal-origin");
  }
  return tokens.verify(supplied);
}

std::optional<std::string> declared_origin(std::string_view origin, std::string_view client_origin) {
  // A header of blanks alone counts as absent, so the client's own header is used in its place.
  std::string_view o = tw::text::trim(origin);
  if (o.empty()) o = tw::text::trim(client_origin);
  if (o.empty()) return std::nullopt;
  return std::string(o);
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a colon and a port may follow, so "[::1]x" is refused.
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // Cuts at the first colon. An unbracketed "::1" therefore gives an empty name and the port
    // ":1", which fails the digit test below.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  // A port is either absent or one to five digits; its number is not compared with the port being
  // served.
  if (port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || name == "[::1]" || tw::text::ascii_lower(name) == "localhost";
}

ApiStatus require_internal_control_secret(std::string_view header, const PrivateRpcClient& rpc) {
  // An empty header is refused without asking the client to compare it.
  if (header.empty() || !rpc.verify_secret(header)) {
    return api_fail(ApiError{401, "UNAUTHORIZED", "内部控制密钥无效。"});
  }
  return {};
}

}  // namespace tw::sidecar_service
