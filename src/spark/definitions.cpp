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

// The only body here that reads the store module. It dereferences it, so it needs a non-null
// store. It also takes the getter's nb::sig text from service_getter_signature, because
// kTableSchemaManager carries no signature text of its own. Each read of the property returns a
// fresh call of table_schema_manager(self).
nb::object table_schema_manager_body(const py::Operation& op, const store::StoreModule* store) {
  return py::property(
      op, [](nb::handle self) { return table_schema_manager(self); },
      nb::sig(store::service_getter_signature(*store).c_str()));
}

// The getter is given no nb::sig here; the text (self) -> typing.Any sits in kConnection. Each
// attribute read calls connection(self), so whatever connection raises surfaces at attribute
// access rather than at a method call.
nb::object connection_body(const py::Operation& op, const store::StoreModule*) {
  return py::property(op, [](nb::handle self) { return connection(self); });
}

// The lambda returns nothing, so Python receives None. The Python parameter is data, and the
// signature text is store::kBulkPutSig, which is shared with the store layer, so the name here and
// that text are kept in step.
nb::object bulk_put_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op, [](nb::handle self, nb::handle data) { bulk_put(self, data); }, arg("data"));
}

// The Python parameter is called namespace, which is a C++ keyword, so the lambda names it
// namespace_name. Both defaults are the text orvane. kInit's signature text repeats them as
// separate literals, so a change here needs the same change there.
nb::object init_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle catalog_name, nb::handle namespace_name) {
        init(self, catalog_name, namespace_name);
      },
      arg("catalog_name") = "orvane", arg("namespace") = "orvane");
}

// The C++ parameter is schema, but the Python name is table_schema. Keyword callers and
// kBuildColumnsFromSchema's signature text both use table_schema, so that is the name to keep.
nb::object build_columns_from_schema_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle schema) { return build_columns_from_schema(self, schema); },
      arg("table_schema"));
}

// Bound as a class method, so the first lambda parameter receives the class and is discarded.
// arg("cls") names that parameter so that the two arg entries line up with the two lambda
// parameters. type_ is marked .none() so that a None type reaches to_sql_type.
nb::object to_sql_type_body(const py::Operation& op, const store::StoreModule*) {
  return py::class_method(
      op, [](nb::handle, nb::handle type_) { return to_sql_type(type_); }, arg("cls"),
      arg("type_").none());
}

// The instance is received but not passed on. The result is whatever prepopulate_values_from_envs
// makes of configs.
nb::object prepopulate_values_from_envs_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op, [](nb::handle, nb::handle configs) { return prepopulate_values_from_envs(configs); },
      arg("configs"));
}

// One nb::none() object, made when the method is created, serves as the default of every optional
// parameter. The arg entries follow the lambda's parameters one for one. Their names and defaults
// repeat kConnect's signature text, so all three change together.
nb::object connect_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle app_name, nb::handle catalog_name, nb::handle namespace_name,
         nb::handle spark_master, nb::handle spark_remote, nb::handle log_level, nb::handle configs,
         nb::kwargs) {
        // Extra keyword arguments are gathered into the unnamed nb::kwargs, so passing them does
        // not fail the call. Only the seven named values reach connect, in the order of the Python
        // signature.
        connect(self, app_name, catalog_name, namespace_name, spark_master, spark_remote, log_level,
                configs);
      },
      arg("app_name") = "orvane", arg("catalog_name") = "orvane", arg("namespace_name") = "orvane",
      arg("spark_master").none() = none, arg("spark_remote").none() = none,
      arg("log_level") = "ERROR", arg("configs").none() = none, arg("kwargs"));
}

nb::object apply_remote_configs_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { apply_remote_configs(self); });
}

nb::object disconnect_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { disconnect(self); });
}

// Unlike the void bodies around it, this lambda returns the call's result. kCurrentBranchName
// documents that result as the branch name, or None for the main branch.
nb::object current_branch_name_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { return current_branch_name(self); });
}

