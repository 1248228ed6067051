// The statement operations of the builder: writes, conditions, nested paths,
// ordering, selects and counts.
#include "sql/condition_walk.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "sql/operator_template.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

#include <algorithm>

namespace orvane::sql::ops {

using py::make_str;

namespace detail {

// A snapshot of a dict's items, so that hooks run while it is read cannot disturb
// the iteration.
ItemList dict_items(nb::handle d) {
  ItemList items;
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(d.ptr())));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d.ptr(), &pos, &k, &v)) items.emplace_back(nb::borrow(k), nb::borrow(v));
  return items;
}

// The elements of a list, held while hooks run.
std::vector<nb::object> list_items(nb::handle l) {
  std::vector<nb::object> items;
  Py_ssize_t n = PyList_GET_SIZE(l.ptr());
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PyList_GET_ITEM(l.ptr(), i)));
  return items;
}

void require_dict_row(nb::handle row) {
  if (!PyDict_Check(row.ptr())) {
    PyErr_Format(PyExc_TypeError, "each row must be a dict, not %.100s", Py_TYPE(row.ptr())->tp_name);
    throw nb::python_error();
  }
}

// One condition's parameter into the statement's list: none for NoValue, one per
// item for a list, else the value itself.
void add_param(std::vector<nb::object>& params, nb::handle param) {
  if (param.ptr() == fw::no_value().ptr()) return;
  if (PyList_Check(param.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(param.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) params.push_back(nb::borrow(PyList_GET_ITEM(param.ptr(), i)));
    return;
  }
  params.push_back(nb::borrow(param));
}

// A constructed SqlOperatorTemplate of our own (not a subclass, not an instance whose
// __init__ never ran): its C++ body can be used directly.
static bool is_own_template(nb::handle tmpl) {
  return reinterpret_cast<PyObject*>(Py_TYPE(tmpl.ptr())) == fw::operator_template_type().ptr() &&
         nb::inst_ready(tmpl);
}

const OperatorTemplate* own_template(nb::handle tmpl) {
  return is_own_template(tmpl) ? nb::inst_ptr<OperatorTemplate>(tmpl) : nullptr;
}

std::string template_statement(nb::handle tmpl, std::string_view field, nb::handle value,
                               std::string_view table, std::string_view sep) {
  if (is_own_template(tmpl))
    return nb::inst_ptr<OperatorTemplate>(tmpl)->build_statement(field, value, table, sep);
  nb::object text = tmpl.attr("build_statement")(nb::str(field.data(), field.size()), value,
                                                 nb::str(table.data(), table.size()),
                                                 nb::str(sep.data(), sep.size()));
  return py::to_str(text);
}

bool template_accepts(nb::handle tmpl, nb::handle value) {
  return !is_own_template(tmpl) || nb::inst_ptr<OperatorTemplate>(tmpl)->accepts(value);
}

std::string nested_path(nb::handle field_name, nb::handle nested_fields) {
  return py::to_str(field_name) + "__" + py::to_str(nested_fields);
}

nb::object template_value(nb::handle tmpl, nb::handle value) {
  if (is_own_template(tmpl)) return nb::inst_ptr<OperatorTemplate>(tmpl)->build_value(value);
  return tmpl.attr("build_value")(value);
}


bool text_equals(nb::handle obj, std::string_view text) {
  return PyUnicode_Check(obj.ptr()) && py::str_view(obj) == text;
}

// Names of a query specifier's field list: each once, in code-point order.
std::vector<nb::object> sorted_names(nb::handle names, bool add_metadata) {
  std::vector<nb::object> out;
  if (!names.is_none()) {
    nb::object it = nb::steal(PyObject_GetIter(names.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
      nb::object name = nb::steal(item);
      if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "selected field names must be str, not %.100s",
                     Py_TYPE(name.ptr())->tp_name);
        throw nb::python_error();
      }
      out.push_back(std::move(name));
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }
  if (add_metadata) out.push_back(make_str(kMetadataField));
  std::sort(out.begin(), out.end(), [](const nb::object& a, const nb::object& b) {
    return PyUnicode_Compare(a.ptr(), b.ptr()) < 0;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const nb::object& a, const nb::object& b) {
                          return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
                        }),
            out.end());
  return out;
}

