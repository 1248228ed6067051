// The names the state store's operations use, bound once when its module loads.
#include "store/state_parts.h"

#include "py/dispatch.h"
#include "store/operations.h"
#include "store/support.h"

namespace orvane::store::state {

using namespace detail;

namespace {

// Starts value-initialized, so sn() returns an all-default StateNames until bind() finishes once.
StateNames g_names{};
// Set only after every lookup in bind() has succeeded, so if an import or attribute lookup throws,
// a later call tries again.
bool g_bound = false;

}  // namespace

const StateNames& sn() { return g_names; }

// Calls bind_framework() before any of its own lookups. Every name is gathered into a local
// StateNames and published only at the end.
void bind() {
  if (g_bound) return;
  bind_framework();
  StateNames n{};
  nb::object operation = py::import_attr("orvane_data.connections.enums", "ModifyOperation");
  // The enum members are kept as raw pointers, so inc_ref() gives each one a reference of its own
  // that outlives the temporary nb::object from attr().
  n.create = operation.attr("CREATE").inc_ref().ptr();
  n.update = operation.attr("UPDATE").inc_ref().ptr();
  n.delete_ = operation.attr("DELETE").inc_ref().ptr();
  n.insert_name = py::interned("insert");
  n.update_name = py::interned("update");
  n.delete_name = py::interned("delete");
  n.query_name = py::interned("query");
  n.get_record = py::interned("_get_record");
  n.process_value = py::interned("process_value_before_insert");
  n.build_update = py::interned("_build_update_statement");
  n.build_bulk_update = py::interned("_build_bulk_update_statement");
  n.fetchall = py::interned("fetchall");
  n.fetchone = py::interned("fetchone");
  n.warning = py::interned("warning");
  n.conditions_kw = py::interned("conditions");
  n.get_table_name = py::interned("_get_table_name");
  // The builder hooks the writes look at, by the builder's own names.
  n.to_sql_value = sql::hook_name_object(sql::Builder::kToSqlValue);
  n.build_insert = sql::hook_name_object(sql::Builder::kBuildInsert);
  n.build_bulk_insert = sql::hook_name_object(sql::Builder::kBuildBulkInsert);
  nb::object mixin =
      py::import_attr("orvane_data.connections.implementations.mixins.sql_state_connection_mixin",
                      "SqlStateConnectionMixin");
  nb::object mixin_dict = mixin.attr("__dict__");
  // The function is read from the class __dict__ rather than by attribute lookup, so the one
  // defined on SqlStateConnectionMixin itself is taken. Its __code__ gets an extra reference for
  // the raw pointer.
  n.framework_update =
      nb::object(mixin_dict["_build_update_statement"]).attr("__code__").inc_ref().ptr();
  n.framework_table_name =
      nb::object(mixin_dict["_get_table_name"]).attr("__code__").inc_ref().ptr();
  // Copying the whole struct in one step means sn() never sees a partly filled set of names.
  g_names = n;
  g_bound = true;
}

bool runs_own(nb::handle self, const py::Operation& op, PyObject* name) {
  // Reduces the pointer that detail::own returns to a bool: true when it is non-null.
  return detail::own(self, op, name) != nullptr;
}

// Reads the attribute through the name held by names(), not sn().
nb::object object_id_of(nb::handle address) { return getattr(address, names().object_id); }

}  // namespace orvane::store::state
