// Pieces shared by the store operations: framework names, interned attribute
// names, calls through the connection object, and the stores' errors.
#pragma once

#include "engine/driver.h"
#include "sql/builder.h"
#include "store/historical.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {
class RowSink;
}

namespace orvane::store::detail {

// Framework names, bound when a connection module loads (bind_module).
struct Framework {
  PyObject* connection_error;  // OrvaneConnectionError
  PyObject* versions;          // Versions
  PyObject* primary_key;       // PRIMARY_PARTITION_KEY
  PyObject* secondary_key;     // SECONDARY_PARTITION_KEY
  PyObject* sort_items;
  PyObject* number_paginator;
  PyObject* cursor_paginator;
  PyObject* q;         // Q
  PyObject* deepcopy;  // copy.deepcopy
};
const Framework& framework();

// Binds the framework names; the first call does the work (once per copy of this
// library, that is once per module linking it).
void bind_framework();

// Interned attribute and keyword names.
struct Names {
  PyObject* connection;         // _connection
  PyObject* revert_data;        // _revert_data
  PyObject* savepoints;         // _savepoints
  PyObject* savepoint_name;     // _savepoint_name
  PyObject* is_revert_enabled;  // _is_revert_enabled
  PyObject* execute;
  PyObject* add_revert_data;
  PyObject* delete_;
  PyObject* revert;
  PyObject* query_table;  // _query
  PyObject* paginate_items;
  PyObject* table_schema_manager;
  PyObject* resolve_table_name;
  PyObject* register_internal_tables;
  PyObject* model_copy;
  PyObject* class_version;
  PyObject* class_name;
  PyObject* object_id;
  PyObject* object_version;
  PyObject* limit;
  PyObject* offset;
  PyObject* build_queries_by_version;
  PyObject* description;
  PyObject* fetchall;
  PyObject* fetchone;
  PyObject* lower;
  PyObject* class_version_path;  // "_metadata__address__class_version"
  PyObject* process_value_before_insert;
};
const Names& names();

// Our own implementation of `op` when attribute lookup on `self` would find the
// function object registered for it (on the class, not shadowed by an instance
// attribute); the module that registered it, else nullptr. `name` is `op`'s name,
// interned.
const StoreModule* own(nb::handle self, const py::Operation& op, PyObject* name);

// Remembers `fn`, the function object created for `op` by `store`'s module, as the
// store's own; returns it.
nb::object register_own(const py::Operation& op, nb::object fn, const StoreModule& store);

// The store's own `count(address, conditions=None)` of `op`, run by `Count` (the
// version stores' or the state store's).
template <nb::object (*Count)(nb::handle, nb::handle, nb::handle)>
nb::object count_method(const py::Operation& op, const StoreModule& store) {
  return register_own(op,
                      py::method(
                          op,
                          [](nb::handle self, nb::handle address, nb::handle conditions) {
                            return Count(self, address, conditions);
                          },
                          nb::arg("address").none(), nb::arg("conditions").none() = nb::none()),
                      store);
}

// Calls the attribute `name` of `self` with positional `args` (at most ten), the
// way `self.name(*args)` does.
nb::object call_method(nb::handle self, PyObject* name, std::initializer_list<PyObject*> args);

// `self.name(first, *rest)` with `rest` given as an array.
nb::object call_method_spread(nb::handle self, PyObject* name, PyObject* first,
                              PyObject* const* rest, std::size_t nrest);

// The levels that hold no transaction (transactions.cpp): one whose begin() failed,
// and those whose transaction the engine ended by itself.
// Raises OrvaneConnectionError, naming why, when the innermost level holds none: a
// write would run outside any transaction (committed at once, kept by the level's
// rollback). Every write calls it before it records or sends anything.
void refuse_write_in_level_not_open(nb::handle self);
// Raises OrvaneConnectionError, naming why, when the innermost level is one whose
// transaction the engine ended and `driver` finds that `text` writes: it would run in
// autocommit and stay, whatever the level's rollback does. Reads run.
void refuse_write_in_ended_level(nb::handle self, engine::Driver& driver, std::string_view text);
// After a statement sent on `driver` failed with `error` (the engine's error object):
// when the driver finds no transaction open while levels are, the engine has ended
// their transaction (SQLite rolls it back on a full disk, an I/O error, a busy file,
// no memory or an interrupt; a PostgreSQL session can end), and each level without a
// mark is marked as ended by `error`.
void note_failed_statement(nb::handle self, engine::Driver& driver, nb::handle error);

// `self.execute(st.text, *st.params)` through the object.
nb::object execute_statement(nb::handle self, const sql::Statement& st);

// Raises what our own `execute` raises for `st` when the driver refuses its text or
// values before sending anything, sending nothing; nothing when the object's
// `execute` is not ours.
void check_statement(nb::handle self, const sql::Statement& st);

// `self.execute(st.text, *st.params)` through the object, its cursor dropped: with
// our own `execute` the statement runs without a cursor being made.
void run_statement(nb::handle self, const sql::Statement& st);
// run_statement() of an INSERT of the builder's own into `table` (of one row, or more),
// through the store's own `execute`, where the driver finds that the engine writes it
// whole by itself (execute_rows_whole); false when nothing was sent.
bool run_statement_whole(nb::handle self, const sql::Statement& st, nb::handle table, bool one_row);

// Runs `st` with our own `execute` (the caller checked that the object's `execute`
// is ours), handing the rows to `receiver` as they are read.
void execute_statement_rows(nb::handle self, const sql::Statement& st, engine::RowSink& sink);

// Runs `st` with our own `execute`, keeping its rows unread; nullptr, with nothing
// run, when the engine cannot keep them.
std::shared_ptr<const engine::KeptRows> keep_statement_rows(nb::handle self,
                                                            const sql::Statement& st);

using py::GcPause;

// Makes the row dictionaries of a result set while its rows are read (the sink of
// execute_statement_rows).
class RowCollector : public engine::RowSink {
 public:
  RowCollector(sql::Builder& b, nb::handle table, nb::handle description)
      : maker_(b, table, description) {}

