// The PostgreSQL dialect's statement operations.
#include "sql/postgres.h"

#include "json/json.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/statement_parts.h"

#include <nanobind/stl/string.h>

namespace orvane::sql::postgres {

using namespace ops::detail;
using py::make_str;

namespace {

constexpr std::string_view kDoubleQuote = "\"";

// alias."name" with the double quote doubled inside.
std::string quoted_on(std::string_view alias, std::string_view name) {
  // Only the name is quoted and the alias is written bare, so an alias of m and a name of a"b give
  // m."a""b", the form the metadata and model columns take in resolve.
  std::string s(alias);
  s += '.';
  append_quoted(s, name, kDoubleQuote);
  return s;
}

// Leaves the text open after the opening parenthesis for the caller's column list. The table is
// quoted with the builder's table_separator, not with kDoubleQuote as the columns are.
std::string insert_head(Builder& b, nb::handle table) {
  std::string s = "INSERT INTO ";
  append_quoted(s, py::str_view(table), b.table_separator());
  s += " (";
  return s;
}

// How a statement writes the names the caller gives: as they are (the historical
// store), or as the column names the object's `_fields_map` gives for them with
// Versions.LATEST (the immutable store).
enum class Names : bool { kAsGiven, kMapped };

// The name written for `name` (a Python str).
std::string name_of(Builder& b, nb::handle table, nb::handle name, Names names) {
  // In kMapped the name goes through b.fields_map for this table; either way the result is made a
  // std::string with py::to_str.
  return py::to_str(names == Names::kMapped ? b.fields_map(table, name) : nb::borrow(name));
}

// Takes text that is already built, such as a resolved path expression. In kMapped a Python str is
// made from it before the lookup.
std::string name_of(Builder& b, nb::handle table, std::string_view name, Names names) {
  if (names == Names::kAsGiven) return std::string(name);
  return py::to_str(b.fields_map(table, make_str(name)));
}

Statement insert(Builder& b, nb::handle table, nb::handle data, Names names) {
  // The dict's items are taken once, so the columns, the markers and the params below all follow
  // one order.
  ItemList items = dict_items(data);
  Statement st;
  std::string& s = st.text;
  s = insert_head(b, table);
  std::string markers;
  // Columns and markers grow in the same loop, so the i-th "%s" stands for the i-th column: {"a":
  // 1, "b": 2} gives ("a", "b") VALUES (%s, %s), and the params follow in the same order.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) {
      s += ", ";
      markers += ", ";
    }
    append_quoted(s, name_of(b, table, items[i].first, names), kDoubleQuote);
    markers += "%s";
  }
  s += ") VALUES (";
  s += markers;
  s += ')';
  st.params.reserve(items.size());
  // Each value is turned into a parameter by b.to_sql_value, in item order, so it matches its
  // marker.
  for (auto& kv : items) st.params.push_back(b.to_sql_value(kv.second));
  return st;
}

Statement delete_rows(Builder& b, nb::handle table, nb::handle data, Names names) {
  ItemList items = dict_items(data);
  Statement st;
  std::string& s = st.text;
  s = "DELETE FROM ";
  append_quoted(s, py::str_view(table), b.table_separator());
  s += " WHERE ";
  // Every item becomes an equality, joined with AND: {"a": 1, "b": 2} gives WHERE "a" = %s AND "b"
  // = %s, with two params.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += " AND ";
    append_quoted(s, name_of(b, table, items[i].first, names), kDoubleQuote);
    s += " = %s";
  }
  st.params.reserve(items.size());
  for (auto& kv : items) st.params.push_back(b.to_sql_value(kv.second));
  return st;
}

}  // namespace

// ---------------------------------------------------------------- writes

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data) {
  return insert(b, table, data, Names::kAsGiven);
}

