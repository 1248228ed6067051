// One statement on the connection: its text cut at its "%s" markers (remembered per
// thread), the markers filled in with its values (pg/values.h), and the statement
// run, or sent, with the connection's lock held. Internal to the PostgreSQL library.
#pragma once

#include "engine/driver.h"
#include "pg/markers.h"
#include "pg/values.h"
#include "py/gil.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pg {

// Takes the connection's lock, waiting for it without the interpreter lock.
class ConnLock {
 public:
  explicit ConnLock(Connection& c) : lock_(c.mutex(), std::try_to_lock) {
    if (!lock_.owns_lock()) {
      py::ReleasedGil unlocked;
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A statement text cut at its markers and, when every marker takes a bound
// parameter, the text with its markers numbered ($1, $2, ...).
struct SplitText {
  MarkedText marked;
  bool numbered_ok = false;
  std::string numbered;
};

// The split of `sql`, remembered per thread for the texts seen last: a store sends
// a few texts over and over. Throws Error (SQLSTATE 22021) for a text holding a NUL.
std::shared_ptr<const SplitText> split_of(std::string_view sql);

// Fills in the markers of `sql` with `values`; needs the connection for literals.
Prepared prepare(Connection& conn, const SplitText& split, const std::vector<Value>& values);

// A statement cut at its markers, and its values taken, before the connection is
// used: everything the driver refuses before sending is refused here.
struct Taken {
  std::shared_ptr<const SplitText> split;
  std::vector<Value> values;
};
Taken take_statement(std::string_view sql, const engine::Params& params);

// Fills in the markers of `sql` and calls `send(statement)` with the connection's
// lock held (and the interpreter lock too: `send` gives it up around its waits).
template <typename Send>
auto with_statement(Connection& conn, std::string_view sql, const engine::Params& params,
                    Send&& send) {
  Taken taken = take_statement(sql, params);
  ConnLock lock(conn);
  Prepared p = prepare(conn, *taken.split, taken.values);
  return send(p);
}

// Runs a statement, its whole result at once.
Result run(Connection& conn, std::string_view sql, const engine::Params& params);

// Takes the results of a sent statement that are still due, however the reading of
// them ends, so that the connection is ready for the next statement.
class Drain {
 public:
  explicit Drain(Connection& conn) : conn_(conn) {}
  ~Drain() {
    if (done_) return;
    py::ReleasedGil unlocked;
    while (conn_.next().get()) {
    }
  }
  void done() { done_ = true; }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace orvane::pg
