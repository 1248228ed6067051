// The Iceberg historical store: IcebergHistoricalConnection keeps every version of
// every object as one row of its class-version Iceberg table, driven through a
// Spark SQL session (a local master or a Spark Connect endpoint), with nested
// transaction levels undone by rolling tables back to recorded snapshots.
//
// The operations live in src/spark; this module defines the constants, the
// operator templates and the class.
#include "py/module.h"
#include "spark/driver.h"
#include "spark/spark.h"
#include "store/historical.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace {

namespace spark = orvane::spark;
using orvane::py::def_classmethod;
using orvane::py::def_method;
using orvane::py::def_static;

constexpr const char* kModuleName = "orvane_data.connections.implementations.floemark";

// The store's module values for the operations it shares with the SQL stores
// (`_paginate_items`, which logs through this module's logger).
orvane::store::StoreModule kStore{
    .name = kModuleName,
    .service_module = "orvane_data.table_schemas.implementations.floemark",
    .service_class = "IcebergHistoryTableSchemaService",
    .logger = nullptr,
    .txn = &spark::kIcebergTxn,
    .dialect = &spark::kSpark,
};

nb::object make_template(nb::handle cls, nb::handle tmpl, nb::handle vt, nb::handle mod) {
  return nb::borrow(cls)(nb::arg("template") = tmpl, nb::arg("value_template") = vt,
                         nb::arg("value_modifier") = mod);
}

// Binds the framework names the class uses; a missing one fails the load.
void bind_framework_names() {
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
      {"orvane_data.table_schemas.data_models.iceberg_table_column",
       "primitive_to_iceberg_types"},
  };
  for (auto& n : names) spark::fw(n[0], n[1]);
}

void define_constants(nb::module_ m) {
  spark::Module& s = spark::module();
  nb::list nested;
  nested.append("_metadata");
  m.attr("SUPPORTED_NESTED_FIELDS") = nb::tuple(nested);
  s.nested_fields = m.attr("SUPPORTED_NESTED_FIELDS").ptr();

  nb::list packages;
  for (const char* p : {"org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.4.0",
                        "org.apache.iceberg:iceberg-aws-bundle:1.4.1",
                        "org.xerial:sqlite-jdbc:3.43.0.0", "software.amazon.awssdk:glue:2.21.15"})
    packages.append(p);
  m.attr("DEFAULT_PACKAGES") = packages;

  nb::dict common;
  common["spark.sql.catalog.orvane"] = "org.apache.iceberg.spark.SparkCatalog";
  common["spark.sql.catalog.orvane.catalog-impl"] = "org.apache.iceberg.jdbc.JdbcCatalog";
  common["spark.sql.catalog.orvane.uri"] = "jdbc:sqlite:catalog.sqlite3";
  common["spark.sql.catalog.orvane.warehouse"] = "./warehouse";
  m.attr("DEFAULT_COMMON_CONNECTION_CONFIGS") = common;

  nb::dict master;
  master["spark.jars.packages"] = nb::str(",").attr("join")(packages);
  master["spark.driver.memory"] = "1g";
  master["spark.executor.memory"] = "2g";
  master["spark.sql.shuffle.partitions"] = "40";
  master["spark.sql.extensions"] =
      "org.apache.iceberg.spark.extensions.IcebergSparkSessionExtensions";
  for (auto [k, v] : common) master[k] = v;
  m.attr("DEFAULT_MASTER_CONNECTION_CONFIGS") = master;

  nb::list envs;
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

  s.common_configs = common.inc_ref().ptr();
  s.master_configs = master.inc_ref().ptr();
  s.spark_envs = envs.inc_ref().ptr();
}

