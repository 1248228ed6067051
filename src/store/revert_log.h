// The revert log of the SQL stores: what each open transaction level wrote, kept so
// that a level can be undone.
//
// The log is the object's `_revert_data`: a stack (list) of levels, innermost last;
// a level is a list of records in the order of the writes. A version store's
// record is the pair (a copy of the address made with `model_copy()`, the data the
// write was given); the state store's is the triple (ModifyOperation, address,
// data). Writes record while `_is_revert_enabled` is true, through the object's
// `_add_revert_data` (so a Python override sees every record), before they write;
// a write that fails takes its records back out (Recording, a scope guard).
//
// Every read and change of the levels goes through RevertLog (revert_log.cpp), and
// every record a write adds through Recording (recording.cpp, take_back.cpp): the
// nesting policies (engine/txn.h) open, close and revert levels with it, and nothing
// else touches `_revert_data`.
//
// How the levels are kept: until Python code looks at them, natively. The class holds
// `_revert_data` as a data descriptor (and `__dict__` as one, for `vars()`;
// levels_attribute.h), and the instance's __dict__ holds under that name a native log
// (native_log.h): per record the items as they were recorded, and for a version
// store's own record of an address whose copy runs no Python code, the address's
// values and set fields as they were at the write in place of the copy (no Python
// objects made; the caller's data is held, and the cyclic collector sees it through
// the log); for a state store's prior row that its own look-up read, the row as the
// server returned it (prior_rows.h). The first read of `_revert_data` or of
// `__dict__` from Python makes the stack of lists of records, copies and row
// dictionaries included, puts it in the instance's __dict__ and from then on the
// levels are that list; a revert makes those of the level it undoes, each once.
// An assignment puts the value there as it is. Recording through a Python
// `_add_revert_data`, or of an address whose class has its own `model_copy`, makes
// the copy and calls the hook at the write.
#pragma once

#include "engine/txn.h"
#include "py/py.h"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store {

struct Levels;

// The data of a state store's record: an object, or (`kept_row` >= 0) that row of
// the prior rows kept unread in `data` (prior_rows.h), made into its row dictionary
// only when Python code can see the record.
struct RecordData {
  nb::object data;
  std::ptrdiff_t kept_row = -1;
};

class RevertLog {
 public:
  explicit RevertLog(nb::handle self) : self_(self) {}

  // Whether writes record and `revert` may run (`_is_revert_enabled`).
  bool recording() const;

  // The number of open levels.
  Py_ssize_t depth() const;

  // Pushes a new, empty level.
  void open() const;

  // Pops the innermost level (engine::raise_no_open_level when there is none) and,
  // when a level stays open, appends its records, in their order, behind those of
  // the new innermost level. True when the popped level was the outermost.
  bool close_keeping() const;

  // Pops the innermost level and drops its records (engine::raise_no_open_level when
  // there is none).
  void close_dropping() const;

  // Empties the stack, every level at once: a new, empty stack.
  void clear() const;

  // Appends the record made of `fields` to the innermost level
  // (engine::raise_no_open_level when there is none).
  void add(std::initializer_list<PyObject*> fields) const;

  // Undoes the innermost level: refuses with "Revert is not supported" while
  // recording is off and with "No active transaction" without a level; then, with
  // recording switched off, calls `undo` for each of its records, newest first (the
  // records as they were when the walk began), and switches recording on again
  // however the walk ends. The level stays open: the policy closes it.
  void revert(const engine::Undo& undo) const;

 private:
  nb::object levels() const;

  nb::handle self_;
};

// The records one write adds, through the object's `_add_revert_data`. Decides once,
// when made, whether the write records at all (`on()`).
//
// Made before the write records or sends anything: it refuses a write in a level
// that holds no transaction (refuse_write_in_level_not_open, support.h).
//
// A scope guard over the write, as a libpqxx transaction object rolls back in its
// destructor unless committed: a write calls `done()` once it has completed, and a
// Recording destroyed before that (the write failed) takes the write's records back
// (take_back).
class Recording {
 public:
  explicit Recording(nb::handle self);
  ~Recording() {
    if (!done_) take_back();
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The write has completed: its records stay.
  void done() { done_ = true; }

  // The write has completed and the engine wrote none of its rows (it skipped them):
  // its records go, as those of a write that failed, and the level records only what
  // was written.
  void wrote_nothing() {
    take_back();
    done_ = true;
  }

  bool on() const { return on_; }

  // A version store's record of one write: (model_copy() of `address`, `data`).
  void record(nb::handle address, nb::handle data);

  // record() for each (address, data) item in turn (bulk writes).
  void record_all(const std::vector<std::pair<nb::object, nb::object>>& items);

  // The state store's record of one write: (operation, address, data).
  void record(nb::handle operation, nb::handle address, nb::handle data);

  // record(operation, address, data) for each address and its data in turn (bulk
  // writes). A row kept unread stays so while the levels are native and the object's
  // `_add_revert_data` is ours; otherwise it is made into its dictionary here.
  void record_all(nb::handle operation, const std::vector<nb::object>& addresses,
                  const std::vector<RecordData>& data);

  // The state store's record of one write whose data may be a row kept unread.
  void record(nb::handle operation, nb::handle address, const RecordData& data);

  // Whether the records of this write go into a native log that keeps rows unread.
  bool keeps_rows_unread() const;

 private:
  // Removes from the innermost level, newest first, the records this write added
  // (known by the identity of their items: every record headed by an address copy
  // this write made, one record per (operation, address, data) recorded), so that a
  // later revert does not undo a write that never happened. Called while an error
  // is on its way out: never replaces it.
  void take_back() noexcept;

  // What identifies one record of this write: its first `size` items, or (size 0)
  // its number in the native log `log_`.
  struct Entry {
    nb::object items[3];
    int size;
    std::uint64_t serial = 0;
  };

  // The version stores' record through `_add_revert_data(copy, data)`.
  void add_write(nb::object copy, nb::handle data);
  // The version store's own record of `address` kept natively without its copy; false
  // (nothing done) when the levels are not native or the copy cannot wait.
  bool add_native(nb::handle address, nb::handle data);
  bool add_to(const Levels& at, nb::handle address, nb::handle data);

  nb::handle self_;
  bool on_;
  bool done_ = false;
  std::vector<Entry> entries_;  // kept alive until the write ends
  nb::object log_;              // the native log this write added records to
};

// The class attributes that keep the levels native until Python code looks at them:
// `_revert_data` and `__dict__` (data descriptors; see above).
nb::object revert_data_attribute();
nb::object dict_attribute();

// Sets up the levels of a new object: an empty stack.
void init_levels(nb::handle self);

// The native bodies of `_add_revert_data`: a version store's (the data must be a
// dict) and the state store's.
void add_write_record(nb::handle self, nb::handle address, nb::handle data);
void add_operation_record(nb::handle self, nb::handle operation, nb::handle address,
                          nb::handle data);

}  // namespace orvane::store

#pragma GCC visibility pop
