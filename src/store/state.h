// The operations of the SQL state store: one row per object in the table of its
// class, inserted, updated and deleted in place, singly and in bulk, each
// transaction level undone by compensating writes.
//
// Like the version stores' operations (historical.h), each takes the connection
// object and reaches its fields, hooks, builders, `execute` and table-schema
// service through it; the logger and transaction policy are those of the module
// whose class holds the operation. The connection handling, `execute`, the transaction levels, the
// table description and the insert, bulk insert and delete builders are the PostgreSQL stores' own
// (a state class puts those operations beside these).
//
// Revert entries are (ModifyOperation, address, data) tuples in the innermost
// level of `_revert_data`; the prior row of an update or delete, read by the store's
// own look-up, is kept as the server returned it until Python code looks at the
// levels or a revert replays them (revert_log.h, prior_rows.h). A write that fails takes the
// entries it added back out, so a later revert never undoes a write that did not happen.
#pragma once

#include "py/py.h"
#include "sql/builder.h"
#include "store/historical.h"

#include <string>
#include <string_view>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store::state {

// The operations of the state store (state_operations.cpp), listed by a state
// store's module beside the version stores' operations it shares (historical.h).
// Each function object is registered as the store's own, so that the operations
// calling each other through the object run the C++ directly while the object's
// attribute is still ours; the builder hooks among them are registered with the
// builder instead.
extern const py::Operation kPrepareConnection;  // does nothing: the tables exist beforehand
extern const py::Operation
    kBuildBulkDeleteStatement;  // _build_bulk_delete_statement(table_name, data)
extern const py::Operation kBuildBulkUpdateStatement;  // _build_bulk_update_statement(data)
extern const py::Operation kAddRevertData;             // _add_revert_data(operation, address, data)
extern const py::Operation kInsert;                    // insert(address, data)
extern const py::Operation kBulkInsert;                // bulk_insert(data)
extern const py::Operation kUpdate;                    // update(address, data)
extern const py::Operation kBulkUpdate;                // bulk_update(data)
extern const py::Operation kDelete;                    // delete(address)
extern const py::Operation kBulkDelete;                // bulk_delete(addresses)
extern const py::Operation kRevert;
// query(address, query_specifier, conditions, pagination, order_by)
extern const py::Operation kQuery;
extern const py::Operation kGetRecord;        // _get_record(address)
extern const py::Operation kCount;            // count(address, conditions=None)
extern const py::Operation kSelectStatement;  // _select_statement(table_name, select_only, ...)
// _resolve_nested_field_name(table_name, field_name, nested_fields, ...)
extern const py::Operation kResolveNestedFieldName;

// True when `self`'s attribute `name` is the state store's own function for `op`
// (found on its class, not shadowed by an instance attribute).
bool runs_own(nb::handle self, const py::Operation& op, PyObject* name);

// ---- Statement texts of the state dialect (double-quoted names, "%s" markers),
// with the signatures of the builder's hooks (sql::hooks).

// DELETE of the rows matching any of the given column sets: (text, values).
sql::Statement build_bulk_delete_statement(sql::Builder& b, nb::handle table, nb::handle rows);

// UPDATE of many rows from array parameters unnested into `data_table`, in the form
// of the engine's `rules`. `pairs` is a sequence of (address, dict of column ->
// value); the parameters are lists: the object ids first, then one per column.
// `name_columns`: called by itself (no write names the table's columns to `b`).
sql::Statement build_bulk_update_statement(sql::Builder& b, const EngineRules& rules,
                                           nb::handle pairs, bool name_columns = false);

// That UPDATE of `columns` of `table` (`table_text` its text) for the objects `ids`,
// each column's values as sent (EngineRules::bulk_update_text); the markers are the
// object's `SUBSTITUTE_CHAR`.
sql::Statement bulk_update_statement(sql::Builder& b, const EngineRules& rules, nb::handle table,
                                     std::string_view table_text, nb::list ids,
                                     const std::vector<BulkColumn>& columns);

// The plain SELECT of the state store: `SELECT <list> FROM "<table>" t1 ...`.
sql::Statement select_statement(sql::Builder& b, nb::handle table, std::string_view select_only,
                                nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                bool is_internal_table);

std::string resolve_nested_field_name(sql::Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      sql::Flags flags);

}  // namespace orvane::store::state

#pragma GCC visibility pop
