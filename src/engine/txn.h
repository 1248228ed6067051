// How the transaction levels of a connection map onto its engine: one nesting
// policy per mode behind one interface.
//
// A store keeps a stack of levels, innermost last. Opening the first level opens
// the engine's transaction (where the engine has one); what an inner level is
// depends on the policy:
//   emulated     (SQLite) inner levels exist only in the revert log: `begin` logs
//                the engine's warning and sends nothing; an inner `rollback` runs
//                the object's `revert` (which deletes what the level wrote, newest
//                first); the outermost level sends BEGIN/COMMIT/ROLLBACK, and a
//                COMMIT that fails is followed by ROLLBACK while the driver finds
//                the transaction still open (the engine may keep a refused one
//                open), its error raised. An inner level opened while writes
//                record nothing (`_is_revert_enabled` false) is a savepoint of a
//                fixed name instead, marked by its depth on `_savepoint_levels`:
//                its `rollback` sends "ROLLBACK TO" and "RELEASE", its `commit`
//                "RELEASE" (a revert of it still needs recording on).
//                With `keeps_partial_work` every INSERT of a write runs inside a
//                savepoint of its own (write_whole).
//   savepoints   (PostgreSQL) each inner level is a savepoint named by the
//                object's `_savepoint_name()`, kept on `_savepoints`, innermost
//                last: `begin` sends "SAVEPOINT <name>"; `commit` of an inner level
//                drops its name and sends nothing (no RELEASE); `rollback` of an
//                inner level drops its records and sends "ROLLBACK TO SAVEPOINT
//                <name>"; at depth one `rollback` always sends "ROLLBACK" and clears
//                the names. `revert` of a level also drops that level's name, so
//                names and levels stay in step (n levels, n - 1 names).
//   snapshots    (Iceberg) no statement opens or ends a level: each level is a
//                branch name on `_branches_lineage` whose entry in
//                `_branches_revert` records, per table, the table's snapshot before
//                the level's first write to it; `revert` returns each such table to
//                it, and `rollback` runs the object's `revert`.
// With the revert log of the SQL stores (store/revert_log.h), `commit` of an inner
// level appends its records to the level below, so that an enclosing revert still
// undoes them; `commit` or `rollback` with no open level fails with the IndexError of
// raise_no_open_level and sends nothing; the outermost level is closed whether its
// COMMIT succeeds or not; `disconnect` clears the levels (and the savepoint names).
// A `begin` whose BEGIN or SAVEPOINT fails keeps its level, so that the caller's
// `commit` or `rollback` of it stays balanced, marked as not opened. A refused BEGIN
// whose connection holds a transaction open all the same (left open by a revert of
// the outermost level) makes its level that transaction's. After a statement fails
// inside a level, the driver is asked whether the engine still holds the transaction
// (Driver::in_transaction); when it has ended it (SQLite rolls a transaction back on
// a full disk, a PostgreSQL session can end), every open level is marked as ended.
// A level marked either way holds no transaction: a write in it is refused before
// anything is sent, its `commit` closes it and raises, its `rollback` or `revert`
// closes it sending nothing (a savepoint policy drops its name), and a `begin` with
// no opened level below it is the outermost one (BEGIN), so that the next
// transaction is whole. A `begin` inside a level whose transaction the engine ended
// is refused, as a write there is, until that level is closed; so is a statement of
// the caller's `execute` that the driver finds would write (Driver::writes).
//
// `revert` undoes the innermost level record by record through the store's Undo
// (the store knows what undoes one of its writes; the policy knows the levels),
// then closes it. Statements go through the object's `execute`, so an override
// sees them. The policies' implementations live with what they keep: the SQL
// ones in src/store/transactions.cpp, the snapshot one in src/spark/levels.cpp.
#pragma once

#include "py/py.h"

#include <functional>
#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {

// One record of a level as the undo of a store reads it; borrowed for the call.
struct RevertRecord {
  PyObject* operation = nullptr;  // the state store's ModifyOperation; null otherwise
  PyObject* subject = nullptr;    // the written version's address; a full table name for snapshots
  PyObject* data = nullptr;       // the recorded data, prior row or snapshot id; null when unread
};

// What undoes one record: given by the store that wrote it.
class Undo {
 public:
  // How the store's records are laid out in its level.
  enum class Records : unsigned char {
    kWrites,      // (address, data): undo reads the address only
    kOperations,  // (operation, address, data)
    kSnapshots,   // a level's (table -> snapshot id) map
  };

  explicit Undo(Records layout) : records(layout) {}
  virtual ~Undo() = default;
  virtual void operator()(const RevertRecord& record) const = 0;

  const Records records;
};

// An Undo made of a callable `void(const RevertRecord&)`, held by reference.
template <typename F>
class UndoBy final : public Undo {
 public:
  UndoBy(Records layout, const F& f) : Undo(layout), f_(f) {}
  void operator()(const RevertRecord& record) const override { f_(record); }

 private:
  const F& f_;
};

class TxnPolicy {
 public:
  virtual ~TxnPolicy() = default;

  // Sets the fields the policy keeps on a new connection object (beside the
  // revert log, which the store's constructor sets).
  virtual void init(nb::handle self) const = 0;
  // Opens a level; `logger` is the module logger of the class that runs it.
  virtual void begin(nb::handle self, py::NamedLogger& logger) const = 0;
  // Closes the innermost level, keeping its writes.
  virtual void commit(nb::handle self) const = 0;
  // Closes the innermost level, undoing its writes.
  virtual void rollback(nb::handle self) const = 0;
  // Undoes the innermost level through `undo`, then closes it.
  virtual void revert(nb::handle self, const Undo& undo) const = 0;
  // `on_transaction_complete`: forgets every level's records.
  virtual void complete(nb::handle self) const = 0;
  // The connection ends: what belonged to its transaction goes with it.
  virtual void forget(nb::handle self) const = 0;
  // Runs `write`, which sends one statement that writes rows, so that the rows are
  // written all or none: where the engine keeps the work a failing statement did
  // before it failed (SQLite's FAIL resolution, a trigger's RAISE(FAIL)), inside a
  // savepoint of its own that a failure rolls back to, unless `by_engine` (when given)
  // sent the statement where the engine writes it whole by itself (true; false when it
  // sent nothing: Driver::read_whole). Elsewhere `write` runs alone.
  virtual void write_whole(nb::handle self, const std::function<void()>& write,
                           const std::function<bool()>& by_engine = {}) const {
    (void)self;
    (void)by_engine;
    write();
  }
};

// The IndexError of a step that needs an open level when none is open: a write that
// records its revert data, a commit, a rollback to a savepoint. Its message:
inline constexpr const char* kNoOpenLevel = "No open transaction level; call begin() first";
[[noreturn]] void raise_no_open_level();

// The SQL stores' policies (src/store/transactions.cpp), named by how they nest.
// Emulated inner levels: each engine that nests so makes its own policy once, when
// its library loads (as sqlite::kEmulatedTxn is), with `nesting_warning`, what `begin`
// of an inner level logs as a warning in the engine's words, and `keeps_partial_work`,
// whether a statement that fails keeps what it wrote before the failure (its writes
// then run inside savepoints of their own, see write_whole). The policy lives as long
// as the process.
const TxnPolicy& emulated_txn(std::string_view nesting_warning, bool keeps_partial_work);
extern const TxnPolicy& kSavepointTxn;  // savepoints

}  // namespace orvane::engine

#pragma GCC visibility pop
