// The statement operations the PostgreSQL stores write in their own form.
#include "pg/statements.h"

#include "pg/dialect.h"

#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

#include <nanobind/stl/string.h>

namespace orvane::pg {

using sql::kModelTableAlias;
using sql::Names;
namespace ops = sql::ops;

using ops::detail::append_page_clause;
using ops::detail::contains;
using ops::detail::joined_select_head;
using ops::detail::list_items;
using ops::detail::nested_filter;
using ops::detail::resolve_path;
using ops::detail::select_with;
using py::make_str;

namespace {

// The name written for `name` (a Python str): as given (the historical store), or as
// the column name the object's `_fields_map` gives for it with Versions.LATEST (the
// immutable store: Names::kAll).
std::string name_of(Builder& b, nb::handle table, nb::handle name, Names names) {
  return py::text_of(names == Names::kAll ? b.fields_map(table, name) : nb::borrow(name));
}

}  // namespace

// ---------------------------------------------------------------- writes

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data) {
  // The plain store passes Names::kAsGiven, so the data's keys are written exactly as given;
  // mapped::build_insert_statement differs only in passing Names::kAll.
  return ops::build_insert_statement(b, table, data, Names::kAsGiven);
}

// Bulk insert takes no Names argument and has no mapped form, so both stores share this one.
Statement build_bulk_insert_statement(Builder& b, nb::handle table, nb::handle rows) {
  return ops::build_bulk_insert_statement(b, table, rows);
}

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data,
                                 bool newest_row_only) {
  // newest_row_only reaches the shared delete unchanged; only the naming rule is chosen here.
  return ops::build_delete_statement(b, table, data, Names::kAsGiven, newest_row_only);
}

// ---------------------------------------------------------------- selects

namespace {

// The select list of `names` (field names) after `prefix`, each written as its name
// (see Names), which must be a plain identifier, quoted where the server would not read
// it bare as that column (sql::as_column). The names marked distinct are
// gathered into one "DISTINCT ON (...)" at the head: the server keeps one row per
// distinct value of those fields.
SelectList select_list(Builder& b, nb::handle table, nb::handle distinct,
                       const std::vector<nb::object>& names, std::string_view prefix,
                       Names naming) {
  // `items` gets every reference, and `on` gets only the distinct ones, in the same order as the
  // names.
  std::string items, on;
  for (const nb::object& name : names) {
    std::string column = name_of(b, table, name, naming);
    // The name's bytes are checked before as_column gives the column its written form, which `ref`
    // then copies after the prefix.
    sql::check_name_bytes(b.dialect(), column, "Field name");
    sql::as_column(b.dialect(), column);
    std::string ref(prefix);
    ref += column;
    if (!items.empty()) items += ", ";
    items += ref;
    // The test uses the original Python name, not the written column, so under Names::kAll
    // `distinct` still holds field names.
    if (contains(distinct, name)) {
      if (!on.empty()) on += ", ";
      on += ref;
    }
  }
  if (on.empty()) return SelectList{std::move(items)};
  // Example: names a and b, distinct {b}, prefix "t." and bare columns give "DISTINCT ON (t.b)
  // t.a, t.b".
  SelectList list{"DISTINCT ON (" + on + ") " + items};
  // The expressions are kept apart so that select_with_internal_meta_statement can begin its ORDER
  // BY with them.
  list.distinct_on = std::move(on);
  return list;
}

Statement select(Builder& b, nb::handle table, nb::handle query_specifier, nb::handle conditions,
                 nb::handle pagination, nb::handle order_by, bool use_internal_meta_tables,
                 Names naming) {
  // select_with supplies the names, the distinct set and the prefix; this dialect ignores the
  // trailing bool.
  return select_with(
      b, table, query_specifier, conditions, pagination, order_by, use_internal_meta_tables,
      [&](const std::vector<nb::object>& names, nb::handle distinct, std::string_view prefix,
          bool) { return select_list(b, table, distinct, names, prefix, naming); });
}

std::string group_by(Builder& b, nb::handle table, nb::handle order_by, Flags flags, Names naming) {
  // The list always starts with the two key columns of the model alias; each order_by field is
  // added after them. Under GROUP BY, the server accepts an ORDER BY expression only if it is
  // grouped or aggregated.
  std::string s = " GROUP BY ";
  s += kModelTableAlias;
  s += ".partition_key, ";
  s += kModelTableAlias;
  s += ".range_key";
  // A missing or None order_by leaves only the key columns; an empty list gives the same text.
  if (!order_by.is_valid() || order_by.is_none()) return s;
  for (const nb::object& item : list_items(order_by)) {
    nb::object field_name = item.attr("field_name");
    std::string name = py::text_of(field_name);
    // A "__" splits a nested path. For example, "data__a__b" resolves the field "data" with the
    // nested keys "a__b" through the builder's hook.
    std::size_t split = name.find("__");
    s += ", ";
    if (split != std::string::npos) {
      // Only the part before the first "__" is checked here; the rest goes to the resolver.
      sql::check_name_bytes(b.dialect(), std::string_view(name).substr(0, split), "Field name");
      std::string expression = b.resolve_nested_field_name(
          table, make_str(std::string_view(name).substr(0, split)),
          make_str(std::string_view(name).substr(split + 2)), nb::handle(), flags);
      // Under Names::kAll, the whole resolved expression goes through fields_map, not just its
      // field.
      s += name_of(b, table, make_str(expression), naming);
    } else {
      std::string column = name_of(b, table, field_name, naming);
      sql::check_name_bytes(b.dialect(), column, "Field name");
      // A plain field is written as a class-table column, in the form that
      // flags.use_internal_meta_tables selects.
      ops::detail::as_class_column(b.dialect(), column, flags.use_internal_meta_tables);
      s += column;
    }
  }
  return s;
}

}  // namespace

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                 bool use_internal_meta_tables) {
  return select(b, table, query_specifier, conditions, pagination, order_by,
                use_internal_meta_tables, Names::kAsGiven);
}

