// The SQL statement builder of the SQL stores (SqliteStatementsMixin) in C++.
//
// What this header offers the store modules:
//  - `to_sql_value(value)`: a value as it is bound to a statement parameter (enum
//    members by value, dates and date-times as epoch seconds, models and references
//    as reference JSON, lists and dicts as JSON text).
//  - `Builder`: the builder's operations run for one connection object. Every
//    operation, hook and dialect value is reached through that object, so a class
//    that replaces one (in Python or in another module) gets its own in every
//    statement; when the object's attribute is the builder's own function the C++
//    implementation runs directly, without a Python call. Build one Builder per
//    outer operation (one statement, one row batch): it reads each dialect value and
//    looks each hook up once.
//  - `Statement`: statement text plus its parameter values in marker order.
//
// Typical use from a store:
//     orvane::sql::Builder b(self);
//     orvane::sql::Statement st = b.build_insert_statement(table, row);
//     // bind st.params in order, run st.text
//     nb::dict row_dict = b.process_result(table, result_row, b.describe_table(table));
//
// Dialect values read through the object: TABLE_SEPARATOR, COLUMN_SEPARATOR,
// SQL_OPERATOR_MAP; METADATA_SELECT_STATEMENT and METADATA_SELECT_FIELD (and the page
// clause LIMIT_OFFSET_CLAUSE, default " LIMIT ? OFFSET ?") are taken from the object
// when it has them, else from the module of the first class of its MRO whose module
// defines them, else wendrify's own SQLite texts.
//
// Names: a name written bare (field, ordering or selected name, JSON path part) must
// be a plain identifier (sql/names.h), else ValueError; a quoted name has its quote
// character doubled. The table of a DELETE stands bare when it is an identifier and
// between backticks otherwise.
//
// All calls need the GIL; Python errors surface as nb::python_error.
#pragma once

#include "json/json.h"
#include "py/dispatch.h"
#include "py/py.h"
#include "sql/hook_table.h"
#include "sql/internal.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql {

struct Dialect;
struct HookEntry;

// Module constants shared by every dialect.
inline constexpr std::string_view kAddressField = "_address";
inline constexpr std::string_view kMetadataField = "_metadata";
inline constexpr std::string_view kModelTableAlias = "t1";
inline constexpr std::string_view kMetadataTableAlias = "t2";

// A statement (or condition) text with one value per marker, in marker order.
struct Statement {
  std::string text;
  std::vector<nb::object> params;
  // `text` as a Python str when the builder already holds one (a remembered
  // statement text); null otherwise.
  nb::object text_object;

  // `text` as a Python str: `text_object`, or a new str.
  nb::str text_str() const;

  nb::tuple params_tuple() const;
  nb::list params_list() const;
  // (text, tuple of values): the result form of the write builders.
  nb::tuple write_result() const;
  // (text, list of values): the result form of the select, count and condition builders.
  nb::tuple read_result() const;
};

// A select list as the select writers hand it on: its text and what it was made of,
// so that the statement's writer reads nothing back out of the text.
struct SelectList {
  SelectList() = default;
  explicit SelectList(std::string list, bool counts = false)
      : text(std::move(list)), is_count(counts) {}

  std::string text;
  bool is_count = false;    // COUNT(...): one row over all joined rows
  std::string distinct_on;  // the expressions the rows are kept distinct on ("": none)
};

// One filter's condition: the text ("" drops the filter) and its parameter, which is
// NoValue (no marker), a list (one marker per item) or one value.
struct Condition {
  std::string text;
  nb::object param;
  nb::tuple result() const;  // (text, param)
};

// Where a condition is written: an internal table, and whether the statement joins
// the class table as t1 with the metadata rows as t2.
struct Flags {
  bool is_internal_table = false;
  bool use_internal_meta_tables = false;
};

