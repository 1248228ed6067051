// The statement builder's own dialect (SQLite's SQL), the list of every dialect,
// and which class has which.
#include "sql/dialect.h"

#include "sql/builder.h"
#include "sql/names.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace orvane::sql {

namespace {

// ---- SQLite

constexpr std::string_view kSqliteMetadataSelect =
    "\n"
    "SELECT\n"
    "  _m.*,\n"
    "  (\n"
    "    SELECT _m2.object_version\n"
    "    FROM metadata as _m2\n"
    "    WHERE\n"
    "        _m.object_version = _m2.prior_version\n"
    "        AND\n"
    "        _m.object_id = _m2.object_id\n"
    "    LIMIT 1\n"
    "  ) as next_version\n"
    "FROM metadata as _m\n";

std::string sqlite_metadata_field(std::string_view alias_view) {
  const std::string alias(alias_view);
  const std::string a = "    '";
  std::string s = "\njson_object(\n";
  s += a + "next_version', " + alias + ".next_version,\n";
  s += a + "address', json(" + alias + ".address),\n";
  s += a + "object_id', " + alias + ".object_id,\n";
  s += a + "object_version', " + alias + ".object_version,\n";
  s += a + "prior_version', " + alias + ".prior_version,\n";
  s += a + "class_schema_reference', json(" + alias + ".class_schema_reference),\n";
  s += a + "class_meta_schema_reference', json(" + alias + ".class_meta_schema_reference),\n";
  s += a + "class_schema_type', " + alias + ".class_schema_type,\n";
  s += a + "is_deleted', " + alias + ".is_deleted,\n";
  s += a + "created_at', " + alias + ".created_at,\n";
  s += a + "updated_at', " + alias + ".updated_at,\n";
  s += a + "transaction', json(" + alias + ".'transaction')\n";
  s += ") AS _metadata\n";
  return s;
}

// cast(json_extract(column, '$.a.b') as cast)
std::string sqlite_json_path(std::string_view column, const std::vector<std::string_view>& parts,
                             std::string_view cast) {
  std::string s = "cast(json_extract(";
  s.append(column);
  s += ", '$";
  for (std::string_view part : parts) {
    s += '.';
    s.append(part);
  }
  s += "') as ";
  s.append(cast);
  s += ')';
  return s;
}

// '$.a.b'
std::string sqlite_path_text(const std::vector<std::string_view>& parts) {
  std::string s = "'$";
  for (std::string_view part : parts) {
    s += '.';
    s.append(part);
  }
  s += '\'';
  return s;
}

// A number SQLite compares exactly with every value json_extract gives for a number:
// an integer within 64 bits or a double, which it compares with each other exactly,
// and which no integer beyond 64 bits (given as the double nearest to it, at least
// 2**63 from zero) ties with. Any other (an int beyond 64 bits, -2**63, a float
// 2**63 or more from zero) goes through number_order.
bool sqlite_plain_number(const NestedNumber& n) {
  // An infinity ties with an integer beyond the doubles, which json_extract gives as one.
  if (n.is_float) return std::isfinite(n.nearest) && std::fabs(n.nearest) < 9223372036854775808.0;
  return n.int64 && !(n.rounding == 0 && n.nearest == -9223372036854775808.0);
}

// -1, 0 or 1 as the number at the path (`type` its json_type, `value` its
// json_extract, `text` its JSON text) is below, equal to or above `n`, exactly; NULL
// for a value that is no number. A value's double is compared first; where it ties
// with the double nearest to `n`, the value is an integer beyond 64 bits (compared as
// the integer text it is, against n's digits, longer texts further from zero; an
// infinity's, finite, on the near side of it) or the double itself (on `n.rounding`'s
// side of `n`).
std::string sqlite_number_order(std::string_view type, std::string_view value,
                                std::string_view text, const NestedNumber& n,
                                std::vector<nb::object>& params) {
  nb::object nearest = nb::steal(PyFloat_FromDouble(n.nearest));
  params.push_back(nearest);
  params.push_back(nearest);
  std::string s = "CASE WHEN ";
  s.append(type);
  s += " IN ('integer', 'real') THEN CASE WHEN ";
  s.append(value);
  s += " < ? THEN -1 WHEN ";
  s.append(value);
  s += " > ? THEN 1 WHEN typeof(";
  s.append(value);
  s += ") = 'real' AND ";
  s.append(type);
  s += " = 'integer' THEN ";
  // An integer whose double is an infinity is finite: on the near side of it.
  if (!std::isfinite(n.nearest)) return s + (n.nearest > 0 ? "-1" : "1") + " ELSE 0 END END";
  nb::object whole = nb::steal(PyNumber_Long(n.value.ptr()));
  if (!whole.is_valid()) throw nb::python_error();
  const std::string digits = py::to_str(nb::str(whole));
  const bool negative = !digits.empty() && digits[0] == '-';
  const std::string literal = "'" + digits + "'";
  const std::string length = std::to_string(digits.size());
  if (negative) s += '-';
  s += "(CASE WHEN length(";
  s.append(text);
  s += ") = " + length + " THEN (";
  s.append(text);
  s += " > " + literal + ") - (";
  s.append(text);
  s += " < " + literal + ") ELSE (length(";
  s.append(text);
  s += ") > " + length + ") - (length(";
  s.append(text);
  s += ") < " + length + ") END) ELSE " + std::to_string(n.rounding) + " END END";
  return s;
}

// CASE WHEN json_type(column, '$.a') IN ('integer', 'real') THEN json_extract(...) END
// compared with the numbers that compare plainly, and number_order for the others.
BoundText sqlite_json_number(const JsonPlace& place, NumberCompare compare,
                             const std::vector<NestedNumber>& numbers) {
  const std::string_view column = place.column;
  const std::string path = sqlite_path_text(place.parts);
  std::string head(column);
  head += ", ";
  head += path;
  head += ')';
  std::string number = "CASE WHEN json_type(";
  number += head;
  number += " IN ('integer', 'real') THEN json_extract(";
  number += head;
  number += " END";
  const std::string_view op = compare_operator(compare);
  BoundText out;
  if (compare != NumberCompare::kIn && sqlite_plain_number(numbers.front())) {
    out.text = std::move(number);
    out.text += ' ';
    out.text += op;
    out.text += " ?";
    out.params.push_back(numbers.front().value);
    return out;
  }
  std::string type = "json_type(", value = "json_extract(", text = "(";
  type += head;
  value += head;
  text += column;
  text += " -> ";
  text += path;
  text += ')';
  if (compare != NumberCompare::kIn) {
    out.text = "(";
    out.text += sqlite_number_order(type, value, text, numbers.front(), out.params);
    out.text += ") ";
    out.text += op;
    out.text += " 0";
    return out;
  }
  std::string plain;
  std::vector<std::string> others;
  for (const NestedNumber& n : numbers) {
    if (sqlite_plain_number(n)) {
      plain += plain.empty() ? "?" : ", ?";
      out.params.push_back(n.value);
    }
  }
  std::vector<nb::object> other_params;
  if (!plain.empty()) others.push_back(number + " IN (" + plain + ")");
  for (const NestedNumber& n : numbers) {
    if (sqlite_plain_number(n)) continue;
    std::string order = "(";
    order += sqlite_number_order(type, value, text, n, other_params);
    order += ") = 0";
    others.push_back(std::move(order));
  }
  out.params.insert(out.params.end(), other_params.begin(), other_params.end());
  if (others.size() == 1) {
    out.text = std::move(others.front());
    return out;
  }
  out.text = "(";
  for (std::size_t i = 0; i < others.size(); ++i) out.text += (i ? " OR " : "") + others[i];
  out.text += ')';
  return out;
}

// CASE WHEN json_type(column, '$.a') = 'text' THEN json_extract(column, '$.a') END, and
// a boolean as the 1 or 0 a bool binds as: json_extract gives both true and 1 as 1.
std::string sqlite_json_scalar(const JsonPlace& place, JsonKind kind) {
  std::string head(place.column);
  head += ", ";
  head += sqlite_path_text(place.parts);
  head += ')';
  if (kind == JsonKind::kBoolean)
    return "CASE json_type(" + head + " WHEN 'true' THEN 1 WHEN 'false' THEN 0 END";
  return "CASE WHEN json_type(" + head + " = 'text' THEN json_extract(" + head + " END";
}

}  // namespace

