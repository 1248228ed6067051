// The operations of the Iceberg store's class and its module functions, each created
// as a C++ function for the namespace that holds it. The bodies live in the other
// files of src/spark (and, for what the store shares with the SQL stores, in
// src/store); the module file lists which of them its class and module take.
#pragma once

#include "py/py.h"
#include "store/historical.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::spark {

// The operations of IcebergHistoricalConnection, each under the name of its Part.
enum class Op {
  BulkPut,  // bulk_put,
  Init,  // __init__,
  BuildColumnsFromSchema,  // build_columns_from_schema,
  ToSqlType,  // _to_sql_type,
  TableSchemaManager,  // table_schema_manager,
  Connection,  // connection,
  PrepopulateValuesFromEnvs,  // _prepopulate_values_from_envs,
  Connect,  // connect,
  ApplyRemoteConfigs,  // _apply_remote_configs,
  Disconnect,  // disconnect,
  CurrentBranchName,  // _current_branch_name,
  SetBranch,  // _set_branch,
  Begin,  // begin,
  Commit,  // commit,
  Revert,  // revert,
  OnTransactionComplete,  // on_transaction_complete,
  Rollback,  // rollback,
  PreprocessData,  // _preprocess_data,
  Put,  // put,
  GetTableDescription,  // get_table_description,
  GetLatestSnapshotId,  // _get_latest_snapshot_id,
  Execute,  // execute,
  GetFullTableName,  // get_full_table_name,
  TableNameWithCatalog,  // _table_name_with_catalog,
  GetMetadataFields,  // _get_metadata_fields,
  ConcatReferences,  // _concat_references,
  MetadataNextVersion,  // _metadata_next_version,
  SelectStatement,  // _select_statement,
  BuildSelectStatement,  // _build_select_statement,
  BuildCountStatement,  // _build_count_statement,
  ProcessRowValue,  // _process_row_value,
  ProcessRowIntoResult,  // _process_row_into_result,
  SplitConditionsByClassVersion,  // _split_conditions_by_class_version,
  Query,  // query,
  QueryVersion,  // _query,
  PaginateItems,  // _paginate_items,
  Count,  // count,
  CountVersion,  // _count,
  GetConditionsStatement,  // _get_conditions_statement,
  GetFilterStatement,  // _get_filter_statement,
  ToSqlValue,  // _to_sql_value,
  PrepareConnection,  // prepare_connection,
};

// Adds operation `op` to the namespace of the class under construction; `store` is
// the module's values for the operations it shares with the SQL stores
// (`_paginate_items` logs through its logger).
void def_operation(nb::dict ns, Op op, const store::StoreModule& store);

// The module-level functions.
enum class Function {
  RandomString,                  // random_string
  CutNestedStruct,               // _cut_nested_struct
  ProcessStructDescriptionType,  // _process_struct_description_type
  ProcessTableDescriptionType,   // process_table_description_type
};

// Adds function `f` to module `m`.
void def_function(nb::module_ m, Function f);

// Binds the module's operator record type `SqlOperatorTemplate` in `m` and returns it.
nb::object bind_operator_template(nb::module_ m);

}  // namespace orvane::spark

#pragma GCC visibility pop
