// The Spark driver: one PySpark session under the engine layer's driver interface.
//
// Ownership. The session is the process's (PySpark's get-or-create hands every
// caller the running one), so there is one SparkDriver per session, kept in a
// registry here and shared by every Iceberg connection object that connected to
// it; `_connection` of such an object holds the session itself, as the store's
// interface hands it out. The session's type is registered with the engine layer
// (engine::register_handle_type) when its driver is made, so that
// engine::driver_of(self._connection) finds the driver as it finds a SQL store's.
// A connection object attaches at `connect` and detaches at `disconnect`; the
// session is stopped when the last attached object detaches.
//
// Statements. execute() submits one statement with its named values and returns
// the engine's result set (a DataFrame) unfetched: the store's callers collect
// it. Engine errors propagate unchanged as nb::python_error (the store logs and
// re-raises them as they are); Spark reports no DriverError of its own.
#pragma once

#include "engine/driver.h"
#include "engine/txn.h"
#include "sql/dialect.h"

#include <memory>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::spark {

// Transaction levels of the Iceberg store: bookkeeping only, each level records
// per table the snapshot to return to; no statement opens or ends a level
// (levels.cpp).
extern const engine::TxnPolicy& kSnapshotTxn;

// The Iceberg store's Spark SQL (sql/dialect.h; dialect.cpp): named markers, bare
// names, struct members read with dots, the latest-version test on the metadata
// join, DESCRIBE with the table bare.
extern const sql::Dialect kSpark;

// The Spark engine (engine/error.h): its driver's identity.
extern const engine::Engine kEngine;

class SparkDriver final : public engine::Driver {
 public:
  explicit SparkDriver(nb::handle session);

  const engine::Engine& engine() const override { return kEngine; }
  bool is_open() const override { return open_; }
  nb::object execute(std::string_view sql, const engine::Params& params) override;
  void read(std::string_view sql, const engine::Params& params, engine::RowSink& sink) override;
  void close() override;
  engine::Cursor* cursor_of(nb::handle) const override { return nullptr; }

  nb::handle session() const { return session_; }

  // Whether the session has been stopped, by this driver or beneath it (a caller's
  // own `stop()`): one attribute read of what was looked up when the driver was made.
  bool stopped() const;

  // Objects attached to this session (see the file comment).
  int users = 0;

 private:
  nb::object session_;
  // A local session's context (stopped when its JVM context is gone), or null for a
  // session that says itself whether it is stopped (Spark Connect's `is_stopped`).
  nb::object context_;
  bool open_ = true;
};

// Whether `session` (any object a connection holds) has been stopped: through its
// driver when it has one, else by looking at the session itself.
bool session_stopped(nb::handle session);

// The driver of `session`, made on first use (with no user attached).
std::shared_ptr<SparkDriver> driver_for(nb::handle session);

// The Spark driver engine::driver_of finds for `connection`, held for the caller,
// or null.
std::shared_ptr<SparkDriver> spark_driver_of(nb::handle connection);

// One more connection object uses `session`.
void attach(nb::handle session);

// A connection object stops using `session`: the last one closes the driver (stops
// the session). An error of the engine's stop propagates and nothing changes.
void detach(nb::handle session);

}  // namespace orvane::spark

#pragma GCC visibility pop