bool checks_no_json(std::string_view) { return false; }

std::string_view compare_operator(NumberCompare compare) {
  switch (compare) {
    case NumberCompare::kEq:
    case NumberCompare::kIn:
      return "=";
    case NumberCompare::kNeq:
      return "!=";
    case NumberCompare::kLt:
      return "<";
    case NumberCompare::kLte:
      return "<=";
    case NumberCompare::kGt:
      return ">";
    case NumberCompare::kGte:
      return ">=";
  }
  return "=";
}

namespace {

bool declared_json(std::string_view type) { return ascii_iequals(type, "json"); }

// SQLite's keywords (sqlite3_keyword_name), every one: SQLite reads many of them as a
// name where its grammar allows, which words that is differs with its version and
// build, and a keyword written bare where it reads it as one fails the statement. (Its
// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP are values it computes.)
// clang-format off
constexpr std::string_view kSqliteKeywordList[] = {
    "abort", "action", "add", "after", "all", "alter", "always", "analyze", "and", "as", "asc",
    "attach", "autoincrement", "before", "begin", "between", "by", "cascade", "case", "cast",
    "check", "collate", "column", "commit", "conflict", "constraint", "create", "cross", "current",
    "current_date", "current_time", "current_timestamp", "database", "default", "deferrable",
    "deferred", "delete", "desc", "detach", "distinct", "do", "drop", "each", "else", "end",
    "escape", "except", "exclude", "exclusive", "exists", "explain", "fail", "filter", "first",
    "following", "for", "foreign", "from", "full", "generated", "glob", "group", "groups", "having",
    "if", "ignore", "immediate", "in", "index", "indexed", "initially", "inner", "insert",
    "instead", "intersect", "into", "is", "isnull", "join", "key", "last", "left", "like", "limit",
    "match", "materialized", "natural", "no", "not", "nothing", "notnull", "null", "nulls", "of",
    "offset", "on", "or", "order", "others", "outer", "over", "partition", "plan", "pragma",
    "preceding", "primary", "query", "raise", "range", "recursive", "references", "regexp",
    "reindex", "release", "rename", "replace", "restrict", "returning", "right", "rollback", "row",
    "rows", "savepoint", "select", "set", "table", "temp", "temporary", "then", "ties", "to",
    "transaction", "trigger", "unbounded", "union", "unique", "update", "using", "vacuum", "values",
    "view", "virtual", "when", "where", "window", "with", "without"};
// clang-format on
constexpr NameSet kSqliteKeywords{kSqliteKeywordList};

}  // namespace

