#include "store/schema_maps.h"

#include "sql/framework.h"

#include "sql/builder.h"
#include "store/support.h"

#include <initializer_list>
#include <string_view>

namespace orvane::store {

namespace {

PyObject* g_schemas_manager = nullptr;  // TableSchemasManager
PyObject* g_versions_latest = nullptr;  // Versions.LATEST

// The schema-map key of a table: its name up to the first "_v_", lower-cased.
nb::object schema_key(nb::str table_name) {
  static PyObject* lower = py::interned("lower");
  const py::Text name(table_name);
  std::size_t cut = name.view().find("_v_");
  nb::object base = cut == std::string_view::npos
                        ? nb::object(table_name)
                        : nb::object(py::make_str(name.view().substr(0, cut)));
  return detail::call_method(base, lower, {});
}

// The schema map (or its reverse, per `getter`, an interned name) that names a
// table's fields: the map of the class version, else the latest version's map; None
// when neither exists.
nb::object schema_map(nb::str table_name, nb::handle class_version, PyObject* getter) {
  nb::object key = schema_key(table_name);
  nb::object manager = nb::borrow(g_schemas_manager)();
  nb::object map = detail::call_method(manager, getter, {key.ptr(), class_version.ptr()});
  if (!py::truthy(map)) map = detail::call_method(manager, getter, {key.ptr(), g_versions_latest});
  if (!py::truthy(map)) return nb::none();
  return map;
}

// The name under which that map lists `name`; the name itself when there is no map
// or the map has no entry for it.
nb::object mapped_name(nb::str table_name, nb::str name, nb::handle class_version,
                       PyObject* getter) {
  nb::object map = schema_map(table_name, class_version, getter);
  if (map.is_none()) return name;
  return map.attr("get")(name, name);
}

PyObject* forward_getter() {
  static PyObject* name = py::interned("get_schemas_map");
  return name;
}
PyObject* reverse_getter() {
  static PyObject* name = py::interned("get_schemas_reverse_map");
  return name;
}

// The maps as the statement builder takes them, once per table and class version of
// one operation (it calls them only with text table names).
nb::object fields_map_of(nb::handle table_name, nb::handle class_version) {
  return schema_map(nb::borrow<nb::str>(table_name), class_version, forward_getter());
}
nb::object reverse_map_of(nb::handle table_name, nb::handle class_version) {
  return schema_map(nb::borrow<nb::str>(table_name), class_version, reverse_getter());
}

}  // namespace

namespace {

// Binds the framework names the hooks use, on the first call (a missing one fails
// the module's load).
void bind_names() {
  if (g_schemas_manager) return;
  g_versions_latest = sql::fw::versions_latest().ptr();
  g_schemas_manager = sql::fw::table_schemas_manager().ptr();
}

// A naming hook through the maps `getter` names, registered with the statement
// builder so that it maps names through the maps directly (`map_of`).
template <sql::Builder::Hook H, PyObject* (*Getter)()>
nb::object name_map_body(const py::Operation& op, sql::NameMapOf map_of) {
  bind_names();
  nb::object fn = py::method(
      op,
      [](nb::handle, nb::str table_name, nb::str field_name, nb::handle class_version) {
        return mapped_name(table_name, field_name, class_version, Getter());
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("class_version").none());
  sql::register_name_map_hook<H>(fn, map_of);
  return fn;
}

nb::object fields_map_body(const py::Operation& op, const StoreModule*) {
  return name_map_body<sql::Builder::kFieldsMap, &forward_getter>(op, &fields_map_of);
}

nb::object field_reverse_map_body(const py::Operation& op, const StoreModule*) {
  return name_map_body<sql::Builder::kFieldReverseMap, &reverse_getter>(op, &reverse_map_of);
}

}  // namespace

const py::Operation kFieldsMap{
    sql::hook_name(sql::Builder::kFieldsMap), &fields_map_body,
    "The column name of a field: from the schema map of the table's base name for the class "
    "version, else for the latest version; the field name when neither lists it."};
const py::Operation kFieldReverseMap{
    sql::hook_name(sql::Builder::kFieldReverseMap), &field_reverse_map_body,
    "The field name of a column, through the reverse schema map (see _fields_map)."};

}  // namespace orvane::store
