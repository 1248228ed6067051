// The Iceberg historical store: IcebergHistoricalConnection keeps every version of
// every object as one row of its class-version Iceberg table, driven through a
// Spark SQL session (a local master or a Spark Connect endpoint), with nested
// transaction levels undone by rolling tables back to recorded snapshots.
//
// The operations live in src/spark (and, where the store shares them with the SQL
// stores, in src/store); this module defines the constants and the operator map,
// and lists the functions and operations its module and class take.
#include "py/module.h"
#include "spark/driver.h"
#include "spark/operations.h"
#include "spark/spark.h"
#include "store/historical.h"

namespace {

namespace spark = orvane::spark;

// Used as the StoreModule name below, so the shared operations refer to this module.
constexpr const char* kModuleName = "orvane_data.connections.implementations.floemark";

// The store's module values for the operations it shares with the SQL stores
// (`_paginate_items`, which logs through this module's logger).
orvane::store::StoreModule kStore{
    .name = kModuleName,
    .service_module = "orvane_data.table_schemas.implementations.floemark",
    .service_class = "IcebergHistoryTableSchemaService",
    .txn = &spark::kSnapshotTxn,
    .dialect = &spark::kSpark,
};

// The operations of the class, in definition order.
constexpr const orvane::py::Operation* kOperations[] = {
    &spark::kBulkPut,
    &spark::kInit,
    &spark::kBuildColumnsFromSchema,
    &spark::kToSqlType,
    &spark::kTableSchemaManager,
    &spark::kConnection,
    &spark::kPrepopulateValuesFromEnvs,
    &spark::kConnect,
    &spark::kApplyRemoteConfigs,
    &spark::kDisconnect,
    &spark::kCurrentBranchName,
    &spark::kSetBranch,
    &spark::kBegin,
    &spark::kCommit,
    &spark::kRevert,
    &spark::kOnTransactionComplete,
    &spark::kRollback,
    &spark::kPreprocessData,
    &spark::kPut,
    &spark::kGetTableDescription,
    &spark::kGetLatestSnapshotId,
    &spark::kExecute,
    &spark::kGetFullTableName,
    &spark::kTableNameWithCatalog,
    &spark::kGetMetadataFields,
    &spark::kConcatReferences,
    &spark::kMetadataNextVersion,
    &spark::kSelectStatement,
    &spark::kBuildSelectStatement,
    &spark::kBuildCountStatement,
    &spark::kProcessRowValue,
    &spark::kProcessRowIntoResult,
    &spark::kSplitConditionsByClassVersion,
    &spark::kQuery,
    &spark::kQueryVersion,
    &orvane::store::kPaginateItems,
    &spark::kCount,
    &spark::kCountVersion,
    &spark::kGetConditionsStatement,
    &spark::kGetFilterStatement,
    &spark::kToSqlValue,
    &spark::kPrepareConnection,
};

// Builds one operator template by calling cls with the keywords template, value_template and
// value_modifier; passed to operator_map as the factory for each lookup's record.
nb::object make_template(nb::handle cls, nb::handle tmpl, nb::handle vt, nb::handle mod) {
  return nb::borrow(cls)(nb::arg("template") = tmpl, nb::arg("value_template") = vt,
                         nb::arg("value_modifier") = mod);
}

// Binds the framework names the class uses; a missing one fails the load.
void bind_framework_names() {
  // Pairs of module path and attribute name, bound in this order.
  const char* names[][2] = {
      {"orvane_utils.classes.version_manager", "ClassVersionManager"},
      {"orvane_utils.models.data_models.address", "Address"},
      {"orvane_utils.models.data_models.table_schema", "ArraySchemaModel"},
      {"orvane_utils.models.data_models.table_schema", "DictSchemaModel"},
      {"orvane_utils.models.data_models.table_schema", "NestedSchemaModel"},
      {"orvane_utils.models.data_models.table_schema", "TableSchema"},
      {"orvane_utils.models.enums", "Versions"},
      {"orvane_utils.query.data_models.filter", "Filter"},
      {"orvane_utils.query.data_models.order_by", "OrderBy"},
      {"orvane_utils.query.data_models.paginator", "CursorPaginator"},
      {"orvane_utils.query.data_models.paginator", "NumberPaginator"},
      {"orvane_utils.query.data_models.query_specifier", "QuerySpecifier"},
      {"orvane_utils.query.enums", "Lookup"},
      {"orvane_utils.query.enums", "OrderDirection"},
      {"orvane_utils.query.mixin", "QueryableMixin"},
      {"orvane_utils.query.pull_out_filter", "pull_out_filter_from_query"},
      {"orvane_utils.query.split", "split_q"},
      {"orvane_utils.query.utils", "ConnectorEnum"},
      {"orvane_utils.query.utils", "Q"},
      {"orvane_data.connections.errors", "OrvaneConnectionError"},
      {"orvane_data.connections.historical_base", "HistoricalConnectionBase"},
      {"orvane_data.connections.utils", "sort_items"},
      {"orvane_data.table_schemas.base", "TableSchemaServiceBase"},
      {"orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY"},
      {"orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "ComplexType"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "IcebergDataTypes"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "IcebergTableColumn"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "ListType"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "MapType"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "StructType"},
      {"orvane_data.table_schemas.data_models.iceberg_table_column", "primitive_to_iceberg_types"},
  };
  for (auto& n : names) spark::fw(n[0], n[1]);
}

// Sets the module's constants and keeps raw pointers to them in spark::module() for the operations
// to use.
void define_constants(nb::module_ m) {
  spark::Module& s = spark::module();
  nb::list nested;
  nested.append("_metadata");
  m.attr("SUPPORTED_NESTED_FIELDS") = nb::tuple(nested);
  // No extra reference is taken here; the tuple stays alive through the module attribute.
  s.nested_fields = m.attr("SUPPORTED_NESTED_FIELDS").ptr();

  nb::list packages;
  // The default packages; joined with commas below to form spark.jars.packages.
  for (const char* p : {"org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.4.0",
                        "org.apache.iceberg:iceberg-aws-bundle:1.4.1",
                        "org.xerial:sqlite-jdbc:3.43.0.0", "software.amazon.awssdk:glue:2.21.15"})
    packages.append(p);
  m.attr("DEFAULT_PACKAGES") = packages;

  // Catalog settings shared by every session: an Iceberg catalog named orvane, with a JDBC catalog
  // in a SQLite file and a warehouse directory, both relative paths.
  nb::dict common;
  common["spark.sql.catalog.orvane"] = "org.apache.iceberg.spark.SparkCatalog";
  common["spark.sql.catalog.orvane.catalog-impl"] = "org.apache.iceberg.jdbc.JdbcCatalog";
  common["spark.sql.catalog.orvane.uri"] = "jdbc:sqlite:catalog.sqlite3";
  common["spark.sql.catalog.orvane.warehouse"] = "./warehouse";
  m.attr("DEFAULT_COMMON_CONNECTION_CONFIGS") = common;

  nb::dict master;
  // The master settings hold the joined package list, memory, shuffle partitions and the Iceberg
  // extensions, followed by every common entry.
  master["spark.jars.packages"] = nb::str(",").attr("join")(packages);
  master["spark.driver.memory"] = "1g";
  master["spark.executor.memory"] = "2g";
  master["spark.sql.shuffle.partitions"] = "40";
  master["spark.sql.extensions"] =
      "org.apache.iceberg.spark.extensions.IcebergSparkSessionExtensions";
  // Copies each common setting into master; a key present in both would take the common value.
  for (auto [k, v] : common) master[k] = v;
  m.attr("DEFAULT_MASTER_CONNECTION_CONFIGS") = master;

  nb::list envs;
  // Each pair maps an environment variable to the Spark setting it fills, stored as a list of
  // (variable, setting) tuples.
  const char* pairs[][2] = {
      {"SPARK_DRIVER_HOST", "spark.driver.host"},
      {"SPARK_DRIVER_CORES", "spark.driver.cores"},
      {"SPARK_DRIVER_MEMORY", "spark.driver.memory"},
      {"SPARK_EXECUTOR_CORES", "spark.executor.cores"},
      {"SPARK_EXECUTOR_MEMORY", "spark.executor.memory"},
      {"SPARK_JARS_PACKAGES", "spark.jars.packages"},
  };
  for (auto& p : pairs) envs.append(nb::make_tuple(p[0], p[1]));
  m.attr("SPARK_ENVS") = envs;

  // Each raw pointer takes its own reference, so it stays valid even if the module attribute is
  // later replaced.
  s.common_configs = common.inc_ref().ptr();
  s.master_configs = master.inc_ref().ptr();
  s.spark_envs = envs.inc_ref().ptr();
}

// The operator records of the dialect's lookups (the map's value type is bound by
// src/spark).
void define_operator_map(nb::module_ m, nb::handle template_type) {
  // Lookup is one of the names listed in bind_framework_names, which the module init runs first.
  nb::handle lookup = spark::fw("orvane_utils.query.enums", "Lookup");
  nb::dict ops = orvane::sql::operator_map(spark::kSpark, lookup, template_type, &make_template);
  m.attr("sql_operator_map") = ops;
  spark::module().operator_map = ops.ptr();  // held by the module attribute
}

}  // namespace

// The order matters: framework names are bound first, then the store's module values, the
// spark::module() fields, constants, free functions and operator map, and only then the class
// built from kOperations.
ORVANE_MODULE(floemark, m) {
  m.doc() =
      "The Iceberg historical store: IcebergHistoricalConnection keeps every version of every "
      "object as one row of its class-version Iceberg table through a Spark SQL session, levels "
      "undone by rolling tables back to recorded snapshots.";
  bind_framework_names();
  orvane::store::bind_module(m, kStore);
  spark::Module& s = spark::module();
  s.module = m.ptr();
  // Points into the static kStore, so the pointer stays valid for the life of the process.
  s.logger = &kStore.logger;
  define_constants(m);
  orvane::py::define_functions(
      m, {spark::kRandomString, spark::kCutNestedStruct, spark::kProcessStructDescriptionType,
          spark::kProcessTableDescriptionType});
  define_operator_map(m, spark::bind_operator_template(m));

  nb::dict ns;
  // The class namespace receives the operations in kOperations' order, each defined against
  // kStore.
  orvane::py::define(ns, {kOperations}, &kStore);
  nb::object base = orvane::py::import_attr("orvane_data.connections.historical_base",
                                            "HistoricalConnectionBase");
  nb::object cls = orvane::py::make_class(
      m, "IcebergHistoricalConnection", nb::make_tuple(base), ns,
      "The historical store in Iceberg tables through a Spark SQL session: every version of "
      "every object is one row of its class-version table.");
  // Ties the new class to the Spark dialect.
  orvane::sql::register_dialect(cls, spark::kSpark);
}
