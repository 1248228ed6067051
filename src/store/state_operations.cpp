// The Python faces of the state store's operations: one C++ function object per
// operation, created for the namespace of the class that holds it.
#include "store/state_parts.h"

#include <stdexcept>

#include "py/dispatch.h"
#include "sql/methods.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <nanobind/stl/string.h>

namespace orvane::store::state {

using namespace detail;

namespace {

// Turns each argument into a bool by Python truthiness, in the order sql::Flags takes them:
// internal table first, then internal meta tables.
sql::Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return sql::Flags{py::truthy(is_internal_table), py::truthy(use_internal_meta_tables)};
}

// Binds the state store's names on the first call; the state store's operations
// need the engine's rules.
void prepare(const StoreModule* store) {
  // The check runs before bind(), so a store without rules raises std::logic_error and binds
  // nothing.
  if (!store->rules) throw std::logic_error("the state store's operations need the engine's rules");
  // bind() returns at once after its first success, so every body factory can call prepare().
  bind();
}

// The state store's own method of `op` (detail::register_own).
template <typename Func, typename... Extra>
nb::object own_method(const py::Operation& op, const StoreModule* store, Func&& f,
                      const Extra&... extra) {
  // Makes sure the rules exist and the names are bound before the method object is built. Then it
  // wraps f, with its argument specs, as a Python method and registers it as the store's own
  // method of op.
  prepare(store);
  return register_own(op, py::method(op, std::forward<Func>(f), extra...), *store);
}

nb::object prepare_connection_body(const py::Operation& op, const StoreModule* store) {
  // The body does nothing, but it still goes through own_method, so a store without rules is
  // refused here too.
  return own_method(op, store, [](nb::handle) {});
}

nb::object build_bulk_delete_body(const py::Operation& op, const StoreModule* store) {
  // Uses hook_method, which does not call prepare(), so the call is made here.
  prepare(store);
  // hook_method receives both the C++ statement builder and the Python-facing lambda for the
  // builder hook named kBuildBulkDelete.
  return sql::hook_method<sql::Builder::kBuildBulkDelete>(
      op, &build_bulk_delete_statement,
      [](nb::handle self, nb::handle table_name, nb::handle data) {
        // A fresh Builder wraps self on each call. write_result() turns the built statement into
        // its Python result.
        sql::Builder b(self);
        return build_bulk_delete_statement(b, table_name, data).write_result();
      },
      nb::arg("table_name"), nb::arg("data"));
}

nb::object build_bulk_update_body(const py::Operation& op, const StoreModule* store) {
  // The lambda keeps only the pointer, so the StoreModule must outlive the method object created
  // here.
  const StoreModule* s = store;
  return own_method(
      op, store,
      [s](nb::handle self, nb::handle data) {
        sql::Builder b(self);
        // Always passes name_columns as true.
        return build_bulk_update_statement(b, *s->rules, data, /*name_columns=*/true)
            .write_result();
      },
      nb::arg("data"));
}

nb::object add_revert_data_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store,
      [](nb::handle self, nb::handle operation, nb::handle address, nb::handle data) {
        add_operation_record(self, operation, address, data);
      },
      nb::arg("operation"), nb::arg("address").none(), nb::arg("data").none());
}

nb::object insert_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store,
      [](nb::handle self, nb::handle address, nb::handle data) { insert(self, address, data); },
      nb::arg("address").none(), nb::arg("data"));
}

nb::object bulk_insert_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store, [](nb::handle self, nb::handle data) { bulk_insert(self, data); },
      nb::arg("data"));
}

nb::object update_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store,
      [](nb::handle self, nb::handle address, nb::handle data) { update(self, address, data); },
      nb::arg("address").none(), nb::arg("data"));
}

nb::object bulk_update_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  return own_method(
      op, store, [s](nb::handle self, nb::handle data) { bulk_update(self, data, *s); },
      nb::arg("data"));
}

nb::object delete_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store, [](nb::handle self, nb::handle address) { delete_object(self, address); },
      nb::arg("address").none());
}

nb::object bulk_delete_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  return own_method(
      op, store, [s](nb::handle self, nb::handle addresses) { bulk_delete(self, addresses, *s); },
      nb::arg("addresses"));
}