void define_templates(nb::module_ m) {
  using T = spark::IcebergTemplate;
  nb::class_<T>(m, "SqlOperatorTemplate",
                "One operator of the Spark SQL dialect: a condition template with the "
                "placeholders {field_name} and {filter_key}, an optional value template and an "
                "optional value modifier.")
      .def(
          "__init__",
          [](T* self, nb::handle tmpl, nb::handle value_template, nb::handle value_modifier) {
            new (self) T();
            self->op.assign(tmpl, value_template, value_modifier);
          },
          nb::arg("template").none(), nb::arg("value_template").none() = nb::none(),
          nb::arg("value_modifier").none() = nb::none())
      .def_prop_ro("template", [](const T& t) { return t.op.statement; },
                   "The condition text with \"{field_name}\" and \"{filter_key}\".")
      .def_prop_ro("value_template", [](const T& t) { return t.op.value_template; },
                   "Text the parameter value is put into at \"{value}\", or None.")
      .def_prop_ro("value_modifier", [](const T& t) { return t.op.value_modifier; },
                   "A function applied to the value first, or None.")
      .def(
          "build_statement",
          [](const T& t, nb::handle field_name, nb::handle filter_key, nb::handle value,
             nb::kwargs) {
            return t.build_statement(spark::text_arg(field_name, "field_name"),
                                     spark::text_arg(filter_key, "filter_key"), value);
          },
          nb::arg("field_name"), nb::arg("filter_key"), nb::arg("value").none(), nb::arg("kwargs"),
          "The condition text for a column, with the named parameter filter_key.")
      .def(
          "build_value", [](const T& t, nb::handle value) { return t.op.build_value(value); },
          nb::arg("value").none(), "The parameter for a value: modified, then put into the value template.")
      .def("__eq__",
           [](const T& a, nb::handle other) {
             if (!nb::isinstance<T>(other)) return false;
             const T& b = nb::cast<const T&>(other);
             return a.op.statement.equal(b.op.statement) &&
                    a.op.value_template.equal(b.op.value_template) &&
                    a.op.value_modifier.equal(b.op.value_modifier);
           })
      .def("__repr__", [](const T& t) {
        return "SqlOperatorTemplate(template=" + orvane::py::to_str(nb::repr(t.op.statement)) +
               ", value_template=" + orvane::py::to_str(nb::repr(t.op.value_template)) +
               ", value_modifier=" + orvane::py::to_str(nb::repr(t.op.value_modifier)) + ")";
      });
  nb::handle cls = m.attr("SqlOperatorTemplate");
  spark::module().template_type = cls.ptr();

  nb::handle lookup = spark::fw("orvane_utils.query.enums", "Lookup");
  nb::dict ops = orvane::sql::operator_map(spark::kSpark, lookup, cls, &make_template);
  m.attr("sql_operator_map") = ops;
  spark::module().operator_map = ops.ptr();  // held by the module attribute
}

void define_functions(nb::module_ m) {
  m.def("random_string", [](nb::handle length) { return spark::random_string(length); },
        nb::arg("length") = 10, "Random text of `length` lower-case letters.");
  m.def(
      "_cut_nested_struct",
      [](nb::handle data_type, Py_ssize_t start_index) {
        return spark::cut_nested_struct(spark::text_arg(data_type, "data_type"), start_index);
      },
      nb::arg("data_type"), nb::arg("start_index"));
  m.def(
      "_process_struct_description_type",
      [](nb::handle data_type) {
        return spark::process_struct_description_type(spark::text_arg(data_type, "data_type"));
      },
      nb::arg("data_type"));
  m.def(
      "process_table_description_type",
      [](nb::handle data_type) {
        return spark::process_table_description_type(spark::text_arg(data_type, "data_type"));
      },
      nb::arg("data_type"), "The type models of a column type text printed by DESCRIBE.");
}

nb::object prop(nb::object getter) {
  return nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(getter);
}