bool contains(nb::handle container, nb::handle item) {
  if (container.is_none()) return false;
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

std::string_view cast_for(const Dialect& d, nb::handle value_type) {
  PyObject* vt = value_type.is_valid() ? value_type.ptr()
                                       : reinterpret_cast<PyObject*>(&PyUnicode_Type);
  if (vt == reinterpret_cast<PyObject*>(&PyBool_Type)) return d.cast_boolean;
  if (vt == reinterpret_cast<PyObject*>(&PyLong_Type)) return d.cast_integer;
  if (vt == reinterpret_cast<PyObject*>(&PyFloat_Type)) return d.cast_real;
  return d.cast_text;
}

std::string select_items(const std::vector<nb::object>& names, nb::handle distinct,
                         std::string_view prefix, std::string_view distinct_keyword,
                         bool as_name, const ColumnOf& column_of) {
  std::string items;
  bool any_distinct = false;
  for (const nb::object& name : names) {
    std::string column = column_of(name);
    if (!items.empty()) items += ", ";
    items.append(prefix);
    items += column;
    if (as_name) {
      items += " AS ";
      items += py::str_view(name);
    }
    if (!any_distinct && contains(distinct, name)) any_distinct = true;
  }
  if (any_distinct) items.insert(0, distinct_keyword);
  return items;
}

// The select list of the given names: each through `_fields_map`, written bare
// after `prefix`; the keyword `distinct_keyword` once at the head when any selected
// name is marked distinct.
static std::string select_list(Builder& b, nb::handle table, const std::vector<nb::object>& names,
                               nb::handle distinct, std::string_view prefix,
                               std::string_view distinct_keyword) {
  return select_items(names, distinct, prefix, distinct_keyword, false, [&](nb::handle name) {
    std::string column = py::to_str(b.fields_map(table, name));
    check_plain_name(column);
    return column;
  });
}

std::optional<std::pair<nb::object, nb::object>> page_bounds(nb::handle pagination) {
  if (!pagination.is_valid() || pagination.is_none() ||
      !fw::is_instance(pagination, fw::number_paginator()))
    return std::nullopt;
  nb::object limit = pagination.attr("limit");
  if (limit.is_none()) return std::nullopt;
  nb::object offset = pagination.attr("offset");
  return std::make_pair(limit, py::truthy(offset) ? offset : nb::object(nb::int_(0)));
}

void append_page_clause(Builder& b, Statement& st, nb::handle pagination) {
  auto bounds = page_bounds(pagination);
  if (!bounds) return;
  st.text.append(b.page_clause());
  st.params.push_back(std::move(bounds->first));
  st.params.push_back(std::move(bounds->second));
}

void refuse_cursor_pagination(nb::handle pagination) {
  if (pagination.is_valid() && !pagination.is_none() &&
      fw::is_instance(pagination, fw::cursor_paginator())) {
    PyErr_SetString(fw::connection_error().ptr(), "Cursor pagination is not supported");
    throw nb::python_error();
  }
}

void refuse_lookup(nb::handle lookup) {
  nb::object text = nb::steal(PyObject_Format(lookup.ptr(), nullptr));
  if (!text.is_valid()) throw nb::python_error();
  std::string msg = "Lookup '" + py::to_str(text) + "' is not supported for this connection.";
  throw nb::value_error(msg.c_str());
}

std::string order_terms(nb::handle order_by, const OrderKey& key_of) {
  if (!order_by.is_valid() || order_by.is_none()) return "";
  // A copy of the items, held while the keys run hooks.
  nb::object items = nb::steal(PySequence_List(order_by.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  std::string terms;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    std::string key = key_of(item.attr("field_name"));
    // A path the statement cannot express gives no term.
    if (key.empty()) continue;
    if (!terms.empty()) terms += ", ";
    terms += key;
    terms += fw::equals(item.attr("direction"), fw::order_asc()) ? " ASC" : " DESC";
  }
  return terms;
}

// Conditions, ordering and paging: the tail shared by both select writers.
void append_tail(Builder& b, Statement& st, nb::handle table, nb::handle conditions,
                 nb::handle pagination, nb::handle order_by, Flags flags) {
  if (conditions.is_valid() && py::truthy(conditions)) {
    Statement where = b.get_conditions_statement(table, conditions, flags);
    st.params = std::move(where.params);
    if (!where.text.empty()) {
      st.text += " WHERE ";
      st.text += where.text;
    }
  }
  if (order_by.is_valid() && py::truthy(order_by))
    st.text += b.build_order_by_statement(table, order_by, flags);
  append_page_clause(b, st, pagination);
}

std::string joined_select_head(Builder& b, nb::handle table, std::string_view select_only) {
  std::string s = "SELECT ";
  s.append(select_only);
  s += " FROM ";
  append_quoted(s, py::str_view(table), b.table_separator());
  s += " AS ";
  s += kModelTableAlias;
  s += " JOIN (";
  s.append(b.metadata_select_statement());
  s += ") AS ";
  s += kMetadataTableAlias;
  s += " ON ";
  s += kModelTableAlias;
  s += ".partition_key = ";
  s += kMetadataTableAlias;
  s += ".object_id AND ";
  s += kModelTableAlias;
  s += ".range_key = ";
  s += kMetadataTableAlias;
  s += ".object_version";
  return s;
}

Selector version_selector(nb::handle field_name, nb::handle nested_fields, nb::handle value,
                          nb::handle value_type, VersionSelectors scope) {
  const bool on_version =
      text_equals(field_name, kAddressField) && text_equals(nested_fields, "object_version");
  if (scope == VersionSelectors::kObjectVersionOnly) {
    if (!on_version) return Selector::kNone;
  } else {
    bool selector = value_type.ptr() == fw::versions().ptr() ||
                    (PyUnicode_Check(value.ptr()) && (fw::equals(value, fw::versions_all()) ||
                                                      fw::equals(value, fw::versions_latest())));
    if (!selector) return Selector::kNone;
  }
  if (fw::equals(value, fw::versions_all())) return Selector::kAll;
  if (on_version && fw::equals(value, fw::versions_latest())) return Selector::kLatest;
  return Selector::kNone;
}

namespace {

// alias.<quote>name<quote>, the quote doubled inside.
std::string qualified(std::string_view alias, std::string_view name, std::string_view quote) {
  std::string s(alias);
  s += '.';
  append_quoted(s, name, quote);
  return s;
}

// The type a list parameter's items share (IN compares element by element: the path
// is read as their type when they all have one; the JSON text of the list would ask
// for text, which a typed engine cannot compare with numbers or booleans); text when
// no value is bound (ISNULL: every JSON value has a text, where the flag's own type
// would ask for a cast that numbers, texts and objects refuse); else `type`.
nb::handle parameter_type(nb::handle param, nb::handle type) {
  if (PyList_Check(param.ptr()) && PyList_GET_SIZE(param.ptr()) > 0) {
    PyTypeObject* first = Py_TYPE(PyList_GET_ITEM(param.ptr(), 0));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(param.ptr()); ++i)
      if (Py_TYPE(PyList_GET_ITEM(param.ptr(), i)) != first) return type;
    return reinterpret_cast<PyObject*>(first);
  }
  if (param.ptr() == fw::no_value().ptr()) return reinterpret_cast<PyObject*>(&PyUnicode_Type);
  return type;
}

}  // namespace

std::string resolve_path(Builder& b, nb::handle table, nb::handle field_name,
                         nb::handle nested_fields, nb::handle value_type, Flags flags,
                         Names names) {
  const Dialect& d = b.dialect();
  const std::string_view head = py::str_view(field_name), path = py::str_view(nested_fields);
  auto mapped = [&](std::string_view name) { return py::to_str(b.fields_map(table, make_str(name))); };
  // The name the rules look at: the mapped field, or the field as given.
  std::string name = names == Names::kFields ? py::to_str(b.fields_map(table, field_name))
                                             : std::string(head);
  std::string rest(path);

  if (!flags.is_internal_table && name == kAddressField) {
    auto key_column = [&](nb::handle key) {
      std::string k = py::to_str(key);
      if (!flags.use_internal_meta_tables || !d.path_keys_qualified) return k;
      return qualified(kModelTableAlias, k, d.column_quote);
    };
    if (rest == "object_id") return key_column(fw::primary_key());
    // Without the metadata join only the object id has a column.
    if (!flags.use_internal_meta_tables) return "";
    if (rest == "object_version") return key_column(fw::secondary_key());
  }

  std::string column;
  bool bare = false;  // the column is a name written bare
  if (!flags.is_internal_table && flags.use_internal_meta_tables && name == kMetadataField) {
    std::size_t split = rest.find("__");
    if (split == std::string::npos) return qualified(kMetadataTableAlias, rest, d.column_quote);
    column = qualified(kMetadataTableAlias, std::string_view(rest).substr(0, split), d.column_quote);
    rest = rest.substr(split + 2);
  } else if (flags.is_internal_table || !d.path_model_qualified) {
    column = name;
    bare = true;
  } else {
    column = qualified(kModelTableAlias, names == Names::kAll ? mapped(name) : name,
                       d.column_quote);
  }
  // The column as a whole is looked up once more (an expression no map holds stays).
  if (names == Names::kAll) column = mapped(column);

  std::vector<std::string> keys;
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    std::size_t hit = rest.find("__", pos);
    std::string_view part = std::string_view(rest).substr(
        pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (d.path_parts_bare) check_path_part(part, head, path);
    if (names == Names::kAll) keys.push_back(mapped(part));
    parts.push_back(part);
    if (hit == std::string::npos) break;
    pos = hit + 2;
  }
  if (names == Names::kAll) parts.assign(keys.begin(), keys.end());

  static const std::string address_head =
      std::string(kMetadataTableAlias) + "." + std::string(kAddressField);
  if (bare && column == address_head) {
    // The address's id and version are columns of the metadata row.
    if (parts.size() == 1 && (parts[0] == "object_id" || parts[0] == "object_version"))
      return std::string(kMetadataTableAlias) + "." + std::string(parts[0]);
  } else if (bare) {
    check_plain_name(column, "Field name", /*head_only=*/!d.path_model_qualified);
  }
  return d.json_path(column, parts, cast_for(d, value_type));
}

Condition nested_filter(Builder& b, nb::handle table, nb::handle field_name,
                        nb::handle nested_fields, nb::handle sql_operator_template,
                        nb::handle value, nb::handle value_type, Flags flags, Names names) {
  const Dialect& d = b.dialect();
  const bool checked = b.take_nested_checked();
  switch (checked ? Selector::kNone
                  : version_selector(field_name, nested_fields, value, value_type,
                                     d.version_selectors)) {
    case Selector::kAll:
      return Condition{"", nb::none()};
    case Selector::kLatest:
      return Condition{std::string(flags.use_internal_meta_tables ? d.latest_version_joined
                                                                  : d.latest_version_plain),
                       nb::borrow(fw::no_value())};
    case Selector::kNone:
      break;
  }
  if (!checked)
    check_template_value(sql_operator_template, value,
                         [&] { return nested_path(field_name, nested_fields); });
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  nb::object param;
  if (d.nested_cast == NestedCast::kParameterType) {
    param = template_value(sql_operator_template, value);
    type = parameter_type(param, type);
  }
  std::string expression =
      b.resolve_nested_field_name(table, field_name, nested_fields, type, flags);
  if (expression.empty()) return Condition{"", nb::none()};
  if (names != Names::kAsGiven) expression = py::to_str(b.fields_map(table, make_str(expression)));
  Condition c;
  c.text = template_statement(sql_operator_template, expression, value, "", b.column_separator());
  c.param = param.is_valid() ? std::move(param) : template_value(sql_operator_template, value);
  return c;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- writes

namespace {

// The texts of the last INSERTs built in this process, per table and key list: a
// store writes rows with the same keys into the same few tables, and the text
// depends on nothing else. The keys are held, so a key is the same object exactly
// when it is identical; only rows whose keys are all exact str are remembered (the
// text of any other key is what its str() gives). One set for all threads (looked
// up and filled under the interpreter lock, running no Python code), so its size
// stays fixed however many threads come and go. Never freed: the references stay
// valid past the interpreter's end.
struct InsertText {
  const Dialect* dialect = nullptr;
  std::string table_quote;
  nb::object table;
  std::vector<nb::object> keys;
  std::string text;
  nb::object text_object;
};

constexpr std::size_t kInsertTextsKept = 8;

bool same_table(nb::handle kept, nb::handle table) {
  if (kept.ptr() == table.ptr()) return true;
  if (!kept.is_valid() || !PyUnicode_CheckExact(table.ptr())) return false;
  return PyUnicode_Compare(kept.ptr(), table.ptr()) == 0;
}

bool same_keys(const std::vector<nb::object>& keys, const ItemList& items) {
  if (keys.size() != items.size()) return false;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].ptr() != items[i].first.ptr()) return false;
  return true;
}

InsertText* insert_texts() {
  static InsertText* kept = new InsertText[kInsertTextsKept];
  return kept;
}

const InsertText* known_insert_text(const Dialect& d, std::string_view table_quote,
                                   nb::handle table, const ItemList& items) {
  InsertText* kept = insert_texts();
  for (std::size_t i = 0; i < kInsertTextsKept; ++i)
    if (kept[i].dialect == &d && same_keys(kept[i].keys, items) &&
        same_table(kept[i].table, table) && kept[i].table_quote == table_quote)
      return &kept[i];
  return nullptr;
}

// Remembers the statement's text; the statement shares the text object made for it.
void remember_insert_text(const Dialect& d, std::string_view table_quote, nb::handle table,
                          const ItemList& items, Statement& st) {
  if (!PyUnicode_CheckExact(table.ptr())) return;
  for (const auto& kv : items)
    if (!PyUnicode_CheckExact(kv.first.ptr())) return;
  static std::size_t next = 0;
  InsertText& e = insert_texts()[next];
  next = (next + 1) % kInsertTextsKept;
  e.dialect = &d;
  e.table_quote = table_quote;
  e.table = nb::borrow(table);
  e.keys.clear();
  for (const auto& kv : items) e.keys.push_back(kv.first);
  e.text = st.text;
  e.text_object = make_str(st.text);
  st.text_object = e.text_object;
}

// The values of `items` through `_to_sql_value` into the statement's parameters;
// with the builder's own conversion, the hook is looked at once.
void add_values(Builder& b, Statement& st, const ItemList& items) {
  if (b.ours(Builder::kToSqlValue)) {
    for (auto& kv : items) st.params.push_back(to_sql_value(kv.second));
    return;
  }
  for (auto& kv : items) st.params.push_back(b.to_sql_value(kv.second));
}

// The quote around the table name of a write that writes it as `how` says.
std::string_view table_quote(Builder& b, TableName how) {
  return how == TableName::kSeparators ? b.table_separator() : b.dialect().write_quote;
}

// The table name of a write, as `how` says.
void append_table(Builder& b, std::string& s, nb::handle table, TableName how) {
  std::string_view name = py::str_view(table);
  if (how == TableName::kBareWhenPlain && is_identifier(name))
    s.append(name);
  else
    append_quoted(s, name, table_quote(b, how));
}

// A column name of a write: the key as given, or through `_fields_map`.
std::string column_of(Builder& b, nb::handle table, nb::handle key, Names names) {
  return py::to_str(names == Names::kAsGiven ? nb::borrow(key) : b.fields_map(table, key));
}

}  // namespace

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data) {
  return build_insert_statement(b, table, dict_items(data));
}

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data, Names names) {
  return build_insert_statement(b, table, dict_items(data), names);
}

