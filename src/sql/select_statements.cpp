// The builder's selects: ordering, the select of one table (joined with the metadata
// rows when asked) and the count.
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

namespace orvane::sql::ops {

using py::make_str;

namespace detail {

// The select list of the given names: each through `_fields_map`, after `prefix`, bare
// where the engine reads it so (as_column); the keyword `distinct_keyword` once at
// the head when any selected name is marked distinct.
static std::string select_list(Builder& b, nb::handle table, const std::vector<nb::object>& names,
                               nb::handle distinct, std::string_view prefix,
                               std::string_view distinct_keyword) {
  // select_items is called with as_name false, so no column gets an " AS" alias. The lambda maps
  // each selected name to its column text, and select_items places `prefix` before each one.
  return select_items(names, distinct, prefix, distinct_keyword, false, [&](nb::handle name) {
    std::string column = py::text_of(b.fields_map(table, name));
    // The name is checked as fields_map returned it, before as_column rewrites it for the engine.
    check_name_bytes(b.dialect(), column, "Field name");
    as_column(b.dialect(), column);
    return column;
  });
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- ordering

std::string order_by_terms(Builder& b, nb::handle table, nb::handle order_by, Flags flags) {
  // Turns one ordering's field name into its keys. A nested path splits at its first "__", so
  // "data__x__y" becomes the field "data" and the rest "x__y". nested_order_keys builds the keys
  // from those two parts. A plain name always gives exactly one key.
  const OrderKeys keys_of = [&](nb::handle field_name) {
    std::string name = py::text_of(field_name);
    size_t split = name.find("__");
    if (split != std::string::npos) {
      check_name_bytes(b.dialect(), std::string_view(name).substr(0, split), "Field name");
      std::vector<std::string> keys =
          nested_order_keys(b, table, make_str(std::string_view(name).substr(0, split)),
                            make_str(std::string_view(name).substr(split + 2)), flags);
      // Each nested key also goes through fields_map. Unlike the plain name below, it gets no
      // as_class_column qualification.
      for (std::string& key : keys) key = py::text_of(b.fields_map(table, make_str(key)));
      return keys;
    }
    std::string key = py::text_of(b.fields_map(table, field_name));
    check_name_bytes(b.dialect(), key, "Field name");
    // With the metadata join on, a name matching a metadata column is qualified with the model
    // alias. This keeps it from being ambiguous between the two joined tables.
    as_class_column(b.dialect(), key, flags.use_internal_meta_tables);
    return std::vector<std::string>{std::move(key)};
  };
  // order_terms writes each key followed by the dialect's ascending or descending text.
  return order_terms(order_by, keys_of, b.dialect().order_ascending, b.dialect().order_descending);
}

std::string build_order_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags) {
  std::string terms = order_by_terms(b, table, order_by, flags);
  // Both a missing ordering and one whose keys were all empty give an empty string. That lets
  // callers append the result without checking it.
  if (terms.empty()) return "";
  return " ORDER BY " + terms;
}

// ---------------------------------------------------------------- selects

Statement detail::select_with(Builder& b, nb::handle table, nb::handle query_specifier,
                              nb::handle conditions, nb::handle pagination, nb::handle order_by,
                              bool use_internal_meta_tables, const SelectListWriter& list_of) {
  // Cursor pagination is rejected before any text is built. Every select made through select_with
  // therefore fails fast on it.
  refuse_cursor_pagination(pagination);
  // Internal tables are never joined with the metadata rows.
  const bool internal = is_internal_table_name(py::Text(table));
  const bool has_spec = query_specifier.is_valid() && !query_specifier.is_none();

  // This is the joined form, used when meta tables are asked for on a model table. Selected
  // columns carry the model alias and, through joined=true, the upper-case DISTINCT.
  if (use_internal_meta_tables && !internal) {
    SelectList list;
    if (has_spec) {
      // add_metadata is false here because the joined form appends the metadata select field
      // itself, below.
      std::vector<nb::object> names = sorted_names(query_specifier.attr("only"), false);
      std::string prefix(kModelTableAlias);
      prefix += '.';
      list = list_of(names, query_specifier.attr("distinct"), prefix, true);
    }
    // With no specifier, or an empty `only`, the list falls back to every model column. For
    // example it becomes "<alias>.*, " followed by the metadata select field.
    if (list.text.empty()) {
      list.text = kModelTableAlias;
      list.text += ".*";
    }
    list.text += ", ";
    list.text.append(b.metadata_select_field());
    return b.select_with_internal_meta_statement(table, list, conditions, pagination, order_by);
  }

  SelectList list{"*"};
  if (has_spec) {
    nb::object only = query_specifier.attr("only");
    // A falsy `only` keeps "*". For a model table, sorted_names also adds the metadata field to
    // the names selected.
    if (py::truthy(only))
      list = list_of(sorted_names(only, !internal), query_specifier.attr("distinct"), "", false);
  }
  return b.select_statement(table, list.text, conditions, pagination, order_by, internal);
}

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                 bool use_internal_meta_tables) {
  return detail::select_with(
      b, table, query_specifier, conditions, pagination, order_by, use_internal_meta_tables,
      [&](const std::vector<nb::object>& names, nb::handle distinct, std::string_view prefix,
          bool joined) {
        // The keyword keeps its trailing space because select_items inserts it directly in front
        // of the first item.
        return SelectList{detail::select_list(b, table, names, distinct, prefix,
                                              joined ? "DISTINCT " : "distinct ")};
      });
}

Statement build_count_statement(Builder& b, nb::handle table, nb::handle conditions,
                                bool use_internal_meta_tables) {
  const bool internal = is_internal_table_name(py::Text(table));
  // A joined count counts the model rows by their quoted primary key, giving
  // "COUNT(<alias>.<pk>)".
  if (use_internal_meta_tables && !internal) {
    SelectList list{"COUNT(", true};
    list.text += kModelTableAlias;
    list.text += '.';
    append_quoted(list.text, py::to_str(fw::primary_key()), b.column_separator());
    list.text += ')';
    // Empty handles for pagination and ordering make append_tail skip both, so a count never has
    // ORDER BY or paging.
    return b.select_with_internal_meta_statement(table, list, conditions, nb::handle(),
                                                 nb::handle());
  }
  return b.select_statement(table, "COUNT(*)", conditions, nb::handle(), nb::handle(), internal);
}

Statement detail::plain_select(Builder& b, nb::handle table, std::string_view select_only,
                               std::string_view alias, nb::handle conditions, nb::handle pagination,
                               nb::handle order_by, bool is_internal_table) {
  // Builds "SELECT <list> FROM <quoted table>", adds " <alias>" only when an alias is given, then
  // adds the shared tail.
  Statement st;
  st.text = "SELECT ";
  st.text.append(select_only);
  st.text += " FROM ";
  append_quoted(st.text, py::Text(table), b.table_separator());
  if (!alias.empty()) {
    st.text += ' ';
    st.text.append(alias);
  }
  // The second flag is false here, while the joined writer passes true.
  append_tail(b, st, table, conditions, pagination, order_by, Flags{is_internal_table, false});
  return st;
}

Statement select_statement(Builder& b, nb::handle table, std::string_view select_only,
                           nb::handle conditions, nb::handle pagination, nb::handle order_by,
                           bool is_internal_table) {
  // This is the unaliased form of plain_select.
  return plain_select(b, table, select_only, "", conditions, pagination, order_by,
                      is_internal_table);
}

Statement select_with_internal_meta_statement(Builder& b, nb::handle table,
                                              const SelectList& select_only, nb::handle conditions,
                                              nb::handle pagination, nb::handle order_by) {
  Statement st;
  // The head already holds the JOIN with the metadata subquery, so the tail's WHERE, ORDER BY and
  // paging apply to the joined rows.
  st.text = joined_select_head(b, table, select_only.text);
  append_tail(b, st, table, conditions, pagination, order_by, Flags{false, true});
  return st;
}

}  // namespace orvane::sql::ops