nb::object revert_body(const py::Operation& op, const StoreModule* store) {
  const StoreModule* s = store;
  // revert takes no arguments besides self; the captured store is handed to revert_level.
  return own_method(op, store, [s](nb::handle self) { revert_level(self, *s); });
}

nb::object query_body(const py::Operation& op, const StoreModule* store) {
  // One None object serves as the default of every optional argument below.
  const nb::object none = nb::none();
  return own_method(
      op, store,
      [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        return query(self, address, query_specifier, conditions, pagination, order_by);
      },
      nb::arg("address").none(), nb::arg("query_specifier").none() = none,
      nb::arg("conditions").none() = none, nb::arg("pagination").none() = none,
      nb::arg("order_by").none() = none);
}

nb::object get_record_body(const py::Operation& op, const StoreModule* store) {
  return own_method(
      op, store, [](nb::handle self, nb::handle address) { return get_record(self, address); },
      nb::arg("address"));
}

nb::object count_body(const py::Operation& op, const StoreModule* store) {
  prepare(store);
  // count is wired through count_method with &count as a template argument. Like the hook methods
  // it skips own_method, so prepare() is called first.
  return count_method<&count>(op, *store);
}

nb::object select_statement_body(const py::Operation& op, const StoreModule* store) {
  prepare(store);
  const nb::object none = nb::none();
  return sql::hook_method<sql::Builder::kSelectStatement>(
      op, &select_statement,
      [](nb::handle self, nb::handle table_name, nb::str select_only, nb::handle conditions,
         nb::handle pagination, nb::handle order_by, nb::handle is_internal_table) {
        sql::Builder b(self);
        // Declaring select_only as nb::str makes nanobind refuse a non-str argument before the
        // lambda runs. is_internal_table is reduced to truthiness.
        return select_statement(b, table_name, py::Text(select_only), conditions, pagination,
                                order_by, py::truthy(is_internal_table))
            .read_result();
      },
      nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
      nb::arg("pagination").none() = none, nb::arg("order_by").none() = none, nb::kw_only(),
      nb::arg("is_internal_table").none() = false);
}

nb::object resolve_nested_body(const py::Operation& op, const StoreModule* store) {
  prepare(store);
  return sql::hook_method<sql::Builder::kResolveNested>(
      op, &resolve_nested_field_name,
      [](nb::handle self, nb::handle table_name, nb::handle field_name, nb::handle nested_fields,
         nb::handle value_type, nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
        sql::Builder b(self);
        // Both keyword flags are folded into one sql::Flags through flags().
        return resolve_nested_field_name(b, table_name, field_name, nested_fields, value_type,
                                         flags(is_internal_table, use_internal_meta_tables));
      },
      nb::arg("table_name").none(), nb::arg("field_name"), nb::arg("nested_fields"), nb::kw_only(),
      nb::arg("value_type").none() = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
      nb::arg("is_internal_table").none() = false,
      nb::arg("use_internal_meta_tables").none() = false);
}

}  // namespace

// What the state store's writes need and raise (the rest of the sentence follows),
// and what its query and count raise.
#define STATE_WRITE_NEEDS                                                                       \
  "Needs an open level (call begin() first) while the store records writes for revert. Raises " \
  "TypeError for an address that is not an Address, IndexError without a level, "               \
  "OrvaneConnectionError in a level that holds no transaction (\"Write refused\": its begin() " \
  "failed, or the engine ended its transaction) before anything is recorded or sent, "          \
  "when not connected, the class has no table (or the role no privilege "                       \
  "on it), a value is refused before anything is recorded or sent (\"Value refused before "     \
  "anything was sent\", naming the field and the place inside the value: a NUL or a lone "      \
  "surrogate inside a list, dictionary or JSON text, which a json column would keep but not "   \
  "read back)"
// Both texts are joined to the docstrings below by adjacent string literals. STATE_WRITE_NEEDS
// stops mid-sentence, so each write supplies its own ending. STATE_READ_RAISES is a full sentence.
// Both are undefined at the end of the file.
#define STATE_READ_RAISES                                                                       \
  "Raises OrvaneConnectionError when not connected or a statement fails (a missing table; the " \
  "cause is the engine's error), ValueError for a field name that is not a plain SQL "          \
  "identifier, TypeError for an argument of another kind (address an Address; "                 \
  "query_specifier, conditions and order_by a QuerySpecifier, a Q and a list of OrderBy, or "   \
  "None)."