Statement build_insert_statement(Builder& b, nb::handle table, const ItemList& items,
                                 Names names) {
  const Dialect& d = b.dialect();
  const std::string_view quote = table_quote(b, d.insert_table);
  Statement st;
  st.params.reserve(items.size());
  // A text remembered for these keys holds them as given.
  const bool remembered = names == Names::kAsGiven;
  if (remembered)
    if (const InsertText* known = known_insert_text(d, quote, table, items)) {
      st.text = known->text;
      st.text_object = known->text_object;
      add_values(b, st, items);
      return st;
    }
  std::string& s = st.text;
  s += "INSERT INTO ";
  append_table(b, s, table, d.insert_table);
  s += " (";
  std::string markers;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) {
      s += ", ";
      markers += ", ";
    }
    append_quoted(s, column_of(b, table, items[i].first, names), d.write_quote);
    markers += d.marker;
  }
  s += ") VALUES (";
  s += markers;
  s += ')';
  add_values(b, st, items);
  if (remembered) remember_insert_text(d, quote, table, items, st);
  return st;
}

namespace {

// True when the keys of `row` are the objects `keys`, in that order.
bool has_keys(PyObject* row, const std::vector<nb::object>& keys) {
  if (static_cast<size_t>(PyDict_GET_SIZE(row)) != keys.size()) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  for (size_t i = 0; PyDict_Next(row, &pos, &k, &v); ++i)
    if (i >= keys.size() || k != keys[i].ptr()) return false;
  return true;
}

}  // namespace

