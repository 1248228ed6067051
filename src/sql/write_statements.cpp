// The builder's write statements: INSERT of one row and of many, DELETE of the rows
// matching one set of column values (or the newest of them) and of several sets.
#include "sql/dialect.h"
#include "sql/names.h"
#include "sql/ops.h"
#include "sql/statement_parts.h"

namespace orvane::sql::ops {

using py::make_str;
using namespace detail;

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
    for (auto& kv : items) st.params.push_back(b.own_sql_value(kv.second, kv.first));
    return;
  }
  for (auto& kv : items) st.params.push_back(b.to_sql_value(kv.second, kv.first));
}

// The quote around the table name of a write that writes it as `how` says.
std::string_view table_quote(Builder& b, TableName how) {
  return how == TableName::kSeparators ? b.table_separator() : b.dialect().write_quote;
}

// The table name of a write, as `how` says.
void append_table(Builder& b, std::string& s, nb::handle table, TableName how) {
  const py::Text name(table);
  check_name_bytes(b.dialect(), name, "Table name");
  if (how == TableName::kBareWhenPlain && is_identifier(name))
    s.append(name);
  else
    append_quoted(s, name, table_quote(b, how));
}

// A column name of a write: the key as given, or through `_fields_map`.
std::string column_of(Builder& b, nb::handle table, nb::handle key, Names names) {
  return py::text_of(names == Names::kAsGiven ? nb::borrow(key) : b.fields_map(table, key));
}

}  // namespace

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data) {
  return build_insert_statement(b, table, dict_items(data));
}

Statement build_insert_statement(Builder& b, nb::handle table, nb::handle data, Names names) {
  return build_insert_statement(b, table, dict_items(data), names);
}

Statement build_insert_statement(Builder& b, nb::handle table, const ItemList& items, Names names) {
  // A write that mapped its keys already hands the columns themselves.
  if (b.keys_mapped()) names = Names::kAsGiven;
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
    const std::string column = column_of(b, table, items[i].first, names);
    check_name_bytes(d, column, "Column name");
    append_quoted(s, column, d.write_quote);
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
    const std::string column = py::text_of(columns[i]);
    check_name_bytes(d, column, "Column name");
    append_quoted(s, column, d.write_quote);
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
      while (c < columns.size() && PyDict_Next(row.ptr(), &pos, &k, &v) && k == columns[c].ptr()) {
        st.params.push_back(b.to_sql_value(nb::borrow(v), columns[c]));
        ++c;
      }
    }
    for (; c < columns.size(); ++c) {
      PyObject* v = PyDict_GetItemWithError(row.ptr(), columns[c].ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
      st.params.push_back(b.to_sql_value(v ? nb::handle(v) : nb::handle(Py_None), columns[c]));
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
  auto add = [&](nb::handle v, nb::handle column) {
    st.params.push_back(own_values ? b.own_sql_value(v, column) : b.to_sql_value(v));
  };
  for (const ItemList& row : rows) {
    if (same_keys(columns, row)) {
      for (const auto& kv : row) add(kv.second, kv.first);
      continue;
    }
    for (const nb::object& c : columns) {
      nb::handle v = Py_None;
      for (const auto& kv : row)
        if (py::same_text(c.ptr(), kv.first.ptr())) {
          v = kv.second;
          break;
        }
      add(v, c);
    }
  }
  return st;
}

Statement build_bulk_insert_statement(Builder& b, nb::handle table,
                                      const std::vector<nb::object>& columns, std::size_t count,
                                      const std::vector<PyObject*>& values) {
  Statement st = bulk_insert_text(b, table, columns, count);
  const bool own_values = b.ours(Builder::kToSqlValue);
  // Row after row, each value with its column (named by a refusal).
  std::size_t k = 0;
  while (k < values.size() && !columns.empty())
    for (const nb::object& column : columns) {
      nb::handle v = values[k++];
      st.params.push_back(own_values ? b.own_sql_value(v, column) : b.to_sql_value(v, column));
    }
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

// "DELETE FROM <table> WHERE ", the table written as the dialect's `delete_table`
// says. Bare when plain (TableName::kBareWhenPlain): a table name that is a plain
// identifier stands bare; any other name (a class version such as "1.0" gives
// "person_v_1.0") is put between the write quotes, doubled inside, so that the
// delete reaches every table the INSERT forms can write and outside text never
// changes what the statement does.
std::string delete_head(Builder& b, nb::handle table) {
  std::string s = "DELETE FROM ";
  append_table(b, s, table, b.dialect().delete_table);
  s += " WHERE ";
  return s;
}

}  // namespace

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data,
                                 bool newest_row_only) {
  return build_delete_statement(b, table, data, Names::kFields, newest_row_only);
}

Statement build_delete_statement(Builder& b, nb::handle table, nb::handle data, Names names,
                                 bool newest_row_only) {
  ItemList items = dict_items(data);
  Statement st;
  const std::string_view row_id = b.dialect().row_id;
  if (newest_row_only && !row_id.empty()) {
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
  for (auto& kv : items) st.params.push_back(b.to_sql_value(kv.second, kv.first));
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
  std::vector<std::pair<nb::object, nb::object>> values;  // (value, its column)
  for (size_t r = 0; r < row_list.size(); ++r) {
    require_dict_row(row_list[r]);
    ItemList items = dict_items(row_list[r]);
    if (r) st.text += " OR ";
    st.text += '(';
    st.text += delete_conditions(b, table, items, Names::kFields);
    st.text += ')';
    for (auto& kv : items) values.emplace_back(kv.second, kv.first);
  }
  st.params.reserve(values.size());
  for (const auto& [v, column] : values) st.params.push_back(b.to_sql_value(v, column));
  return st;
}

}  // namespace orvane::sql::ops
