// The dialect values of SQLite and PostgreSQL, and which class has which.
#include "sql/dialect.h"

#include "sql/names.h"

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

// ---- PostgreSQL

constexpr std::string_view kPostgresMetadataSelect =
    "\n"
    "SELECT\n"
    "  _m.*,\n"
    "  trim('\"' FROM (\n"
    "    SELECT cast(_m2.object_version as text)\n"
    "    FROM metadata as _m2\n"
    "    WHERE\n"
    "        _m.object_version = _m2.prior_version\n"
    "        AND\n"
    "        _m.object_id = _m2.object_id\n"
    "    LIMIT 1\n"
    "  )::text) as next_version\n"
    "FROM metadata as _m\n";

std::string postgres_metadata_field(std::string_view alias_view) {
  const std::string t(alias_view);
  std::string s = "\njson_build_object(\n";
  s += "    'next_version', json_agg(" + t + ".\"next_version\")->0,\n";
  s += "    'address', json_agg(to_json(" + t + ".address))->0,\n";
  s += "    'object_id', json_agg(" + t + ".object_id)->0,\n";
  s += "    'object_version', json_agg(" + t + ".object_version)->0,\n";
  s += "    'prior_version', json_agg(" + t + ".prior_version)->0,\n";
  s += "    'class_schema_reference', json_agg(to_json(" + t + ".class_schema_reference))->0,\n";
  s += "    'class_meta_schema_reference', json_agg(to_json(" + t +
       ".class_meta_schema_reference))->0,\n";
  s += "    'class_schema_type', json_agg(" + t + ".class_schema_type)->0,\n";
  s += "    'is_deleted', json_agg(" + t + ".is_deleted)->0,\n";
  s += "    'created_at', json_agg(" + t + ".created_at)->0,\n";
  s += "    'updated_at', json_agg(" + t + ".updated_at)->0,\n";
  s += "    'transaction', json_agg(to_json(" + t + ".\"transaction\"))->0\n";
  s += ") AS _metadata\n";
  return s;
}

// cast(column::json->'a'->'b'->>'c' as cast): every step but the last reads JSON
// (->), the last reads the value as text (->>), which is a string decoded (without
// its quotes and escapes) and a number or boolean in the form the casts read (json
// itself casts to neither).
std::string postgres_json_path(std::string_view column, const std::vector<std::string_view>& parts,
                               std::string_view cast) {
  std::string s = "cast(";
  s.append(column);
  s += "::json";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    s += i + 1 == parts.size() ? "->>" : "->";
    append_quoted(s, parts[i], "'");
  }
  s += " as ";
  s.append(cast);
  s += ')';
  return s;
}

}  // namespace

const Dialect kSqlite{
    "sqlite",
    "?",
    "'",
    "'",
    " LIMIT ? OFFSET ?",
    kSqliteMetadataSelect,
    &sqlite_metadata_field,
    &sqlite_json_path,
    "integer",
    "real",
    "text",
    "integer",
    "(t2.'next_version' IS NULL OR t2.'next_version' = '')",
    "(cast(json_extract(_metadata, '$.next_version') as text) IS NULL OR "
    "cast(json_extract(_metadata, '$.next_version') as text) = '')",
    "pragma table_info({table});",
    false,
    "'",
    1,
    2,
};

const Dialect kPostgres{
    "postgresql",
    "%s",
    "\"",
    "\"",
    " LIMIT %s OFFSET %s",
    kPostgresMetadataSelect,
    &postgres_metadata_field,
    &postgres_json_path,
    "integer",
    "double precision",
    "text",
    "boolean",
    "(t2.\"next_version\" IS NULL OR t2.\"next_version\" = '')",
    // ->> reads a JSON null (the framework's None) as NULL, where a cast of -> gives
    // the text "null".
    "(_metadata::json->>'next_version' IS NULL OR _metadata::json->>'next_version' = '')",
    // The columns of the table the search path resolves the name to, in column order
    // (information_schema alone would list every schema's table of that name).
    "SELECT column_name, data_type FROM information_schema.columns "
    "WHERE (table_schema, table_name) = (SELECT n.nspname, c.relname "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.oid = to_regclass(quote_ident(%s))) ORDER BY ordinal_position",
    true,
    {},
    0,
    1,
};

const Dialect kPostgresState = [] {
  Dialect d = kPostgres;
  d.name = "postgresql-state";
  d.latest_version_joined =
      "(t2.\"next_version\"  = cast('null'::json as text) OR t2.\"next_version\" = '')";
  // The empty text is compared decoded (->>): its JSON form is "" with the quotes.
  d.latest_version_plain =
      "(cast(_metadata::json->'next_version' as text) = cast('null'::json as text) OR "
      "_metadata::json->>'next_version' = '')";
  return d;
}();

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

PyObject* forget_class(PyObject* key, PyObject* weakref) {
  PyObject* gone = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_dialects_mutex);
    auto it = g_dialects.find(static_cast<PyObject*>(PyCapsule_GetPointer(key, nullptr)));
    if (it != g_dialects.end() && it->second.weakref == weakref) {
      gone = it->second.weakref;
      g_dialects.erase(it);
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
  }
  Py_XDECREF(replaced);
}

const Dialect& dialect_of(nb::handle self) {
  PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
  if (!mro) return kSqlite;
  std::lock_guard<std::mutex> lock(g_dialects_mutex);
  if (g_dialects.empty()) return kSqlite;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto it = g_dialects.find(PyTuple_GET_ITEM(mro, i));
    if (it != g_dialects.end()) return *it->second.dialect;
  }
  return kSqlite;
}

}  // namespace orvane::sql
