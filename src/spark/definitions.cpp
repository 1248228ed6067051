// The Python faces of the Iceberg store: its class's operations, its module
// functions and its operator record type, each created as a C++ function whose
// body is one of the store's operations (src/spark) or a shared one (src/store).
#include "spark/operations.h"

#include "spark/spark.h"
#include "store/historical.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace orvane::spark {

namespace {

using nb::arg;
using py::def_classmethod;
using py::def_method;
using py::def_static;

nb::object prop(nb::object getter) {
  return nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(getter);
}

}  // namespace

void def_operation(nb::dict ns, Op op, const store::StoreModule& module_store) {
  nb::object none = nb::none();
  switch (op) {
    case Op::BulkPut:
      def_method(ns, "bulk_put", [](nb::handle self, nb::handle data) { bulk_put(self, data); },
                 arg("data"),
                 "Write many (address, data) pairs, each as put does.");
      break;
    case Op::Init:
      def_method(
          ns, "__init__",
          [](nb::handle self, nb::handle catalog_name, nb::handle namespace_name) {
            init(self, catalog_name, namespace_name);
          },
          arg("catalog_name") = "orvane", arg("namespace") = "orvane");
      break;
    case Op::BuildColumnsFromSchema:
      def_method(
          ns, "build_columns_from_schema",
          [](nb::handle self, nb::handle schema) { return build_columns_from_schema(self, schema); },
          arg("table_schema"),
          "The Iceberg columns of a table schema.");
      break;
    case Op::ToSqlType:
      def_classmethod(
          ns, "_to_sql_type", [](nb::handle, nb::handle type_) { return to_sql_type(type_); },
          arg("cls"), arg("type_").none(),
          "The Iceberg type of a schema column type.");
      break;
    case Op::TableSchemaManager:
      ns["table_schema_manager"] = prop(nb::cpp_function(
          [](nb::handle self) { return table_schema_manager(self); }, nb::is_method(),
          "A new table-schema service of this store, built with the connection."));
      break;
    case Op::Connection:
      ns["connection"] = prop(
          nb::cpp_function([](nb::handle self) { return connection(self); }, nb::is_method(),
          "The Spark session."));
      break;
    case Op::PrepopulateValuesFromEnvs:
      def_method(
          ns, "_prepopulate_values_from_envs",
          [](nb::handle, nb::handle configs) { return prepopulate_values_from_envs(configs); },
          arg("configs"),
          "The configs completed from the Spark environment variables.");
      break;
    case Op::Connect:
      def_method(
          ns, "connect",
          [](nb::handle self, nb::handle app_name, nb::handle catalog_name, nb::handle namespace_name,
             nb::handle spark_master, nb::handle spark_remote, nb::handle log_level,
             nb::handle configs, nb::kwargs) {
            connect(self, app_name, catalog_name, namespace_name, spark_master, spark_remote,
                           log_level, configs);
          },
          arg("app_name") = "orvane", arg("catalog_name") = "orvane",
          arg("namespace_name") = "orvane", arg("spark_master").none() = none,
          arg("spark_remote").none() = none, arg("log_level") = "ERROR",
          arg("configs").none() = none, arg("kwargs"),
          "Start or join the Spark session (local master or Spark Connect) and its catalog.");
      break;
    case Op::ApplyRemoteConfigs:
      def_method(ns, "_apply_remote_configs", [](nb::handle self) { apply_remote_configs(self); },
      "Set the session configs a Spark Connect session accepts.");
      break;
    case Op::Disconnect:
      def_method(ns, "disconnect", [](nb::handle self) { disconnect(self); },
      "Stop the Spark session.");
      break;
    case Op::CurrentBranchName:
      def_method(ns, "_current_branch_name",
                 [](nb::handle self) { return current_branch_name(self); },
                 "The Iceberg branch writes go to, or None for the main branch.");
      break;
    case Op::SetBranch:
      def_method(
          ns, "_set_branch",
          [](nb::handle, nb::handle branch) { text_arg(branch, "branch"); }, arg("branch"),
          "Choose the Iceberg branch writes go to.");
      break;
    case Op::Begin:
      def_method(ns, "begin", [](nb::handle self) { begin(self); },
      "Open a transaction level: the tables' snapshots are recorded at their first write.");
      break;
    case Op::Commit:
      def_method(ns, "commit", [](nb::handle self) { commit(self); },
      "Close the innermost level; its records go to the level below.");
      break;
    case Op::Revert:
      def_method(ns, "revert", [](nb::handle self) { revert(self); },
      "Undo the innermost level by rolling its tables back to their recorded snapshots.");
      break;
    case Op::OnTransactionComplete:
      def_method(ns, "on_transaction_complete",
                 [](nb::handle self) { on_transaction_complete(self); },
                 "Transaction is completed successfully. Clear the revert data.");
      break;
    case Op::Rollback:
      def_method(ns, "rollback", [](nb::handle self) { rollback(self); },
      "Undo the innermost level (see revert).");
      break;
    case Op::PreprocessData:
      def_method(
          ns, "_preprocess_data",
          [](nb::handle, nb::handle value, nb::handle field_type) {
            return preprocess_data(value, field_type);
          },
          arg("value").none(), arg("field_type"),
          "A value and its Spark SQL text form for a column type.");
      break;
    case Op::Put:
      def_method(
          ns, "put",
          [](nb::handle self, nb::handle address, nb::handle data) { put(self, address, data); },
          arg("address"), arg("data"),
          "Write one object version as one row of its class-version table.");
      break;
    case Op::GetTableDescription:
      def_method(
          ns, "get_table_description",
          [](nb::handle self, nb::handle table_name) {
            return get_table_description(self, table_name);
          },
          arg("table_name"),
          "The columns of a table, as DESCRIBE gives them.");
      break;
    case Op::GetLatestSnapshotId:
      def_method(
          ns, "_get_latest_snapshot_id",
          [](nb::handle self, nb::handle table_name) {
            return get_latest_snapshot_id(self, table_name);
          },
          arg("table_name"),
          "The id of a table's latest snapshot, or None when it has none.");
      break;
    case Op::Execute:
      def_method(
          ns, "execute",
          [](nb::handle self, nb::handle stm, nb::handle values) {
            return execute(self, stm, values);
          },
          arg("stm"), arg("values").none() = none,
          "Run one Spark SQL statement with its named values; returns the result.");
      break;
    case Op::GetFullTableName:
      def_method(
          ns, "get_full_table_name",
          [](nb::handle self, nb::handle address) { return get_full_table_name(self, address); },
          arg("address"),
          "The table of an address, with catalog and namespace.");
      break;
    case Op::TableNameWithCatalog:
      def_method(
          ns, "_table_name_with_catalog",
          [](nb::handle self, nb::handle table_name) {
            return table_name_with_catalog(self, table_name);
          },
          arg("table_name").none(),
          "A table name with catalog and namespace.");
      break;
    case Op::GetMetadataFields:
      def_method(
          ns, "_get_metadata_fields",
          [](nb::handle, nb::handle join_table, nb::handle prefix, bool needs_rename,
             bool with_references) {
            return metadata_fields(text_arg(join_table, "join_table"),
                                          text_arg(prefix, "fields_rename_prefix"),
                                          needs_rename, with_references);
          },
          arg("join_table").none() = "m", arg("fields_rename_prefix").none() = "_metadata__",
          nb::kw_only(), arg("needs_rename") = true, arg("with_references") = false,
          "The select list of the joined metadata fields.");
      break;
    case Op::ConcatReferences:
      def_method(
          ns, "_concat_references",
          [](nb::handle, nb::handle field_prefix, nb::handle rename_field) {
            return concat_references(text_arg(field_prefix, "field_prefix"),
                                            text_arg(rename_field, "rename_field"));
          },
          arg("field_prefix"), arg("rename_field"),
          "The select expression folding the reference rows into one text.");
      break;
    case Op::MetadataNextVersion:
      def_method(
          ns, "_metadata_next_version",
          [](nb::handle, nb::handle name) {
            return metadata_next_version(text_arg(name, "metadata_table_name"));
          },
          arg("metadata_table_name").none(),
          "The metadata rows each with the version that follows it.");
      break;
    case Op::SelectStatement:
      def_method(
          ns, "_select_statement",
          [](nb::handle self, nb::handle select_only, nb::handle table_name, nb::handle main_table_name,
             nb::handle metadata_join_table, nb::handle conditions, bool is_internal_table) {
            auto [text, values] = select_statement(self, select_only, table_name, main_table_name,
                                                          metadata_join_table, conditions,
                                                          is_internal_table);
            return nb::make_tuple(text, values);
          },
          arg("select_only").none(), arg("table_name").none(), arg("main_table_name").none(),
          arg("metadata_join_table").none(), arg("conditions").none() = none, nb::kw_only(),
          arg("is_internal_table"),
          "SELECT of a table joined with its metadata: (statement, named values).");
      break;
    case Op::BuildSelectStatement:
      def_method(
          ns, "_build_select_statement",
          [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
             nb::handle pagination, nb::handle order_by) {
            auto [text, values] = build_select_statement(self, address, query_specifier,
                                                                conditions, pagination, order_by);
            return nb::make_tuple(text, values);
          },
          arg("address"), arg("query_specifier").none() = none, arg("conditions").none() = none,
          arg("pagination").none() = none, arg("order_by").none() = none,
          "SELECT of an address's table for a query: (statement, named values).");
      break;
    case Op::BuildCountStatement:
      def_method(
          ns, "_build_count_statement",
          [](nb::handle self, nb::handle address, nb::handle conditions) {
            auto [text, values] = build_count_statement(self, address, conditions);
            return nb::make_tuple(text, values);
          },
          arg("address"), arg("conditions").none() = none,
          "COUNT of an address's table for conditions: (statement, named values).");
      break;
    case Op::ProcessRowValue:
      def_method(
          ns, "_process_row_value",
          [](nb::handle, nb::handle value) { return process_row_value(value); },
          arg("value").none(),
          "A value read from a row, made a plain Python value.");
      break;
    case Op::ProcessRowIntoResult:
      def_method(
          ns, "_process_row_into_result",
          [](nb::handle, nb::handle row, nb::handle description) {
            return process_row_into_result(row, description);
          },
          arg("row"), arg("table_description"),
          "A result row made a row dictionary.");
      break;
    case Op::SplitConditionsByClassVersion:
      def_method(
          ns, "_split_conditions_by_class_version",
          [](nb::handle self, nb::handle address, nb::handle conditions) {
            return split_conditions_by_class_version(self, address, conditions);
          },
          arg("address"), arg("conditions").none(),
          "The conditions split into one tree per class version.");
      break;
    case Op::Query:
      def_method(
          ns, "query",
          [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
             nb::handle pagination, nb::handle order_by) {
            return query(self, address, query_specifier, conditions, pagination, order_by);
          },
          arg("address"), arg("query_specifier").none() = none, arg("conditions").none() = none,
          arg("pagination").none() = none, arg("order_by").none() = none,
          "The row dictionaries matching the conditions over the class versions, sorted and paged.");
      break;
    case Op::QueryVersion:
      def_method(
          ns, "_query",
          [](nb::handle self, nb::handle address, nb::handle class_version,
             nb::handle query_specifier, nb::handle query, nb::handle pagination,
             nb::handle order_by) {
            return query_version(self, address, class_version, query_specifier, query,
                                        pagination, order_by);
          },
          arg("address"), arg("class_version").none(), arg("query_specifier").none() = none,
          arg("query").none() = none, arg("pagination").none() = none,
          arg("order_by").none() = none,
          "The row dictionaries of one class version's table for a condition tree.");
      break;
    case Op::PaginateItems:
      store::def_operation(ns, store::Op::PaginateItems, module_store);
      break;
    case Op::Count:
      def_method(
          ns, "count",
          [](nb::handle self, nb::handle address, nb::handle conditions) {
            return count(self, address, conditions);
          },
          arg("address"), arg("conditions").none() = none,
          "The number of rows matching the conditions over the class versions.");
      break;
    case Op::CountVersion:
      def_method(
          ns, "_count",
          [](nb::handle self, nb::handle address, nb::handle class_version, nb::handle conditions) {
            return count_version(self, address, class_version, conditions);
          },
          arg("address"), arg("class_version").none(), arg("conditions").none() = none,
          "The number of rows of one class version's table matching the conditions.");
      break;
    case Op::GetConditionsStatement:
      def_method(
          ns, "_get_conditions_statement",
          [](nb::handle self, nb::handle conditions, bool is_grouped) {
            auto [text, values] = conditions_statement(self, conditions, is_grouped);
            return nb::make_tuple(text, values);
          },
          arg("conditions"), nb::kw_only(), arg("is_grouped") = false,
          "The condition text of a tree and its named values.");
      break;
    case Op::GetFilterStatement:
      def_method(
          ns, "_get_filter_statement",
          [](nb::handle self, nb::handle filter_item) {
            auto [text, values] = filter_statement(self, filter_item);
            return nb::make_tuple(text, values);
          },
          arg("filter_item"),
          "The condition text of one filter and its named values.");
      break;
    case Op::ToSqlValue:
      def_static(ns, "_to_sql_value", [](nb::handle value) { return to_sql_value(value); },
                 arg("value").none(),
                 "A value made one that Spark SQL takes as a parameter.");
      break;
    case Op::PrepareConnection:
      def_method(ns, "prepare_connection", [](nb::handle self) { prepare_connection(self); },
      "Create the namespace and the internal tables when missing.");
      break;
  }
}

