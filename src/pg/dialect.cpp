// The PostgreSQL stores' dialects: quoted identifiers, "%s" markers, JSON operators,
// the metadata rows aggregated into one object, the json and jsonb types checked.
#include "pg/dialect.h"

#include "pg/store_rules.h"
#include "pg/types.h"
#include "sql/names.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace orvane::pg {

using sql::append_quoted;
using sql::ascii_iequals;

namespace {

// The json and jsonb types, which the server parses on input.
bool checks_json(std::string_view type) {
  return ascii_iequals(type, "json") || ascii_iequals(type, "jsonb");
}

// An array type of any element type (information_schema's data_type of every one).
bool takes_array(std::string_view type) { return ascii_iequals(type, "array"); }

// The json type, which keeps its input text as it is.
bool keeps_json_escapes(std::string_view type) { return ascii_iequals(type, "json"); }

constexpr std::string_view kMetadataSelect =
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

std::string metadata_field(std::string_view alias_view) {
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

// cast(<open>column::json->'a'->'b'->>'c'<close> as cast): every step but the last
// reads JSON (->), the last reads the value as text (->>), which is a string decoded
// (without its quotes and escapes) and a number or boolean in the form the casts read
// (json itself casts to neither).
std::string cast_path(std::string_view open, std::string_view column,
                      const std::vector<std::string_view>& parts, std::string_view close,
                      std::string_view cast) {
  std::string s = "cast(";
  s.append(open);
  s.append(column);
  s += "::json";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    s += i + 1 == parts.size() ? "->>" : "->";
    append_quoted(s, parts[i], "'");
  }
  s.append(close);
  s += " as ";
  s.append(cast);
  s += ')';
  return s;
}

// cast(column::json->'a'->>'b' as cast)
std::string json_path(std::string_view column, const std::vector<std::string_view>& parts,
                      std::string_view cast) {
  return cast_path("", column, parts, "", cast);
}

// cast((column::json->'a'->>'b')::text as cast): the state store's form of the path.
std::string state_json_path(std::string_view column, const std::vector<std::string_view>& parts,
                            std::string_view cast) {
  return cast_path("(", column, parts, ")::text", cast);
}

// The value at a JSON place: `ref` reads it as JSON (jsonb in a jsonb column, json in
// any other, which a column of another type is cast to), `text` as text (->>).
struct PlaceRefs {
  bool jsonb;
  std::string ref, text;
};

PlaceRefs place_refs(const sql::JsonPlace& place) {
  PlaceRefs r;
  r.jsonb = ascii_iequals(place.type, "jsonb");
  std::string column(place.column);
  if (!r.jsonb && !ascii_iequals(place.type, "json")) column += "::json";
  r.ref = column;
  for (std::size_t i = 0; i < place.parts.size(); ++i) {
    if (i + 1 == place.parts.size()) r.text = r.ref + "->>";
    r.ref += "->";
    append_quoted(r.ref, place.parts[i], "'");
    if (i + 1 == place.parts.size()) append_quoted(r.text, place.parts[i], "'");
  }
  return r;
}

// The exact value of a double, or of an int, as a Decimal.
nb::object decimal_of(nb::handle number) {
  nb::object d = nb::steal(PyObject_CallOneArg(decimal_type().ptr(), number.ptr()));
  if (!d.is_valid()) throw nb::python_error();
  return d;
}

nb::object decimal_of(double x) { return decimal_of(nb::steal(PyFloat_FromDouble(x))); }

// (a + b) / 2, exactly: a decimal context holding every digit of a sum of two doubles.
nb::object midpoint(nb::handle a, nb::handle b) {
  static PyObject* context = [] {
    PyObject* type = py::import_kept("decimal", "Context");
    nb::object made = nb::handle(type)(nb::arg("prec") = 2400);
    return made.release().ptr();
  }();
  nb::handle ctx(context);
  return ctx.attr("divide")(ctx.attr("add")(a, b), 2);
}

// The least decimal that reads as an infinity (half way from the greatest double to
// 2**1024, which rounds to the even side, past the doubles).
nb::object overflow_bound() {
  static PyObject* bound = [] {
    nb::object two_1024 = nb::steal(PyLong_FromString("1", nullptr, 10));
    two_1024 = nb::steal(PyNumber_Lshift(two_1024.ptr(), nb::int_(1024).ptr()));
    nb::object made =
        midpoint(decimal_of(std::numeric_limits<double>::max()), decimal_of(two_1024));
    return made.release().ptr();
  }();
  return nb::borrow(bound);
}

// The decimals that read back as the double `w` (as a float, Python's float()): from
// `lo` to `hi`, both taken in when `closed` (w's last bit is even, which ties round to).
struct Reads {
  nb::object lo, hi;  // invalid: no end on that side (an infinity)
  bool closed;
};

Reads reads_of(double w) {
  constexpr double max = std::numeric_limits<double>::max();
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (w == inf) return {overflow_bound(), nb::object(), true};
  if (w == -inf) return {nb::object(), nb::steal(PyNumber_Negative(overflow_bound().ptr())), true};
  Reads r;
  nb::object at = decimal_of(w);
  r.lo = w == -max ? nb::steal(PyNumber_Negative(overflow_bound().ptr()))
                   : midpoint(decimal_of(std::nextafter(w, -inf)), at);
  r.hi = w == max ? overflow_bound() : midpoint(at, decimal_of(std::nextafter(w, inf)));
  std::uint64_t bits;
  std::memcpy(&bits, &w, sizeof bits);
  r.closed = (bits & 1) == 0;
  return r;
}

// `number` (an SQL numeric, NULL for no number) compared as the double it reads back as
// with the double `w`, as `compare` says; NULL where `number` is.
std::string as_double(std::string_view number, sql::NumberCompare compare, double w,
                      std::vector<nb::object>& params) {
  const Reads r = reads_of(w);
  auto bound = [&](const char* op, const nb::object& value) {
    params.push_back(value);
    return std::string(number) + op + "%s";
  };
  const std::string always = "CASE WHEN " + std::string(number) + " IS NOT NULL THEN TRUE END";
  const std::string never = "CASE WHEN " + std::string(number) + " IS NOT NULL THEN FALSE END";
  switch (compare) {
    case sql::NumberCompare::kEq:
    case sql::NumberCompare::kIn:
    case sql::NumberCompare::kNeq: {
      std::string eq;
      if (!r.hi.is_valid()) {
        eq = bound(" >= ", r.lo);
      } else if (!r.lo.is_valid()) {
        eq = bound(" <= ", r.hi);
      } else {
        params.push_back(r.lo);
        params.push_back(r.hi);
        eq = std::string("numrange(%s, %s, '") + (r.closed ? "[]" : "()") + "') @> " +
             std::string(number);
      }
      return compare == sql::NumberCompare::kNeq ? "NOT (" + eq + ")" : eq;
    }
    case sql::NumberCompare::kGt:
      if (!r.hi.is_valid()) return never;
      return bound(r.closed ? " > " : " >= ", r.hi);
    case sql::NumberCompare::kGte:
      if (!r.lo.is_valid()) return always;
      return bound(r.closed ? " >= " : " > ", r.lo);
    case sql::NumberCompare::kLt:
      if (!r.lo.is_valid()) return never;
      return bound(r.closed ? " < " : " <= ", r.lo);
    case sql::NumberCompare::kLte:
      if (!r.hi.is_valid()) return always;
      return bound(r.closed ? " <= " : " < ", r.hi);
  }
  return never;
}

// `number` read back as a float compared with `n` as Python compares them: NaN with
// nothing; an int that no double is as the double beside it on the compared side.
std::string float_compare(std::string_view number, sql::NumberCompare compare,
                          const sql::NestedNumber& n, std::vector<nb::object>& params) {
  const std::string always = "CASE WHEN " + std::string(number) + " IS NOT NULL THEN TRUE END";
  const std::string never = "CASE WHEN " + std::string(number) + " IS NOT NULL THEN FALSE END";
  if (std::isnan(n.nearest)) return compare == sql::NumberCompare::kNeq ? always : never;
  if (n.rounding == 0) return as_double(number, compare, n.nearest, params);
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double above = n.rounding > 0 ? n.nearest : std::nextafter(n.nearest, inf);
  const double below = n.rounding < 0 ? n.nearest : std::nextafter(n.nearest, -inf);
  switch (compare) {
    case sql::NumberCompare::kEq:
    case sql::NumberCompare::kIn:
      return never;
    case sql::NumberCompare::kNeq:
      return always;
    case sql::NumberCompare::kGt:
    case sql::NumberCompare::kGte:
      return as_double(number, sql::NumberCompare::kGt, below, params);
    case sql::NumberCompare::kLt:
    case sql::NumberCompare::kLte:
      return as_double(number, sql::NumberCompare::kLt, above, params);
  }
  return never;
}

// A number that every value at the place compares with as with the double it reads
// back as: a double below 2**53 from zero, which no rounding interval of a double
// holding another integer reaches, so that an integer compared exactly gives the same.
bool compared_alike(const sql::NestedNumber& n) {
  return n.rounding == 0 && std::fabs(n.nearest) < 9007199254740992.0;
}

// The number at the place compared exactly, as Python compares the value read back:
// one read back as a float (written with a fraction or an exponent in a json column; with
// a fraction in a jsonb one, which keeps no exponent) as that double, one read back as
// an int as that integer. No number is cast to a double, which the server would refuse
// for one beyond the doubles' range (1e400, 1e-400): a double is compared as the range of
// decimals that read back as it. A text, a boolean, null, an object or array, a missing
// key: NULL.
//   jsonb: CASE WHEN jsonb_typeof(c->'n') = 'number' THEN (c->'n')::numeric END
//   json:  substring((c->'n')::text FROM '^[-0-9].*')::numeric, the text once parsed
sql::BoundText json_number(const sql::JsonPlace& place, sql::NumberCompare compare,
                           const std::vector<sql::NestedNumber>& numbers) {
  const PlaceRefs r = place_refs(place);
  const std::string number =
      r.jsonb ? "CASE WHEN jsonb_typeof(" + r.ref + ") = 'number' THEN (" + r.ref + ")::numeric END"
              : "substring((" + r.ref + ")::text FROM '^[-0-9].*')::numeric";
  const std::string as_float =
      r.jsonb ? "scale(" + number + ") > 0" : "(" + r.ref + ")::text ~ '[.eE]'";
  sql::BoundText out;
  // One number: as a double where every value compares alike, else by how it reads back.
  auto one = [&](sql::NumberCompare c, const sql::NestedNumber& n) {
    if (compared_alike(n) || std::isnan(n.nearest)) return float_compare(number, c, n, out.params);
    std::string s = "CASE WHEN " + as_float + " THEN " + float_compare(number, c, n, out.params);
    s += " ELSE " + number + " " + std::string(sql::compare_operator(c)) + " %s END";
    out.params.push_back(n.is_float ? decimal_of(n.value) : nb::borrow(n.value));
    return s;
  };
  if (compare != sql::NumberCompare::kIn) {
    out.text = one(compare, numbers.front());
    return out;
  }
  // IN: the numbers compared alike as one ANY of their ranges, the others one by one.
  std::vector<std::string> terms;
  std::string ranges;
  for (const sql::NestedNumber& n : numbers) {
    if (!compared_alike(n)) continue;
    const Reads reads = reads_of(n.nearest);
    ranges += ranges.empty() ? "" : ", ";
    ranges += std::string("numrange(%s, %s, '") + (reads.closed ? "[]" : "()") + "')";
    out.params.push_back(reads.lo);
    out.params.push_back(reads.hi);
  }
  if (!ranges.empty()) terms.push_back(number + " <@ ANY (ARRAY[" + ranges + "])");
  for (const sql::NestedNumber& n : numbers)
    if (!compared_alike(n)) terms.push_back(one(sql::NumberCompare::kEq, n));
  if (terms.size() == 1) {
    out.text = std::move(terms.front());
    return out;
  }
  std::string joined(1, '(');
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) joined += " OR ";
    joined += terms[i];
  }
  joined += ')';
  out.text = std::move(joined);
  return out;
}

