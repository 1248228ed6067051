// What the files of the state store share: its names, and the steps and operations
// one file of it calls in another. Internal to the store library.
//
// The files, by concept: state_names.cpp (names), state_writes.cpp (single writes),
// state_bulk.cpp (bulk writes), state_revert.cpp (revert), state_reads.cpp (reads),
// state_operations.cpp (the operation table); state_statements.cpp builds the
// statement texts of the state dialect, revert_log.cpp keeps the revert entries.
#pragma once

#include "engine/driver.h"
#include "sql/builder.h"
#include "store/historical.h"
#include "store/revert_log.h"
#include "store/state.h"

#include <memory>

namespace orvane::store::state {

// ---- Names (state_names.cpp).

struct StateNames {
  PyObject* create;  // ModifyOperation.CREATE
  PyObject* update;
  PyObject* delete_;
  PyObject* insert_name;
  PyObject* update_name;
  PyObject* delete_name;
  PyObject* query_name;
  PyObject* get_record;
  PyObject* process_value;
  PyObject* build_update;
  PyObject* build_bulk_update;
  PyObject* fetchall;
  PyObject* fetchone;
  PyObject* warning;
  PyObject* conditions_kw;
  PyObject* get_table_name;
  PyObject* to_sql_value;
  PyObject* build_insert;
  PyObject* build_bulk_insert;
  // The code of the framework mixin's own functions (SqlStateConnectionMixin); the
  // functions themselves are not held, which would keep their module alive.
  PyObject* framework_update;      // _build_update_statement
  PyObject* framework_table_name;  // _get_table_name
};

const StateNames& sn();
// Binds the names; the first call does the work.
void bind();

nb::object object_id_of(nb::handle address);

// ---- Rows and statements of the writes (state_writes.cpp).

// The table's description through the object (served from its cache).
nb::object describe(sql::Builder& b, nb::handle table);

// The described columns of `data`, in its order, each value prepared for its
// column's type by the object's `process_value_before_insert`; with `check`, a value
// the engine refuses for a column it checks as JSON refused (sql::check_sent_type).
nb::dict prepared_row(nb::handle self, sql::Builder& b, nb::handle data, nb::handle description,
                      bool check);

// The caller's data as the row to write (a deep copy, or a new top-level dict
// while nothing of the object's can see the row).
nb::dict row_copy(nb::handle self, nb::handle data, PyObject* builder_name);

// `execute(st.text, *st.params)` through the object.
void run(nb::handle self, const sql::Statement& st);
// Runs the (statement, values) pair a builder returned: `execute(statement, *values)`.
void run_built(nb::handle self, nb::handle built);
// Runs statements one after the other, each after the first checked first
// (check_statement): a statement refused before it is sent is refused before the
// first one runs. The builder's own statements, or the (statement, values) pairs
// builders returned (`built`).
void run_all(nb::handle self, const std::vector<sql::Statement>& statements);
void run_all(nb::handle self, const std::vector<nb::object>& built);

// True when the object's `_get_table_name` is the framework mixin's: the table the
// store resolves is the one it names.
bool framework_table_name(nb::handle self);

void insert(nb::handle self, nb::handle address, nb::handle data);
void update(nb::handle self, nb::handle address, nb::handle data);
void delete_object(nb::handle self, nb::handle address);

// ---- A class table that does not exist (state_writes.cpp). A write finds it where
// it costs nothing more: a description without columns, or a statement that fails.

// The table's description for a write that keeps its described columns; when it
// has none, "Table <table> exists but the role has no privilege on it" where the
// dialect finds the table with its columns hidden, else "Table <table> does not
// exist".
nb::object described_columns(sql::Builder& b, nb::handle table);

// Whether `e` is the failure of a statement naming a table that does not exist: an
// OrvaneConnectionError whose cause carries the dialect's missing_table_state.
bool names_missing_table(nb::handle self, const nb::python_error& e);

// Raises "Table <table> does not exist" for the class table of `address`, from
// `cause`.
[[noreturn]] void raise_missing_table(nb::handle self, nb::handle address, nb::handle cause);

// Runs `write`, which writes objects of the class of `address`: a statement of it
// that fails because the class's table does not exist is reported as
// raise_missing_table says.
template <typename Write>
void on_class_table(nb::handle self, nb::handle address, Write&& write) {
  try {
    write();
  } catch (nb::python_error& e) {
    if (!names_missing_table(self, e)) throw;
    raise_missing_table(self, address, e.value());
  }
}

// ---- Bulk writes (state_bulk.cpp).

void bulk_insert(nb::handle self, nb::handle data);
void bulk_update(nb::handle self, nb::handle data, const StoreModule& store);
void bulk_delete(nb::handle self, nb::handle addresses, const StoreModule& store);

// ---- Revert (state_revert.cpp).

void revert_level(nb::handle self, const StoreModule& store);

// ---- Reads (state_reads.cpp).

nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by);
nb::object get_record(nb::handle self, nb::handle address);
nb::object count(nb::handle self, nb::handle address, nb::handle conditions);

// The object's current record through its `_get_record`.
nb::object current_record(nb::handle self, nb::handle address);

// The one row a look-up found for `address`; "Record not found for {address}" or
// "Multiple records found for {address}" otherwise.
nb::object single_record(nb::handle rows, nb::handle address);
// The look-up error of `address` when `found` (not 1) rows were found.
[[noreturn]] void lookup_failed(Py_ssize_t found, nb::handle address);

// True when `_get_record`'s look-up of an object in `table` is the store's own from
// end to end, so that its select may be written by the store.
bool lookup_is_ours(nb::handle self, sql::Builder& b, nb::handle table);

// The record of row `row` of a look-up's kept result: left unread (`holder`, made at
// its first use, holds the result) while `unread` and the row is surely made by
// `maker`'s plan, else its row dictionary made now.
RecordData kept_record(sql::RowMaker& maker, const std::shared_ptr<const engine::KeptRows>& kept,
                       std::size_t row, bool unread, nb::object& holder);

// The prior record of `address` for a write's revert record, through `_get_record`;
// read with its select and left as the server returned it while `recording` keeps
// rows unread and the look-up is ours from end to end.
RecordData prior_record(nb::handle self, nb::handle address, const Recording& recording);

}  // namespace orvane::store::state