namespace {

// The text of a bulk INSERT of `rows` rows into `table` with `columns`, and room for
// its values.
Statement bulk_insert_text(Builder& b, nb::handle table, const std::vector<nb::object>& columns,
                           std::size_t rows) {
  const Dialect& d = b.dialect();
  Statement st;
  std::string& s = st.text;
  s += "INSERT INTO ";
  append_table(b, s, table, d.insert_table);
  s += " (";
  std::string group = "(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      s += ", ";
      group += ", ";
    }
    append_quoted(s, py::to_str(columns[i]), d.write_quote);
    group += d.marker;
  }
  group += ')';
  s += ") VALUES ";
  s.reserve(s.size() + rows * (group.size() + 2));
  for (size_t r = 0; r < rows; ++r) {
    if (r) s += ", ";
    s += group;
  }
  st.params.reserve(rows * columns.size());
  return st;
}

}  // namespace

Statement build_bulk_insert_statement(Builder& b, nb::handle table, nb::handle rows) {
  std::vector<nb::object> row_list = list_items(rows);
  // The columns: every key of every row, once, in order of first appearance. Rows
  // are usually built alike: a row with the very keys of the first one adds none.
  nb::dict column_set;
  std::vector<nb::object> first_keys;
  for (const nb::object& row : row_list) {
    require_dict_row(row);
    if (!first_keys.empty() && has_keys(row.ptr(), first_keys)) continue;
    ItemList items = dict_items(row);
    for (auto& kv : items)
      if (!PyDict_SetDefault(column_set.ptr(), kv.first.ptr(), Py_None)) throw nb::python_error();
    if (first_keys.empty() && !items.empty())
      for (auto& kv : items) first_keys.push_back(kv.first);
  }
  std::vector<nb::object> columns;
  for (auto& kv : dict_items(column_set)) columns.push_back(kv.first);

  Statement st = bulk_insert_text(b, table, columns, row_list.size());
  const bool first_is_all = first_keys.size() == columns.size();
  for (const nb::object& row : row_list) {
    std::size_t c = 0;
    if (first_is_all && static_cast<size_t>(PyDict_GET_SIZE(row.ptr())) == columns.size()) {
      // A row holding the columns as its keys, in their order, is read in order: the
      // k-th item, while its key is still the k-th column (a value's conversion may
      // run code that changes the row), is what a look-up of that column gives.
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (c < columns.size() && PyDict_Next(row.ptr(), &pos, &k, &v) &&
             k == columns[c].ptr()) {
        st.params.push_back(b.to_sql_value(nb::borrow(v)));
        ++c;
      }
    }
    for (; c < columns.size(); ++c) {
      PyObject* v = PyDict_GetItemWithError(row.ptr(), columns[c].ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
      st.params.push_back(b.to_sql_value(v ? nb::handle(v) : nb::handle(Py_None)));
    }
  }
  return st;
}


Statement build_bulk_insert_statement(Builder& b, nb::handle table, const Rows& rows) {
  // The columns in order of first appearance, as for dict rows; a row with the very
  // key objects of the first adds none.
  std::vector<nb::object> columns;
  const ItemList* first = nullptr;
  for (const ItemList& row : rows) {
    if (first && same_keys(columns, row)) continue;
    for (const auto& kv : row) {
      bool known = false;
      for (const nb::object& c : columns)
        if ((known = py::same_text(c.ptr(), kv.first.ptr()))) break;
      if (!known) columns.push_back(kv.first);
    }
    if (!first && !row.empty()) first = &row;
  }

  Statement st = bulk_insert_text(b, table, columns, rows.size());
  const bool own_values = b.ours(Builder::kToSqlValue);
  auto add = [&](nb::handle v) {
    st.params.push_back(own_values ? to_sql_value(v) : b.to_sql_value(v));
  };
  for (const ItemList& row : rows) {
    if (same_keys(columns, row)) {
      for (const auto& kv : row) add(kv.second);
      continue;
    }
    for (const nb::object& c : columns) {
      nb::handle v = Py_None;
      for (const auto& kv : row)
        if (py::same_text(c.ptr(), kv.first.ptr())) {
          v = kv.second;
          break;
        }
      add(v);
    }
  }
  return st;
}

Statement build_bulk_insert_statement(Builder& b, nb::handle table,
                                      const std::vector<nb::object>& columns, std::size_t count,
                                      const std::vector<PyObject*>& values) {
  Statement st = bulk_insert_text(b, table, columns, count);
  const bool own_values = b.ours(Builder::kToSqlValue);
  for (PyObject* v : values)
    st.params.push_back(own_values ? to_sql_value(nb::handle(v)) : b.to_sql_value(nb::handle(v)));
  return st;
}

namespace {

// "`column` = ?" for every key of one row, joined with " AND ".
std::string delete_conditions(Builder& b, nb::handle table, const ItemList& items, Names names) {
  const Dialect& d = b.dialect();
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += " AND ";
    append_quoted(s, column_of(b, table, items[i].first, names), d.write_quote);
    s += " = ";
    s += d.marker;
  }
  return s;
}

// "DELETE FROM <table> WHERE ". In SQLite a table name that is a plain identifier
// stands bare; any other name (a class version such as "1.0" gives "person_v_1.0")
// is put between backticks, doubled inside, so that the delete reaches every table
// the INSERT forms can write and outside text never changes what the statement does.
std::string delete_head(Builder& b, nb::handle table) {
  std::string s = "DELETE FROM ";
  append_table(b, s, table, b.dialect().delete_table);
  s += " WHERE ";
  return s;
}

}  // namespace

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data) {
  return build_delete_statement(b, table, data, Names::kFields);
}

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data, Names names) {
  const bool newest_only = b.take_newest_row_only();
  ItemList items = dict_items(data);
  Statement st;
  const std::string_view row_id = b.dialect().row_id;
  if (newest_only && !row_id.empty()) {
    // "<row id> = (SELECT max(<row id>) FROM <table> WHERE <conditions>)"
    std::string name;
    append_table(b, name, table, b.dialect().delete_table);
    st.text = "DELETE FROM ";
    st.text += name;
    st.text += " WHERE ";
    st.text.append(row_id);
    st.text += " = (SELECT max(";
    st.text.append(row_id);
    st.text += ") FROM ";
    st.text += name;
    st.text += " WHERE ";
    st.text += delete_conditions(b, table, items, names);
    st.text += ')';
  } else {
    st.text = delete_head(b, table);
    st.text += delete_conditions(b, table, items, names);
  }
  st.params.reserve(items.size());
  for (auto& kv : items) st.params.push_back(b.to_sql_value(kv.second));
  return st;
}