nb::object set_branch_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op, [](nb::handle, nb::handle branch) { text_arg(branch, "branch"); }, arg("branch"));
}

// begin, commit, revert, on_transaction_complete and rollback each take only self and return None
// to Python. The level bookkeeping and the errors listed in their docs come from the functions
// they call.
nb::object begin_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { begin(self); });
}

nb::object commit_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { commit(self); });
}

nb::object revert_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { revert(self); });
}

nb::object on_transaction_complete_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { on_transaction_complete(self); });
}

// Bound under the Python name rollback and calls rollback, not revert. kRollback's doc ties the
// two together, but the bodies stay separate.
nb::object rollback_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { rollback(self); });
}

// value may be None; field_type has no .none() mark. The lambda returns what preprocess_data
// gives, which kPreprocessData describes as the value with its Spark SQL text form.
nb::object preprocess_data_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle value, nb::handle field_type) {
        return preprocess_data(self, value, field_type);
      },
      arg("value").none(), arg("field_type"));
}

// address is marked .none() and data is not. The lambda returns nothing, and the signature text is
// store::kPutSig, shared with the store layer.
nb::object put_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op, [](nb::handle self, nb::handle address, nb::handle data) { put(self, address, data); },
      arg("address").none(), arg("data"));
}

nb::object get_table_description_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle table_name) {
        return get_table_description(self, table_name);
      },
      arg("table_name"));
}

nb::object get_latest_snapshot_id_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle table_name) {
        return get_latest_snapshot_id(self, table_name);
      },
      arg("table_name"));
}

// stm is required and values defaults to None. execute's result goes back unchanged, and kExecute
// types it typing.Any.
nb::object execute_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle stm, nb::handle values) { return execute(self, stm, values); },
      arg("stm"), arg("values").none() = none);
}

// address may arrive as None. kGetFullTableName's doc places the TypeError for a non-Address value
// with get_full_table_name itself.
nb::object get_full_table_name_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op, [](nb::handle self, nb::handle address) { return get_full_table_name(self, address); },
      arg("address").none());
}

nb::object table_name_with_catalog_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle table_name) {
        return table_name_with_catalog(self, table_name);
      },
      arg("table_name").none());
}

// The instance is ignored: metadata_fields works only on two texts and two flags. Each text goes
// through text_arg under its Python name, so it is fields_rename_prefix, not prefix. When the
// texts are omitted, the defaults are m and _metadata__. The two flags come after kw_only, so they
// can be given only by keyword, and they arrive as C++ bool.
nb::object get_metadata_fields_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle, nb::handle join_table, nb::handle prefix, bool needs_rename,
         bool with_references) {
        return metadata_fields(text_arg(join_table, "join_table"),
                               text_arg(prefix, "fields_rename_prefix"), needs_rename,
                               with_references);
      },
      arg("join_table").none() = "m", arg("fields_rename_prefix").none() = "_metadata__",
      nb::kw_only(), arg("needs_rename") = true, arg("with_references") = false);
}

// The instance is ignored. Both arguments are required, and each is turned into text by text_arg
// under its Python name before concat_references sees it.
nb::object concat_references_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle, nb::handle field_prefix, nb::handle rename_field) {
        return concat_references(text_arg(field_prefix, "field_prefix"),
                                 text_arg(rename_field, "rename_field"));
      },
      arg("field_prefix"), arg("rename_field"));
}

// metadata_table_name is marked .none() but still goes through text_arg before
// metadata_next_version runs.
nb::object metadata_next_version_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle, nb::handle name) {
        return metadata_next_version(text_arg(name, "metadata_table_name"));
      },
      arg("metadata_table_name").none());
}

