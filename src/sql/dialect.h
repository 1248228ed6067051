// The SQL dialect of one engine: the texts and forms that differ between engines
// while the statements' structure stays the same.
//
// Every connection class has one dialect, registered with its class when its
// module creates it (register_dialect); a class without one (a Python subclass)
// has the dialect of the first class of its MRO that has one, and a class with
// none at all has SQLite's. The class constants the stores name (TABLE_SEPARATOR,
// COLUMN_SEPARATOR, SQL_OPERATOR_MAP, METADATA_SELECT_STATEMENT,
// METADATA_SELECT_FIELD, LIMIT_OFFSET_CLAUSE) still win over these values: the
// Builder reads them through the object first (sql/builder.h), and a dialect value
// is only the default behind them.
//
// Ownership: the struct and kSqlite belong to the statement builder; an engine's own
// library defines its dialects and lists them (ListedDialect): the PostgreSQL stores'
// in src/pg/dialect.cpp, the Iceberg store's in src/spark/dialect.cpp. Dialects are
// the only place where engines differ: shared code reads their slots and never asks
// which engine it runs on.
#pragma once

#include "json/json.h"
#include "py/py.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql {

// How a write statement (INSERT, DELETE) writes its table name.
enum class TableName : unsigned char {
  kSeparators,     // between the object's TABLE_SEPARATORs
  kWriteQuote,     // between the dialect's write_quote
  kBareWhenPlain,  // bare when a plain identifier, else between write_quote
};

// Which nested filters a class-version selector (`Versions` or its text) decides.
enum class VersionSelectors : unsigned char {
  kEveryPath,          // any path: ALL drops the filter, LATEST on the object version tests it
  kObjectVersionOnly,  // `_address__object_version` only; elsewhere the value is compared
};

// How EQ and NEQ compare a boolean value.
enum class BoolCompare : unsigned char {
  kIs,      // IS / IS NOT for a boolean, = / != for any other value
  kEquals,  // = / != for every value
};

// How the case-insensitive lookups (ICONTAINS, ISTARTSWITH, IENDSWITH) fold case.
enum class CaseFold : unsigned char {
  kValueAscii,    // UPPER(column) against the value upper-cased as the engine's UPPER does
                  // (ASCII letters only)
  kBothOnServer,  // UPPER(column) against UPPER(value), both on the server
  kValue,         // UPPER(column) against the value upper-cased (every letter)
};

// The type a nested path is read (cast) as in a filter.
enum class NestedCast : unsigned char {
  kValueType,      // the converted filter value's
  kParameterType,  // the parameter's: a list's common element type, text when none is bound
};

// The comparison of a filter on a number at a nested JSON path (Dialect::json_number).
enum class NumberCompare : unsigned char { kEq, kNeq, kLt, kLte, kGt, kGte, kIn };

// One number such a filter compares with (an int or a float, never a bool), and what
// an engine needs to compare it exactly: the nearest double (an infinity beyond the
// doubles) and on which side of the number it lies.
struct NestedNumber {
  nb::object value;  // the int or float given
  bool is_float;
  bool int64;      // an int within 64 bits
  double nearest;  // the nearest double (the float itself)
  int rounding;    // -1, 0 or 1: `nearest` below, at or above the number
};

// Where a filter on a nested path reads a model field's JSON: the column (an SQL
// expression), the path's keys inside it, and the column's declared type as the
// table's description gives it (empty when it is not known).
struct JsonPlace {
  std::string_view column;
  std::vector<std::string_view> parts;
  std::string_view type;
};

// The kinds of JSON value, besides numbers, that a nested filter compares in their own
// kind (Dialect::json_scalar).
enum class JsonKind : unsigned char { kText, kBoolean };

// The SQL operator of a comparison ("=", "!=", "<", ...; IN's elements: "=").
std::string_view compare_operator(NumberCompare compare);

// A condition's text and its parameters, in the order of the text's markers.
struct BoundText {
  std::string text;
  std::vector<nb::object> params;
};