// One statement holds every row as its own group of markers. Every group has the same columns: the
// keys of all rows together.
Statement build_bulk_insert_statement(Builder& b, nb::handle table, nb::handle rows) {
  std::vector<nb::object> row_list = list_items(rows);
  // The union of the rows' keys, each once, in order of first appearance.
  nb::dict column_set;
  for (const nb::object& row : row_list) {
    // Each row must be a dict before PyDict_Next reads its keys.
    require_dict_row(row);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Only the keys matter, so each is stored with None. PyDict_SetDefault keeps a key that is
    // already there, which keeps its first place.
    while (PyDict_Next(row.ptr(), &pos, &k, &v))
      if (!PyDict_SetDefault(column_set.ptr(), k, Py_None)) throw nb::python_error();
  }
  ItemList columns = dict_items(column_set);

  Statement st;
  std::string& s = st.text;
  s = insert_head(b, table);
  std::string group = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      s += ", ";
      group += ", ";
    }
    // Bulk column names are always written as given; this path never goes through fields_map.
    append_quoted(s, py::to_str(columns[i].first), kDoubleQuote);
    group += "%s";
  }
  group += ')';
  s += ") VALUES ";
  // Each row adds one group and, after the first row, a ", " separator, hence group.size() + 2 per
  // row.
  s.reserve(s.size() + row_list.size() * (group.size() + 2));
  for (std::size_t r = 0; r < row_list.size(); ++r) {
    if (r) s += ", ";
    s += group;
  }
  st.params.reserve(row_list.size() * columns.size());
  // Params go row by row and column by column, matching the markers: rows [{"a": 1}, {"b": 2}]
  // give columns a, b and params 1, None, None, 2.
  for (const nb::object& row : row_list) {
    for (auto& column : columns) {
      // GetItemWithError tells a missing key, which gives None so every marker still has a value,
      // from a lookup that raised.
      PyObject* v = PyDict_GetItemWithError(row.ptr(), column.first.ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
      st.params.push_back(b.to_sql_value(v ? nb::handle(v) : nb::handle(Py_None)));
    }
  }
  return st;
}

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data) {
  return delete_rows(b, table, data, Names::kAsGiven);
}

nb::object process_value_before_insert(nb::handle value, nb::handle data_type) {
  // A data_type that is not a str raises TypeError, naming the type it got.
  if (!PyUnicode_Check(data_type.ptr())) {
    PyErr_Format(PyExc_TypeError, "data_type must be str, not %.100s",
                 Py_TYPE(data_type.ptr())->tp_name);
    throw nb::python_error();
  }
  // Only for the json type, and only for str or int values, does the value go through json::dumps.
  // Any other value, dicts and lists included, is returned as it is.
  if (py::str_view(data_type) == "json" &&
      (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())))
    return json::dumps(value);
  return nb::borrow(value);
}

// ---------------------------------------------------------------- selects