void def_function(nb::module_ m, Function f) {
  switch (f) {
    case Function::RandomString:
      m.def("random_string", [](nb::handle length) { return random_string(length); },
            nb::arg("length") = 10, "Random text of `length` lower-case letters.");
      break;
    case Function::CutNestedStruct:
      m.def(
          "_cut_nested_struct",
          [](nb::handle data_type, Py_ssize_t start_index) {
            return cut_nested_struct(text_arg(data_type, "data_type"), start_index);
          },
          nb::arg("data_type"), nb::arg("start_index"));
      break;
    case Function::ProcessStructDescriptionType:
      m.def(
          "_process_struct_description_type",
          [](nb::handle data_type) {
            return process_struct_description_type(text_arg(data_type, "data_type"));
          },
          nb::arg("data_type"));
      break;
    case Function::ProcessTableDescriptionType:
      m.def(
          "process_table_description_type",
          [](nb::handle data_type) {
            return process_table_description_type(text_arg(data_type, "data_type"));
          },
          nb::arg("data_type"), "The type models of a column type text printed by DESCRIBE.");
      break;
  }
}

nb::object bind_operator_template(nb::module_ m) {
  using T = IcebergTemplate;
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
            return t.build_statement(text_arg(field_name, "field_name"),
                                     text_arg(filter_key, "filter_key"), value);
          },
          nb::arg("field_name"), nb::arg("filter_key"), nb::arg("value").none(), nb::arg("kwargs"),
          "The condition text for a column, with the named parameter filter_key.")
      .def(
          "build_value", [](const T& t, nb::handle value) { return t.op.build_value(value); },
          nb::arg("value").none(),
          "The parameter for a value: modified, then put into the value template.")
      .def("__eq__",
           [](const T& a, nb::handle other) {
             if (!nb::isinstance<T>(other)) return false;
             const T& b = nb::cast<const T&>(other);
             return a.op.statement.equal(b.op.statement) &&
                    a.op.value_template.equal(b.op.value_template) &&
                    a.op.value_modifier.equal(b.op.value_modifier);
           })
      .def("__repr__", [](const T& t) {
        return "SqlOperatorTemplate(template=" + py::to_str(nb::repr(t.op.statement)) +
               ", value_template=" + py::to_str(nb::repr(t.op.value_template)) +
               ", value_modifier=" + py::to_str(nb::repr(t.op.value_modifier)) + ")";
      });
  nb::object cls = m.attr("SqlOperatorTemplate");
  module().template_type = cls.ptr();  // held by the module attribute
  return cls;
}

}  // namespace orvane::spark
