// The SQLite immutable store: SqliteImmutableConnection has the layout and the
// operations of the SQLite historical store (src/store, run here with this
// module's logger and table-schema service), stores fields under the column names
// of the framework's schema maps, and keeps each query to the rows of the class
// version it reads.
//
// What it chooses: the naming hooks of the schema maps (src/store/schema_maps), and
// the mapped writes and the query narrowed by class version among the shared
// operations.
#include "py/module.h"
#include "py/py.h"
#include "sqlite/connect.h"
#include "sqlite/driver.h"
#include "store/historical.h"
#include "store/schema_maps.h"

namespace {

namespace store = orvane::store;

orvane::store::StoreModule kStore{
    .name = "orvane_data.connections.implementations.caskovel",
    .service_module = "orvane_data.table_schemas.implementations.caskovel",
    .service_class = "SqliteImmutablelTableSchemaService",
    .txn = &orvane::sqlite::kEmulatedTxn,
    .dialect = &orvane::sql::kSqlite,
    .cursor_type = orvane::sqlite::kCursorType,
};

// The class's operations, in definition order: its head, the transaction levels
// (store::kLevels), its query, what follows the query in every version store
// (store::kAfterQuery), its tail.
constexpr const orvane::py::Operation* kHead[] = {
    &store::kFieldsMap,          &store::kFieldReverseMap,  &store::kInit,
    &store::kTableSchemaManager, &orvane::sqlite::kConnect, &store::kDisconnect,
    &store::kPutMapped,
};
constexpr const orvane::py::Operation* kTail[] = {
    &store::kQueryTable,
    &store::kBulkPutMapped,
};

}  // namespace

ORVANE_MODULE(caskovel, m) {
  m.doc() =
      "The SQLite immutable store: SqliteImmutableConnection is the SQLite historical store with "
      "each field stored under the column name the framework's schema maps give it.";
  // Names taken when the module loads, in this order; a missing one fails the load.
  nb::module_::import_("logging");
  // The SQLite handle, cursor and error types are registered once per process, by
  // the historical store's module.
  orvane::sqlite::python_types.adopt(
      nb::module_::import_("orvane_data.connections.implementations.morrible"));
  nb::module_::import_("copy");
  nb::module_::import_("pathlib");
  orvane::py::import_attr("orvane_utils.models.data_models.address", "Address");
  orvane::py::import_attr("orvane_utils.models.enums", "Versions");
  orvane::py::import_attr("orvane_utils.query.data_models.order_by", "OrderBy");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "CursorPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.paginator", "NumberPaginator");
  orvane::py::import_attr("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
  orvane::py::import_attr("orvane_utils.query.utils", "Q");
  orvane::py::import_attr("orvane_data.connections.errors", "OrvaneConnectionError");
  nb::object base = orvane::py::import_attr("orvane_data.connections.historical_base",
                                            "HistoricalConnectionBase");
  nb::object mixin = orvane::py::import_attr(
      "orvane_data.connections.implementations.mixins.quenlith", "SqlHistoryConnectionMixin");
  orvane::py::import_attr("orvane_data.connections.utils", "sort_items");
  orvane::py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  orvane::py::import_attr("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");
  orvane::py::import_attr("orvane_data.table_schemas.manager", "TableSchemasManager");
  orvane::store::bind_module(m, kStore);  // the shared operations' names; `logger`

  nb::dict ns;
  nb::dict annotations;
  annotations["TABLE_SEPARATOR"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  annotations["COLUMN_SEPARATOR"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  ns["__annotations__"] = annotations;
  ns["TABLE_SEPARATOR"] = orvane::py::make_str(orvane::sql::kSqlite.table_quote);
  ns["COLUMN_SEPARATOR"] = orvane::py::make_str(orvane::sql::kSqlite.column_quote);
  orvane::py::define(
      ns, {kHead, store::kLevels, store::kQueryByClassVersion, store::kAfterQuery, kTail}, &kStore);
  orvane::store::make_connection_class(
      m, "SqliteImmutableConnection", nb::make_tuple(mixin, base), ns, kStore,
      "The immutable store in a SQLite database file: every version of every object is one "
      "row of its class-version table, field names mapped to columns.");
}