std::string delete_newest_row_only(Builder& b, nb::handle table, std::string text) {
  const std::string_view row_id = b.dialect().row_id;
  if (row_id.empty()) return text;
  const std::string head = delete_head(b, table);
  if (text.compare(0, head.size(), head) != 0) return text;
  constexpr std::string_view kDelete = "DELETE FROM ", kWhere = " WHERE ";
  std::string_view name =
      std::string_view(head).substr(kDelete.size(), head.size() - kDelete.size() - kWhere.size());
  std::string out = head;
  out.append(row_id);
  out += " = (SELECT max(";
  out.append(row_id);
  out += ") FROM ";
  out.append(name);
  out += kWhere;
  out.append(text, head.size());
  out += ')';
  return out;
}

Statement build_bulk_delete_statement(Builder& b, nb::handle table, nb::handle rows) {
  std::vector<nb::object> row_list = list_items(rows);
  Statement st;
  st.text = delete_head(b, table);
  std::vector<nb::object> values;
  for (size_t r = 0; r < row_list.size(); ++r) {
    require_dict_row(row_list[r]);
    ItemList items = dict_items(row_list[r]);
    if (r) st.text += " OR ";
    st.text += '(';
    st.text += delete_conditions(b, table, items, Names::kFields);
    st.text += ')';
    for (auto& kv : items) values.push_back(kv.second);
  }
  st.params.reserve(values.size());
  for (const nb::object& v : values) st.params.push_back(b.to_sql_value(v));
  return st;
}