// A set of lower-case names (a dialect's reserved names), its table of hashes made when
// the program is compiled: a look-up hashes the name once and compares it with the
// few names of its slot of the same length.
class NameSet {
 public:
  constexpr explicit NameSet(std::span<const std::string_view> names) : names_(names) {
    if (names.size() * 2 > kSlots) throw "a NameSet holds at most half as many names as slots";
    for (std::string_view name : names) {
      std::size_t at = hash(name) % kSlots;
      while (!slots_[at].empty()) at = (at + 1) % kSlots;
      slots_[at] = name;
    }
  }
  // The names, as given.
  constexpr std::span<const std::string_view> names() const { return names_; }
  // True when `name`, whose hash (`hash`, or made along another pass over it with
  // `next`) is `h`, is one of the names.
  constexpr bool contains(std::string_view name, std::uint32_t h) const {
    for (std::size_t at = h % kSlots; !slots_[at].empty(); at = (at + 1) % kSlots)
      if (slots_[at].size() == name.size() && slots_[at] == name) return true;
    return false;
  }
  // True when `name`, its ASCII capitals read as lower case, is one of the names.
  constexpr bool contains_any_case(std::string_view name) const {
    std::uint32_t h = kStart;
    for (char c : name) h = next(h, lower(c));
    for (std::size_t at = h % kSlots; !slots_[at].empty(); at = (at + 1) % kSlots) {
      const std::string_view slot = slots_[at];
      if (slot.size() != name.size()) continue;
      std::size_t i = 0;
      while (i < name.size() && lower(name[i]) == slot[i]) ++i;
      if (i == name.size()) return true;
    }
    return false;
  }
  static constexpr std::uint32_t kStart = 2166136261u;  // FNV-1a
  static constexpr std::uint32_t next(std::uint32_t h, char c) {
    return (h ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  static constexpr std::uint32_t hash(std::string_view name) {
    std::uint32_t h = kStart;
    for (char c : name) h = next(h, c);
    return h;
  }

 private:
  static constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static constexpr std::size_t kSlots = 512;
  std::span<const std::string_view> names_;
  std::array<std::string_view, kSlots> slots_{};
};

struct Dialect {
  std::string_view name;          // "sqlite", "postgresql", "postgresql-state", "spark"
  std::string_view marker;        // parameter marker: "?", "%s"; ":" before a name
  std::string_view table_quote;   // around table names (TABLE_SEPARATOR's default)
  std::string_view column_quote;  // around column names (COLUMN_SEPARATOR's default) and
                                  // the key and metadata columns of nested paths
  std::string_view page_clause;   // " LIMIT ? OFFSET ?": limit, then offset
  // What follows an ordering's key, ascending and descending: NULL (a missing value)
  // sorts first ascending and last descending on every engine.
  std::string_view order_ascending;
  std::string_view order_descending;

  // Writes: the quote around the column names of INSERT and DELETE, and how each
  // writes its table.
  std::string_view write_quote;
  TableName insert_table;
  TableName delete_table;
  // The engine's implicit row number, which a revert's DELETE of one row of an
  // internal table (whose rows share their key) narrows to the newest of them; the
  // empty text for an engine without one, whose DELETE reaches every such row.
  std::string_view row_id;
  // The column that gives a written row's exact handle, as a revert's DELETE of that
  // row names it beside the row's keys ("rowid", "ctid"): the empty text for an engine
  // without one. How the writes learn it: `returning_row_handle`, the clause their
  // INSERT ends with, whose result rows are the handles of the rows written (a row
  // the engine skipped gives none); the empty text where the driver watches the
  // writes itself (engine::Driver::watch_writes).
  std::string_view row_handle;
  std::string_view returning_row_handle;

  // The lower-case names that the engine does not read, written bare, as the column of
  // that name: its keywords that may not stand there, and the names of values it
  // computes itself (a bare `user` is the session's user on some engines), listed sorted,
  // each once. Where a statement writes a column's name bare, such a name, and any name
  // that is not all lower case, is written between `write_quote`s instead (as_column).
  const NameSet* reserved_names;

  // The condition of IN over no values (some engines refuse "IN ()").
  std::string_view empty_in_list;

  // The operator map (sql/operator_template.h, operator_map): the marker its
  // templates write ("{filter_key}" stands for a named marker's name), how EQ/NEQ
  // compare and bind booleans (as 1 and 0 when `bool_as_integer`), how the
  // case-insensitive lookups fold case, whether IN reads its value as the JSON text
  // of an array (one marker per item; else the leaf spreads a list over named
  // markers), and whether ISNULL binds None (else no value at all).
  std::string_view template_marker;
  BoolCompare bool_compare;
  bool bool_as_integer;
  CaseFold case_fold;
  bool in_reads_json;
  bool isnull_binds_none;
  // True when the engine's LIKE ends its pattern at the first NUL character (it reads
  // the pattern as a C string), so that the pattern would match other rows than the
  // filter's value says: a filter whose pattern holds a NUL is then refused.
  bool like_ends_at_nul;

  // The metadata rows joined as t2, each with its derived `next_version`, and the
  // select expression folding the joined row into the `_metadata` object, written
  // around the metadata alias.
  std::string_view metadata_select_statement;
  std::string (*metadata_select_field)(std::string_view alias);
  // The names of the columns of the metadata rows as the join gives them (t2's), lower
  // case: a column of the class table of such a name in any letter case (SQLite and Spark
  // read a name so) is written qualified with t1 where a statement joins them (its
  // ordering, grouping, a nested path's column; ops::detail::as_class_column), as the
  // engine would find the name bare in both tables. Other names stay as they are.
  const NameSet* metadata_columns;

  // Nested JSON paths: the expression that reads the path `parts` inside the JSON
  // (or struct) held by `column` (an SQL expression), as `cast`, one of the cast
  // names below.
  std::string (*json_path)(std::string_view column, const std::vector<std::string_view>& parts,
                           std::string_view cast);
  std::string_view cast_integer;  // for int values
  std::string_view cast_real;     // for float values
  std::string_view cast_text;     // for every other value
  std::string_view cast_boolean;  // for bool values
  // How a nested path's expression is made (sql/statement_parts.h, resolve_path):
  // the model field qualified with t1 (between column quotes) or written bare; the
  // key columns qualified with t1 under the metadata join or always bare; the path's
  // parts written bare, each then a plain identifier.
  bool path_model_qualified;
  bool path_keys_qualified;
  bool path_parts_bare;
  VersionSelectors version_selectors;
  // True for a store of one row per object, whose `_metadata` column holds the
  // object's metadata: without the metadata join, `_address__object_version` reads
  // the version that column names in its address. False: without the join, a filter
  // or ordering on it is dropped.
  bool version_in_row_metadata;
  NestedCast nested_cast;
  // The condition that the number at the JSON place `place` (a model field's column and
  // the path in it) compares with `numbers` (one, or IN's list) as `compare` says, as
  // Python compares the value read back: an integer exactly, a fraction as the float it
  // reads back as (NaN equal to none and ordered with none); a value that is no number (a
  // text, a boolean, null, an object or array, a missing key) gives NULL, so that neither
  // the condition nor its negation finds it. No stored number makes it fail. Null where a
  // path is compared in its own type (a filter then reads the path as `nested_cast` says).
  BoundText (*json_number)(const JsonPlace& place, NumberCompare compare,
                           const std::vector<NestedNumber>& numbers);
  // The expression of the value at `place` when it is of `kind`, NULL for any other
  // value (a number, null, an object or array, a missing key, the other kind): a text
  // as the text it holds (decoded), a boolean as the value the engine binds a bool as
  // (compared with =, != and IN). Null with json_number.
  std::string (*json_scalar)(const JsonPlace& place, JsonKind kind);
  // True when json_number and json_scalar read the column's declared type (JsonPlace::
  // type): the reads describe the table before they build a statement with a condition.
  bool json_place_typed;
  // The ORDER BY keys, in order, that sort the JSON value at `place` in the one order
  // of values that the version stores give their merged rows (store/value_order.h): no
  // value (a missing key, JSON null: NULL in every key), texts, numbers, booleans, lists,
  // objects; a text by code point (where the engine's collation orders so), a number by
  // its value, exactly, a list or an object by its size first. Null where a path is
  // ordered by its expression as the resolver writes it (read as text).
  std::vector<std::string> (*json_order)(const JsonPlace& place);

  // True when the engine checked every value of a column of the declared type `type`
  // as JSON when it was written, so that its text read back is valid JSON.
  bool (*checks_json)(std::string_view type);
  // True for a column of the declared type `type` that the engine's JSON functions
  // read (nested paths, the metadata join) but that the engine does not check as JSON
  // when a value is written: a write refuses a value for it that those functions could
  // not read (sql::check_json_column_value), as one such row fails every nested query
  // on its table, or a JSON text that is a number other than a 64-bit integer, which a
  // column keeping any value stores as a number (SQLite's numeric affinity: "2.0" reads
  // back as 2, "1e400" as an infinity). False where the engine checks it itself
  // (checks_json).
  bool (*writes_check_json)(std::string_view type);
  // True for a column of the declared type that the engine checks as JSON when a
  // value is written (checks_json) yet keeps the escape of a NUL (\u0000) or of a lone
  // surrogate (\udXXX) in, which its JSON functions then cannot read: a write refuses
  // a text for it holding one (sql::check_json_column_value).
  bool (*keeps_json_escapes)(std::string_view type);
  // For an engine whose JSON functions cannot read back some of what a JSON text may
  // hold (json::Held: a NUL character, a lone surrogate, NaN or an infinity): raises
  // its error, while the statement is built and before anything is sent, for `value`
  // of `field` (None when unknown), whose JSON text `json_text` holds what `held` says,
  // when the engine cannot take that; returns when it can. Also called, with no
  // `json_text` (a null handle), for a text bound as it is that holds a NUL character
  // or a lone surrogate (no UTF-8 form): raises its error when the engine cannot take
  // that in a text. Null where JSON may hold them all and the driver reports a text
  // it cannot send itself.
  void (*refuse_json_text)(nb::handle field, nb::handle value, nb::handle json_text,
                           json::Held held);
  // For an engine that takes only a text (or NULL) in a column it checks as JSON
  // (checks_json), refusing there a value its driver binds as a type of its own
  // (a number, a boolean), which fails the open transaction: raises its error, while
  // the statement is built and before anything is sent, for `value` of `field` (None
  // when unknown) that the conversion binds as `converted`, when it is such a value;
  // returns for any other. Null where such a column takes every value the driver sends.
  void (*refuse_json_column_value)(nb::handle field, nb::handle value, nb::handle converted);
  // For an engine whose driver cannot send every Python value as a parameter (a tuple,
  // a set, a UUID, a time): raises its error, while the statement is built and before
  // anything is sent, naming `field` (None when unknown) and the type, when the driver
  // could not send `param`, the parameter made of the caller's `value`, `element`: as
  // an element of an array parameter; returns for any other. Called for a parameter
  // that is none of None, an exact str, int, float or bool (nor bytes, but as an
  // element). Null where the driver's own error names the parameter it cannot send.
  void (*refuse_unsendable)(nb::handle field, nb::handle value, nb::handle param, bool element);
  // True for a column of the declared type `type` that holds an array (a list of the
  // values the driver sends, or of such lists of one length each): a list written into
  // it is sent as the list (the driver's array), not as its JSON text, once checked
  // (Builder::check_array); a dict is refused there. checks_no_json where no column
  // holds an array.
  bool (*takes_array)(std::string_view type);
  // True when the engine's JSON functions end a text at a NUL character: a nested
  // filter whose text holds one is refused, as it could not be compared exactly, and
  // so is a write whose address's object id or version holds one (the metadata keeps
  // the address as JSON: the version would never be found).
  bool json_text_ends_at_nul;
  // True when the engine binds a NaN as NULL: a NaN value is refused, in a write and
  // in a filter alike.
  bool binds_nan_as_null;
  // True when the engine's driver binds an int only within 64 bits: a larger one is
  // refused while the statement is built, naming the field, as a write's value and as
  // a condition's parameter (an IN's items included; Builder::check_sendable).
  bool binds_int64_only;
  // The most bytes (UTF-8) of a name, table or column, that the engine keeps: it cuts a
  // longer one without a word, so that the name would reach another table or column, or
  // none. A longer name is refused, naming it and the limit (sql::check_name_bytes).
  // 0 where the engine keeps every name whole.
  std::size_t name_bytes_max;

  // The latest-version test: with the metadata join (on t2's `next_version`), and
  // without it (on the row's own `_metadata` JSON column).
  std::string_view latest_version_joined;
  std::string_view latest_version_plain;

  // The table description: the statement listing a table's columns and types.
  // With `describe_binds_table` the statement has one marker, bound to the table
  // name; otherwise "{table}" in it stands for the name written between
  // `describe_quote`s (that quote doubled inside). The result's columns at
  // `describe_name_column` and `describe_type_column` hold name and type; with
  // `describe_row_width`, each row must hold exactly that many values (0: any).
  std::string_view describe_statement;
  bool describe_binds_table;
  std::string_view describe_quote;
  int describe_name_column;
  int describe_type_column;
  int describe_row_width;

  // The SQLSTATE of a statement that names a table which does not exist, as the
  // failed statement's cause (the driver's error) carries it in `sqlstate`; empty for
  // an engine whose errors carry none.
  std::string_view missing_table_state;

  // For a table whose description came back empty: a statement with one marker,
  // bound to the table name, that returns a row when the table exists but its columns
  // are hidden from the role (it holds no privilege that shows them), and none when
  // it does not exist. Empty where a description hides nothing.
  std::string_view hidden_table_statement;

  // The describe statement for `table` (and whether the table is its parameter).
  std::string describe_text(std::string_view table) const;
  // `metadata_select_field` around the metadata alias t2, made once per dialect.
  const std::string& metadata_select_field_text() const;
};

// True when the engine reads `name`, a plain identifier (sql/names.h), written bare as
// the column of that name: all of it lower case and none of `d.reserved_names`.
bool reads_bare(const Dialect& d, std::string_view name);

// Makes `name` the text a statement writes for the column of that name where it writes a
// column's name bare: the name as it is when the engine reads it so (reads_bare), else
// the name between the dialect's `write_quote`s (that quote doubled inside). A name that
// is no plain identifier is refused with check_plain_name's ValueError (`what` and
// `head_only` as there); the empty head of a nested path (`head_only`) stays empty.
void as_column(const Dialect& d, std::string& name, const char* what = "Field name",
               bool head_only = false);

// The statement builder's own dialect (SQLite's SQL), also that of a class without one.
extern const Dialect kSqlite;

// The columns of the rows of kSqlite's metadata select (its metadata_columns): every
// column of the `metadata` table, and the next version it derives; a dialect whose
// metadata select gives the same rows names them too.
extern const NameSet kMetadataRowColumns;

// The `checks_json` of an engine that checks no column type as JSON (and the
// `writes_check_json` of one whose writes check none).
bool checks_no_json(std::string_view type);

// The `refuse_json_text` of an engine whose JSON functions end a text at a NUL, read no
// NaN or infinity, and give a lone surrogate's escape back as a text that is not UTF-8,
// and which keeps a NUL in a text bound as it is (SQLite's): a ValueError naming the field
// and the place inside the value.
void refuse_unreadable_json(nb::handle field, nb::handle value, nb::handle json_text,
                            json::Held held);

// Every dialect of the process, in the order they were listed: each library lists
// the dialects it defines with one ListedDialect beside each definition, so that
// those who check them all (the dialect tests) find a new engine's as well.
const std::vector<const Dialect*>& dialects();
struct ListedDialect {
  explicit ListedDialect(const Dialect& dialect);
};

// Registers `dialect` as the dialect of the class `cls` (kept for the process).
void register_dialect(nb::handle cls, const Dialect& dialect);

// The dialect of `self`'s class (see above); kSqlite when none is registered.
const Dialect& dialect_of(nb::handle self);

}  // namespace orvane::sql

#pragma GCC visibility pop