Statement select_with_internal_meta_statement(Builder& b, nb::handle table,
                                              const SelectList& select_only, nb::handle conditions,
                                              nb::handle pagination, nb::handle order_by) {
  // The same flags go to the conditions, GROUP BY and ORDER BY, so all three write their columns
  // alike.
  const Flags flags{false, true};
  Statement st;
  std::string& s = st.text;
  s = joined_select_head(b, table, select_only.text);
  if (conditions.is_valid() && !conditions.is_none()) {
    Statement where = b.get_conditions_statement(table, conditions, flags);
    // The parameters are taken even when the condition text comes back empty and no WHERE is
    // written.
    st.params = std::move(where.params);
    if (!where.text.empty()) {
      s += " WHERE ";
      s += where.text;
    }
  }
  // A count reads one row over all joined rows; every other select groups the joined
  // metadata rows by the class table's key.
  if (!select_only.is_count) s += b.build_group_by_statement(table, order_by, flags);
  // Rows kept by DISTINCT ON are the first of each distinct value in the order, which
  // must begin with the distinct expressions.
  std::string_view distinct_on = select_only.distinct_on;
  // This test uses truthiness, so an empty order list adds no ORDER BY here, while group_by checks
  // only for None.
  const bool ordered = order_by.is_valid() && py::truthy(order_by);
  if (distinct_on.empty()) {
    if (ordered) s += b.build_order_by_statement(table, order_by, flags);
  } else {
    // Example: with distinct_on "t.b" and ordering on a, this writes " ORDER BY t.b, " followed by
    // the terms for a. Without any ordering it writes " ORDER BY t.b" alone.
    s += " ORDER BY ";
    s.append(distinct_on);
    if (ordered) {
      std::string terms = b.order_by_terms(table, order_by, flags);
      if (!terms.empty()) {
        s += ", ";
        s += terms;
      }
    }
  }
  // The page clause goes last, after any ORDER BY, and it may add its own parameters to `st`.
  append_page_clause(b, st, pagination);
  return st;
}

std::string build_group_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags) {
  return group_by(b, table, order_by, flags, Names::kAsGiven);
}

SelectList select_list_of_text(std::string_view text) {
  constexpr std::string_view kCount = "COUNT(", kDistinctOn = "DISTINCT ON (";
  SelectList list;
  list.text = text;
  // Example: "COUNT(*)" sets is_count. For "DISTINCT ON (t.b) t.a", the first ") " after the
  // prefix gives distinct_on "t.b"; with no ") " it stays empty.
  list.is_count = text.substr(0, kCount.size()) == kCount;
  if (text.substr(0, kDistinctOn.size()) == kDistinctOn) {
    std::size_t close = text.find(") ", kDistinctOn.size());
    if (close != std::string_view::npos)
      list.distinct_on = text.substr(kDistinctOn.size(), close - kDistinctOn.size());
  }
  return list;
}

// ---------------------------------------------------------------- nested paths

std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  // The plain store resolves paths with names as given; the mapped form differs only in
  // Names::kAll.
  return resolve_path(b, table, field_name, nested_fields, value_type, flags, Names::kAsGiven);
}

Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags,
                                  bool checked) {
  // `checked` is passed to the shared nested_filter unchanged.
  return nested_filter(b, table, field_name, nested_fields, sql_operator_template, value,
                       value_type, flags, Names::kAsGiven, checked);
}

// ---------------------------------------------------------------- mapped names

namespace mapped {

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data) {
  // The mapped forms mirror the plain ones above but with Names::kAll, so every written field name
  // comes from fields_map.
  return ops::build_insert_statement(b, table, data, Names::kAll);
}

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data,
                                 bool newest_row_only) {
  return ops::build_delete_statement(b, table, data, Names::kAll, newest_row_only);
}

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                 bool use_internal_meta_tables) {
  // Selected names, the distinct names and the select list all use the mapped column names.
  return select(b, table, query_specifier, conditions, pagination, order_by,
                use_internal_meta_tables, Names::kAll);
}

std::string build_group_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags) {
  // Both the key columns and the grouped fields follow the same shared rules; only the naming
  // differs.
  return group_by(b, table, order_by, flags, Names::kAll);
}

std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  return resolve_path(b, table, field_name, nested_fields, value_type, flags, Names::kAll);
}

Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags,
                                  bool checked) {
  return nested_filter(b, table, field_name, nested_fields, sql_operator_template, value,
                       value_type, flags, Names::kAll, checked);
}

}  // namespace mapped

// ---------------------------------------------------------------- operators

nb::dict operator_map(nb::handle lookup, nb::handle template_class) {
  // The shared operator_map builds the map for kPostgres. The factory creates each template by
  // calling the class `cls` with tmpl, vt and mod.
  return sql::operator_map(kPostgres, lookup, template_class,
                           [](nb::handle cls, nb::handle tmpl, nb::handle vt, nb::handle mod) {
                             return nb::borrow(cls)(tmpl, vt, mod);
                           });
}

}  // namespace orvane::pg
