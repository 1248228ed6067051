// The statement builder's hooks, one row each: the only place a hook is declared.
//
//     X(Id, name, Kind, own)
//
//   Id    its value in Builder::Hook, `Builder::k<Id>` (rows in enum order);
//   name  its Python name: the attribute every caller looks up on the object;
//   Kind  the signature of its C++ body, `sql::hooks::<Kind>` (sql/builder.h);
//   own   the builder's own C++ body (sql/ops.h, sql/builder.h), which
//         SqliteStatementsMixin's function runs; nullptr when the builder has none.
//
// Derived from it (sql/builder.h): Builder::Hook, hook_name() (the names the stores
// look hooks up by), HookTraits<H>::Fn (the type of a body), and the table of own
// bodies that tells the builder's own functions apart. The operation record a
// module lists for a hook (sql/methods.h, or a store's own form of it) takes its
// name and the type of its body from here.
#pragma once

// clang-format off
#define ORVANE_SQL_BUILDER_HOOKS(X)                                                                \
  X(FieldsMap, "_fields_map", NameMap,                                                             \
    &ops::fields_map)                                                                              \
  X(FieldReverseMap, "_field_reverse_map", NameMap,                                                \
    &ops::field_reverse_map)                                                                       \
  X(ToSqlValue, "_to_sql_value", ToSqlValue,                                                       \
    &sql::to_sql_value)                                                                            \
  X(BuildInsert, "_build_insert_statement", WriteStatement,                                        \
    &ops::build_insert_statement)                                                                  \
  X(BuildBulkInsert, "_build_bulk_insert_statement", WriteStatement,                               \
    &ops::build_bulk_insert_statement)                                                             \
  X(BuildDelete, "_build_delete_statement", DeleteStatement,                                       \
    &ops::build_delete_statement)                                                                  \
  X(BuildBulkDelete, "_build_bulk_delete_statement", WriteStatement,                               \
    &ops::build_bulk_delete_statement)                                                             \
  X(BuildSelect, "_build_select_statement", BuildSelect,                                           \
    &ops::build_select_statement)                                                                  \
  X(SelectStatement, "_select_statement", SelectStatement,                                         \
    &ops::select_statement)                                                                        \
  X(SelectWithMeta, "_select_with_internal_meta_statement", SelectWithMeta,                        \
    &ops::select_with_internal_meta_statement)                                                     \
  X(BuildCount, "_build_count_statement", BuildCount,                                              \
    &ops::build_count_statement)                                                                   \
  X(GetConditions, "_get_conditions_statement", GetConditions,                                     \
    &ops::get_conditions_statement)                                                                \
  X(GetFilter, "_get_filter_statement", GetFilter,                                                 \
    &ops::get_filter_statement)                                                                    \
  X(NestedFilter, "_nested_filter_statement", NestedFilter,                                        \
    &ops::nested_filter_statement)                                                                 \
  X(ResolveNested, "_resolve_nested_field_name", ResolveNested,                                    \
    &ops::resolve_nested_field_name)                                                               \
  X(BuildOrderBy, "_build_order_by_statement", OrderBy,                                            \
    &ops::build_order_by_statement)                                                                \
  X(DescribeTable, "_describe_table", DescribeTable,                                               \
    &ops::describe_table)                                                                          \
  X(ProcessResult, "_process_result", ProcessResult,                                               \
    &ops::process_result)                                                                          \
  X(ProcessField, "_process_field", ProcessField,                                                  \
    &sql::process_field)                                                                           \
  X(BuildGroupBy, "_build_group_by_statement", GroupBy,                                            \
    nullptr)
// clang-format on
