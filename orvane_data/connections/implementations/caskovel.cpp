// The SQLite immutable store: SqliteImmutableConnection has the layout and the
// operations of the SQLite historical store (src/store, run here with this
// module's logger and table-schema service), stores fields under the column names
// of the framework's schema maps, and keeps each query to the rows of the class
// version it reads.
//
// Its own operations: the two naming hooks, and the choice of the mapped writes and
// of the query narrowed by class version among the shared operations.
#include "py/py.h"
#include "sql/builder.h"
#include "sqlite/driver.h"
#include "store/historical.h"

#include <string_view>

namespace {

using orvane::store::Op;

orvane::store::StoreModule kStore{
    "orvane_data.connections.implementations.caskovel",
    "orvane_data.table_schemas.implementations.caskovel",
    "SqliteImmutablelTableSchemaService",
};

PyObject* g_schemas_manager = nullptr;  // TableSchemasManager
PyObject* g_versions_latest = nullptr;  // Versions.LATEST

// The schema-map key of a table: its name up to the first "_v_", lower-cased.
nb::object schema_key(nb::str table_name) {
  std::string_view name = orvane::py::str_view(table_name);
  std::size_t cut = name.find("_v_");
  nb::object base = cut == std::string_view::npos
                        ? nb::object(table_name)
                        : nb::object(nb::str(name.data(), cut));
  return base.attr("lower")();
}

// The schema map (or its reverse, per `getter`) that names a table's fields: the map
// of the class version, else the latest version's map; None when neither exists.
nb::object schema_map(nb::str table_name, nb::handle class_version, const char* getter) {
  nb::object key = schema_key(table_name);
  nb::object manager = nb::borrow(g_schemas_manager)();
  nb::object map = manager.attr(getter)(key, class_version);
  if (!orvane::py::truthy(map)) map = manager.attr(getter)(key, nb::handle(g_versions_latest));
  if (!orvane::py::truthy(map)) return nb::none();
  return map;
}

// The name under which that map lists `name`; the name itself when there is no map
// or the map has no entry for it.
nb::object mapped_name(nb::str table_name, nb::str name, nb::handle class_version,
                       const char* getter) {
  nb::object map = schema_map(table_name, class_version, getter);
  if (map.is_none()) return name;
  return map.attr("get")(name, name);
}

// The maps as the statement builder takes them, once per table and class version of
// one operation (it calls them only with text table names).
nb::object fields_map_of(nb::handle table_name, nb::handle class_version) {
  return schema_map(nb::borrow<nb::str>(table_name), class_version, "get_schemas_map");
}
nb::object reverse_map_of(nb::handle table_name, nb::handle class_version) {
  return schema_map(nb::borrow<nb::str>(table_name), class_version, "get_schemas_reverse_map");
}

}  // namespace

NB_MODULE(caskovel, m) {
  orvane::store::attach_runtime(nb::detail::internals);
  // Names taken when the module loads, in this order; a missing one fails the load.
  nb::module_::import_("logging");
  // The SQLite handle, cursor and error types are registered once per process, by
  // the historical store's module.
  orvane::sqlite::adopt_types(
      nb::module_::import_("orvane_data.connections.implementations.morrible"));
  nb::module_::import_("copy");
  nb::module_::import_("pathlib");
  orvane::py::import_attr("orvane_utils.models.data_models.address", "Address");
  g_versions_latest =
      nb::object(orvane::py::import_attr("orvane_utils.models.enums", "Versions").attr("LATEST"))
          .release()
          .ptr();
  orvane::py::import_attr("orvane_utils.query.data_models.order_by", "OrderBy");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "CursorPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "NumberPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
  orvane::py::import_attr("orvane_utils.query.utils", "Q");
  orvane::py::import_attr("orvane_data.connections.errors", "OrvaneConnectionError");
  nb::object base =
      orvane::py::import_attr("orvane_data.connections.historical_base", "HistoricalConnectionBase");
  nb::object mixin = orvane::py::import_attr(
      "orvane_data.connections.implementations.mixins.quenlith", "SqlHistoryConnectionMixin");
  orvane::py::import_attr("orvane_data.connections.utils", "sort_items");
  orvane::py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");
  g_schemas_manager = orvane::py::import_kept("orvane_data.table_schemas.manager", "TableSchemasManager");
  orvane::store::bind_module(m, kStore);  // the shared operations' names; `logger`

  nb::dict ns;
  nb::dict annotations;
  annotations["TABLE_SEPARATOR"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  annotations["COLUMN_SEPARATOR"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  ns["__annotations__"] = annotations;
  ns["TABLE_SEPARATOR"] = "'";
  ns["COLUMN_SEPARATOR"] = "'";
  orvane::py::def_method(
      ns, "_fields_map",
      [](nb::handle, nb::str table_name, nb::str field_name, nb::handle class_version) {
        return mapped_name(table_name, field_name, class_version, "get_schemas_map");
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("class_version").none(),
      "The column name of a field: from the schema map of the table's base name for the "
      "class version, else for the latest version; the field name when neither lists it.");
  orvane::py::def_method(
      ns, "_field_reverse_map",
      [](nb::handle, nb::str table_name, nb::str field_name, nb::handle class_version) {
        return mapped_name(table_name, field_name, class_version, "get_schemas_reverse_map");
      },
      nb::arg("table_name"), nb::arg("field_name"), nb::arg("class_version").none(),
      "The field name of a column, through the reverse schema map (see _fields_map).");
  // The store's statements map names through these maps directly.
  orvane::sql::register_name_map_hook(orvane::sql::Builder::kFieldsMap, ns["_fields_map"],
                                      &fields_map_of);
  orvane::sql::register_name_map_hook(orvane::sql::Builder::kFieldReverseMap,
                                      ns["_field_reverse_map"], &reverse_map_of);
  for (Op op : {Op::Init, Op::TableSchemaManager, Op::Connect, Op::Disconnect, Op::PutMapped,
                Op::Begin, Op::Commit, Op::Revert, Op::Rollback, Op::OnTransactionComplete,
                Op::QueryByClassVersion, Op::PaginateItems, Op::Execute, Op::Count,
                Op::PrepareConnection, Op::AddRevertData, Op::Delete, Op::QueryTable,
                Op::BulkPutMapped})
    orvane::store::def_operation(ns, op, kStore);
  orvane::py::make_class(m, "SqliteImmutableConnection", nb::make_tuple(mixin, base), ns);
}