// Which names a statement passes through the object's `_fields_map` (with
// Versions.LATEST) before writing them: none; the fields it names (a delete's keys,
// a nested path's field and the whole expression resolved for it); or every name it
// writes (also an insert's columns, and a nested path's columns and keys).
enum class Names : unsigned char { kAsGiven, kFields, kAll };

// Value conversion for storage (no dispatch; no class replaces it).
nb::object to_sql_value(nb::handle value);
// True for the common kinds that to_sql_value returns as they are (None, and exact
// str, int, float, bool and bytes).
inline bool bound_unchanged(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  return o == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type ||
         tp == &PyBool_Type || tp == &PyBytes_Type;
}
// The same, telling in `held` what the JSON text made of a list, dict or reference
// holds (json::Held), a list or dict written with `options`.
nb::object to_sql_value_noting(nb::handle value, json::Held& held, json::Options options = {});
// Refuses (ValueError naming `field`, None or invalid when unknown, and the place) a
// value whose lists and dicts nest deeper than json::kMaxDepth.
[[noreturn]] void refuse_deep(nb::handle field, nb::handle value);
// Refuses (ValueError naming `field` and the place) a value holding, inside its lists
// and dicts, a value or key that JSON has no form for (json::Held::no_json_form).
[[noreturn]] void refuse_no_json_form(nb::handle field, nb::handle value);
// Refuses (ValueError naming `field`) the int `value` beyond 64 bits, which the
// engine's driver cannot bind (Dialect::binds_int64_only).
[[noreturn]] void refuse_beyond_int64(nb::handle field, nb::handle value);

class Builder;

// The names the caller gave the columns of a write (the object's address fields for
// its key columns, the data's keys before they were mapped to columns), which the
// refusals of its values name: set on the Builder by the write while it builds.
class ColumnNames {
 public:
  virtual nb::object field_of(nb::handle column) const = 0;
  // True when `column` holds an array (Dialect::takes_array of its declared type).
  virtual bool takes_array(nb::handle column) const = 0;
  // True when the write has already mapped its data's keys to columns (through the
  // object's `_fields_map`): its INSERT writes them as given, so that a map is applied
  // once, also by an INSERT that maps the names it is given.
  virtual bool keys_mapped() const = 0;

 protected:
  ~ColumnNames() = default;
};

// How a write checks the values of a column: not at all; as check_json_column_value
// says (Dialect::writes_check_json); or, for a column the engine checks as JSON but
// whose escapes of a NUL or a lone surrogate it keeps (Dialect::keeps_json_escapes),
// only a text's escapes, refused as the dialect says (Dialect::refuse_json_text), and a
// value the engine refuses there (Dialect::refuse_json_column_value); or, for any other
// column the engine checks as JSON, of an engine that refuses such values in one
// (Dialect::checks_json), only those values.
enum class JsonCheck : unsigned char { kNone, kValue, kEscapes, kSentType };
// How a write checks the values of a column of the declared type `type` (a str; any
// other object checks nothing), as `dialect` says: the one place that decides it for
// every write.
JsonCheck json_check_of(const Dialect& dialect, PyObject* type);
// Refuses (ValueError naming `field`) a value written into the column `field`, one whose
// values the engine's JSON functions read unchecked (Dialect::writes_check_json), that
// they could not read back: anything but a JSON text, an int, a finite float, a bool,
// None, or a value the conversion writes as JSON or as a number (a list, a dict, a
// reference, a model, a date); a JSON text holding what the dialect refuses in one
// (Dialect::refuse_json_text); a JSON text that is a number other than a 64-bit integer,
// which such a column stores as a number that reads back as another value or type
// ("2.0" as 2, "1e400" as an infinity). For a column checked as `JsonCheck::kEscapes`:
// a text's escapes, and a value the conversion binds as something the engine refuses
// there (Dialect::refuse_json_column_value); as `JsonCheck::kSentType`: such a value,
// and a text nesting deeper than json::kMaxDepth. Checks nothing while the object's
// `_to_sql_value` is not the builder's own, which then decides what is bound.
void check_json_column_value(Builder& b, nb::handle field, nb::handle value,
                             JsonCheck how = JsonCheck::kValue);