// A text as its decoded text, a boolean as the server's boolean, NULL for any other
// value. A json column's text is parsed once a row: the value's JSON text, when it is a
// string (it starts with a quote), is read again alone and decoded.
//   jsonb: CASE WHEN jsonb_typeof(c->'a') = 'string' THEN c->>'a' END
//   json:  substring((c->'a')::text FROM '^".*')::json #>> '{}'
std::string json_scalar(const sql::JsonPlace& place, sql::JsonKind kind) {
  const PlaceRefs r = place_refs(place);
  if (kind == sql::JsonKind::kBoolean)
    return "CASE " + (r.jsonb ? r.ref : "(" + r.ref + ")::text") +
           " WHEN 'true' THEN TRUE WHEN 'false' THEN FALSE END";
  if (!r.jsonb) return "substring((" + r.ref + ")::text FROM '^\".*')::json #>> '{}'";
  return "CASE WHEN jsonb_typeof(" + r.ref + ") = 'string' THEN " + r.text + " END";
}

// The keys that order the value at the place (sql::Dialect::json_order) in the one order
// of the version stores' merged rows, which is jsonb's order of kinds: no value (a missing
// key, JSON null) first, then texts, numbers, booleans, lists, objects. The first key is
// a numeric (which the server sorts from abbreviated keys): a text -Infinity, a number its
// value, exactly, as Python compares the value read back, a boolean Infinity, a list or
// an object NaN, no value NULL. The second orders the texts, the booleans, the lists and
// the objects among themselves as jsonb orders them; NULL for no value and, in a json
// column, for a number (a number with an exponent may equal one without). A top-level
// empty list, which jsonb sorts before every other value, only meets lists and objects
// there, where it sorts first. Each key reads the place again: the server shares no
// expression between the keys.
//   jsonb: CASE jsonb_typeof(j) WHEN 'string' THEN '-Infinity'::numeric
//            WHEN 'number' THEN j::numeric WHEN 'boolean' THEN 'Infinity'
//            WHEN 'array' THEN 'NaN' WHEN 'object' THEN 'NaN' END,
//          NULLIF(j, 'null')
//   json:  a number without an exponent read from the value's text; else the kind by the
//          text's first character, a number with an exponent (which reads back as a
//          float) as that double;
//          CASE WHEN left(j::text, 1) IN ('"', 't', 'f', '[', '{') THEN cast(j as jsonb) END
// (the first key's texts are those of the number's place). A jsonb number reads back as the number
// it holds (one written with an exponent as an int), so that numeric compares it as Python does.
std::vector<std::string> json_order(const sql::JsonPlace& place) {
  const PlaceRefs r = place_refs(place);
  if (r.jsonb)
    return {"CASE jsonb_typeof(" + r.ref +
                ") WHEN 'string' THEN '-Infinity'::numeric WHEN 'number' THEN (" + r.ref +
                ")::numeric WHEN 'boolean' THEN 'Infinity' WHEN 'array' THEN 'NaN' WHEN 'object' "
                "THEN 'NaN' END",
            "NULLIF(" + r.ref + ", 'null')"};
  const std::string text = "(" + r.ref + ")::text";
  const std::string number = text + "::numeric";
  // The double a number with an exponent reads back as, exactly: the number itself below
  // 2**53 from zero (no integer lies between it and the double nearest to it); an
  // infinity (from the decimal that rounds to one on) as 1e131071, beyond every number
  // read back finite yet within the texts' -Infinity and the booleans' Infinity; else a
  // whole number, a 62-bit integer times a power of two.
  const std::string scale = "greatest(0, floor(log(2, abs(" + number + ")))::int - 61)";
  const std::string as_double = "CASE WHEN abs(" + number + ") < 9007199254740992 THEN " + number +
                                " WHEN abs(" + number +
                                ") >= 2::numeric ^ 1024 - 2::numeric ^ 970 THEN sign(" + number +
                                ") * 1e131071 ELSE (" + text + "::float8 / 2::float8 ^ " + scale +
                                ")::int8::numeric * 2::numeric ^ " + scale + " END";
  return {"CASE WHEN " + text + " ~ '^-?[0-9][^eE]*$' THEN " + number + " ELSE CASE left(" + text +
              ", 1) WHEN '\"' THEN '-Infinity'::numeric WHEN 'n' THEN NULL WHEN 't' THEN "
              "'Infinity' WHEN 'f' THEN 'Infinity' WHEN '[' THEN 'NaN' WHEN '{' THEN 'NaN' ELSE " +
              as_double + " END END",
          "CASE WHEN left(" + text + ", 1) IN ('\"', 't', 'f', '[', '{') THEN cast(" + r.ref +
              " as jsonb) END"};
}