// ---------------------------------------------------------------- conditions

namespace {

// The walk of the SQL engines: groups and filters through the object's hooks, their
// values one per marker.
struct SqlWalk {
  using Part = Statement;
  static constexpr const char* kGuard = " while building a condition tree";
  Builder& b;
  nb::handle table;
  Flags flags;

  Statement subtree(nb::handle tree) {
    return b.get_conditions_statement(table, tree, flags, true, true);
  }
  Condition leaf(nb::handle filter) { return b.get_filter_statement(table, filter, flags); }
  std::string prefix(nb::handle filter) {
    return py::to_str(b.fields_map(table, filter.attr("field_name"))) + "__";
  }
  void keep(Statement& out, Statement& part) {
    for (auto& p : part.params) out.params.push_back(std::move(p));
  }
  void keep(Statement& out, Condition& leaf) { add_param(out.params, leaf.param); }
};

}  // namespace

Statement get_conditions_statement(Builder& b, nb::handle table, nb::handle conditions,
                                   Flags flags, bool is_grouped) {
  if (conditions.is_none()) return Statement{};
  SqlWalk walk{b, table, flags};
  return walk_conditions(conditions, is_grouped, walk);
}

Condition get_filter_statement(Builder& b, nb::handle table, nb::handle filter_item,
                               Flags flags) {
  nb::object lookup = filter_item.attr("lookup");
  nb::handle map = b.operator_map();
  int has = PySequence_Contains(map.ptr(), lookup.ptr());
  if (has < 0) throw nb::python_error();
  if (!has) refuse_lookup(lookup);
  nb::object tmpl = nb::steal(PyObject_GetItem(map.ptr(), lookup.ptr()));
  if (!tmpl.is_valid()) throw nb::python_error();
  nb::object raw = filter_item.attr("value");
  nb::object value = b.to_sql_value(raw);
  nb::object column = b.fields_map(table, filter_item.attr("field_name"));

  if (py::truthy(filter_item.attr("is_nested_selection"))) {
    std::string name = py::to_str(column);
    size_t split = name.find("__");
    if (split == std::string::npos)
      throw nb::value_error("not enough values to unpack (expected 2, got 1)");
    nb::object head = b.fields_map(table, make_str(std::string_view(name).substr(0, split)));
    nb::str rest = make_str(std::string_view(name).substr(split + 2));
    nb::handle value_type = reinterpret_cast<PyObject*>(Py_TYPE(raw.ptr()));
    // A value the template cannot take is refused here, naming the field as the
    // caller gave it (the nested filter sees the mapped names only), unless a
    // version selector decides the filter.
    const bool checked =
        version_selector(head, rest, value, value_type, b.dialect().version_selectors) ==
        Selector::kNone;
    if (checked)
      check_template_value(tmpl, value, [&] { return py::to_str(filter_item.attr("field_name")); });
    return b.nested_filter_statement(table, head, rest, tmpl, value, value_type, flags, checked);
  }

  if (fw::is_instance(raw, fw::versions()) && fw::equals(raw, fw::versions_all()))
    return Condition{"", nb::none()};

  std::string_view alias = flags.use_internal_meta_tables ? kModelTableAlias : "";
  std::string name = py::to_str(column);
  check_template_value(tmpl, value,
                       [&] { return py::to_str(filter_item.attr("field_name")); });
  if (alias.empty()) check_plain_name(name);
  Condition c;
  c.text = template_statement(tmpl, name, value, alias, b.column_separator());
  c.param = template_value(tmpl, value);
  return c;
}