// For a value already prepared for a column checked as `how`, kEscapes or kSentType:
// check_json_column_value(b, field, value, JsonCheck::kSentType), except for a text
// prepared for a kEscapes column (the JSON text the preparation wrote).
void check_prepared_json_value(Builder& b, nb::handle field, nb::handle value, JsonCheck how);

// check_prepared_json_value for a column of the declared type `type`, when the dialect
// refuses values for a column it checks as JSON (Dialect::refuse_json_column_value).
void check_sent_type(Builder& b, nb::handle field, nb::handle value, nb::handle type);

// Decoding of one column value for a row dictionary (no dispatch).
nb::object process_field(nb::handle field_type, nb::handle value);

class Builder {
 public:
  // `self` is the connection object (or any instance of a class deriving from
  // SqliteStatementsMixin); it must outlive the Builder.
  explicit Builder(nb::handle self);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  nb::handle self() const { return self_; }

  // The dialect of the object's class (sql/dialect.h): the defaults behind the
  // dialect values below and the engine's own forms (JSON paths, casts, the
  // latest-version test, the describe statement).
  const Dialect& dialect();

  // Dialect values, read from the object on first use.
  std::string_view table_separator();
  std::string_view column_separator();
  nb::handle operator_map();
  std::string_view metadata_select_statement();
  std::string_view metadata_select_field();
  std::string_view page_clause();

