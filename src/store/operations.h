// The store operations that only the class namespaces call (see historical.h for
// those other C++ code calls directly).
#pragma once

#include "store/historical.h"

#include <functional>
#include <memory>
#include <string>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {
class RowSink;
class KeptRows;
}  // namespace orvane::engine

namespace orvane::store {

void init(nb::handle self, nb::handle is_revert_supported, const StoreModule& store);
nb::object table_schema_manager(nb::handle self, const StoreModule& store);
// `connect`'s frame, shared by every engine's connect: refuses a second connection
// ("Connection already established"), then keeps in `_connection` the handle that
// `open` makes (the engine's own part: its arguments, its driver); a DriverError
// from `open` is raised as the engine's error class.
void connect(nb::handle self, const std::function<nb::object()>& open);
void disconnect(nb::handle self, const StoreModule& store);
void prepare_connection(nb::handle self);

void begin(nb::handle self, const StoreModule& store);
void commit(nb::handle self, const StoreModule& store);
void rollback(nb::handle self, const StoreModule& store);
void revert(nb::handle self, const StoreModule& store);
void on_transaction_complete(nb::handle self, const StoreModule& store);
// A new savepoint name: 10 ASCII letters drawn at random (thread-safe).
std::string savepoint_name();
// `_delete`: deletes the row of the version `address` names by its keys; within a
// revert, with `written` the reverted level's entry of what it wrote (WrittenRows),
// the row that level wrote under those keys by its handle, and nothing where the
// level wrote none (the engine skipped its write).
void delete_version(nb::handle self, nb::handle address, nb::handle written = nb::handle());

// `execute` whose rows go to `sink` as they are read (engine::Driver::read); for
// the store's own reads when the object's `execute` is the store's own.
void execute_rows(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                  engine::RowSink& sink);
// execute_rows() of an INSERT of the builder's own into `table` (of one row, or more),
// where the driver finds that the engine writes it whole by itself
// (engine::Driver::read_whole); false when nothing was sent.
bool execute_rows_whole(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs,
                        engine::RowSink& sink, nb::handle table, bool one_row);
// `execute` of a statement of the store's own that takes no values, its rows dropped
// unread (engine::Driver::run_own), sent straight to the driver.
void execute_own(nb::handle self, nb::handle query);
// Raises what our own `execute` raises for `query` and `args` when the driver refuses
// them before sending anything (engine::Driver::check); sends nothing.
void check_sendable(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs);
// Runs `query` with our own `execute`'s checks and error, keeping its rows unread
// (engine::Driver::keep); nullptr, with nothing run, when the engine cannot.
std::shared_ptr<const engine::KeptRows> keep_rows(nb::handle self, nb::handle query,
                                                  PyObject* const* args, std::size_t nargs);

}  // namespace orvane::store

#pragma GCC visibility pop