bool reads_bare(const Dialect& d, std::string_view name) {
  std::uint32_t h = NameSet::kStart;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
    h = NameSet::next(h, c);
  }
  return !d.reserved_names->contains(name, h);
}

void as_column(const Dialect& d, std::string& name, const char* what, bool head_only) {
  check_plain_name(name, what, head_only);
  if (reads_bare(d, name)) return;
  std::string quoted;
  quoted.reserve(name.size() + 2 * d.write_quote.size());
  append_quoted(quoted, name, d.write_quote);
  name = std::move(quoted);
}

// The columns of the rows of SQLite's metadata select: every column of the metadata
// table, and the next version.
constexpr std::string_view kMetadataRowColumnList[] = {"address",
                                                       "class_meta_schema_reference",
                                                       "class_schema_reference",
                                                       "class_schema_type",
                                                       "created_at",
                                                       "is_deleted",
                                                       "next_version",
                                                       "object_id",
                                                       "object_version",
                                                       "partition_key",
                                                       "prior_version",
                                                       "transaction",
                                                       "updated_at"};
constexpr NameSet kMetadataRowColumns{kMetadataRowColumnList};

const Dialect kSqlite{
    .name = "sqlite",
    .marker = "?",
    .table_quote = "'",
    .column_quote = "'",
    .page_clause = " LIMIT ? OFFSET ?",
    // The engine sorts NULL first ascending.
    .order_ascending = " ASC",
    .order_descending = " DESC",
    .write_quote = "`",
    .insert_table = TableName::kWriteQuote,
    .delete_table = TableName::kBareWhenPlain,
    .row_id = "rowid",
    .row_handle = "rowid",
    .returning_row_handle = "",
    .reserved_names = &kSqliteKeywords,
    .empty_in_list = "{field_name} IN ()",
    .template_marker = "?",
    .bool_compare = BoolCompare::kIs,
    .bool_as_integer = true,
    // SQLite's UPPER changes the ASCII letters only: the value is upper-cased alike.
    .case_fold = CaseFold::kValueAscii,
    .in_reads_json = true,
    .isnull_binds_none = false,
    // LIKE reads its pattern as a C string.
    .like_ends_at_nul = true,
    .metadata_select_statement = kSqliteMetadataSelect,
    .metadata_select_field = &sqlite_metadata_field,
    .metadata_columns = &kMetadataRowColumns,
    .json_path = &sqlite_json_path,
    .cast_integer = "integer",
    .cast_real = "real",
    .cast_text = "text",
    .cast_boolean = "integer",
    .path_model_qualified = false,
    .path_keys_qualified = true,
    .path_parts_bare = true,
    .version_selectors = VersionSelectors::kEveryPath,
    .version_in_row_metadata = false,
    .nested_cast = NestedCast::kValueType,
    .json_number = &sqlite_json_number,
    .json_scalar = &sqlite_json_scalar,
    // A place's type changes none of its forms.
    .json_place_typed = false,
    // The merged rows of every SQLite store are sorted again in memory.
    .json_order = nullptr,
    .checks_json = &checks_no_json,
    // SQLite keeps any value in a column declared JSON.
    .writes_check_json = &declared_json,
    .keeps_json_escapes = &checks_no_json,
    .refuse_json_text = &refuse_unreadable_json,
    // SQLite keeps any value in any column.
    .refuse_json_column_value = nullptr,
    // sqlite3 names the parameter and its type ("Error binding parameter 1: type
    // 'tuple' is not supported").
    .refuse_unsendable = nullptr,
    .takes_array = &checks_no_json,
    // json_extract reads \u0000 as the end of its text.
    .json_text_ends_at_nul = true,
    .binds_nan_as_null = true,
    // An INTEGER holds 64 bits: no larger int can be sent, nor compared exactly as a REAL
    // or a text.
    .binds_int64_only = true,
    .name_bytes_max = 0,
    .latest_version_joined = "(t2.'next_version' IS NULL OR t2.'next_version' = '')",
    .latest_version_plain =
        "(cast(json_extract(_metadata, '$.next_version') as text) IS NULL OR "
        "cast(json_extract(_metadata, '$.next_version') as text) = '')",
    .describe_statement = "pragma table_info({table});",
    .describe_binds_table = false,
    .describe_quote = "'",
    .describe_name_column = 1,
    .describe_type_column = 2,
    .describe_row_width = 6,  // the rows of `pragma table_info` unpack into six fields
    .missing_table_state = "",
    .hidden_table_statement = "",
};