// Each Operation pairs a Python name, the factory that builds its method, its docstring and,
// optionally, a signature text.
const py::Operation kPrepareConnection{"prepare_connection", &prepare_connection_body,
                                       "Nothing to prepare: the tables exist beforehand."};
// The Python name comes from sql::hook_name for the same Builder constant that
// build_bulk_delete_body passes to hook_method, so the two stay matched.
const py::Operation kBuildBulkDeleteStatement{
    sql::hook_name(sql::Builder::kBuildBulkDelete), &build_bulk_delete_body,
    "DELETE of the rows matching any of the given sets of values: (statement, tuple)."};
const py::Operation kBuildBulkUpdateStatement{
    "_build_bulk_update_statement", &build_bulk_update_body,
    "UPDATE of many rows from array parameters: (statement, tuple of lists)."};
const py::Operation kAddRevertData{
    "_add_revert_data", &add_revert_data_body,
    "Record a write (operation, address, data) in the innermost revert level."};
// For example, the docstring reads "Insert the row of one object.", a blank line, the
// STATE_WRITE_NEEDS text, and then " or the statement fails.".
const py::Operation kInsert{"insert", &insert_body,
                            "Insert the row of one object."
                            "\n\n" STATE_WRITE_NEEDS " or the statement fails.",
                            kPutSig};
const py::Operation kBulkInsert{"bulk_insert", &bulk_insert_body,
                                "Insert the rows of many objects with one statement."
                                "\n\n" STATE_WRITE_NEEDS " or the statement fails.",
                                kBulkPutSig};
// update inserts an extra clause before the shared ending, because a single update fails when the
// object has no row.
const py::Operation kUpdate{"update", &update_body,
                            "Update the row of one object with the given columns."
                            "\n\n" STATE_WRITE_NEEDS
                            ", the object has no row, or the statement fails.",
                            kPutSig};
const py::Operation kBulkUpdate{
    "bulk_update", &bulk_update_body,
    "Update the rows of many objects, one statement per set of columns the objects send; an "
    "object without a row is passed over. Every statement is made, and checked as it is "
    "sent, before the first runs: a value refused before it is sent changes no row."
    "\n\n" STATE_WRITE_NEEDS " or a statement fails.",
    kBulkPutSig};
const py::Operation kDelete{
    "delete", &delete_body,
    "Delete the row of one object."
    "\n\n" STATE_WRITE_NEEDS ", the object has no row, or the statement fails.",
    "(self, address: orvane_utils.models.data_models.address.Address) -> None"};
const py::Operation kBulkDelete{
    "bulk_delete", &bulk_delete_body,
    "Delete the rows of many objects with one statement."
    "\n\n" STATE_WRITE_NEEDS ", an object has no row, or the statement fails.",
    "(self, addresses: list[orvane_utils.models.data_models.address.Address]) -> None"};
const py::Operation kRevert{
    "revert", &revert_body,
    "Undo the innermost transaction level by compensating writes.\n\n"
    "Closes the level; the outermost one's database transaction stays open. A level that "
    "holds no transaction (its begin() failed, or the engine ended its transaction) is "
    "closed sending nothing. Needs an open level. Raises OrvaneConnectionError without one, "
    "when the store does not record writes (is_revert_supported false) or when a statement "
    "fails."};
const py::Operation kQuery{"query", &query_body,
                           "The row dictionaries matching the conditions.\n\n" STATE_READ_RAISES,
                           kQuerySig};
// _get_record and the builder hooks are given no signature text.
const py::Operation kGetRecord{"_get_record", &get_record_body,
                               "The current row of one object; fails unless there is exactly one."};
const py::Operation kCount{"count", &count_body,
                           "The number of rows matching the conditions.\n\n" STATE_READ_RAISES,
                           kCountSig};
// Named through sql::hook_name, like the other builder hooks, so it matches the constant used in
// select_statement_body.
const py::Operation kSelectStatement{
    sql::hook_name(sql::Builder::kSelectStatement), &select_statement_body,
    "SELECT of the class table as t1: (statement, list of values)."};
const py::Operation kResolveNestedFieldName{
    sql::hook_name(sql::Builder::kResolveNested), &resolve_nested_body,
    "The SQL expression of a nested path; the empty text when it has none."};

#undef STATE_WRITE_NEEDS
#undef STATE_READ_RAISES

}  // namespace orvane::store::state