  // ---- Operations, each dispatched through the object. `table` is a Python str.
  // Hooks of the name mapping: return the (Python) text the hook returns.
  nb::object fields_map(nb::handle table, nb::handle field_name);
  nb::object field_reverse_map(nb::handle table, nb::handle column, nb::handle class_version);
  // `field`, when given, is the column the value is written into (named by a refusal).
  // `as_param`: the value converted is bound as it is (not the value of an operator
  // template, which makes the parameter of it), and refused when the driver cannot
  // send it (check_sendable).
  nb::object to_sql_value(nb::handle value, nb::handle field = nb::handle(), bool as_param = true);
  // The builder's own `_to_sql_value` for this object (what to_sql_value runs while
  // the object's is ours): the value converted, refused as the dialect says when it is
  // one whose JSON text holds what the engine cannot read back (Dialect::refuse_json_text)
  // or a NaN the engine would bind as NULL (Dialect::binds_nan_as_null), or a text
  // bound as it is that holds what the engine cannot take (check_text), or, `as_param`,
  // one its driver cannot send (check_sendable, an int beyond 64 bits where the driver
  // binds 64 bits only: check_int), naming `field` when given.
  nb::object own_sql_value(nb::handle value, nb::handle field = nb::handle(),
                           bool as_param = true) {
    PyObject* v = value.ptr();
    if (bound_unchanged(v) && (Py_TYPE(v) != &PyFloat_Type || !std::isnan(PyFloat_AS_DOUBLE(v)))) {
      if (Py_TYPE(v) == &PyUnicode_Type)
        check_text(value, field);
      else if (Py_TYPE(v) == &PyLong_Type && as_param)
        check_int(value, field);
      return nb::borrow(value);
    }
    return own_converted_value(value, field, as_param);
  }
  // Refuses, as the dialect says (Dialect::refuse_unsendable), the parameter `param` made
  // of the caller's `value` for `field` (bound as an element of an array parameter:
  // `element`) when the engine's driver cannot send it. None and an exact str, float or
  // bool (and bytes, but as an element) every driver sends, and an exact int within 64
  // bits (check_int).
  void check_sendable(nb::handle field, nb::handle value, nb::handle param, bool element = false) {
    PyObject* p = param.ptr();
    PyTypeObject* t = Py_TYPE(p);
    if (t == &PyLong_Type) return check_int(param, field);
    if (p == Py_None || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        (t == &PyBytes_Type && !element))
      return;
    refuse_unsendable(field, value, param, element);
  }
  // Refuses, in a dialect whose driver binds ints within 64 bits only
  // (Dialect::binds_int64_only), the int `value` bound for `field` beyond them.
  void check_int(nb::handle value, nb::handle field) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) check_wide_int(value, field);
  }
  // Refuses, as the dialect says (Dialect::refuse_json_text, with no JSON text), the text
  // `value` (a str) bound as it is for `field` when it holds a NUL character or a lone
  // surrogate (a str holding one has no UTF-8 form) that the engine cannot take. An ASCII
  // text without a NUL holds neither.
  void check_text(nb::handle value, nb::handle field) {
    PyObject* v = value.ptr();
    if (PyUnicode_IS_ASCII(v) &&
        !std::memchr(PyUnicode_DATA(v), 0, static_cast<std::size_t>(PyUnicode_GET_LENGTH(v))))
      return;
    check_held_text(value, field);
  }

  // While a write builds its statement: the names its caller gave its columns.
  void name_columns(const ColumnNames* names) { column_names_ = names; }
  // The name a refusal gives `field`: the caller's, while a write names its columns.
  nb::object caller_field(nb::handle field);
  // True while a write whose keys are mapped to columns already builds its statement
  // (ColumnNames::keys_mapped).
  bool keys_mapped() const { return column_names_ && column_names_->keys_mapped(); }

  // Write statements: `data` a dict of column to value, `rows` a list of such dicts.
  Statement build_insert_statement(nb::handle table, nb::handle data);
  Statement build_bulk_insert_statement(nb::handle table, nb::handle rows);
  Statement build_delete_statement(nb::handle table, nb::handle data);
  // That DELETE narrowed to the newest matching row (the highest of the dialect's row
  // id), for tables whose rows share their keys; the plain DELETE in a dialect without
  // row ids. A registered C++ body writes the narrowed form itself; the text a
  // replacement returns is narrowed when it has the form the builder writes
  // (ops::delete_newest_row_only).
  Statement build_delete_newest_row_statement(nb::handle table, nb::handle data);
  Statement build_bulk_delete_statement(nb::handle table, nb::handle rows);

  // Reads. Null handles stand for None.
  Statement build_select_statement(nb::handle table, nb::handle query_specifier,
                                   nb::handle conditions, nb::handle pagination,
                                   nb::handle order_by, bool use_internal_meta_tables);
  Statement build_count_statement(nb::handle table, nb::handle conditions,
                                  bool use_internal_meta_tables);
  // The two writers. A null `pagination`/`order_by` is not passed to a Python
  // replacement at all (the count form).
  Statement select_statement(nb::handle table, std::string_view select_only, nb::handle conditions,
                             nb::handle pagination, nb::handle order_by, bool is_internal_table);
  Statement select_with_internal_meta_statement(nb::handle table, const SelectList& select_only,
                                                nb::handle conditions, nb::handle pagination,
                                                nb::handle order_by);

  // Conditions. `is_grouped` is passed to a replacement only when `pass_grouped`.
  Statement get_conditions_statement(nb::handle table, nb::handle conditions, Flags flags,
                                     bool is_grouped = false, bool pass_grouped = false);
  Condition get_filter_statement(nb::handle table, nb::handle filter_item, Flags flags);
  // `checked`: the caller found no version selector in the filter and the template
  // takes the value; it is passed to a registered C++ body, which then does not
  // decide that again (a replacement is called in every case).
  Condition nested_filter_statement(nb::handle table, nb::handle field_name,
                                    nb::handle nested_fields, nb::handle sql_operator_template,
                                    nb::handle value, nb::handle value_type, Flags flags,
                                    bool checked = false);
  // A null `value_type` is not passed (the resolver's default, the text type).
  std::string resolve_nested_field_name(nb::handle table, nb::handle field_name,
                                        nb::handle nested_fields, nb::handle value_type,
                                        Flags flags);
  std::string build_order_by_statement(nb::handle table, nb::handle order_by, Flags flags);
  // The terms of that ordering without its " ORDER BY " head ("" when it has none):
  // made as terms by the builder's own body; read after the head from the text a
  // replacement returns.
  std::string order_by_terms(nb::handle table, nb::handle order_by, Flags flags);
  // `_build_group_by_statement`, which only the classes that group their joined selects
  // have (the builder has none).
  std::string build_group_by_statement(nb::handle table, nb::handle order_by, Flags flags);

  // The table whose description (a dict of column name -> declared type) the nested
  // filters of the statements this builder makes may read (Dialect::json_place_typed):
  // a read of the table names it before it builds them, where the table exists.
  void describes(nb::handle table);
  // The declared type of `column` of `table` as text, when `table` is the one named by
  // describes() and the dialect's nested filters read types: from the table's
  // description, asked for on first use (memoised per connection object). Empty
  // otherwise, and for a column the description has no text for.
  std::string described_type(nb::handle table, std::string_view column);

  // Table description (memoised per connection object and table; the dict returned
  // is shared with the memo: do not modify it) and result rows.
  nb::object describe_table(nb::handle table);
  nb::object process_result(nb::handle table, nb::handle result, nb::handle table_description);
  nb::object process_field(nb::handle field_type, nb::handle value);

  // True when the object's row hooks (`_describe_table`, `_process_result`,
  // `_field_reverse_map`, `_process_field`) are the builder's own C++ functions (or
  // a registered name-mapping hook) and `table` is text: with a dict for the table's
  // description, the rows of a result set can then be made by a RowMaker while it
  // is read, and no Python code of the object's runs meanwhile.
  bool makes_rows_directly(nb::handle table);

  // Identifies the hooks for dispatch (internal, but stable): one value per row of
  // the hook table (sql/hook_table.h), in its order.
  enum Hook : int {
#define ORVANE_SQL_HOOK_ID(Id, ...) k##Id,
    ORVANE_SQL_BUILDER_HOOKS(ORVANE_SQL_HOOK_ID)
#undef ORVANE_SQL_HOOK_ID
        kHookCount
  };

  // True when the object's attribute for `hook` runs the builder's own C++ body.
  bool ours(Hook hook);
  // True when `fields_map(table, name)` runs no Python code and gives one column per
  // exact str `name` while this builder lives: a registered C++ body, or a registered
  // name-mapping hook whose map for `table` (fetched by an earlier call) is None or an
  // exact dict.
  bool maps_fields_natively(nb::handle table);
  // True when `field_reverse_map(table, column, class_version)` of an exact str
  // `column` runs no Python code: a registered name-mapping hook whose map for the
  // table and class version (fetched by an earlier call) is None or an exact dict.
  bool reverse_maps_natively(nb::handle table, nb::handle class_version);
  // True when the object's attribute for `hook` runs a registered C++ body: the
  // builder's own or a module's (register_hook), which only read their arguments.
  bool runs_natively(Hook hook) { return state(hook) == Slot::kNative; }

 private:
  struct Slot {
    // kNative: the attribute is a function registered with a C++ body (the
    // builder's own or a module's, register_hook); kMapped: a registered
    // name-mapping hook; kReplaced: anything else, called through Python.
    enum State : unsigned char { kUnknown, kNative, kMapped, kReplaced } state = kUnknown;
    const HookEntry* entry = nullptr;  // kNative, kMapped: what the attribute is registered with
    nb::object fn;                     // the bound attribute when called through Python
  };
  friend class RowMaker;  // plans its columns by the states of the row hooks

  // The state of `hook` for this object, found on first use.
  Slot::State state(Hook hook) {
    Slot::State st = slots_[hook].state;
    return st != Slot::kUnknown ? st : find_state(hook);
  }
  Slot::State find_state(Hook hook);
  // The C++ body of hook `H` when the object's attribute has one, else nullptr.
  template <Hook H>
  auto native();

  // The object's attribute for `hook` (bound), for a Python call.
  nb::object attr(Hook hook);

  std::string read_dialect_text(PyObject* name, std::string_view own);

  // own_sql_value of a value that is converted.
  nb::object own_converted_value(nb::handle value, nb::handle field, bool as_param);
  // check_sendable of a parameter of another type.
  void refuse_unsendable(nb::handle field, nb::handle value, nb::handle param, bool element);
  // check_int of an int beyond 64 bits.
  void check_wide_int(nb::handle value, nb::handle field);
  // check_text of a text that may hold a NUL or a surrogate.
  void check_held_text(nb::handle value, nb::handle field);
  // Refuses (ValueError naming `field`) a list or dict `value` written into an array
  // column that the array cannot hold: a dict, or a list holding anything but None,
  // bools, ints, floats, texts and Decimals, or lists of them of one length at each
  // depth (an array of arrays).
  void check_array(nb::handle value, nb::handle field);

  // `name` through the map of a registered name-mapping hook (state kMapped).
  nb::object map_name(Hook hook, nb::handle table, nb::handle name, nb::handle class_version);

  // The maps a registered name-mapping hook returned, per table and class version.
  struct NameMap {
    Hook hook;
    nb::object table, class_version, map;
  };

  nb::handle self_;
  Slot slots_[kHookCount];
  std::vector<NameMap> name_maps_;
  std::optional<std::string> table_separator_, column_separator_, metadata_statement_,
      metadata_field_, page_clause_;
  nb::object operator_map_;
  nb::object described_table_, description_;
  const Dialect* dialect_ = nullptr;
  const ColumnNames* column_names_ = nullptr;
};

