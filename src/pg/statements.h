// The statement operations that the PostgreSQL stores write in their own form
// (double-quoted names, "%s" markers, JSON operators and casts, metadata folded into
// one JSON object with GROUP BY, DISTINCT ON), over the texts of the dialect kPostgres
// (sql/dialect.h). Each takes a Builder for the connection object and reaches every
// other operation, hook and dialect value through it, as the builder's own
// operations do (sql/ops.h); the store modules bind them as their hooks' bodies
// (sql/methods.h).
#pragma once

#include "sql/builder.h"

#include <string>
#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::pg {

using sql::Builder;
using sql::Condition;
using sql::Flags;
using sql::SelectList;
using sql::Statement;

// The operator map of the dialect (Lookup -> SqlOperatorTemplate), in lookup order,
// with "%s" markers; `lookup` is the framework's Lookup and `template_class`
// SqlOperatorTemplate. The case-insensitive lookups upper-case the value on the
// server, as they do the column, so that both sides agree for every character.
nb::dict operator_map(nb::handle lookup, nb::handle template_class);

// Writes: table between TABLE_SEPARATORs, columns between double quotes.
Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data);
Statement build_bulk_insert_statement(Builder& b, nb::handle table, nb::handle rows);
Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data,
                                 bool newest_row_only);

// Reads.
Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                 bool use_internal_meta_tables);
Statement select_with_internal_meta_statement(Builder& b, nb::handle table,
                                              const SelectList& select_only, nb::handle conditions,
                                              nb::handle pagination, nb::handle order_by);
std::string build_group_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags);
// A select list that comes in as text (from Python), for the joined select above: a
// leading "COUNT(" counts, a leading "DISTINCT ON (<expressions>) " keeps the rows
// distinct on those expressions.
SelectList select_list_of_text(std::string_view text);

// Nested paths: a key column, a metadata column, or a JSON path read with -> and a
// final ->> and cast by the compared value's type.
std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type, Flags flags);
Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags,
                                  bool checked);

// The immutable store's forms of the statements above: every field name they write
// (a key of the data, a selected or grouped field, a nested path's field and keys,
// the whole column expression of a path) is written as the column name that the
// object's `_fields_map` gives for it with Versions.LATEST.
namespace mapped {
Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data);
Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data,
                                 bool newest_row_only);
Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                 bool use_internal_meta_tables);
std::string build_group_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags);
std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type, Flags flags);
Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags,
                                  bool checked);
}  // namespace mapped

}  // namespace orvane::pg

#pragma GCC visibility pop
