// The operations of the Iceberg store's class and its module functions, each created
// as a C++ function for the namespace that holds it. The bodies live in the other
// files of src/spark (and, for what the store shares with the SQL stores, in
// src/store); the module file lists which of them its class and module take.
#pragma once

#include "py/operation.h"
#include "py/py.h"
#include "store/historical.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::spark {

// The operations of IcebergHistoricalConnection (definitions.cpp); `_paginate_items`
// is the SQL stores' own (store::kPaginateItems).
extern const py::Operation kBulkPut;                        // bulk_put
extern const py::Operation kInit;                           // __init__
extern const py::Operation kBuildColumnsFromSchema;         // build_columns_from_schema
extern const py::Operation kToSqlType;                      // _to_sql_type
extern const py::Operation kTableSchemaManager;             // table_schema_manager
extern const py::Operation kConnection;                     // connection
extern const py::Operation kPrepopulateValuesFromEnvs;      // _prepopulate_values_from_envs
extern const py::Operation kConnect;                        // connect
extern const py::Operation kApplyRemoteConfigs;             // _apply_remote_configs
extern const py::Operation kDisconnect;                     // disconnect
extern const py::Operation kCurrentBranchName;              // _current_branch_name
extern const py::Operation kSetBranch;                      // _set_branch
extern const py::Operation kBegin;                          // begin
extern const py::Operation kCommit;                         // commit
extern const py::Operation kRevert;                         // revert
extern const py::Operation kOnTransactionComplete;          // on_transaction_complete
extern const py::Operation kRollback;                       // rollback
extern const py::Operation kPreprocessData;                 // _preprocess_data
extern const py::Operation kPut;                            // put
extern const py::Operation kGetTableDescription;            // get_table_description
extern const py::Operation kGetLatestSnapshotId;            // _get_latest_snapshot_id
extern const py::Operation kExecute;                        // execute
extern const py::Operation kGetFullTableName;               // get_full_table_name
extern const py::Operation kTableNameWithCatalog;           // _table_name_with_catalog
extern const py::Operation kGetMetadataFields;              // _get_metadata_fields
extern const py::Operation kConcatReferences;               // _concat_references
extern const py::Operation kMetadataNextVersion;            // _metadata_next_version
extern const py::Operation kSelectStatement;                // _select_statement
extern const py::Operation kBuildSelectStatement;           // _build_select_statement
extern const py::Operation kBuildCountStatement;            // _build_count_statement
extern const py::Operation kProcessRowValue;                // _process_row_value
extern const py::Operation kProcessRowIntoResult;           // _process_row_into_result
extern const py::Operation kSplitConditionsByClassVersion;  // _split_conditions_by_class_version
extern const py::Operation kQuery;                          // query
extern const py::Operation kQueryVersion;                   // _query
extern const py::Operation kCount;                          // count
extern const py::Operation kCountVersion;                   // _count
extern const py::Operation kGetConditionsStatement;         // _get_conditions_statement
extern const py::Operation kGetFilterStatement;             // _get_filter_statement
extern const py::Operation kToSqlValue;                     // _to_sql_value
extern const py::Operation kPrepareConnection;              // prepare_connection

// The module-level functions (definitions.cpp).
extern const py::Operation kRandomString;                  // random_string
extern const py::Operation kCutNestedStruct;               // _cut_nested_struct
extern const py::Operation kProcessStructDescriptionType;  // _process_struct_description_type
extern const py::Operation kProcessTableDescriptionType;   // process_table_description_type

// Binds the module's operator record type `SqlOperatorTemplate` in `m` and returns it.
nb::object bind_operator_template(nb::module_ m);

}  // namespace orvane::spark

#pragma GCC visibility pop