namespace {

// The select list of `names` (field names) after `prefix`, each written as its name
// (see Names), which must be a plain identifier. The names marked distinct are
// gathered into one "DISTINCT ON (...)" at the head: the server keeps one row per
// distinct value of those fields.
std::string select_list(Builder& b, nb::handle table, nb::handle distinct,
                        const std::vector<nb::object>& names, std::string_view prefix,
                        Names naming) {
  // Both lists are built in one pass, so the DISTINCT ON expressions keep their select-list order.
  // Names [a, b] with b distinct and prefix m. give DISTINCT ON (m.b) m.a, m.b.
  std::string items, on;
  for (const nb::object& name : names) {
    std::string column = name_of(b, table, name, naming);
    // The column is written without quotes after the prefix, so it has to pass check_plain_name.
    check_plain_name(column);
    std::string ref(prefix);
    ref += column;
    if (!items.empty()) items += ", ";
    items += ref;
    if (contains(distinct, name)) {
      if (!on.empty()) on += ", ";
      on += ref;
    }
  }
  if (on.empty()) return items;
  return "DISTINCT ON (" + on + ") " + items;
}

constexpr std::string_view kDistinctOn = "DISTINCT ON (";

// The expressions of a leading "DISTINCT ON (...)" of a select list; empty without.
std::string_view distinct_on_of(std::string_view select_only) {
  // Reads back the form select_list writes. The first ") " after the opening ends the list, so
  // "DISTINCT ON (m.b) m.a" gives "m.b"; text without that closing gives empty.
  if (select_only.substr(0, kDistinctOn.size()) != kDistinctOn) return {};
  std::size_t close = select_only.find(") ", kDistinctOn.size());
  if (close == std::string_view::npos) return {};
  return select_only.substr(kDistinctOn.size(), close - kDistinctOn.size());
}

Statement select(Builder& b, nb::handle table, nb::handle query_specifier, nb::handle conditions,
                 nb::handle pagination, nb::handle order_by, bool use_internal_meta_tables,
                 Names naming) {
  // The lambda is select_with's way to build the select list; its last (bool) argument is not used
  // here.
  return select_with(b, table, query_specifier, conditions, pagination, order_by,
                     use_internal_meta_tables,
                     [&](const std::vector<nb::object>& names, nb::handle distinct,
                         std::string_view prefix, bool) {
                       return select_list(b, table, distinct, names, prefix, naming);
                     });
}

std::string group_by(Builder& b, nb::handle table, nb::handle order_by, Flags flags,
                     Names naming) {
  // The group always starts with the model table's partition_key and range_key; each order_by
  // field is then added after them.
  std::string s = " GROUP BY ";
  s += kModelTableAlias;
  s += ".partition_key, ";
  s += kModelTableAlias;
  s += ".range_key";
  // With no order_by, or a None one, the group holds only the two keys.
  if (!order_by.is_valid() || order_by.is_none()) return s;
  for (const nb::object& item : list_items(order_by)) {
    nb::object field_name = item.attr("field_name");
    std::string name = py::to_str(field_name);
    // A "__" splits a field from its nested path. "data__x" is resolved as field data, path x,
    // with no value type, and the result then goes through name_of.
    std::size_t split = name.find("__");
    s += ", ";
    if (split != std::string::npos) {
      s += name_of(b, table,
                   b.resolve_nested_field_name(
                       table, make_str(std::string_view(name).substr(0, split)),
                       make_str(std::string_view(name).substr(split + 2)), nb::handle(), flags),
                   naming);
    } else {
      // A plain field is written unquoted, so its column must pass check_plain_name.
      std::string column = name_of(b, table, field_name, naming);
      check_plain_name(column);
      s += column;
    }
  }
  return s;
}

}  // namespace

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination,
                                 nb::handle order_by, bool use_internal_meta_tables) {
  return select(b, table, query_specifier, conditions, pagination, order_by,
                use_internal_meta_tables, Names::kAsGiven);
}

Statement select_with_internal_meta_statement(Builder& b, nb::handle table,
                                              std::string_view select_only,
                                              nb::handle conditions, nb::handle pagination,
                                              nb::handle order_by) {
  const Flags flags{false, true};
  Statement st;
  std::string& s = st.text;
  s = joined_select_head(b, table, select_only);
  // The params come only from the conditions. A condition statement with no text adds no WHERE.
  if (conditions.is_valid() && !conditions.is_none()) {
    Statement where = b.get_conditions_statement(table, conditions, flags);
    st.params = std::move(where.params);
    if (!where.text.empty()) {
      s += " WHERE ";
      s += where.text;
    }
  }
  // A count reads one row over all joined rows; every other select groups the joined
  // metadata rows by the class table's key.
  if (select_only.substr(0, 6) != "COUNT(") s += b.build_group_by_statement(table, order_by, flags);
  // Rows kept by DISTINCT ON are the first of each distinct value in the order, which
  // must begin with the distinct expressions.
  std::string_view distinct_on = distinct_on_of(select_only);
  std::string order;
  // py::truthy means an empty order_by adds no ORDER BY.
  if (order_by.is_valid() && py::truthy(order_by))
    order = b.build_order_by_statement(table, order_by, flags);
  // The distinct expressions go first and the caller's terms follow, with their own " ORDER BY "
  // cut off. "m.b" with " ORDER BY m.a DESC" gives " ORDER BY m.b, m.a DESC".
  if (!distinct_on.empty()) {
    std::string terms = " ORDER BY ";
    terms.append(distinct_on);
    if (!order.empty()) {
      terms += ", ";
      terms.append(std::string_view(order).substr(std::string_view(" ORDER BY ").size()));
    }
    order = std::move(terms);
  }
  s += order;
  // The page clause comes last, after the ordering; it is given the statement, whose params
  // already hold the conditions'.
  append_page_clause(b, st, pagination);
  return st;
}

std::string build_group_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags) {
  return group_by(b, table, order_by, flags, Names::kAsGiven);
}

// ---------------------------------------------------------------- nested paths