// is_internal_table comes after kw_only and has no default, so every caller must pass it by
// keyword. versioned defaults to true. conditions is the only positional parameter with a default
// (None), and the four before it must be given, even if only as None.
nb::object select_statement_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle select_only, nb::handle table_name, nb::handle main_table_name,
         nb::handle metadata_join_table, nb::handle conditions, bool is_internal_table,
         bool versioned) {
        // select_statement returns a two-part result that is unpacked here and repacked as a
        // Python 2-tuple, (statement, named values), the shape kSelectStatement documents.
        auto [text, values] =
            select_statement(self, select_only, table_name, main_table_name, metadata_join_table,
                             conditions, is_internal_table, versioned);
        return nb::make_tuple(text, values);
      },
      arg("select_only").none(), arg("table_name").none(), arg("main_table_name").none(),
      arg("metadata_join_table").none(), arg("conditions").none() = none, nb::kw_only(),
      arg("is_internal_table"), arg("versioned") = true);
}

// This gives the same (statement, values) tuple as _select_statement. address is required and
// carries no .none() mark, while query_specifier, conditions, pagination and order_by each default
// to None.
nb::object build_select_statement_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        auto [text, values] = build_select_statement(self, address, query_specifier, conditions,
                                                     pagination, order_by);
        return nb::make_tuple(text, values);
      },
      arg("address"), arg("query_specifier").none() = none, arg("conditions").none() = none,
      arg("pagination").none() = none, arg("order_by").none() = none);
}

// Repacks build_count_statement's two-part result as (statement, named values). Only address is
// required; conditions defaults to None.
nb::object build_count_statement_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle conditions) {
        auto [text, values] = build_count_statement(self, address, conditions);
        return nb::make_tuple(text, values);
      },
      arg("address"), arg("conditions").none() = none);
}

// The instance is ignored; only the value, which may be None, reaches process_row_value.
nb::object process_row_value_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op, [](nb::handle, nb::handle value) { return process_row_value(value); },
      arg("value").none());
}

// The Python name table_description stands for the C++ description. Both arguments are required.
nb::object process_row_into_result_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle, nb::handle row, nb::handle description) {
        return process_row_into_result(row, description);
      },
      arg("row"), arg("table_description"));
}

// conditions has no default, so it must always be passed, although it may be None.
nb::object split_conditions_by_class_version_body(const py::Operation& op,
                                                  const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle conditions) {
        return split_conditions_by_class_version(self, address, conditions);
      },
      arg("address"), arg("conditions").none());
}

// Unlike _build_select_statement, address is marked .none() here. The four optional parts default
// to None, and the signature text comes from store::kQuerySig.
nb::object query_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle query_specifier, nb::handle conditions,
         nb::handle pagination, nb::handle order_by) {
        return query(self, address, query_specifier, conditions, pagination, order_by);
      },
      arg("address").none(), arg("query_specifier").none() = none, arg("conditions").none() = none,
      arg("pagination").none() = none, arg("order_by").none() = none);
}

// The lambda's parameter query hides the namespace function query inside this body. The body calls
// query_version, so nothing is affected, but a call to query written here would reach the handle
// instead. class_version must be passed but may be None. This body is exposed as _query, not
// query.
nb::object query_version_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle class_version, nb::handle query_specifier,
         nb::handle query, nb::handle pagination, nb::handle order_by) {
        return query_version(self, address, class_version, query_specifier, query, pagination,
                             order_by);
      },
      arg("address"), arg("class_version").none(), arg("query_specifier").none() = none,
      arg("query").none() = none, arg("pagination").none() = none, arg("order_by").none() = none);
}

// address may be None and conditions defaults to None. count's result goes back unchanged, under
// store::kCountSig from kCount.
nb::object count_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle conditions) {
        return count(self, address, conditions);
      },
      arg("address").none(), arg("conditions").none() = none);
}

// Exposed as _count. address is required and not marked .none(). class_version must be passed but
// may be None, and conditions defaults to None.
nb::object count_version_body(const py::Operation& op, const store::StoreModule*) {
  const nb::object none = nb::none();
  return py::method(
      op,
      [](nb::handle self, nb::handle address, nb::handle class_version, nb::handle conditions) {
        return count_version(self, address, class_version, conditions);
      },
      arg("address"), arg("class_version").none(), arg("conditions").none() = none);
}

