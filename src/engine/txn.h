// How the transaction levels of a connection map onto its engine.
//
// A store keeps a stack of revert levels (`_revert_data`, one list per open
// level, innermost last). Opening the first level opens the engine's
// transaction; what an inner level is depends on the engine:
//   kEmulated    (SQLite) inner levels exist only in the stack: `begin` logs
//                `nested_warning` and sends nothing; an inner `rollback` runs
//                `revert` (deletes what the level wrote, newest first); the
//                outermost sends `begin`/`commit`/`rollback`.
//   kSavepoints  (PostgreSQL) each inner level is a savepoint named by the
//                object's `_savepoint_name()`, kept on `_savepoints`, innermost
//                last: `begin` sends "SAVEPOINT <name>"; `commit` of an inner level
//                drops its name and sends nothing (no RELEASE); `rollback` of an
//                inner level drops its records and sends "ROLLBACK TO SAVEPOINT
//                <name>"; at depth one `rollback` always sends "ROLLBACK" and clears
//                the names. `revert` of a level also drops that level's name, so
//                names and levels stay in step (n levels, n - 1 names).
//   kSnapshots   (Iceberg, not built yet) each level records, per table, the
//                table's latest snapshot before the level's first write to it;
//                rollback restores those snapshots.
// In every mode `commit` of an inner level appends its records to the level
// below, so that an enclosing revert still undoes them; `commit` or `rollback`
// with no open level fails with the empty stack's IndexError and sends nothing;
// `disconnect` clears the levels (and the savepoint names).
//
// The statements go through the object's `execute`, so an override sees them.
// This header belongs to the engine layer; the operations that follow a policy
// are in src/store/transactions.cpp.
#pragma once

#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {

enum class Nesting : unsigned char { kEmulated, kSavepoints, kSnapshots };

struct TxnPolicy {
  Nesting nesting;
  std::string_view begin;        // opens the engine's transaction
  std::string_view commit;       // ends it, keeping its writes
  std::string_view rollback;     // ends it, undoing its writes
  std::string_view savepoint;    // kSavepoints: prefix of the statement opening a level
  std::string_view rollback_to;  // kSavepoints: prefix of the statement undoing a level
  std::string_view nested_warning;  // kEmulated: logged (warning) when an inner level opens
};

inline constexpr TxnPolicy kSqliteTxn{
    Nesting::kEmulated, "BEGIN", "COMMIT", "ROLLBACK", {}, {},
    "SQLite does not support nested transactions. It will use the outermost transaction."};

inline constexpr TxnPolicy kPostgresTxn{Nesting::kSavepoints, "BEGIN", "COMMIT", "ROLLBACK",
                                        "SAVEPOINT ", "ROLLBACK TO SAVEPOINT ", {}};

}  // namespace orvane::engine

#pragma GCC visibility pop