// The words PostgreSQL reserves (pg_get_keywords(): "reserved" and "reserved (can be
// function or type)"), which a bare column name cannot be: `user`, `current_user`,
// `session_user`, `current_role`, `current_catalog`, `current_schema`, `current_date`,
// `current_time`, `current_timestamp`, `localtime` and `localtimestamp` among them
// stand for values the server computes (`system_user` too, from version 16 on). Its
// other keywords are read as column names wherever a column may stand.
// clang-format off
constexpr std::string_view kReservedList[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization",
    "binary", "both", "case", "cast", "check", "collate", "collation", "column", "concurrently",
    "constraint", "create", "cross", "current_catalog", "current_date", "current_role",
    "current_schema", "current_time", "current_timestamp", "current_user", "default", "deferrable",
    "desc", "distinct", "do", "else", "end", "except", "false", "fetch", "for", "foreign", "freeze",
    "from", "full", "grant", "group", "having", "ilike", "in", "initially", "inner", "intersect",
    "into", "is", "isnull", "join", "lateral", "leading", "left", "like", "limit", "localtime",
    "localtimestamp", "natural", "not", "notnull", "null", "offset", "on", "only", "or", "order",
    "outer", "overlaps", "placing", "primary", "references", "returning", "right", "select",
    "session_user", "similar", "some", "symmetric", "system_user", "table", "tablesample", "then",
    "to", "trailing", "true", "union", "unique", "user", "using", "variadic", "verbose", "when",
    "where", "window", "with"};
