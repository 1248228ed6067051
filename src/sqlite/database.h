// An open SQLite database: RAII owners of the library's handle and statements,
// and a cache of prepared statements keyed by their text.
//
// Ownership: a Database owns its sqlite3 handle and every statement in its cache;
// a Statement owns one sqlite3_stmt until it is finalized or handed back to the
// cache. Nothing here touches Python, but for giving up the interpreter lock while
// the library prepares a statement.
#pragma once

#include "engine/error.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sqlite {

// The SQLite engine (engine/error.h): its drivers' and errors' identity.
extern const engine::Engine kEngine;

// A failure reported by the SQLite library (or by the binding layer on its behalf,
// with `code` SQLITE_MISUSE or SQLITE_RANGE): the library's extended result code
// and its message.
class Error : public engine::DriverError {
 public:
  Error(int code, std::string message) : engine::DriverError(kEngine, code, std::move(message)) {}
};

// Owns one prepared statement; finalizes it when destroyed.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.release()) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) reset_to(other.release());
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { reset_to(nullptr); }

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* release() {
    sqlite3_stmt* s = stmt_;
    stmt_ = nullptr;
    return s;
  }

 private:
  void reset_to(sqlite3_stmt* s) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = s;
  }
  sqlite3_stmt* stmt_ = nullptr;
};

// Open options understood by Database::open.
struct OpenOptions {
  double timeout_seconds = 5.0;         // how long a statement waits for another writer's lock
  std::size_t cached_statements = 128;  // prepared statements kept per database
};

// One open database file. Statements run in the library's autocommit mode: a
// transaction exists only between explicit BEGIN and COMMIT/ROLLBACK statements.
// The mutex serialises every use of the handle (statement runs and close); callers
// hold it through Database::Lock.
class Database {
 public:
  // Opens (creating when missing) the database file at `path`. Throws Error.
  Database(const std::string& path, const OpenOptions& options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Finalizes the cached statements and closes the handle. Throws Error when the
  // library refuses to close; the handle then stays open.
  void close();

  // A prepared statement for `sql`: the cached one when there is one, else newly
  // prepared, with the interpreter lock given up meanwhile (preparing reads the
  // schema, which may wait for another connection's lock): the caller holds the
  // interpreter lock and mutex(). `tail` receives the unparsed rest of the text. An
  // empty Statement means the text holds no statement (only blanks or comments).
  // Throws Error.
  Statement prepare(std::string_view sql, std::string_view& tail);

  // Returns a statement taken with prepare() to the cache, reset and unbound.
  void give_back(std::string_view sql, Statement stmt);

  // The statement of `sql`, one statement of the store's own that takes no values (a
  // savepoint's), prepared on its first use and kept, apart from the cache, until the
  // database closes: the caller holds mutex() and steps and resets it. Throws Error.
  sqlite3_stmt* own_statement(std::string_view sql);

  // What the database's schema was when whole_writes() last looked, and what it found.
  // The epoch changes whenever a statement run on this handle may have changed the
  // schema or undone a change of it (see driver.cpp); the caller holds mutex().
  struct WholeWrites {
    std::string table;
    int schema_version = 0;
    std::uint64_t epoch = 0;
    bool one_row = false;  // a one-row INSERT keeps nothing when it fails
    bool rows = false;     // an INSERT of several rows neither
  };
  std::uint64_t& schema_epoch() { return schema_epoch_; }
  std::vector<WholeWrites>& whole_writes() { return whole_writes_; }

  std::mutex& mutex() { return mutex_; }
  // The thread holding mutex(), for refusing a recursive use from that thread (a
  // finalizer run while rows are built, say) instead of waiting for itself.
  std::atomic<std::thread::id>& owner() { return owner_; }

  // The library's current error of this handle.
  Error last_error() const;

 private:
  void clear_cache();
  // prepare() of a text the cache does not hold.
  Statement prepare_new(std::string_view sql, std::string_view& tail);

  sqlite3* db_ = nullptr;
  std::size_t capacity_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  // Least recently used first. Cached statements are idle: reset, no bindings. An
  // entry whose statement is lent out by prepare() holds null until give_back().
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string_view, decltype(lru_)::iterator> index_;
  // The entry whose statement prepare() lent last, until it comes back (end() when
  // none): a statement given back finds its place without a second look-up.
  decltype(lru_)::iterator lent_ = lru_.end();
  // own_statement()'s, by their text (a handful).
  std::vector<std::pair<std::string, Statement>> own_;
  std::uint64_t schema_epoch_ = 0;
  std::vector<WholeWrites> whole_writes_;
};

}  // namespace orvane::sqlite

#pragma GCC visibility pop