  void columns(std::vector<nb::object> names) override { maker_.columns(names); }
  void row(nb::object* values) override {
    // Paused per row, with the GIL held throughout: never while the statement steps
    // with the GIL released, when another thread could see or change the state; the
    // row lifts it before it runs Python code (a hook of the object's).
    GcPause paused;
    nb::object made = maker_.row(values, &paused);
    if (PyList_Append(result.ptr(), made.ptr()) != 0) throw nb::python_error();
  }

  nb::list result;

 private:
  sql::RowMaker maker_;
};

// The row dictionaries of the result of `st`, run through the object's `execute`,
// as the builder's `_process_result` makes them for `table` with the description of
// `described_table`: while the driver reads them when `execute` and the row hooks
// are ours, else from the cursor `execute` returns.
nb::list result_rows(nb::handle self, sql::Builder& b, const sql::Statement& st, nb::handle table,
                     nb::handle described_table);

nb::object getattr(nb::handle obj, PyObject* name);
void setattr(nb::handle obj, PyObject* name, nb::handle value);

// Raises OrvaneConnectionError(message).
[[noreturn]] void raise_connection_error(const std::string& message);
// Raises OrvaneConnectionError(message) whose cause and context are `cause`.
[[noreturn]] void raise_connection_error(const std::string& message, nb::handle cause);

// Raises `execute`'s error for a failed statement: OrvaneConnectionError("Error
// executing query: {query} with args: {values}") (`values` a tuple) whose cause and
// context are `cause`, the driver's error.
[[noreturn]] void raise_execute_error(nb::handle query, nb::handle values, nb::handle cause);

// Unpacks a two-item sequence the way `a, b = x` does.
std::pair<nb::object, nb::object> unpack2(nb::handle x);

// A table's name, which must be text.
nb::str table_name_text(nb::handle name);

// Refuses, before anything is recorded or written, an address's `part` (object_id or
// object_version, interned) whose text `value` holds a NUL, on an engine whose JSON
// functions end a text there (Dialect::json_text_ends_at_nul), as the dialect refuses
// such a JSON text (Dialect::refuse_json_text, naming the part): the version's
// metadata keeps its address as JSON, so the version would be stored and never found.
// (Inline: every written row checks its address; a short text's look is a memchr.)
void refuse_address_part(const sql::Dialect& dialect, PyObject* part, nb::handle value);
inline void check_address_part(const sql::Dialect& dialect, PyObject* part, nb::handle value) {
  PyObject* v = value.ptr();
  if (!dialect.json_text_ends_at_nul || !PyUnicode_Check(v)) return;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
  if (PyUnicode_KIND(v) == PyUnicode_1BYTE_KIND
          ? std::memchr(PyUnicode_DATA(v), 0, static_cast<std::size_t>(n)) != nullptr
          : PyUnicode_FindChar(v, 0, 0, n, 1) != -1)
    refuse_address_part(dialect, part, value);
}

// For a table whose description came back without columns: whether it exists with
// its columns hidden from the role, as the dialect's hidden_table_statement finds
// through the object's `execute`; false where the dialect has none (the table does
// not exist).
bool columns_hidden(sql::Builder& b, nb::handle table);

// `self.table_schema_manager.resolve_table_name(address)`.
nb::object resolve_table_name(nb::handle self, nb::handle address);

// A copy of `address` (model_copy()) whose class_version is `class_version`.
nb::object address_with_version(nb::handle address, nb::handle class_version);

Py_ssize_t length(nb::handle obj);

// A number paginator's limit or offset (`what`) as an index: a ValueError "The
// pagination {what} must not be negative, got {value}." for one below zero (huge ones
// clamp to PY_SSIZE_T_MAX).
Py_ssize_t page_bound(nb::handle value, const char* what);

// The fields `query_specifier` keeps its rows distinct on: those of its `distinct`
// that it selects (every one when its `only` is empty), in the order of `only`; none
// without a specifier.
std::vector<nb::object> distinct_fields(nb::handle query_specifier);

// The rows of `rows` (a list of row dictionaries, in the query's order) whose values
// of `fields` no earlier row holds, compared as Python compares the values read back
// (a boolean apart from a number, every NaN alike, lists and dictionaries by their
// content): the first row of each distinct value. `rows` itself when `fields` is empty.
nb::object distinct_rows(nb::handle rows, const std::vector<nb::object>& fields);

// The rows of the list `items` that the NumberPaginator `pagination` pages: from its
// offset (0 when none), at most its limit; every row when its limit is None.
nb::object number_page(nb::handle items, nb::handle pagination);

// Refuses, before anything is sent, a number paginator whose limit is set and whose
// limit or offset is negative (page_bound's error); any other paginator passes.
void check_page_bounds(nb::handle pagination);

// The caller's names of the columns of a write into `table`, which the refusals of its
// values name (set on the Builder for its lifetime): the address's `object_id` and
// `object_version` for the key columns (and `object_id` for the look-up of an object
// by its address, `_address__object_id`), and, where the data's keys were mapped to
// columns (`mapped`), each other column's field through the object's
// `_field_reverse_map` with the class version of `address`. Asked only for a refusal.
class CallerFields final : public sql::ColumnNames {
 public:
  CallerFields(sql::Builder& b, nb::handle table, nb::handle address = nb::handle(),
               bool mapped = false);
  ~CallerFields();
  CallerFields(const CallerFields&) = delete;
  CallerFields& operator=(const CallerFields&) = delete;

  nb::object field_of(nb::handle column) const override;
  // Whether `column` of the table holds an array (the dialect's takes_array of the type
  // the object's `_describe_table` gives it); false without a table.
  bool takes_array(nb::handle column) const override;
  bool keys_mapped() const override { return mapped_; }
  // The table's description (column name -> declared type), when the write holds it
  // already: takes_array reads it, and describes the table itself otherwise (once).
  void use_description(nb::handle description) const {
    if (description.is_valid()) description_ = nb::borrow(description);
  }

 private:
  sql::Builder& b_;
  nb::handle table_, address_;
  bool mapped_;
  mutable nb::object description_;
};

}  // namespace orvane::store::detail

#pragma GCC visibility pop
