// A PostgreSQL connection through libpq's C API: RAII owners of the connection and
// of results, and the errors libpq and the server report. Nothing here touches
// Python; the caller gives up the interpreter lock around the calls that wait.
//
// Ownership: a Connection owns its PGconn until close(); a Result owns one
// PGresult. A result does not depend on the connection that made it.
#pragma once

#include "engine/error.h"

#include <libpq-fe.h>

#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::pg {

// The PostgreSQL engine (engine/error.h): its drivers' and errors' identity.
extern const engine::Engine kEngine;

// A failure reported by libpq or the server: the SQLSTATE ("" when there is none,
// as for a refused connection or a value the driver cannot send) and the message.
class Error : public engine::DriverError {
 public:
  Error(std::string sqlstate, std::string message)
      : engine::DriverError(kEngine, 0, std::move(message), std::move(sqlstate)) {}
};

// Owns one PGresult.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      if (r_) PQclear(r_);
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    if (r_) PQclear(r_);
  }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_ = nullptr;
};

// Connection parameters as libpq keywords, in order: a later keyword wins over an
// earlier one of the same name.
using Keywords = std::vector<std::pair<std::string, std::string>>;

// The parameters of one statement, in the form PQexecParams takes them.
struct BoundParams {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::size_t size() const { return values.size(); }
};

class Connection {
 public:
  // Opens a connection from the connection string `dsn` (may be empty) with
  // `keywords` applied over it. Blocks while libpq connects. Throws Error.
  Connection(std::string_view dsn, const Keywords& keywords);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return conn_ != nullptr; }
  PGconn* handle() const { return conn_; }

  // Closes the connection (PQfinish); sends nothing first.
  void close();

  // Runs one statement with `params` ($1..$n) and returns its result, whose status
  // is a success; text results. Blocks. Throws Error with the server's SQLSTATE.
  // A statement with values that runs again with the same text and value types runs
  // as a prepared statement from then on (kept per connection, least recently used
  // ones dropped), so that the server parses and plans it once.
  Result exec(const std::string& sql, const BoundParams& params);

  // Sends one statement as exec() runs it, its rows to come one result each
  // (single-row mode): next() gives them, then the final result, then an empty
  // Result. Every result must be taken before the connection runs anything else.
  // Throws Error when the statement cannot be sent.
  void send(const std::string& sql, const BoundParams& params);
  Result next();
  // True when a failed run of a prepared statement says that the statement itself is
  // gone or no longer fits (a table it reads was changed), so it must be prepared anew.
  static bool stale(const PGresult* r);
  // True outside a transaction (nothing of one was lost by a failed statement).
  bool idle() const;
  // Whether the server holds a transaction open on this connection (one spoilt by a
  // failed statement included): false on a connection that is gone, whose
  // transaction ended with its session.
  bool in_transaction() const;
  // True when `r` answers the statement `sql` with the tag ROLLBACK and `sql` is no
  // ROLLBACK or ABORT: a COMMIT (END, PREPARE TRANSACTION, in any form) of a
  // transaction that an earlier statement had failed, which the server rolled back,
  // or a PREPARE TRANSACTION sent with no transaction open. Such a statement fails
  // (rolled_back_error).
  static bool commit_rolled_back(std::string_view sql, const PGresult* r);
  // Its error: with `was_idle` (no transaction was open when it was sent), that no
  // transaction was in progress (SQLSTATE 25P01, the server's warning); otherwise that
  // the server rolled the failed transaction back and its writes are lost (25P02).
  static Error rolled_back_error(bool was_idle);
  // The error a failed result reports (and, for a kept plan that no longer fits,
  // forgets the plan of `sql` with these types).
  Error error_of(const PGresult* r, const std::string& sql, const BoundParams& params);

  // `text` as an SQL string literal, escaped by libpq for this connection.
  std::string escape_literal(std::string_view text);
  // `data` as an SQL literal of type bytea.
  std::string bytea_literal(std::string_view data);

  // Serialises the use of the connection: one statement at a time.
  std::mutex& mutex() { return mutex_; }

 private:
  [[noreturn]] void fail(const PGresult* r);

  // A prepared statement (or one seen once, with an empty name), by text and types.
  struct Prepared {
    std::string name;
    std::list<std::string>::iterator use;  // its place in `lru_`
  };
  // The prepared statement of `sql` with these types: null the first time (the
  // statement runs unnamed), then prepared. Throws Error when preparing fails.
  Prepared* statement_for(const std::string& sql, const BoundParams& params);
  void forget_oldest();
  Error error_of(const PGresult* r);

  PGconn* conn_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<std::string, Prepared> prepared_;
  std::list<std::string> lru_;  // keys of `prepared_`, most recently used first
  unsigned long next_name_ = 0;
};

}  // namespace orvane::pg