// How the row dictionaries of one result set are made from its columns' values:
// which columns are described, how each is decoded, where the keys are. Made by a
// RowMaker from the result's column names.
class RowPlan {
 public:
  // True when a row is made without any hook of the object's (every field name is
  // its column name, every value decoded by its declared type): row() then needs no
  // Builder, and the plan may outlive the one that made it.
  bool self_contained() const;

  // True when making the row of these values cannot fail, known from their text
  // alone (`text(ctx, col)`: the UTF-8 text the column's str value decodes from,
  // nullopt for NULL): a self-contained plan whose `_metadata`, when set, is a
  // described json column holding an object with "address" -> "class_version" and
  // "object_version", and whose json columns hold no integer past the digits any
  // interpreter setting reads. False when not sure.
  using TextOf = std::optional<std::string_view> (*)(const void* ctx, std::size_t col);
  bool surely_made(TextOf text, const void* ctx) const;

  // The row dictionary of one row (see RowMaker::row); `b` may be null for a
  // self-contained plan.
  nb::object row(const nb::object* values, Builder* b, nb::handle table,
                 py::GcPause* pause = nullptr) const;

 private:
  friend class RowMaker;
  struct Column {
    std::size_t index;  // of its value
    nb::object name;
    nb::object type;  // its declared type
    unsigned char decode;
    bool own_name;  // the field name is the column name, without a hook call
  };
  std::vector<Column> columns_;
  Py_ssize_t metadata_ = -1, primary_ = -1, secondary_ = -1;
  // The `_metadata` column's declared type is one the engine checks as JSON.
  bool metadata_checked_json_ = false;
};