// The Python name is _get_conditions_statement, while the C++ function is conditions_statement.
// is_grouped is keyword-only and defaults to false. The two-part result is repacked as (text,
// values).
nb::object get_conditions_statement_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle conditions, bool is_grouped) {
        auto [text, values] = conditions_statement(self, conditions, is_grouped);
        return nb::make_tuple(text, values);
      },
      arg("conditions"), nb::kw_only(), arg("is_grouped") = false);
}

// Repacks filter_statement's two-part result as a Python (text, values) tuple, one filter at a
// time.
nb::object get_filter_statement_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle filter_item) {
        auto [text, values] = filter_statement(self, filter_item);
        return nb::make_tuple(text, values);
      },
      arg("filter_item"));
}

// A static method: the lambda has no instance parameter. Called on the class or on an instance,
// value is the only argument, and it may be None.
nb::object to_sql_value_body(const py::Operation& op, const store::StoreModule*) {
  return py::static_method(
      op, [](nb::handle value) { return to_sql_value(value); }, arg("value").none());
}

nb::object prepare_connection_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle self) { prepare_connection(self); });
}

}  // namespace

// Each constant gives the member's Python name, the body that builds it and its doc text. Some
// also give a signature text: bulk_put, put, query and count take theirs from the store layer. The
// Python name is what callers see, not the C++ constant's.
const py::Operation kBulkPut{"bulk_put", &bulk_put_body,
                             "Write many (address, data) pairs, each as put does.\n\n"
                             "Needs an open level (call begin() first). Raises what put raises, "
                             "and TypeError for an item that is not an (address, data) pair.",
                             store::kBulkPutSig};
// Bound as __init__, so these are the constructor's defaults. The text repeats init_body's
// namespace name and defaults, which are separate literals.
const py::Operation kInit{
    "__init__", &init_body,
    "A store not yet connected, with the Iceberg catalog and namespace it will use.",
    "(self, catalog_name: str = 'orvane', namespace: str = 'orvane') -> None"};
const py::Operation kBuildColumnsFromSchema{
    "build_columns_from_schema", &build_columns_from_schema_body,
    "The Iceberg columns of a table schema.",
    "(self, table_schema: orvane_utils.models.data_models.table_schema.TableSchema) -> "
    "list[orvane_data.table_schemas.data_models.iceberg_table_column.IcebergTableColumn]"};
// Exposed with a leading underscore that the C++ name lacks. Most constants here follow that
// pattern for members outside the public face.
const py::Operation kToSqlType{
    "_to_sql_type", &to_sql_type_body,
    "The Iceberg type of a schema column type.\n\n"
    "A ComplexType is itself; NestedSchemaModel, ArraySchemaModel and DictSchemaModel give "
    "StructType, ListType and MapType of their parts' types; a key of "
    "primitive_to_iceberg_types (str, int, float, bool, bytes, date, datetime) its member; any "
    "other type, an IcebergDataTypes member included, IcebergDataTypes.STRING."};
// No signature text: table_schema_manager_body supplies the getter's nb::sig from the store
// module.
const py::Operation kTableSchemaManager{
    "table_schema_manager", &table_schema_manager_body,
    "A new table-schema service of this store, built with the connection."};
// Carries a signature text although connection_body passes no nb::sig of its own.
const py::Operation kConnection{"connection", &connection_body,
                                "The Spark session.\n\n"
                                "Raises OrvaneConnectionError when not connected or when the "
                                "session has been stopped.",
                                "(self) -> typing.Any"};
const py::Operation kPrepopulateValuesFromEnvs{
    "_prepopulate_values_from_envs", &prepopulate_values_from_envs_body,
    "The configs completed from the Spark environment variables."};
