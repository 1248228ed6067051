// The native revert log: the Python type `orvane_data.RevertLevels` that holds an
// object's transaction levels as C++ records until Python code looks at them (how
// and when is told in revert_log.h), and the operations on its records.
#pragma once

#include "py/py.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orvane::store {

// The most fields of an address kept without its copy.
constexpr int kMaxValues = 8;

// The field names (keys of `__dict__`, in their order) of one model class, shared by
// the records of a log.
struct Shape {
  PyTypeObject* type;
  int size;
  PyObject* keys[kMaxValues];
};

// One record. Kept as its items (`size` of them: the pair or the triple Python code
// sees), or, for an address whose copy waits (`shape` >= 0), as the address's values
// and which of them are set, with the data as item 1; item 0 is then the copy once it
// has been made.
struct Record {
  std::uint64_t serial;
  PyObject* items[3];
  int size;
  int shape;
  unsigned mask;  // which of the shape's keys are in the fields set
  PyObject* values[kMaxValues];
  // >= 0: item 2 holds prior rows kept unread, and the record's data is this row of
  // them (made into its dictionary, in place of item 2, when first needed).
  std::ptrdiff_t kept = -1;
};

struct NativeLog {
  PyObject_HEAD std::vector<std::vector<Record>>* levels;
  std::vector<Shape>* shapes;
  // Made into Python lists (`stack`): an instance's __dict__ that still holds the log
  // (a shallow copy of the object shares it) is given the same lists when next used;
  // the records stay (copies included) while a write that added some may still take
  // them back.
  bool listed;
  PyObject* stack;
};

// A new, empty log.
nb::object new_log();

// `obj` as the native log it is, or nullptr when it is anything else.
NativeLog* as_log(PyObject* obj);

// Drops the references a record holds.
void release(Record& r);

// The record's items as Python code sees them: its copy and its row dictionary made
// now when they waited.
void make_items(NativeLog* log, Record& r);

// The stack as Python code sees it: a list of levels, each a list of record tuples.
// Made in place (`in_place`), the log holds the lists from then on.
nb::object listed(NativeLog* log, bool in_place = true);

// Room in `level` for `more` records, growing it geometrically (a level that takes
// batch after batch is copied a bounded number of times).
void reserve_for(std::vector<Record>& level, std::size_t more);

// The innermost level's records (engine::raise_no_open_level when there is none).
std::vector<Record>& innermost_of(NativeLog* log);

// The innermost level's records, taken off the stack (engine::raise_no_open_level
// when there is none).
std::vector<Record> pop_innermost(std::vector<std::vector<Record>>& levels);

// A record of these items, held as they are.
Record eager(std::initializer_list<PyObject*> fields);

// The record of `address` with its copy waiting: false (nothing made) when the copy
// cannot wait.
bool waiting(NativeLog* log, nb::handle address, nb::handle data, Record& out);

}  // namespace orvane::store
