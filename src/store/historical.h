// The operations of the version stores, written once and run by every connection
// class that shares them (the historical and the immutable store of each engine).
// Each operation takes the connection object and reaches its fields, hooks, builder
// operations, `execute` and table-schema service through it, so the class that runs
// it (or a Python subclass) decides the dialect and the names; the logger and the
// table-schema service come from the module whose class namespace holds the
// operation.
#pragma once

#include "engine/txn.h"
#include "py/operation.h"
#include "py/py.h"
#include "sql/dialect.h"
#include "store/engine_rules.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store {

// What a connection module hands to the shared operations it puts in its class.
struct StoreModule {
  const char* name;                        // module path; also the logger's name
  const char* service_module;              // module of the table-schema service class
  const char* service_class;               // its name
  mutable py::NamedLogger logger{name};    // the module's logger
  const engine::TxnPolicy* txn = nullptr;  // how levels map onto the engine (engine/txn.h)
  const sql::Dialect* dialect = nullptr;   // registered with the module's classes
  // The engine's own rules (store/engine_rules.h); null for an engine without any.
  const EngineRules* rules = nullptr;
  // The Python type of the cursors `execute` returns, by its full name (the module
  // that registers the engine's types, then the class), as help() and the type stubs
  // show `execute`'s result; null for a store whose `execute` is its own.
  const char* cursor_type = nullptr;
  // The service class, read from its module at every access.
  mutable py::CurrentAttr service{service_module, service_class};
};

// Binds, when a connection module loads, the framework names the operations use
// (a missing module or name fails the load), and sets the module's logger as the
// module attribute `logger`.
void bind_module(nb::module_ m, StoreModule& store);

// Creates a connection class the way a class statement does (py::make_class) and
// registers the store's dialect with it.
nb::object make_connection_class(nb::module_ m, const char* name, nb::tuple bases, nb::dict ns,
                                 const StoreModule& store, const char* doc = nullptr);

// The signature of the getter of the property `table_schema_manager`: it gives the
// store's own table-schema service (store.service_class of store.service_module),
// as help() and the type stubs show.
std::string service_getter_signature(const StoreModule& store);

// The texts of the operations every store has, whichever body runs them.
inline constexpr const char* kQueryDoc =
    "The row dictionaries matching the conditions over the class versions, sorted and paged.\n\n"
    "Raises OrvaneConnectionError when not connected or a statement fails (a missing table; "
    "the cause is the engine's error), TypeError for an address that is not an Address or a "
    "query_specifier, conditions or order_by that is not a QuerySpecifier, a Q or a list of "
    "OrderBy (or None; a pagination of another kind is ignored), ValueError when "
    "Versions.LATEST names a class with no registered class version or a filter cannot be "
    "built (a lookup the store lacks, IN of anything but a flat array, on SQLite a LIKE value "
    "holding a NUL), KeyError for a row whose metadata has no address.class_version.";
inline constexpr const char* kCountDoc =
    "The number of rows matching the conditions over the class versions.\n\n"
    "Raises OrvaneConnectionError when not connected or a statement fails (a missing table; "
    "the cause is the engine's error), TypeError for an address that is not an Address or "
    "conditions that are not a Q (or None), ValueError when Versions.LATEST names a class with "
    "no registered class version or a filter cannot be built (a lookup the store lacks, IN of "
    "anything but a flat array, on SQLite a LIKE value holding a NUL).";

// The signatures of the operations every store has (py::Operation::sig), and of the
// state store's writes of the same form (insert and update as put, their bulk forms
// as bulk_put).
inline constexpr const char* kPutSig =
    "(self, address: orvane_utils.models.data_models.address.Address, data: dict[str, "
    "typing.Any]) -> None";
inline constexpr const char* kBulkPutSig =
    "(self, data: list[tuple[orvane_utils.models.data_models.address.Address, dict[str, "
    "typing.Any]]]) -> None";
inline constexpr const char* kQuerySig =
    "(self, address: orvane_utils.models.data_models.address.Address, query_specifier: "
    "orvane_utils.query.data_models.query_specifier.QuerySpecifier | None = None, conditions: "
    "orvane_utils.query.utils.Q | None = None, pagination: "
    "orvane_utils.query.data_models.paginator.NumberPaginator | "
    "orvane_utils.query.data_models.paginator.CursorPaginator | None = None, order_by: "
    "list[orvane_utils.query.data_models.order_by.OrderBy] | None = None) -> list[dict[str, "
    "typing.Any]]";
inline constexpr const char* kCountSig =
    "(self, address: orvane_utils.models.data_models.address.Address, conditions: "
    "orvane_utils.query.utils.Q | None = None) -> int";

