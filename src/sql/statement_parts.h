// Pieces of statement building shared by the builder's own operations (sql/ops.h:
// write_statements.cpp, conditions.cpp, nested_paths.cpp, select_statements.cpp) and
// those an engine writes in its own form (src/pg/statements.cpp, src/spark). Defined
// in statement_parts.cpp, the nested paths' in nested_paths.cpp.
#pragma once

#include "sql/builder.h"
#include "sql/dialect.h"
#include "sql/operator_template.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Exported from the core library (the state store's statements use them too).
#pragma GCC visibility push(default)

namespace orvane::sql::ops::detail {

using ItemList = std::vector<std::pair<nb::object, nb::object>>;

// A snapshot of a dict's items, so that hooks run while it is read cannot disturb
// the iteration.
ItemList dict_items(nb::handle d);
// The elements of a list, held while hooks run.
std::vector<nb::object> list_items(nb::handle l);
// Refuses a row that is not a dict (TypeError).
void require_dict_row(nb::handle row);
// One condition's parameter into the statement's list: none for NoValue, one per
// item for a list, else the value itself.
void add_param(std::vector<nb::object>& params, nb::handle param);
// `tmpl` when it is one of our own templates, whose C++ body runs; else null.
const OperatorTemplate* own_template(nb::handle tmpl);
// An operator template's condition text and parameter (our own templates in C++).
std::string template_statement(nb::handle tmpl, std::string_view field, nb::handle value,
                               std::string_view table, std::string_view sep);
nb::object template_value(nb::handle tmpl, nb::handle value);
// False for a value that one of our own templates cannot take (IN with anything
// but a flat array; see OperatorTemplate::accepts).
bool template_accepts(nb::handle tmpl, nb::handle value);
// Refuses, before anything is built, a value the template cannot take, naming the
// filter's field as `field_name()` gives it (made only then).
template <typename FieldName>
void check_template_value(nb::handle tmpl, nb::handle value, FieldName&& field_name) {
  if (!template_accepts(tmpl, value)) OperatorTemplate::refuse(field_name(), value);
}
// True when `param`, the parameter an operator template built, is a text holding a
// NUL and the template makes a pattern (it has a value template).
bool nul_in_pattern(nb::handle tmpl, nb::handle param);
// The ValueError of such a pattern, naming the filter's `field` and converted `value`.
[[noreturn]] void refuse_nul_pattern(std::string_view field, nb::handle value);
// Refuses, in a dialect whose LIKE ends its pattern at a NUL, a pattern holding one,
// naming the filter's field as `field_name()` gives it (made only then).
template <typename FieldName>
void check_pattern(const Dialect& d, nb::handle tmpl, nb::handle param, nb::handle value,
                   FieldName&& field_name) {
  if (d.like_ends_at_nul && nul_in_pattern(tmpl, param)) refuse_nul_pattern(field_name(), value);
}
// True when `param` is a text holding a NUL character.
bool holds_nul(nb::handle param);
// The ValueError of a nested filter's text holding a NUL, in a dialect whose JSON
// functions end a text there (Dialect::json_text_ends_at_nul), naming the filter's
// `field` and converted `value`.
[[noreturn]] void refuse_nested_nul(std::string_view field, nb::handle value);
// Refuses a nested filter's parameter `param` (the template's of `value`) that the
// dialect cannot compare: a LIKE pattern (check_pattern) or, where its JSON functions end
// a text at a NUL, a text holding one, naming the filter's field as `field_name()` gives it.
template <typename FieldName>
void check_nested_param(const Dialect& d, nb::handle tmpl, nb::handle param, nb::handle value,
                        FieldName&& field_name) {
  check_pattern(d, tmpl, param, value, field_name);
  if (d.json_text_ends_at_nul && holds_nul(param)) refuse_nested_nul(field_name(), value);
}
// The filter's field name of a nested path: "<field>__<nested fields>".
std::string nested_path(nb::handle field_name, nb::handle nested_fields);
// True when `obj` is a str equal to `text`.
bool text_equals(nb::handle obj, std::string_view text);
// The dialect's cast of a nested path's text for a compared value of type `value_type`
// (bool, int, float; anything else, or no type, reads the text as it is).
std::string_view cast_for(const Dialect& d, nb::handle value_type);
// Names of a query specifier's field list: each once, in code-point order. A name
// holding "__" (a nested path) is refused, naming it (ValueError).
std::vector<nb::object> sorted_names(nb::handle names, bool add_metadata);
// `item in container` (False for None).
bool contains(nb::handle container, nb::handle item);
// Conditions, ordering and paging: the tail shared by the select writers.
void append_tail(Builder& b, Statement& st, nb::handle table, nb::handle conditions,
                 nb::handle pagination, nb::handle order_by, Flags flags);
void append_page_clause(Builder& b, Statement& st, nb::handle pagination);

// The limit and offset of a number paginator's page (the offset 0 when it is None or
// 0); nothing for any other paginator, or one without a limit, which adds no page.
std::optional<std::pair<nb::object, nb::object>> page_bounds(nb::handle pagination);

// Refuses a cursor paginator: OrvaneConnectionError "Cursor pagination is not
// supported".
void refuse_cursor_pagination(nb::handle pagination);

// Refuses a lookup the operator map lacks: ValueError "Lookup '<lookup>' is not
// supported for this connection.".
[[noreturn]] void refuse_lookup(nb::handle lookup);

// Makes `name`, a column of the class table, the text a statement writes for it: as
// as_column writes it, and, where the statement joins the metadata rows (`joined`) and
// they have a column of that name too (Dialect::metadata_columns), qualified with the
// class table's alias ("t1." before it), which the engine would otherwise find in both
// tables. `what` names it in as_column's refusal.
void as_class_column(const Dialect& d, std::string& name, bool joined,
                     const char* what = "Field name");

// The column a selected name is read from (its checks included).
using ColumnOf = std::function<std::string(nb::handle name)>;

// The items of a select list of `names` (sorted, each once): `prefix` and the column
// `column_of` gives for the name, then " AS <name>" when `as_name`; the keyword
// `distinct_keyword` once at the head when any name is in `distinct`.
std::string select_items(const std::vector<nb::object>& names, nb::handle distinct,
                         std::string_view prefix, std::string_view distinct_keyword, bool as_name,
                         const ColumnOf& column_of);

// The key an ordering's field name is sorted by; the empty text for a field the
// statement cannot express, which gives no term.
using OrderKey = std::function<std::string(nb::handle field_name)>;

// The terms of an ORDER BY clause ("<key> ASC" or "<key> DESC" for each item of
// `order_by`, joined with ", "); the empty text for None or no term.
std::string order_terms(nb::handle order_by, const OrderKey& key_of,
                        std::string_view ascending = " ASC", std::string_view descending = " DESC");
// The same where an item may be sorted by several keys, in order (none: no term).
using OrderKeys = std::function<std::vector<std::string>(nb::handle field_name)>;
std::string order_terms(nb::handle order_by, const OrderKeys& keys_of, std::string_view ascending,
                        std::string_view descending);
// Writes the select list of a query specifier's `names` (already sorted), `prefix`
// before each column; `joined` for the form joined to the metadata table.
using SelectListWriter =
    std::function<SelectList(const std::vector<nb::object>& names, nb::handle distinct,
                             std::string_view prefix, bool joined)>;
// The select statement of every dialect: cursor pagination refused; on a model table
// joined to the metadata table when asked ("t1." columns or "t1.*", then the metadata
// field); otherwise "*" or the specifier's list. `list_of` writes the lists.
Statement select_with(Builder& b, nb::handle table, nb::handle query_specifier,
                      nb::handle conditions, nb::handle pagination, nb::handle order_by,
                      bool use_internal_meta_tables, const SelectListWriter& list_of);
// A select over the table alone: "SELECT <select_only> FROM <table>", the table
// between TABLE_SEPARATORs and followed by " <alias>" unless `alias` is empty, then
// the tail (conditions, ordering and page) written with `is_internal_table` and no
// metadata join.
Statement plain_select(Builder& b, nb::handle table, std::string_view select_only,
                       std::string_view alias, nb::handle conditions, nb::handle pagination,
                       nb::handle order_by, bool is_internal_table);
// "SELECT <select_only> FROM <table> AS t1 JOIN (<metadata select>) AS t2 ON ..." up to
// the WHERE clause.
std::string joined_select_head(Builder& b, nb::handle table, std::string_view select_only);
// What a class-version selector (`Versions` or its value as text) makes of a nested
// filter, within the dialect's `scope`: ALL drops the filter, LATEST on
// `_address__object_version` is the dialect's latest-version test; kNone for an
// ordinary filter, which the caller then builds.
enum class Selector : unsigned char { kNone, kAll, kLatest };
Selector version_selector(nb::handle field_name, nb::handle nested_fields, nb::handle value,
                          nb::handle value_type, VersionSelectors scope);

// The SQL expression of the nested path `nested_fields` under `field_name`, in the
// builder's dialect, for a compared value of `value_type` (null: text): a key column
// of the address, a column of the joined metadata rows, or the dialect's JSON path
// into the field's column; the empty text when the statement has no expression for
// it. `names` says which names go through `_fields_map` first.
std::string resolve_path(Builder& b, nb::handle table, nb::handle field_name,
                         nb::handle nested_fields, nb::handle value_type, Flags flags, Names names);

// The ORDER BY keys of the nested path `nested_fields` under `field_name`: the
// dialect's json_order of a JSON path where it has one and the object's resolver is a
// registered C++ body (the field through `_fields_map`, the path's keys as given);
// else the expression the object's `_resolve_nested_field_name` gives (none for the
// empty text).
std::vector<std::string> nested_order_keys(Builder& b, nb::handle table, nb::handle field_name,
                                           nb::handle nested_fields, Flags flags);

// The condition of a filter on a nested path and its parameter: the version
// selectors, then the template over the expression that the object's
// `_resolve_nested_field_name` gives (through `_fields_map` unless `names` is
// kAsGiven), cast as the dialect's `nested_cast` says. `checked`: the caller found
// no version selector in the filter and the template takes the value (neither is
// decided again).
Condition nested_filter(Builder& b, nb::handle table, nb::handle field_name,
                        nb::handle nested_fields, nb::handle sql_operator_template,
                        nb::handle value, nb::handle value_type, Flags flags, Names names,
                        bool checked);

}  // namespace orvane::sql::ops::detail

#pragma GCC visibility pop