// ---------------------------------------------------------------- nested paths

Condition nested_filter_statement(Builder& b, nb::handle table, nb::handle field_name,
                                  nb::handle nested_fields, nb::handle sql_operator_template,
                                  nb::handle value, nb::handle value_type, Flags flags) {
  return nested_filter(b, table, field_name, nested_fields, sql_operator_template, value,
                       value_type, flags, Names::kFields);
}

std::string resolve_nested_field_name(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags) {
  return resolve_path(b, table, field_name, nested_fields, value_type, flags, Names::kFields);
}

// ---------------------------------------------------------------- ordering

std::string order_by_terms(Builder& b, nb::handle table, nb::handle order_by, Flags flags) {
  return order_terms(order_by, [&](nb::handle field_name) {
    std::string name = py::to_str(field_name);
    size_t split = name.find("__");
    if (split != std::string::npos) {
      std::string expression = b.resolve_nested_field_name(
          table, make_str(std::string_view(name).substr(0, split)),
          make_str(std::string_view(name).substr(split + 2)), nb::handle(), flags);
      if (expression.empty()) return expression;
      return py::to_str(b.fields_map(table, make_str(expression)));
    }
    std::string key = py::to_str(b.fields_map(table, field_name));
    check_plain_name(key);
    return key;
  });
}

