// The builder's own implementations of its operations. Each runs the operation
// itself in C++ and reaches every other operation, hook and dialect value through
// the Builder (that is, through the object). The wendrify module binds these as the
// methods of SqliteStatementsMixin; stores use the dispatching Builder methods of
// sql/builder.h instead.
#pragma once

#include "sql/builder.h"

#include <utility>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql::ops {

// The name mappings: every name maps to itself.
nb::object fields_map(Builder& b, nb::handle table, nb::handle field_name,
                      nb::handle class_version);
nb::object field_reverse_map(Builder& b, nb::handle table, nb::handle column,
                             nb::handle class_version);

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data);
// The same statement with its column names as `names` says (the builder's own: as
// given).
Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data, Names names);
// The same statement for the row whose (key, value) pairs `items` holds, in order;
// for callers that have the pairs without a dict.
Statement build_insert_statement(Builder& b, nb::handle table,
                                 const std::vector<std::pair<nb::object, nb::object>>& items,
                                 Names names = Names::kAsGiven);
Statement build_bulk_insert_statement(Builder& b, nb::handle table, nb::handle rows);
// The same statement for rows given as their (key, value) pairs, in order; every key
// an exact str, once per row.
using Rows = std::vector<std::vector<std::pair<nb::object, nb::object>>>;
Statement build_bulk_insert_statement(Builder& b, nb::handle table, const Rows& rows);
// The same statement for `count` rows that all have `columns` (exact str, each once)
// as their keys, in that order: `values` holds the rows' values, row after row.
Statement build_bulk_insert_statement(Builder& b, nb::handle table,
                                      const std::vector<nb::object>& columns, std::size_t count,
                                      const std::vector<PyObject*>& values);
// Narrowed to the newest matching row when `newest_row_only` (asked for by
// Builder::build_delete_newest_row_statement) and the dialect has row ids.
Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data,
                                 bool newest_row_only);
// The same statement with its key columns as `names` says (the builder's own: each
// through `_fields_map`).
Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data, Names names,
                                 bool newest_row_only);
// The text of a DELETE that a replacement of `_build_delete_statement` returned
// (Python's), narrowed to the newest matching row (the highest of the dialect's row
// id) when it has the form build_delete_statement writes for `table`; in any other
// form, or in a dialect without row ids, it comes back unchanged. For tables whose
// rows share their keys (the internal tables, keyed by partition key alone), so that
// undoing one write deletes one row.
std::string delete_newest_row_only(Builder& b, nb::handle table, std::string text);
Statement build_bulk_delete_statement(Builder& b, nb::handle table, nb::handle rows);

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                 bool use_internal_meta_tables);
Statement build_count_statement(Builder& b, nb::handle table, nb::handle conditions,
                                bool use_internal_meta_tables);
Statement select_statement(Builder& b, nb::handle table, std::string_view select_only,
                           nb::handle conditions, nb::handle pagination, nb::handle order_by,
                           bool is_internal_table);
Statement select_with_internal_meta_statement(Builder& b, nb::handle table,
                                              const SelectList& select_only, nb::handle conditions,
                                              nb::handle pagination, nb::handle order_by);

Statement get_conditions_statement(Builder& b, nb::handle table, nb::handle conditions, Flags flags,
                                   bool is_grouped);
Condition get_filter_statement(Builder& b, nb::handle table, nb::handle filter_item, Flags flags);
Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags,
                                  bool checked);
std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type, Flags flags);
std::string build_order_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags);
// The terms of that clause, without its " ORDER BY " head ("" when it has none).
std::string order_by_terms(Builder& b, nb::handle table, nb::handle order_by, Flags flags);

nb::object describe_table(Builder& b, nb::handle table);
// The description of `table` as describe_table reads it, for a caller that only reads
// it: with `kept`, the memo's own copy of the memoised one, which nothing else is given,
// so that it never changes (a caller's changes to the dict describe_table gave do not
// reach it) and stays one object until the table is described again; otherwise (a
// description not memoised) the one just read.
struct Described {
  nb::object columns;
  bool kept = false;
};
Described own_description(Builder& b, nb::handle table);
nb::object process_result(Builder& b, nb::handle table, nb::handle result,
                          nb::handle table_description);

}  // namespace orvane::sql::ops

#pragma GCC visibility pop