nb::dict class_namespace() {
  using nb::arg;
  nb::dict ns;
  nb::object none = nb::none();
  def_method(ns, "bulk_put", [](nb::handle self, nb::handle data) { spark::bulk_put(self, data); },
             arg("data"),
             "Write many (address, data) pairs, each as put does.");
  def_method(
      ns, "__init__",
      [](nb::handle self, nb::handle catalog_name, nb::handle namespace_name) {
        spark::init(self, catalog_name, namespace_name);
      },
      arg("catalog_name") = "orvane", arg("namespace") = "orvane");
  def_method(
      ns, "build_columns_from_schema",
      [](nb::handle self, nb::handle schema) { return spark::build_columns_from_schema(self, schema); },
      arg("table_schema"),
             "The Iceberg columns of a table schema.");
  def_classmethod(
      ns, "_to_sql_type", [](nb::handle, nb::handle type_) { return spark::to_sql_type(type_); },
      arg("cls"), arg("type_").none(),
             "The Iceberg type of a schema column type.");
  ns["table_schema_manager"] = prop(nb::cpp_function(
      [](nb::handle self) { return spark::table_schema_manager(self); }, nb::is_method(),
      "A new table-schema service of this store, built with the connection."));
  ns["connection"] = prop(
      nb::cpp_function([](nb::handle self) { return spark::connection(self); }, nb::is_method(),
                       "The Spark session."));
  def_method(
      ns, "_prepopulate_values_from_envs",
      [](nb::handle, nb::handle configs) { return spark::prepopulate_values_from_envs(configs); },
      arg("configs"),
             "The configs completed from the Spark environment variables.");
  def_method(
      ns, "connect",
      [](nb::handle self, nb::handle app_name, nb::handle catalog_name, nb::handle namespace_name,
         nb::handle spark_master, nb::handle spark_remote, nb::handle log_level,
         nb::handle configs, nb::kwargs) {
        spark::connect(self, app_name, catalog_name, namespace_name, spark_master, spark_remote,
                       log_level, configs);
      },
      arg("app_name") = "orvane", arg("catalog_name") = "orvane",
      arg("namespace_name") = "orvane", arg("spark_master").none() = none,
      arg("spark_remote").none() = none, arg("log_level") = "ERROR",
      arg("configs").none() = none, arg("kwargs"),
             "Start or join the Spark session (local master or Spark Connect) and its catalog.");
  def_method(ns, "_apply_remote_configs", [](nb::handle self) { spark::apply_remote_configs(self); },
             "Set the session configs a Spark Connect session accepts.");
  def_method(ns, "disconnect", [](nb::handle self) { spark::disconnect(self); },
             "Stop the Spark session.");
  def_method(ns, "_current_branch_name",
             [](nb::handle self) { return spark::current_branch_name(self); },
             "The Iceberg branch writes go to, or None for the main branch.");
  def_method(
      ns, "_set_branch",
      [](nb::handle, nb::handle branch) { spark::text_arg(branch, "branch"); }, arg("branch"),
             "Choose the Iceberg branch writes go to.");
  def_method(ns, "begin", [](nb::handle self) { spark::begin(self); },
             "Open a transaction level: the tables' snapshots are recorded at their first write.");
  def_method(ns, "commit", [](nb::handle self) { spark::commit(self); },
             "Close the innermost level; its records go to the level below.");
  def_method(ns, "revert", [](nb::handle self) { spark::revert(self); },
             "Undo the innermost level by rolling its tables back to their recorded snapshots.");
  def_method(ns, "on_transaction_complete",
             [](nb::handle self) { spark::on_transaction_complete(self); },
             "Transaction is completed successfully. Clear the revert data.");
  def_method(ns, "rollback", [](nb::handle self) { spark::rollback(self); },
             "Undo the innermost level (see revert).");
  def_method(
      ns, "_preprocess_data",
      [](nb::handle, nb::handle value, nb::handle field_type) {
        return spark::preprocess_data(value, field_type);
      },
      arg("value").none(), arg("field_type"),
             "A value and its Spark SQL text form for a column type.");
  def_method(
      ns, "put",
      [](nb::handle self, nb::handle address, nb::handle data) { spark::put(self, address, data); },
      arg("address"), arg("data"),
             "Write one object version as one row of its class-version table.");
  def_method(
      ns, "get_table_description",
      [](nb::handle self, nb::handle table_name) {
        return spark::get_table_description(self, table_name);
      },
      arg("table_name"),
             "The columns of a table, as DESCRIBE gives them.");
  def_method(
      ns, "_get_latest_snapshot_id",
      [](nb::handle self, nb::handle table_name) {
        return spark::get_latest_snapshot_id(self, table_name);
      },
      arg("table_name"),
             "The id of a table's latest snapshot, or None when it has none.");
  def_method(
      ns, "execute",
      [](nb::handle self, nb::handle stm, nb::handle values) {
        return spark::execute(self, stm, values);
      },
      arg("stm"), arg("values").none() = none,
             "Run one Spark SQL statement with its named values; returns the result.");
  def_method(
      ns, "get_full_table_name",
      [](nb::handle self, nb::handle address) { return spark::get_full_table_name(self, address); },
      arg("address"),
             "The table of an address, with catalog and namespace.");
  def_method(
      ns, "_table_name_with_catalog",
      [](nb::handle self, nb::handle table_name) {
        return spark::table_name_with_catalog(self, table_name);
      },
      arg("table_name").none(),
             "A table name with catalog and namespace.");
  def_method(
      ns, "_get_metadata_fields",
      [](nb::handle, nb::handle join_table, nb::handle prefix, bool needs_rename,
         bool with_references) {
        return spark::metadata_fields(spark::text_arg(join_table, "join_table"),
                                      spark::text_arg(prefix, "fields_rename_prefix"),
                                      needs_rename, with_references);
      },
      arg("join_table").none() = "m", arg("fields_rename_prefix").none() = "_metadata__",
      nb::kw_only(), arg("needs_rename") = true, arg("with_references") = false,
             "The select list of the joined metadata fields.");
  def_method(
      ns, "_concat_references",
      [](nb::handle, nb::handle field_prefix, nb::handle rename_field) {
        return spark::concat_references(spark::text_arg(field_prefix, "field_prefix"),
                                        spark::text_arg(rename_field, "rename_field"));
      },
      arg("field_prefix"), arg("rename_field"),
             "The select expression folding the reference rows into one text.");
  def_method(
      ns, "_metadata_next_version",
      [](nb::handle, nb::handle name) {
        return spark::metadata_next_version(spark::text_arg(name, "metadata_table_name"));
      },
      arg("metadata_table_name").none(),
             "The metadata rows each with the version that follows it.");
  def_method(
      ns, "_select_statement",
      [](nb::handle self, nb::handle select_only, nb::handle table_name, nb::handle main_table_name,
         nb::handle metadata_join_table, nb::handle conditions, bool is_internal_table) {
        auto [text, values] = spark::select_statement(self, select_only, table_name, main_table_name,
                                                      metadata_join_table, conditions,
                                                      is_internal_table);
        return nb::make_tuple(text, values);
      },
      arg("select_only").none(), arg("table_name").none(), arg("main_table_name").none(),
      arg("metadata_join_table").none(), arg("conditions").none() = none, nb::kw_only(),
      arg("is_internal_table"),
             "SELECT of a table joined with its metadata: (statement, named values).");
  def_method(
      ns, "_build_select_statement",
      [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        auto [text, values] = spark::build_select_statement(self, address, query_specifier,
                                                            conditions, pagination, order_by);
        return nb::make_tuple(text, values);
      },
      arg("address"), arg("query_specifier").none() = none, arg("conditions").none() = none,
      arg("pagination").none() = none, arg("order_by").none() = none,
             "SELECT of an address's table for a query: (statement, named values).");
  def_method(
      ns, "_build_count_statement",
      [](nb::handle self, nb::handle address, nb::handle conditions) {
        auto [text, values] = spark::build_count_statement(self, address, conditions);
        return nb::make_tuple(text, values);
      },
      arg("address"), arg("conditions").none() = none,
             "COUNT of an address's table for conditions: (statement, named values).");
  def_method(
      ns, "_process_row_value",
      [](nb::handle, nb::handle value) { return spark::process_row_value(value); },
      arg("value").none(),
             "A value read from a row, made a plain Python value.");
  def_method(
      ns, "_process_row_into_result",
      [](nb::handle, nb::handle row, nb::handle description) {
        return spark::process_row_into_result(row, description);
      },
      arg("row"), arg("table_description"),
             "A result row made a row dictionary.");
  def_method(
      ns, "_split_conditions_by_class_version",
      [](nb::handle self, nb::handle address, nb::handle conditions) {
        return spark::split_conditions_by_class_version(self, address, conditions);
      },
      arg("address"), arg("conditions").none(),
             "The conditions split into one tree per class version.");
  def_method(
      ns, "query",
      [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        return spark::query(self, address, query_specifier, conditions, pagination, order_by);
      },
      arg("address"), arg("query_specifier").none() = none, arg("conditions").none() = none,
      arg("pagination").none() = none, arg("order_by").none() = none,
             "The row dictionaries matching the conditions over the class versions, sorted and paged.");
  def_method(
      ns, "_query",
      [](nb::handle self, nb::handle address, nb::handle class_version,
         nb::handle query_specifier, nb::handle query, nb::handle pagination,
         nb::handle order_by) {
        return spark::query_version(self, address, class_version, query_specifier, query,
                                    pagination, order_by);
      },
      arg("address"), arg("class_version").none(), arg("query_specifier").none() = none,
      arg("query").none() = none, arg("pagination").none() = none,
      arg("order_by").none() = none,
             "The row dictionaries of one class version's table for a condition tree.");
  def_static(
      ns, "_paginate_items",
      [](nb::handle items, nb::handle pagination) {
        return orvane::store::paginate_items(items, pagination, kStore);
      },
      arg("items"), arg("pagination").none(),
             "The items a number paginator selects; with any other paginator all of them.");
  def_method(
      ns, "count",
      [](nb::handle self, nb::handle address, nb::handle conditions) {
        return spark::count(self, address, conditions);
      },
      arg("address"), arg("conditions").none() = none,
             "The number of rows matching the conditions over the class versions.");
  def_method(
      ns, "_count",
      [](nb::handle self, nb::handle address, nb::handle class_version, nb::handle conditions) {
        return spark::count_version(self, address, class_version, conditions);
      },
      arg("address"), arg("class_version").none(), arg("conditions").none() = none,
             "The number of rows of one class version's table matching the conditions.");
  def_method(
      ns, "_get_conditions_statement",
      [](nb::handle self, nb::handle conditions, bool is_grouped) {
        auto [text, values] = spark::conditions_statement(self, conditions, is_grouped);
        return nb::make_tuple(text, values);
      },
      arg("conditions"), nb::kw_only(), arg("is_grouped") = false,
             "The condition text of a tree and its named values.");
  def_method(
      ns, "_get_filter_statement",
      [](nb::handle self, nb::handle filter_item) {
        auto [text, values] = spark::filter_statement(self, filter_item);
        return nb::make_tuple(text, values);
      },
      arg("filter_item"),
             "The condition text of one filter and its named values.");
  def_static(ns, "_to_sql_value", [](nb::handle value) { return spark::to_sql_value(value); },
             arg("value").none(),
             "A value made one that Spark SQL takes as a parameter.");
  def_method(ns, "prepare_connection", [](nb::handle self) { spark::prepare_connection(self); },
             "Create the namespace and the internal tables when missing.");
  return ns;
}

}  // namespace

ORVANE_MODULE(floemark, m) {
  bind_framework_names();
  orvane::store::bind_module(m, kStore);
  spark::Module& s = spark::module();
  s.module = m.ptr();
  s.logger = kStore.logger;
  define_constants(m);
  define_functions(m);
  define_templates(m);
  nb::object base = orvane::py::import_attr("orvane_data.connections.historical_base",
                                            "HistoricalConnectionBase");
  nb::object cls = orvane::py::make_class(m, "IcebergHistoricalConnection", nb::make_tuple(base), class_namespace(),
                         "The historical store in Iceberg tables through a Spark SQL session: "
                         "every version of every object is one row of its class-version table.");
  orvane::sql::register_dialect(cls, spark::kSpark);
}