namespace {

std::string resolve(Builder& b, nb::handle table, nb::handle field_name, nb::handle nested_fields,
                    nb::handle value_type, Flags flags, Names naming) {
  std::string field = py::to_str(field_name);
  std::string rest = py::to_str(nested_fields);
  std::string column;
  // For an internal table the field is the column as it stands, with no alias and no mapping by
  // fields_map.
  if (flags.is_internal_table) {
    column = field;
  } else if (field == kAddressField && (rest == "object_id" || !flags.use_internal_meta_tables ||
                                        rest == "object_version")) {
    if (rest == "object_id") {
      std::string pk = py::to_str(fw::primary_key());
      return flags.use_internal_meta_tables ? quoted_on(kModelTableAlias, pk) : pk;
    }
    // Without the metadata join only the object id has a column.
    if (!flags.use_internal_meta_tables) return "";
    return quoted_on(kModelTableAlias, py::to_str(fw::secondary_key()));
  } else if (flags.use_internal_meta_tables && field == kMetadataField) {
    // The first segment of the path names the metadata column. "address__class_version" reads the
    // address column and keeps class_version as the path. Without "__" the metadata column is
    // returned with no JSON path and no cast.
    std::size_t split = rest.find("__");
    if (split == std::string::npos) return quoted_on(kMetadataTableAlias, rest);
    column = quoted_on(kMetadataTableAlias, std::string_view(rest).substr(0, split));
    rest = rest.substr(split + 2);
  } else {
    // Any other field is a model-table column, named through name_of before it is aliased.
    column = quoted_on(kModelTableAlias, name_of(b, table, field_name, naming));
  }
  // The column as a whole is looked up once more (an expression no map holds stays).
  column = name_of(b, table, column, naming);
  // The raw field is used as the column here, so it must be a plain identifier.
  if (flags.is_internal_table) check_plain_name(column);

  // The compared value's type chooses the cast of the text the path reads.
  std::string_view cast = cast_for(kPostgres, value_type);

  // The rest of the path is split on "__" and each key is named through name_of: "a__b" gives keys
  // a and b.
  std::vector<std::string> keys;
  std::string_view path = rest;
  for (std::size_t pos = 0;;) {
    std::size_t hit = path.find("__", pos);
    keys.push_back(name_of(
        b, table, path.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos),
        naming));
    if (hit == std::string_view::npos) break;
    pos = hit + 2;
  }
  // The views point into keys, which must outlive the json_path call.
  std::vector<std::string_view> parts(keys.begin(), keys.end());
  return kPostgres.json_path(column, parts, cast);
}

Condition nested_filter(Builder& b, nb::handle table, nb::handle field_name,
                        nb::handle nested_fields, nb::handle sql_operator_template,
                        nb::handle value, nb::handle value_type, Flags flags, Names naming) {
  // A condition the selector gives is used as it is, and no template is applied.
  if (auto c = selector_condition(b, field_name, nested_fields, value, value_type, flags))
    return std::move(*c);
  // The path text for the check is built only when the check asks for it.
  check_template_value(sql_operator_template, value,
                       [&] { return nested_path(field_name, nested_fields); });
  nb::object param = template_value(sql_operator_template, value);
  // By default the path's cast follows the Python type of the compared value.
  nb::handle converted_type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  // A list of parameters (IN) is compared element by element: the path is read as
  // their type when they all have one (the JSON text of the list would ask for text,
  // which the server cannot compare with numbers or booleans).
  if (PyList_Check(param.ptr()) && PyList_GET_SIZE(param.ptr()) > 0) {
    PyTypeObject* first = Py_TYPE(PyList_GET_ITEM(param.ptr(), 0));
    bool same = true;
    // Only a list whose items all share one type changes the cast: [1, 2] is read as int, while
    // [1, "a"] keeps the type of the value itself.
    for (Py_ssize_t i = 1; same && i < PyList_GET_SIZE(param.ptr()); ++i)
      same = Py_TYPE(PyList_GET_ITEM(param.ptr(), i)) == first;
    if (same) converted_type = reinterpret_cast<PyObject*>(first);
  } else if (param.ptr() == fw::no_value().ptr()) {
    // No value is compared (ISNULL): the path is read as text, which every JSON value
    // has; the flag's own type (bool) would ask for a boolean cast that numbers,
    // texts and objects refuse.
    converted_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  }
  std::string expression =
      b.resolve_nested_field_name(table, field_name, nested_fields, converted_type, flags);
  // A path with no column (see resolve) gives an empty condition with a None param.
  if (expression.empty()) return Condition{"", nb::none()};
  expression = name_of(b, table, expression, naming);
  Condition c;
  // The operator's template is filled in with the resolved expression; the param is kept beside
  // it.
  c.text = template_statement(sql_operator_template, expression, value, "", b.column_separator());
  c.param = std::move(param);
  return c;
}

}  // namespace