// This text must name the same parameters, in the same order and with the same defaults, as
// connect_body's arg list, **kwargs included.
const py::Operation kConnect{
    "connect", &connect_body,
    "Start or join the Spark session (local master or Spark Connect) and its catalog.\n\n"
    "Raises OrvaneConnectionError if the connection is already established or both "
    "spark_master and spark_remote are given.",
    "(self, app_name: str = 'orvane', catalog_name: str = 'orvane', namespace_name: str = "
    "'orvane', spark_master: str | None = None, spark_remote: str | None = None, log_level: "
    "str = 'ERROR', configs: dict[str, str] | None = None, **kwargs: typing.Any) -> None"};
const py::Operation kApplyRemoteConfigs{"_apply_remote_configs", &apply_remote_configs_body,
                                        "Set the session configs a Spark Connect session accepts."};
const py::Operation kDisconnect{
    "disconnect", &disconnect_body,
    "Leave the Spark session, which stops when its last connection object leaves.\n\n"
    "Raises OrvaneConnectionError when not connected."};
const py::Operation kCurrentBranchName{
    "_current_branch_name", &current_branch_name_body,
    "The Iceberg branch writes go to, or None for the main branch."};
const py::Operation kSetBranch{"_set_branch", &set_branch_body,
                               "Choose the Iceberg branch writes go to."};
const py::Operation kBegin{
    "begin", &begin_body,
    "Open a transaction level: the tables' snapshots are recorded at their first write."};
const py::Operation kCommit{"commit", &commit_body,
                            "Close the innermost level; its records go to the level below.\n\n"
                            "Needs an open level (call begin() first); raises IndexError "
                            "without one."};
const py::Operation kRevert{
    "revert", &revert_body,
    "Undo the innermost level: each table it wrote loses the rows the level wrote, and "
    "nothing else.\n\n"
    "A table whose snapshots since the level's first write to it are all the level's own "
    "goes back to its snapshot from before that write (one that had none is emptied); "
    "from a table another program committed to meanwhile, the level's rows are deleted by "
    "their object id and version. Closes the level. Needs an open level. Raises "
    "OrvaneConnectionError without one, or after undoing the level's other tables when "
    "rows written without an object id and version could not be told apart, or when "
    "another program changed rows the level wrote to a table without the version column "
    "(those rows are kept); Spark's own errors (pyspark.errors) when a statement fails; "
    "when Spark refuses a table's statement, the level's other tables are undone first, "
    "then its error is raised with a note naming the table. An error of the session (none, "
    "or a server that does not answer) ends the rollback: it is raised with notes naming "
    "the tables left before it and those not reached."};
const py::Operation kOnTransactionComplete{
    "on_transaction_complete", &on_transaction_complete_body,
    "Transaction is completed successfully. Clear the revert data."};
// Documented as revert's undo, but its body calls rollback.
const py::Operation kRollback{"rollback", &rollback_body,
                              "Undo the innermost level (see revert).\n\n"
                              "Needs an open level. Raises what revert raises."};
const py::Operation kPreprocessData{"_preprocess_data", &preprocess_data_body,
                                    "A value and its Spark SQL text form for a column type."};
// Signature text shared with the store layer through store::kPutSig, so put_body's parameter names
// must fit it.
const py::Operation kPut{"put", &put_body,
                         "Write one object version as one row of its class-version table.\n\n"
                         "Needs an open level (call begin() first). Raises "
                         "OrvaneConnectionError without one, when not connected or the table "
                         "does not exist, TypeError for an address that is not an Address or "
                         "data that is not a mapping, ValueError for a value its column cannot "
                         "hold and TypeError for one of a kind it does not take (a date column "
                         "given 5), both naming the field, Spark's own errors (pyspark.errors) "
                         "when a statement fails.",
                         store::kPutSig};
const py::Operation kGetTableDescription{
    "get_table_description", &get_table_description_body,
    "The columns of a table, as DESCRIBE gives them.\n\n"
    "Raises OrvaneConnectionError when not connected or the table does not exist.",
    "(self, table_name: str) -> "
    "list[orvane_data.table_schemas.data_models.iceberg_table_column.IcebergTableColumn]"};