// The operations of the SQL version stores (definitions.cpp). Each function object
// is registered as the store's own, so that shared code that finds it on a
// connection object calls the C++ implementation without a Python call.
extern const py::Operation kInit;                // __init__(*, is_revert_supported=True)
extern const py::Operation kTableSchemaManager;  // read-only property
extern const py::Operation kDisconnect;
extern const py::Operation kPut;        // put(address, data)
extern const py::Operation kPutMapped;  // put with the keys mapped through _fields_map
// put with each value through process_value_before_insert
extern const py::Operation kPutProcessed;
extern const py::Operation kProcessValueBeforeInsert;  // (value, data_type)
extern const py::Operation kBulkPut;                   // bulk_put(data)
extern const py::Operation kBulkPutMapped;
extern const py::Operation kBegin;
extern const py::Operation kCommit;
extern const py::Operation kRevert;
extern const py::Operation kRollback;
extern const py::Operation kOnTransactionComplete;
// query(address, query_specifier, conditions, pagination, order_by)
extern const py::Operation kQuery;
extern const py::Operation kQueryByClassVersion;  // query narrowed to each class version's rows
extern const py::Operation kPaginateItems;        // static _paginate_items(items, pagination)
extern const py::Operation kExecute;              // execute(query, *args)
extern const py::Operation kCount;                // count(address, conditions=None)
extern const py::Operation kPrepareConnection;
extern const py::Operation kAddRevertData;  // _add_revert_data(address, data)
extern const py::Operation kDelete;         // _delete(address)
// _query(table_name, query_specifier, conditions, pagination, order_by)
extern const py::Operation kQueryTable;
// _savepoint_name(): stores whose policy nests with savepoints
extern const py::Operation kSavepointName;

// Parts of the tables of the SQL version stores, each listed whole by every one of them.
// The transaction levels: begin, commit, revert, rollback, on_transaction_complete.
inline constexpr const py::Operation* kLevels[] = {&kBegin, &kCommit, &kRevert, &kRollback,
                                                   &kOnTransactionComplete};
// What follows the store's query: paging, execute, count, the internal tables, the
// revert records and their undo.
inline constexpr const py::Operation* kAfterQuery[] = {
    &kPaginateItems, &kExecute, &kCount, &kPrepareConnection, &kAddRevertData, &kDelete};

// ---- The implementations, for direct calls from other C++ code. ----

// `execute`: runs one statement with `args` bound in order; returns a cursor.
nb::object execute(nb::handle self, nb::handle query, PyObject* const* args, std::size_t nargs);

// `put` / `bulk_put`; with `map_columns` every key of a row passes through the
// object's `_fields_map(table_name, key, Versions.LATEST)` before the rows are
// filtered against the table's columns; with `process_values` every kept value of
// `put`'s row passes through the object's `process_value_before_insert(value,
// column type)`.
// `store`'s nesting policy runs the INSERT (engine::TxnPolicy::write_whole), so that
// it writes all its rows or none.
void put(nb::handle self, const StoreModule& store, nb::handle address, nb::handle data,
         bool map_columns, bool process_values = false);
void bulk_put(nb::handle self, const StoreModule& store, nb::handle data, bool map_columns);

// `query`; with `narrow_by_class_version` each class version's tree is joined
// by AND with `_metadata__address__class_version` equal to that version (except
// for the classes transaction, metadata and reference).
nb::object query(nb::handle self, nb::handle address, nb::handle query_specifier,
                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                 bool narrow_by_class_version);

// `_query`: one SELECT on one table, rows as row dictionaries.
nb::object query_table(nb::handle self, nb::handle table_name, nb::handle query_specifier,
                       nb::handle conditions, nb::handle pagination, nb::handle order_by);

// `_paginate_items`; logs through `store`'s logger.
nb::object paginate_items(nb::handle items, nb::handle pagination, const StoreModule& store);

nb::object count(nb::handle self, nb::handle address, nb::handle conditions);

// ---- Reads by class version, shared by every historical store. ----

// The class versions a query or count goes over, each with its condition tree, in
// the order they are read.
using VersionTrees = std::vector<std::pair<nb::object, nb::object>>;

// How the reads of the class versions share the page of the merged rows.
enum class VersionPage : unsigned char {
  // Each version is read whole; the caller's paginator cuts the merged, sorted rows.
  kWhole,
  // With a number paginator that has a limit, each version reads at most offset +
  // limit rows from its first, in the query's order (the most any one version can
  // give the page); the merged, sorted rows are then cut from offset (0 when none)
  // to offset + limit. Any other paginator goes to both unchanged.
  kReach,
};

// One class version's rows: read(class version, its tree, the page it reads).
using ReadVersion = std::function<nb::object(nb::handle, nb::handle, nb::handle)>;

// The rows of every class version in `versions`, merged in their order, sorted with
// the framework's sort_items by `order_by` and then, where its values are of more than
// one kind, in the one order (detail::order_merged_rows), kept distinct as `query_specifier` asks
// (detail::distinct_rows) and paged with the object's `_paginate_items` (also when
// there is no version: a store whose split gave nothing at all returns its empty list
// without calling this). A negative page bound is refused before any version is read.
nb::object read_by_version(nb::handle self, const VersionTrees& versions, nb::handle pagination,
                           nb::handle order_by, VersionPage page, const ReadVersion& read,
                           nb::handle query_specifier = nb::handle());

// The sum over `versions` of count(class version, its tree); a count that gives no
// value (an invalid object) adds nothing.
using CountVersion = std::function<nb::object(nb::handle, nb::handle)>;
nb::object count_by_version(const VersionTrees& versions, const CountVersion& count);

}  // namespace orvane::store

#pragma GCC visibility pop
