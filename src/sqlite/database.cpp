#include "sqlite/database.h"

#include "py/gil.h"

#include <cmath>
#include <limits>

namespace orvane::sqlite {

const engine::Engine kEngine{"sqlite"};

Database::Database(const std::string& path, const OpenOptions& options)
    : capacity_(options.cached_statements) {
  sqlite3* db = nullptr;
  // NOMUTEX: the library's own locking is not needed, every use of the handle
  // is serialised by mutex_.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw Error(code, message + ": '" + path + "'");
  }
  sqlite3_extended_result_codes(db, 1);
  double ms = options.timeout_seconds * 1000.0;
  int busy_ms = ms >= static_cast<double>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(ms);
  sqlite3_busy_timeout(db, busy_ms);
  db_ = db;
}

Database::~Database() {
  if (!db_) return;
  clear_cache();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::clear_cache() {
  for (auto& entry : lru_)
    if (entry.second) sqlite3_finalize(entry.second);
  lru_.clear();
  index_.clear();
  lent_ = lru_.end();
  own_.clear();
  whole_writes_.clear();
}

void Database::close() {
  if (!db_) return;
  clear_cache();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) throw last_error();
  db_ = nullptr;
}

Error Database::last_error() const {
  return Error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Statement Database::prepare(std::string_view sql, std::string_view& tail) {
  auto found = index_.find(sql);
  if (found != index_.end() && found->second->second) {
    // Lent out: the entry stays, empty, and becomes the most recently used.
    auto it = found->second;
    sqlite3_stmt* stmt = it->second;
    it->second = nullptr;
    lru_.splice(lru_.end(), lru_, it);
    lent_ = it;
    // A cached statement was prepared from the whole text with nothing after it.
    tail = {};
    return Statement(stmt);
  }
  return prepare_new(sql, tail);
}

Statement Database::prepare_new(std::string_view sql, std::string_view& tail) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error(SQLITE_TOOBIG, "query string is too large");
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc;
  {
    // Preparing may read the schema, which waits for another connection's lock as a
    // step does: without the interpreter lock (the caller holds this database's).
    py::ReleasedGil unlocked;
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw last_error();
  }
  tail = rest ? std::string_view(rest, sql.data() + sql.size() - rest) : std::string_view();
  return Statement(stmt);
}

void Database::give_back(std::string_view sql, Statement stmt) {
  if (!stmt || !db_) return;
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  if (capacity_ == 0) return;  // stmt finalized on return
  auto entry = lent_;
  if (entry == lru_.end() || entry->second || entry->first != sql) {
    auto found = index_.find(sql);
    entry = found == index_.end() ? lru_.end() : found->second;
  }
  if (entry != lru_.end()) {
    // Back into its empty entry; a second statement of the same text (prepared
    // while the first was lent out) is finalized.
    if (!entry->second) entry->second = stmt.release();
    if (entry == lent_) lent_ = lru_.end();
    return;
  }
  while (lru_.size() >= capacity_) {
    auto& oldest = lru_.front();
    index_.erase(std::string_view(oldest.first));
    if (oldest.second) sqlite3_finalize(oldest.second);
    if (lent_ == lru_.begin()) lent_ = lru_.end();
    lru_.pop_front();
  }
  lru_.emplace_back(std::string(sql), stmt.release());
  auto it = std::prev(lru_.end());
  index_.emplace(std::string_view(it->first), it);
}

}  // namespace orvane::sqlite

namespace orvane::sqlite {

sqlite3_stmt* Database::own_statement(std::string_view sql) {
  for (auto& [text, stmt] : own_)
    if (text == sql) return stmt.get();
  std::string_view tail;
  Statement stmt = prepare_new(sql, tail);
  if (!stmt || !tail.empty()) throw Error(SQLITE_MISUSE, "not one statement: " + std::string(sql));
  own_.emplace_back(std::string(sql), std::move(stmt));
  return own_.back().second.get();
}

}  // namespace orvane::sqlite