const py::Operation kGetLatestSnapshotId{
    "_get_latest_snapshot_id", &get_latest_snapshot_id_body,
    "The id of a table's latest snapshot, or None when it has none."};
const py::Operation kExecute{
    "execute", &execute_body,
    "Run one Spark SQL statement with its named values; returns the result.\n\n"
    "Raises OrvaneConnectionError when not connected, Spark's own errors (pyspark.errors) when a "
    "statement fails (logged first).",
    "(self, stm: str, values: dict[str, typing.Any] | None = None) -> typing.Any"};
const py::Operation kGetFullTableName{
    "get_full_table_name", &get_full_table_name_body,
    "The table of an address, with catalog and namespace.\n\n"
    "Raises TypeError for an address that is not an Address, ValueError when the table cannot "
    "be named (Versions.LATEST of a class with no registered class version, a name that is not "
    "a plain identifier).",
    "(self, address: orvane_utils.models.data_models.address.Address) -> str"};
const py::Operation kTableNameWithCatalog{"_table_name_with_catalog", &table_name_with_catalog_body,
                                          "A table name with catalog and namespace."};
const py::Operation kGetMetadataFields{"_get_metadata_fields", &get_metadata_fields_body,
                                       "The select list of the joined metadata fields."};
const py::Operation kConcatReferences{
    "_concat_references", &concat_references_body,
    "The select expression folding the reference rows into one text."};
const py::Operation kMetadataNextVersion{
    "_metadata_next_version", &metadata_next_version_body,
    "The metadata rows each with the version that follows it."};
const py::Operation kSelectStatement{
    "_select_statement", &select_statement_body,
    "SELECT of a table joined with its metadata: (statement, named values)."};
const py::Operation kBuildSelectStatement{
    "_build_select_statement", &build_select_statement_body,
    "SELECT of an address's table for a query: (statement, named values)."};
const py::Operation kBuildCountStatement{
    "_build_count_statement", &build_count_statement_body,
    "COUNT of an address's table for conditions: (statement, named values)."};
const py::Operation kProcessRowValue{"_process_row_value", &process_row_value_body,
                                     "A value read from a row, made a plain Python value."};
const py::Operation kProcessRowIntoResult{"_process_row_into_result", &process_row_into_result_body,
                                          "A result row made a row dictionary."};
const py::Operation kSplitConditionsByClassVersion{
    "_split_conditions_by_class_version", &split_conditions_by_class_version_body,
    "The conditions split into one tree per class version."};
// Signature text shared with the store layer (store::kQuerySig); query_body's six parameters must
// fit it.
const py::Operation kQuery{
    "query", &query_body,
    "The row dictionaries matching the conditions over the class versions, sorted and paged.\n\n"
    "Raises OrvaneConnectionError when not connected or a table does not exist, TypeError for an "
    "address that is not an Address or a query_specifier, conditions or order_by that is not a "
    "QuerySpecifier, a Q or a list of OrderBy (or None; a pagination of another kind is "
    "ignored), ValueError when Versions.LATEST names a class with no registered class version, "
    "Spark's own errors (pyspark.errors) when a statement fails.",
    store::kQuerySig};
// Python name _query, separate from the public query above. Only this one takes class_version.
const py::Operation kQueryVersion{
    "_query", &query_version_body,
    "The row dictionaries of one class version's table for a condition tree."};
// Signature text shared through store::kCountSig; count_body's two parameters must fit it.
const py::Operation kCount{"count", &count_body,
                           "The number of rows matching the conditions over the class versions.\n\n"
                           "Raises OrvaneConnectionError when not connected or a table does not "
                           "exist, TypeError for an address that is not an Address or conditions "
                           "that are not a Q (or None), ValueError when Versions.LATEST names a "
                           "class with no registered class version, Spark's own errors "
                           "(pyspark.errors) when a statement fails.",
                           store::kCountSig};