// clang-format on
constexpr sql::NameSet kReservedNames{kReservedList};

}  // namespace

const sql::Dialect kPostgres{
    .name = "postgresql",
    .marker = "%s",
    .table_quote = "\"",
    .column_quote = "\"",
    .page_clause = " LIMIT %s OFFSET %s",
    // The server sorts NULL last ascending by default.
    .order_ascending = " ASC NULLS FIRST",
    .order_descending = " DESC NULLS LAST",
    .write_quote = "\"",
    .insert_table = sql::TableName::kSeparators,
    .delete_table = sql::TableName::kSeparators,
    .row_id = "",
    .row_handle = "ctid",
    .returning_row_handle = " RETURNING ctid",
    .reserved_names = &kReservedNames,
    // PostgreSQL refuses an empty list: no value is in it, so the condition is false
    // (and its negation true).
    .empty_in_list = "FALSE",
    .template_marker = "%s",
    .bool_compare = sql::BoolCompare::kIs,
    .bool_as_integer = false,
    // The server upper-cases the value as it does the column, so that both sides
    // agree for every character.
    .case_fold = sql::CaseFold::kBothOnServer,
    .in_reads_json = true,
    .isnull_binds_none = false,
    // No text sent holds a NUL: the driver refuses it, as the server does (22021).
    .like_ends_at_nul = false,
    .metadata_select_statement = kMetadataSelect,
    .metadata_select_field = &metadata_field,
    // Its metadata select gives the rows of SQLite's: the metadata table's and the next version.
    .metadata_columns = &sql::kMetadataRowColumns,
    .json_path = &json_path,
    .cast_integer = "integer",
    .cast_real = "double precision",
    .cast_text = "text",
    .cast_boolean = "boolean",
    .path_model_qualified = true,
    .path_keys_qualified = true,
    .path_parts_bare = false,
    .version_selectors = sql::VersionSelectors::kEveryPath,
    .version_in_row_metadata = false,
    .nested_cast = sql::NestedCast::kParameterType,
    .json_number = &json_number,
    .json_scalar = &json_scalar,
    // jsonb is read with its own operators, json without a cast.
    .json_place_typed = true,
    // The merged rows of the version stores are sorted again in memory.
    .json_order = nullptr,
    .checks_json = &checks_json,
    .writes_check_json = &sql::checks_no_json,
    // A json value is kept as its text: \u0000 and a lone \udXXX are taken, then fail
    // every reading of it as text (jsonb refuses them when written).
    .keeps_json_escapes = &keeps_json_escapes,
    .refuse_json_text = &refuse_json_text,
    .refuse_json_column_value = &refuse_json_column_value,
    .refuse_unsendable = &refuse_unsendable,
    .takes_array = &takes_array,
    // No text sent holds a NUL; the server keeps NaN in a double column and refuses it
    // for an integer one.
    .json_text_ends_at_nul = false,
    .binds_nan_as_null = false,
    // A larger int is sent as numeric, which the server compares exactly and stores
    // where the column holds it (refusing it, as out of range, where it does not).
    .binds_int64_only = false,
    // NAMEDATALEN - 1 of a server built with the default NAMEDATALEN (the setting
    // max_identifier_length): the server cuts a longer identifier to it.
    .name_bytes_max = 63,
    .latest_version_joined = "(t2.\"next_version\" IS NULL OR t2.\"next_version\" = '')",
    // ->> reads a JSON null (the framework's None) as NULL, where a cast of -> gives
    // the text "null".
    .latest_version_plain =
        "(_metadata::json->>'next_version' IS NULL OR _metadata::json->>'next_version' = '')",
    // The columns of the table the search path resolves the name to, in column order
    // (information_schema alone would list every schema's table of that name).
    .describe_statement =
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE (table_schema, table_name) = (SELECT n.nspname, c.relname "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.oid = to_regclass(quote_ident(%s))) ORDER BY ordinal_position",
    .describe_binds_table = true,
    .describe_quote = "\"",
    .describe_name_column = 0,
    .describe_type_column = 1,
    .describe_row_width = 0,
    .missing_table_state = "42P01",  // undefined_table
    // information_schema.columns shows a column to its table's owner's roles and to a
    // role holding one of these privileges on the column or the table.
    .hidden_table_statement =
        "SELECT 1 FROM pg_catalog.pg_class c WHERE c.oid = to_regclass(quote_ident(%s)) "
        "AND NOT pg_catalog.pg_has_role(c.relowner, 'USAGE') "
        "AND NOT pg_catalog.has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES')",
};

const sql::Dialect kPostgresState = [] {
  sql::Dialect d = kPostgres;
  d.name = "postgresql-state";
  d.json_path = &state_json_path;
  d.cast_real = "real";
  d.version_in_row_metadata = true;
  // The state store's rows come in the server's order.
  d.json_order = &json_order;
  d.latest_version_joined =
      "(t2.\"next_version\"  = cast('null'::json as text) OR t2.\"next_version\" = '')";
  // The empty text is compared decoded (->>): its JSON form is "" with the quotes.
  d.latest_version_plain =
      "(cast(_metadata::json->'next_version' as text) = cast('null'::json as text) OR "
      "_metadata::json->>'next_version' = '')";
  return d;
}();

namespace {
const sql::ListedDialect kListed{kPostgres};
const sql::ListedDialect kListedState{kPostgresState};
}  // namespace

}  // namespace orvane::pg