namespace {

std::vector<const Dialect*>& listed_dialects() {
  static std::vector<const Dialect*> listed;
  return listed;
}

}  // namespace

ListedDialect::ListedDialect(const Dialect& dialect) { listed_dialects().push_back(&dialect); }

const std::vector<const Dialect*>& dialects() { return listed_dialects(); }

namespace {
const ListedDialect kListedSqlite{kSqlite};
}  // namespace

const std::string& Dialect::metadata_select_field_text() const {
  // One text per dialect, made on first use (under the interpreter lock); the
  // texts' places never move (a deque grows at its end without moving them).
  static std::deque<std::pair<const Dialect*, std::string>> texts;
  for (const auto& [dialect, text] : texts)
    if (dialect == this) return text;
  return texts.emplace_back(this, metadata_select_field(kMetadataTableAlias)).second;
}

std::string Dialect::describe_text(std::string_view table) const {
  if (describe_binds_table) return std::string(describe_statement);
  std::string s;
  std::size_t at = describe_statement.find("{table}");
  s.append(describe_statement.substr(0, at));
  if (at != std::string_view::npos) {
    append_quoted(s, table, describe_quote);
    s.append(describe_statement.substr(at + 7));
  }
  return s;
}

namespace {

// Class -> dialect. The classes are not kept alive: a weak reference per class
// drops its entry when it dies, so another class at the same address never gets
// it. (The weak references stay with the entries.)
std::mutex g_dialects_mutex;
struct DialectEntry {
  const Dialect* dialect;
  PyObject* weakref;
};
std::unordered_map<PyObject*, DialectEntry> g_dialects;

// The class last asked about, by address and version tag (a tag is never given to
// another class, so a class that took a dead one's address does not match), and its
// dialect: a store asks for the same class again and again. Reset whenever the
// registrations change.
struct LastAsked {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  const Dialect* dialect = nullptr;
} g_last;

PyObject* forget_class(PyObject* key, PyObject* weakref) {
  PyObject* gone = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_dialects_mutex);
    auto it = g_dialects.find(static_cast<PyObject*>(PyCapsule_GetPointer(key, nullptr)));
    if (it != g_dialects.end() && it->second.weakref == weakref) {
      gone = it->second.weakref;
      g_dialects.erase(it);
      g_last = LastAsked{};
    }
  }
  Py_XDECREF(gone);
  Py_RETURN_NONE;
}