// The row dictionaries of one result set, made from the values of its columns as
// the builder's `_process_result` makes them from each row's result dictionary
// (column name -> value). Each hook of the rows (`_field_reverse_map`,
// `_process_field`) is reached through the Builder; the plan of the columns (which
// are described, decoded, keys) is made once per result set.
class RowMaker {
 public:
  // `table` and `description` (a dict of column name -> declared type) must outlive
  // the RowMaker.
  RowMaker(Builder& b, nb::handle table, nb::handle description);
  RowMaker(const RowMaker&) = delete;
  RowMaker& operator=(const RowMaker&) = delete;

  // The result's column names in order. A name given twice stands at its first
  // place with its last value, as in a dictionary built from the row; `unique` says
  // that no name repeats.
  void columns(const std::vector<nb::object>& names, bool unique = false);

  // The row dictionary of one row: `values` holds one value per column name. With
  // `pause`, it is resumed before the row runs Python code (a hook, a name map that
  // is not yet known or not a dict).
  nb::object row(const nb::object* values, py::GcPause* pause = nullptr) {
    return plan_.row(values, &b_, table_, pause);
  }

  // The plan made by columns().
  const RowPlan& plan() const { return plan_; }

 private:
  Builder& b_;
  nb::handle table_, description_;
  RowPlan plan_;
};

