// The Python faces of the state store's operations: one C++ function object per
// operation, created for the namespace of the class that holds it.
#include "store/state_parts.h"

#include <stdexcept>

#include "py/dispatch.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

#include <nanobind/stl/string.h>

namespace orvane::store::state {

using namespace detail;

namespace {

sql::Flags flags(nb::handle is_internal_table, nb::handle use_internal_meta_tables) {
  return sql::Flags{py::truthy(is_internal_table), py::truthy(use_internal_meta_tables)};
}

template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& f, const Extra&... extra) {
  return nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...);
}

}  // namespace

void def_operation(nb::dict ns, Op op, const StoreModule& store) {
  if (!store.rules) throw std::logic_error("the state store's operations need the engine's rules");
  bind();
  const StoreModule* s = &store;
  const nb::object none = nb::none();
  nb::object fn;
  const char* name = nullptr;
  switch (op) {
    case Op::PrepareConnection:
      name = "prepare_connection";
      fn = method(name, [](nb::handle) {}, "Nothing to prepare: the tables exist beforehand.");
      break;
    case Op::BuildBulkDeleteStatement:
      name = "_build_bulk_delete_statement";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::handle data) {
            sql::Builder b(self);
            return build_bulk_delete_statement(b, table_name, data).write_result();
          },
          nb::arg("table_name"), nb::arg("data"),
          "DELETE of the rows matching any of the given sets of values: (statement, tuple).");
      break;
    case Op::BuildBulkUpdateStatement:
      name = "_build_bulk_update_statement";
      fn = method(
          name,
          [s](nb::handle self, nb::handle data) {
            sql::Builder b(self);
            return build_bulk_update_statement(b, *s->rules, data).write_result();
          },
          nb::arg("data"),
          "UPDATE of many rows from array parameters: (statement, tuple of lists).");
      break;
    case Op::AddRevertData:
      name = "_add_revert_data";
      fn = method(
          name,
          [](nb::handle self, nb::handle operation, nb::handle address, nb::handle data) {
            add_operation_record(self, operation, address, data);
          },
          nb::arg("operation"), nb::arg("address").none(), nb::arg("data").none(),
          "Record a write (operation, address, data) in the innermost revert level.");
      break;
    case Op::Insert:
      name = "insert";
      fn = method(name, [](nb::handle self, nb::handle address, nb::handle data) {
        insert(self, address, data);
      }, nb::arg("address"), nb::arg("data"), "Insert the row of one object.");
      break;
    case Op::BulkInsert:
      name = "bulk_insert";
      fn = method(name, [](nb::handle self, nb::handle data) { bulk_insert(self, data); },
                  nb::arg("data"), "Insert the rows of many objects with one statement.");
      break;
    case Op::Update:
      name = "update";
      fn = method(name, [](nb::handle self, nb::handle address, nb::handle data) {
        update(self, address, data);
      }, nb::arg("address"), nb::arg("data"), "Update the row of one object with the given columns.");
      break;
    case Op::BulkUpdate:
      name = "bulk_update";
      fn = method(name, [s](nb::handle self, nb::handle data) { bulk_update(self, data, *s); },
                  nb::arg("data"), "Update the rows of many objects with one statement.");
      break;
    case Op::Delete:
      name = "delete";
      fn = method(name, [](nb::handle self, nb::handle address) { delete_object(self, address); },
                  nb::arg("address"), "Delete the row of one object.");
      break;
    case Op::BulkDelete:
      name = "bulk_delete";
      fn = method(name, [s](nb::handle self, nb::handle addresses) { bulk_delete(self, addresses, *s); },
                  nb::arg("addresses"), "Delete the rows of many objects with one statement.");
      break;
    case Op::Revert:
      name = "revert";
      fn = method(name, [s](nb::handle self) { revert_level(self, *s); },
                  "Undo the innermost transaction level by compensating writes.");
      break;
    case Op::Query:
      name = "query";
      fn = method(
          name,
          [](nb::handle self, nb::handle address, nb::handle query_specifier,
             nb::handle conditions, nb::handle pagination, nb::handle order_by) {
            return query(self, address, query_specifier, conditions, pagination, order_by);
          },
          nb::arg("address"), nb::arg("query_specifier").none() = none,
          nb::arg("conditions").none() = none, nb::arg("pagination").none() = none,
          nb::arg("order_by").none() = none,
          "The row dictionaries matching the conditions over the class versions.");
      break;
    case Op::GetRecord:
      name = "_get_record";
      fn = method(name, [](nb::handle self, nb::handle address) { return get_record(self, address); },
                  nb::arg("address"), "The current row of one object; fails unless there is exactly one.");
      break;
    case Op::Count:
      name = "count";
      fn = method(
          name,
          [](nb::handle self, nb::handle address, nb::handle conditions) {
            return count(self, address, conditions);
          },
          nb::arg("address"), nb::arg("conditions").none() = none,
          "The number of rows matching the conditions over the class versions.");
      break;
    case Op::SelectStatement:
      name = "_select_statement";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::str select_only, nb::handle conditions,
             nb::handle pagination, nb::handle order_by, nb::handle is_internal_table) {
            sql::Builder b(self);
            return select_statement(b, table_name, py::str_view(select_only), conditions,
                                    pagination, order_by, py::truthy(is_internal_table))
                .read_result();
          },
          nb::arg("table_name"), nb::arg("select_only"), nb::arg("conditions").none() = none,
          nb::arg("pagination").none() = none, nb::arg("order_by").none() = none,
          nb::kw_only(), nb::arg("is_internal_table").none() = false,
          "SELECT of the class table as t1: (statement, list of values).");
      break;
    case Op::ResolveNestedFieldName:
      name = "_resolve_nested_field_name";
      fn = method(
          name,
          [](nb::handle self, nb::handle table_name, nb::handle field_name,
             nb::handle nested_fields, nb::handle value_type, nb::handle is_internal_table,
             nb::handle use_internal_meta_tables) {
            sql::Builder b(self);
            return resolve_nested_field_name(b, table_name, field_name, nested_fields, value_type,
                                             flags(is_internal_table, use_internal_meta_tables));
          },
          nb::arg("table_name").none(), nb::arg("field_name"), nb::arg("nested_fields"),
          nb::kw_only(),
          nb::arg("value_type").none() = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
          nb::arg("is_internal_table").none() = false,
          nb::arg("use_internal_meta_tables").none() = false,
          "The SQL expression of a nested path; the empty text when it has none.");
      break;
  }
  ns[name] = fn;
  py::register_native(fn, new OwnOperation{op});  // kept for the process
  switch (op) {  // the builder's hooks among them run natively from every caller
    case Op::BuildBulkDeleteStatement:
      sql::register_hook<sql::Builder::kBuildBulkDelete>(fn, &build_bulk_delete_statement);
      break;
    case Op::SelectStatement:
      sql::register_hook<sql::Builder::kSelectStatement>(fn, &select_statement);
      break;
    case Op::ResolveNestedFieldName:
      sql::register_hook<sql::Builder::kResolveNested>(fn, &resolve_nested_field_name);
      break;
    default:
      break;
  }
}

}  // namespace orvane::store::state