std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  return resolve(b, table, field_name, nested_fields, value_type, flags, Names::kAsGiven);
}

Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags) {
  return nested_filter(b, table, field_name, nested_fields, sql_operator_template, value,
                       value_type, flags, Names::kAsGiven);
}

// ---------------------------------------------------------------- mapped names

namespace mapped {

// The mapped variants run the same builders, passing Names::kMapped so names go through
// fields_map.
Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data) {
  return insert(b, table, data, Names::kMapped);
}

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data) {
  return delete_rows(b, table, data, Names::kMapped);
}

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination,
                                 nb::handle order_by, bool use_internal_meta_tables) {
  return select(b, table, query_specifier, conditions, pagination, order_by,
                use_internal_meta_tables, Names::kMapped);
}

std::string build_group_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags) {
  return group_by(b, table, order_by, flags, Names::kMapped);
}

std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  return resolve(b, table, field_name, nested_fields, value_type, flags, Names::kMapped);
}

Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags) {
  return nested_filter(b, table, field_name, nested_fields, sql_operator_template, value,
                       value_type, flags, Names::kMapped);
}

}  // namespace mapped

// ---------------------------------------------------------------- operators

nb::dict operator_map(nb::handle lookup, nb::handle template_class) {
  // The parameter marker given to the builtin statement functions.
  const std::string m = "%s";
  nb::object none = nb::none();
  nb::dict ops;
  // Each operator is keyed by lookup's attribute of that name. Its value is template_class built
  // from the SQL template, the value template and the modifier.
  auto put = [&](const char* name, nb::handle tmpl, nb::handle vt, nb::handle mod) {
    ops[lookup.attr(name)] = template_class(tmpl, vt, mod);
  };
  put("EQ", builtin_statement_function(StatementKind::EqBool, m), none, none);
  put("NEQ", builtin_statement_function(StatementKind::NeqBool, m), none, none);
  // {field_name} stands for the column expression and %s for the parameter.
  put("GT", nb::str("{field_name} > %s"), none, none);
  put("GTE", nb::str("{field_name} >= %s"), none, none);
  put("LT", nb::str("{field_name} < %s"), none, none);
  put("LTE", nb::str("{field_name} <= %s"), none, none);
  // IN builds its statement with a builtin function and shapes its value with the JsonArray
  // modifier.
  put("IN", builtin_statement_function(StatementKind::InList, m), none,
      builtin_modifier_function(ModifierKind::JsonArray));
  // The value template wraps the value in LIKE wildcards: here on both sides, for STARTSWITH after
  // it, and for ENDSWITH before it.
  put("CONTAINS", nb::str("{field_name} LIKE %s"), nb::str("%{value}%"), none);
  // The case-insensitive forms apply UPPER to both the column and the parameter.
  put("ICONTAINS", nb::str("UPPER({field_name}) LIKE UPPER(%s)"), nb::str("%{value}%"), none);
  put("STARTSWITH", nb::str("{field_name} LIKE %s"), nb::str("{value}%"), none);
  put("ISTARTSWITH", nb::str("UPPER({field_name}) LIKE UPPER(%s)"), nb::str("{value}%"), none);
  put("ENDSWITH", nb::str("{field_name} LIKE %s"), nb::str("%{value}"), none);
  put("IENDSWITH", nb::str("UPPER({field_name}) LIKE UPPER(%s)"), nb::str("%{value}"), none);
  // ISNULL pairs a builtin statement with the AlwaysNoValue modifier.
  put("ISNULL", builtin_statement_function(StatementKind::IsNull, m), none,
      builtin_modifier_function(ModifierKind::AlwaysNoValue));
  return ops;
}

}  // namespace orvane::sql::postgres