// The signatures of the hooks' C++ bodies (the builder's own are in sql/ops.h).
namespace hooks {
using NameMap = nb::object (*)(Builder& b, nb::handle table, nb::handle name,
                               nb::handle class_version);  // _fields_map, _field_reverse_map
// _to_sql_value (a class method) and _process_field (a static method) read no object.
using ToSqlValue = nb::object (*)(nb::handle value);
// _build_insert_statement, _build_bulk_insert_statement, _build_bulk_delete_statement:
// `data` a dict, or a list of dicts for the bulk forms.
using WriteStatement = Statement (*)(Builder& b, nb::handle table, nb::handle data);
// _build_delete_statement: narrowed to the newest matching row when `newest_row_only`
// (Builder::build_delete_newest_row_statement).
using DeleteStatement = Statement (*)(Builder& b, nb::handle table, nb::handle data,
                                      bool newest_row_only);
using BuildSelect = Statement (*)(Builder& b, nb::handle table, nb::handle query_specifier,
                                  nb::handle conditions, nb::handle pagination, nb::handle order_by,
                                  bool use_internal_meta_tables);
using BuildCount = Statement (*)(Builder& b, nb::handle table, nb::handle conditions,
                                 bool use_internal_meta_tables);
using SelectStatement = Statement (*)(Builder& b, nb::handle table, std::string_view select_only,
                                      nb::handle conditions, nb::handle pagination,
                                      nb::handle order_by, bool is_internal_table);
using SelectWithMeta = Statement (*)(Builder& b, nb::handle table, const SelectList& select_only,
                                     nb::handle conditions, nb::handle pagination,
                                     nb::handle order_by);
using GetConditions = Statement (*)(Builder& b, nb::handle table, nb::handle conditions,
                                    Flags flags, bool is_grouped);
using GetFilter = Condition (*)(Builder& b, nb::handle table, nb::handle filter_item, Flags flags);
using NestedFilter = Condition (*)(Builder& b, nb::handle table, nb::handle field_name,
                                   nb::handle nested_fields, nb::handle sql_operator_template,
                                   nb::handle value, nb::handle value_type, Flags flags,
                                   bool checked);
using ResolveNested = std::string (*)(Builder& b, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type, Flags flags);
using OrderBy = std::string (*)(Builder& b, nb::handle table, nb::handle order_by, Flags flags);
using GroupBy = OrderBy;
using DescribeTable = nb::object (*)(Builder& b, nb::handle table);
using ProcessResult = nb::object (*)(Builder& b, nb::handle table, nb::handle result,
                                     nb::handle table_description);
using ProcessField = nb::object (*)(nb::handle field_type, nb::handle value);
}  // namespace hooks

// The signature of each hook's C++ body (its kind in the hook table).
template <Builder::Hook H>
struct HookTraits;
#define ORVANE_SQL_HOOK_TRAITS(Id, name, Kind, ...) \
  template <>                                       \
  struct HookTraits<Builder::k##Id> {               \
    using Fn = hooks::Kind;                         \
  };