PyMethodDef g_forget_def{"_forget_dialect", reinterpret_cast<PyCFunction>(&forget_class), METH_O,
                         nullptr};

}  // namespace

void register_dialect(nb::handle cls, const Dialect& dialect) {
  nb::object key = nb::steal(PyCapsule_New(cls.ptr(), nullptr, nullptr));
  if (!key.is_valid()) throw nb::python_error();
  nb::object callback = nb::steal(PyCFunction_New(&g_forget_def, key.ptr()));
  if (!callback.is_valid()) throw nb::python_error();
  PyObject* weakref = PyWeakref_NewRef(cls.ptr(), callback.ptr());
  if (!weakref) throw nb::python_error();
  PyObject* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_dialects_mutex);
    DialectEntry& entry = g_dialects[cls.ptr()];
    replaced = entry.weakref;
    entry = DialectEntry{&dialect, weakref};
    g_last = LastAsked{};
  }
  Py_XDECREF(replaced);
}

const Dialect& dialect_of(nb::handle self) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  PyObject* mro = type->tp_mro;
  if (!mro) return kSqlite;
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  std::lock_guard<std::mutex> lock(g_dialects_mutex);
  if (tagged && g_last.type == type && g_last.tag == type->tp_version_tag) return *g_last.dialect;
  const Dialect* found = &kSqlite;
  for (Py_ssize_t i = 0; !g_dialects.empty() && i < PyTuple_GET_SIZE(mro); ++i) {
    auto it = g_dialects.find(PyTuple_GET_ITEM(mro, i));
    if (it != g_dialects.end()) {
      found = it->second.dialect;
      break;
    }
  }
  if (tagged) g_last = LastAsked{type, type->tp_version_tag, found};
  return *found;
}

}  // namespace orvane::sql
