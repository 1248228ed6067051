// The rows each open level of a version store wrote, as the engine told them, so
// that undoing a level deletes exactly those rows: a write the engine skipped (a
// conflict clause `ON CONFLICT IGNORE`, a trigger that skips the row) wrote none, and
// a row that shares its keys with rows the level did not write is told apart from
// them by its handle (SQLite's rowid, PostgreSQL's ctid; sql::Dialect::row_handle).
//
// Kept beside the revert log, one entry per open level, on the object's
// `_written_rows` (a list of dicts, innermost last), and changed with the levels by
// RevertLog: an entry is opened with its level, merged into the level below when its
// level commits, dropped when it is closed otherwise. An entry maps
//   table name (str)                    -> how the level's writes into it are known:
//                                          kKnown, kUnknown, kReplaced
//   (table, object id, object version)  -> the handle of the row written under those
//                                          keys, or a list of them in the order written
//                                          (object version None in an internal table)
// A table the entry does not name, or names as kUnknown (an INSERT written or run by
// Python code the store cannot see into, a driver that tells nothing), is undone by
// its keys alone, as before. Entries out of step with the levels (Python code
// assigned `_revert_data`) are replaced by entries that know no table (None ->
// kUnknown).
#pragma once

#include "engine/driver.h"
#include "py/py.h"

#include <utility>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store {

class WrittenRows {
 public:
  enum Known : int { kUnknown = 0, kKnown = 1, kReplaced = 2 };

  explicit WrittenRows(nb::handle self) : self_(self) {}

  // The levels changed (RevertLog): `depth` is the number of levels before the change.
  void opened(Py_ssize_t depth) const;
  void closed_keeping(Py_ssize_t depth) const;
  void closed_dropping(Py_ssize_t depth) const;
  void cleared() const;

  // The innermost level's entry (a dict), when in step with `depth` levels; an
  // invalid object otherwise.
  nb::object innermost(Py_ssize_t depth) const;

  // How the writes of the level of `entry` (innermost()) into `table` are known.
  static Known known(nb::handle entry, nb::handle table);
  // The handle of the newest row the level of `entry` wrote into `table` under the
  // keys, taken out of the entry (kKnown tables only); an invalid object when the
  // level wrote no such row.
  static nb::object take(nb::handle entry, nb::handle table, nb::handle object_id,
                         nb::handle object_version);
  // A table of the level of `entry` whose stored row a write replaced; invalid when none.
  static nb::object replaced_table(nb::handle entry);

  // Notes in the innermost entry what one INSERT into `table` wrote (the levels are not
  // read again: a write looks them up once):
  // `written` the engine's report (none: unknown), `keys` the (object id, object
  // version or None) of each row it was given, in order; `keys_of(handles)` gives the
  // keys of each handle when they cannot be matched in order (some rows were skipped).
  template <typename KeysOf>
  void note(nb::handle table, const engine::Written* written,
            const std::vector<std::pair<nb::object, nb::object>>& keys, KeysOf&& keys_of) const;

 private:
  nb::object entries(Py_ssize_t depth) const;
  // The innermost entry, whatever the levels (invalid when there is none).
  nb::object last() const;
  void note_keys(nb::handle entry, nb::handle table, const std::vector<nb::object>& handles,
                 const std::vector<std::pair<nb::object, nb::object>>& keys) const;
  static void set_known(nb::handle entry, nb::handle table, Known known);

  nb::handle self_;
};

template <typename KeysOf>
void WrittenRows::note(nb::handle table, const engine::Written* written,
                       const std::vector<std::pair<nb::object, nb::object>>& keys,
                       KeysOf&& keys_of) const {
  nb::object entry = last();
  if (!entry.is_valid()) return;
  if (!written) {
    set_known(entry, table, kUnknown);
    return;
  }
  set_known(entry, table, written->replaced ? kReplaced : kKnown);
  if (written->handles.size() == keys.size() || written->handles.empty()) {
    note_keys(entry, table, written->handles, keys);
    return;
  }
  // Some rows were skipped: the keys of each written row, as the engine stored them.
  note_keys(entry, table, written->handles, keys_of(written->handles));
}

}  // namespace orvane::store

#pragma GCC visibility pop