ORVANE_SQL_BUILDER_HOOKS(ORVANE_SQL_HOOK_TRAITS)
#undef ORVANE_SQL_HOOK_TRAITS

// The Python name of each hook, in hook order.
inline constexpr const char* kHookNames[] = {
#define ORVANE_SQL_HOOK_NAME(Id, name, ...) name,
    ORVANE_SQL_BUILDER_HOOKS(ORVANE_SQL_HOOK_NAME)
#undef ORVANE_SQL_HOOK_NAME
};
static_assert(std::size(kHookNames) == Builder::kHookCount);

// The Python name of `hook`: the attribute looked up on the object.
constexpr const char* hook_name(Builder::Hook hook) { return kHookNames[hook]; }

// That name as an interned str, made once (needs the GIL; borrowed, kept for the
// process).
PyObject* hook_name_object(Builder::Hook hook);

namespace detail {
template <int... H>
std::variant<typename HookTraits<static_cast<Builder::Hook>(H)>::Fn...> hook_bodies(
    std::integer_sequence<int, H...>);
}  // namespace detail

// One hook's C++ body; the alternative's index is the hook.
using HookBody =
    decltype(detail::hook_bodies(std::make_integer_sequence<int, Builder::kHookCount>{}));

template <Builder::Hook H>
constexpr HookBody hook_body(typename HookTraits<H>::Fn body) {
  return HookBody(std::in_place_index<H>, body);
}

// The map of a name-mapping hook (register_name_map_hook).
using NameMapOf = nb::object (*)(nb::handle table, nb::handle class_version);

// What a hook's function object is registered with (kept for the process).
struct HookEntry {
  static constexpr py::NativeDomain kNativeDomain = py::NativeDomain::kBuilderHook;
  HookBody body;               // the C++ body (null for a name-mapping hook)
  NameMapOf map_of = nullptr;  // the map of a name-mapping hook, or null
  bool own = false;            // `body` is the builder's own body of the hook (set on registration)

  Builder::Hook hook() const { return static_cast<Builder::Hook>(body.index()); }
};

template <Builder::Hook H>
auto Builder::native() {
  using Fn = typename HookTraits<H>::Fn;
  if (state(H) != Slot::kNative) return Fn{};
  const Fn* body = std::get_if<H>(&slots_[H].entry->body);
  return body ? *body : Fn{};
}

namespace detail {
void register_hook(nb::handle function, const HookEntry& entry);
}  // namespace detail

// Registers `body` as the C++ body of hook `H` for `function`, the object a module
// put in a class namespace under the hook's name: every Builder for an object whose
// attribute is still that function runs `body` without a Python call, whichever
// module's code asks.
template <Builder::Hook H>
void register_hook(nb::handle function, typename HookTraits<H>::Fn body) {
  detail::register_hook(function, HookEntry{hook_body<H>(body)});
}

// A name-mapping hook (`_fields_map` or `_field_reverse_map`) that a module
// implements in C++ over one map per table and class version. `map_of` returns that
// map (any mapping; a name maps to `map.get(name, name)`), or None when names map to
// themselves. When the object's hook is `function` (found on its class, not shadowed
// by an instance attribute), a Builder asks `map_of` once per table and class version
// and maps every name through the map it returned, without calling the hook: the
// maps are taken to stay the same for the Builder's life (one outer operation). A
// text argument of another type still goes through the hook, which refuses it.
template <Builder::Hook H>
  requires std::same_as<typename HookTraits<H>::Fn, hooks::NameMap>
void register_name_map_hook(nb::handle function, NameMapOf map_of) {
  detail::register_hook(function, HookEntry{hook_body<H>(nullptr), map_of});
}

// Called once by the wendrify module when it has created SqliteStatementsMixin,
// whose functions registered themselves with the builder's own bodies.
void builder_class_created();

}  // namespace orvane::sql

#pragma GCC visibility pop
