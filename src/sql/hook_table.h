// The statement builder's hooks, one row each: the only place a hook is declared.
//
//     X(Id, name, Kind, own, record, method, doc)
//
//   Id      its value in Builder::Hook, `Builder::k<Id>` (rows in enum order);
//   name    its Python name: the attribute every caller looks up on the object;
//   Kind    the signature of its C++ body, `sql::hooks::<Kind>` (sql/builder.h);
//   own     the builder's own C++ body (sql/ops.h, sql/builder.h), which
//           SqliteStatementsMixin's function runs; nullptr when the builder has none;
//   record  the operation a module lists for it, `sql::methods::<record><&body>`
//           (sql/methods.h);
//   method  how that operation's Python method is made, `methods::detail::<method>`:
//           its signature and defaults, and how its arguments reach the body;
//   doc     the operation's one-line text.
//
// Derived from it (sql/builder.h, sql/methods.h): Builder::Hook, hook_name() (the
// names the stores look hooks up by), HookTraits<H>::Fn (the type of a body), the
// table of own bodies that tells the builder's own functions apart, and the records.
// A store whose hook has a form of its own (the state store's, the schema maps')
// lists its own record under hook_name().
#pragma once

// clang-format off
#define ORVANE_SQL_BUILDER_HOOKS(X)                                                                \
  X(FieldsMap, "_fields_map", NameMap,                                                             \
    &ops::fields_map, fields_map, name_map,                                                        \
    "The column name of a field: the field name itself.")                                          \
  X(FieldReverseMap, "_field_reverse_map", NameMap,                                                \
    &ops::field_reverse_map, field_reverse_map, name_map,                                          \
    "The field name of a column: the column name itself.")                                         \
  X(ToSqlValue, "_to_sql_value", ToSqlValue,                                                       \
    &sql::to_sql_value, to_sql_value, to_sql_value,                                                \
    "A value as it is bound to a statement parameter.")                                            \
  X(BuildInsert, "_build_insert_statement", WriteStatement,                                        \
    &ops::build_insert_statement, build_insert_statement, write_statement,                         \
    "INSERT of one row: (statement, tuple of values).")                                            \
  X(BuildBulkInsert, "_build_bulk_insert_statement", WriteStatement,                               \
    &ops::build_bulk_insert_statement, build_bulk_insert_statement, write_statement,               \
    "INSERT of many rows in one statement: (statement, tuple of values).")                         \
  X(BuildDelete, "_build_delete_statement", DeleteStatement,                                       \
    &ops::build_delete_statement, build_delete_statement, write_statement,                         \
    "DELETE of the rows matching the given column values: (statement, tuple of values).")          \
  X(BuildBulkDelete, "_build_bulk_delete_statement", WriteStatement,                               \
    &ops::build_bulk_delete_statement, build_bulk_delete_statement, write_statement,               \
    "DELETE of the rows matching any of the given sets of values: (statement, tuple).")            \
  X(BuildSelect, "_build_select_statement", BuildSelect,                                           \
    &ops::build_select_statement, build_select_statement, build_select_statement,                  \
    "SELECT of one table, joined with the metadata rows when asked and the table is not "          \
    "internal: (statement, list of values).")                                                      \
  X(SelectStatement, "_select_statement", SelectStatement,                                         \
    &ops::select_statement, select_statement, select_statement,                                    \
    "The plain SELECT around a select list: (statement, list of values).")                         \
  X(SelectWithMeta, "_select_with_internal_meta_statement", SelectWithMeta,                        \
    &ops::select_with_internal_meta_statement,                                                     \
    select_with_internal_meta_statement, select_with_internal_meta_statement,                      \
    "The SELECT of the class table as t1 joined with the metadata rows as t2: "                    \
    "(statement, list of values).")                                                                \
  X(BuildCount, "_build_count_statement", BuildCount,                                              \
    &ops::build_count_statement, build_count_statement, build_count_statement,                     \
    "COUNT of the rows matching the conditions: (statement, list of values).")                     \
  X(GetConditions, "_get_conditions_statement", GetConditions,                                     \
    &ops::get_conditions_statement, get_conditions_statement, get_conditions_statement,            \
    "The condition text of a tree (without WHERE) and its values in marker order.")                \
  X(GetFilter, "_get_filter_statement", GetFilter,                                                 \
    &ops::get_filter_statement, get_filter_statement, get_filter_statement,                        \
    "The condition of one filter and its parameter.")                                              \
  X(NestedFilter, "_nested_filter_statement", NestedFilter,                                        \
    &ops::nested_filter_statement, nested_filter_statement, nested_filter_statement,               \
    "The condition of a filter on a nested path and its parameter.")                               \
  X(ResolveNested, "_resolve_nested_field_name", ResolveNested,                                    \
    &ops::resolve_nested_field_name, resolve_nested_field_name, resolve_nested_field_name,         \
    "The SQL expression of a nested path; the empty text when it has none.")                       \
  X(BuildOrderBy, "_build_order_by_statement", OrderBy,                                            \
    &ops::build_order_by_statement, build_order_by_statement, order_by,                            \
    "The ORDER BY clause (with its leading blank), or the empty text.")                            \
  X(DescribeTable, "_describe_table", DescribeTable,                                               \
    &ops::describe_table, describe_table, describe_table,                                          \
    "The table's columns (name -> data type) in column order, read once per connection.")          \
  X(ProcessResult, "_process_result", ProcessResult,                                               \
    &ops::process_result, process_result, process_result,                                          \
    "The row dictionary of one result row.")                                                       \
  X(ProcessField, "_process_field", ProcessField,                                                  \
    &sql::process_field, process_field, process_field,                                             \
    "One column value, decoded.")                                                                  \
  X(BuildGroupBy, "_build_group_by_statement", GroupBy,                                            \
    nullptr, build_group_by_statement, order_by,                                                   \
    "The GROUP BY clause: the class table's key and every ordering expression.")
// clang-format on