std::string build_order_by_statement(Builder& b, nb::handle table, nb::handle order_by,
                                     Flags flags) {
  std::string terms = order_by_terms(b, table, order_by, flags);
  if (terms.empty()) return "";
  return " ORDER BY " + terms;
}

// ---------------------------------------------------------------- selects

Statement detail::select_with(Builder& b, nb::handle table, nb::handle query_specifier,
                              nb::handle conditions, nb::handle pagination,
                              nb::handle order_by, bool use_internal_meta_tables,
                              const SelectListWriter& list_of) {
  refuse_cursor_pagination(pagination);
  const bool internal = is_internal_table_name(py::str_view(table));
  const bool has_spec = query_specifier.is_valid() && !query_specifier.is_none();

  if (use_internal_meta_tables && !internal) {
    SelectList list;
    if (has_spec) {
      std::vector<nb::object> names = sorted_names(query_specifier.attr("only"), false);
      std::string prefix(kModelTableAlias);
      prefix += '.';
      list = list_of(names, query_specifier.attr("distinct"), prefix, true);
    }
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
    if (py::truthy(only))
      list = list_of(sorted_names(only, !internal), query_specifier.attr("distinct"), "", false);
  }
  return b.select_statement(table, list.text, conditions, pagination, order_by, internal);
}

Statement build_select_statement(Builder& b, nb::handle table, nb::handle query_specifier,
                                 nb::handle conditions, nb::handle pagination,
                                 nb::handle order_by, bool use_internal_meta_tables) {
  return detail::select_with(
      b, table, query_specifier, conditions, pagination, order_by, use_internal_meta_tables,
      [&](const std::vector<nb::object>& names, nb::handle distinct, std::string_view prefix,
          bool joined) {
        return SelectList{detail::select_list(b, table, names, distinct, prefix,
                                              joined ? "DISTINCT " : "distinct ")};
      });
}

Statement build_count_statement(Builder& b, nb::handle table, nb::handle conditions,
                                bool use_internal_meta_tables) {
  const bool internal = is_internal_table_name(py::str_view(table));
  if (use_internal_meta_tables && !internal) {
    SelectList list{"COUNT(", true};
    list.text += kModelTableAlias;
    list.text += '.';
    append_quoted(list.text, py::to_str(fw::primary_key()), b.column_separator());
    list.text += ')';
    return b.select_with_internal_meta_statement(table, list, conditions, nb::handle(),
                                                 nb::handle());
  }
  return b.select_statement(table, "COUNT(*)", conditions, nb::handle(), nb::handle(), internal);
}

Statement select_statement(Builder& b, nb::handle table, std::string_view select_only,
                           nb::handle conditions, nb::handle pagination, nb::handle order_by,
                           bool is_internal_table) {
  Statement st;
  st.text = "SELECT ";
  st.text.append(select_only);
  st.text += " FROM ";
  append_quoted(st.text, py::str_view(table), b.table_separator());
  append_tail(b, st, table, conditions, pagination, order_by, Flags{is_internal_table, false});
  return st;
}

Statement select_with_internal_meta_statement(Builder& b, nb::handle table,
                                              const SelectList& select_only,
                                              nb::handle conditions, nb::handle pagination,
                                              nb::handle order_by) {
  Statement st;
  st.text = joined_select_head(b, table, select_only.text);
  append_tail(b, st, table, conditions, pagination, order_by, Flags{false, true});
  return st;
}

}  // namespace orvane::sql::ops