// Python name _count, separate from the public count; it takes class_version, which count_body
// does not.
const py::Operation kCountVersion{
    "_count", &count_version_body,
    "The number of rows of one class version's table matching the conditions."};
const py::Operation kGetConditionsStatement{"_get_conditions_statement",
                                            &get_conditions_statement_body,
                                            "The condition text of a tree and its named values."};
const py::Operation kGetFilterStatement{"_get_filter_statement", &get_filter_statement_body,
                                        "The condition text of one filter and its named values."};
const py::Operation kToSqlValue{"_to_sql_value", &to_sql_value_body,
                                "A value made one that Spark SQL takes as a parameter."};
const py::Operation kPrepareConnection{
    "prepare_connection", &prepare_connection_body,
    "Create the namespace and the internal tables when missing.\n\n"
    "Raises OrvaneConnectionError when not connected, Spark's own errors (pyspark.errors) when a "
    "statement fails."};

namespace {

// The module functions start here. They are built with py::function, so their lambdas take no
// instance. length defaults to 10, the number kRandomString's signature text repeats.
nb::object random_string_body(const py::Operation& op, const store::StoreModule*) {
  return py::function(
      op, [](nb::handle length) { return random_string(length); }, nb::arg("length") = 10);
}

// nanobind converts start_index to Py_ssize_t, so a non-integer argument fails with nanobind's
// TypeError before cut_nested_struct runs. data_type goes through text_arg.
nb::object cut_nested_struct_body(const py::Operation& op, const store::StoreModule*) {
  return py::function(
      op,
      [](nb::handle data_type, Py_ssize_t start_index) {
        return cut_nested_struct(text_arg(data_type, "data_type"), start_index);
      },
      nb::arg("data_type"), nb::arg("start_index"));
}

// The only argument is turned into text by text_arg under its Python name, data_type.
nb::object process_struct_description_type_body(const py::Operation& op,
                                                const store::StoreModule*) {
  return py::function(
      op,
      [](nb::handle data_type) {
        return process_struct_description_type(text_arg(data_type, "data_type"));
      },
      nb::arg("data_type"));
}

// Same shape as process_struct_description_type_body, but the public function, whose ValueError
// for unreadable text is documented in kProcessTableDescriptionType.
nb::object process_table_description_type_body(const py::Operation& op, const store::StoreModule*) {
  return py::function(
      op,
      [](nb::handle data_type) {
        return process_table_description_type(text_arg(data_type, "data_type"));
      },
      nb::arg("data_type"));
}

}  // namespace

// The signature text has no self, as befits a module function; its default of 10 repeats
// random_string_body's.
const py::Operation kRandomString{"random_string", &random_string_body,
                                  "Random text of `length` lower-case letters.\n\n"
                                  "Raises TypeError for a length that is not an integer.",
                                  "(length: int = 10) -> str"};
const py::Operation kCutNestedStruct{
    "_cut_nested_struct", &cut_nested_struct_body,
    "A struct type text cut after the field whose type is open at start_index: [head, rest]."};
const py::Operation kProcessStructDescriptionType{
    "_process_struct_description_type", &process_struct_description_type_body,
    "The type models of the fields of a struct type text, by field name."};
// Like random_string, this one is public and carries its own signature text; the two underscored
// module functions carry none.
const py::Operation kProcessTableDescriptionType{
    "process_table_description_type", &process_table_description_type_body,
    "The type models of a column type text printed by DESCRIBE.\n\n"
    "Raises ValueError for a type text it cannot read.",
    "(data_type: str) -> "
    "orvane_data.table_schemas.data_models.iceberg_table_column.IcebergDataTypes | "
    "orvane_data.table_schemas.data_models.iceberg_table_column.ComplexType"};

// Defines the Python class SqlOperatorTemplate over IcebergTemplate, whose op member holds the
// condition template, the value template and the value modifier. It then records the class object
// in module().template_type and returns it. Every Python member reads or compares op, except
// build_statement, which goes through the template itself.
nb::object bind_operator_template(nb::module_ m) {
  using T = IcebergTemplate;
  namespace face = sql::template_face;
  // Signatures come from the sql::template_face texts. The exceptions are build_statement, which
  // spells its own here, and __repr__, which has none.
  nb::class_<T>(m, "SqlOperatorTemplate",
                "One operator of the Spark SQL dialect: a condition template with the "
                "placeholders {field_name} and {filter_key}, an optional value template and an "
                "optional value modifier.")
      .def(
          "__init__",
          [](T* self, nb::handle tmpl, nb::handle value_template, nb::handle value_modifier) {
            // nanobind hands a custom __init__ storage that holds no T yet, so the object is built
            // in place first. Only then can op.assign fill its three fields.
            new (self) T();
            // template must be passed but may be None. value_template and value_modifier default
            // to None. All three go to assign as Python handles.
            self->op.assign(tmpl, value_template, value_modifier);
          },
          nb::arg("template").none(), nb::arg("value_template").none() = nb::none(),
          nb::arg("value_modifier").none() = nb::none(), nb::sig(face::kInit), face::kInitDoc)
      .def_prop_ro(
          "template", [](const T& t) { return t.op.statement; }, nb::sig(face::kTemplate),
          "The condition text with \"{field_name}\" and \"{filter_key}\".")
      .def_prop_ro(
          "value_template", [](const T& t) { return t.op.value_template; },
          nb::sig(face::kValueTemplate),
          "Text the parameter value is put into at \"{value}\", or None.")
      .def_prop_ro(
          "value_modifier", [](const T& t) { return t.op.value_modifier; },
          nb::sig(face::kValueModifier), "A function applied to the value first, or None.")
      .def(
          "build_statement",
          [](const T& t, nb::handle field_name, nb::handle filter_key, nb::handle value,
             nb::kwargs) {
            // field_name and filter_key become text through text_arg, and value, which may be
            // None, is passed as a handle. Extra keyword arguments are accepted so that calls
            // passing them do not fail, but only these three reach build_statement.
            return t.build_statement(text_arg(field_name, "field_name"),
                                     text_arg(filter_key, "filter_key"), value);
          },
          nb::arg("field_name"), nb::arg("filter_key"), nb::arg("value").none(), nb::arg("kwargs"),
          nb::sig("def build_statement(self, field_name: str, filter_key: str, value: typing.Any, "
                  "**kwargs: typing.Any) -> str"),
          "The condition text for a column, with the named parameter filter_key.")
      .def(
          "build_value", [](const T& t, nb::handle value) { return t.op.build_value(value); },
          nb::arg("value").none(), nb::sig(face::kBuildValue),
          "The parameter for a value: modified, then put into the value template.")
      // Another kind of value gets NotImplemented (is_operator), so == is False.
      .def(
          "__eq__", [](const T& a, const T& b) { return a.op.same_fields(b.op); },
          nb::is_operator(), nb::sig(face::kEq))
      .def("__repr__", [](const T& t) {
        // Each field is shown through Python's repr, so text appears quoted and an absent field as
        // None. For example, a template {field_name} = {filter_key} with nothing else gives
        // SqlOperatorTemplate(template='{field_name} = {filter_key}', value_template=None,
        // value_modifier=None).
        return "SqlOperatorTemplate(template=" + py::to_str(nb::repr(t.op.statement)) +
               ", value_template=" + py::to_str(nb::repr(t.op.value_template)) +
               ", value_modifier=" + py::to_str(nb::repr(t.op.value_modifier)) + ")";
      });
  // nb::class_ stored the new class as an attribute of m. Reading it back yields the class object
  // to record and return.
  nb::object cls = m.attr("SqlOperatorTemplate");
  // ptr() adds no reference of its own. template_type therefore stays valid only while m keeps its
  // SqlOperatorTemplate attribute.
  module().template_type = cls.ptr();  // held by the module attribute
  return cls;
}

}  // namespace orvane::spark
