// Operator templates: one lookup of the query model turned into an SQL condition
// with parameter markers, and the filter value turned into its parameter(s).
#pragma once

#include "py/py.h"
#include "sql/dialect.h"

#include <string>
#include <string_view>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql {

// What the statement template is: plain text, a Python function of the value, or
// one of our own functions (run in C++ without a Python call).
enum class StatementKind { Text, Python, EqBool, NeqBool, InList, IsNull };

// What the value modifier is: none, a Python function, or one of our own.
enum class ModifierKind {
  None,
  Python,
  BoolToInt,
  JsonArray,
  Upper,
  UpperAscii,
  AlwaysNoValue,
  AlwaysNone
};

struct OperatorTemplate {
  nb::object statement;       // text or callable, as given
  nb::object value_template;  // text or None
  nb::object value_modifier;  // callable or None

  StatementKind statement_kind = StatementKind::Text;
  ModifierKind modifier_kind = ModifierKind::None;
  const Dialect* dialect = &kSqlite;  // markers and texts of our own statement functions
  std::string statement_text;         // UTF-8 of `statement` when it is text
  bool has_value_template = false;
  std::string value_template_text;

  // Validates and stores the three fields; throws nb::value_error on a field of the
  // wrong kind. Recognises our own functions so they run in C++.
  void assign(nb::handle statement, nb::handle value_template, nb::handle value_modifier);

  // The statement template for `value` (step 1 of build_statement).
  std::string working_template(nb::handle value) const;

  // The condition text with the column reference in place of "{field_name}".
  std::string build_statement(std::string_view field_name, nb::handle value,
                              std::string_view table_name = {},
                              std::string_view column_separator = "'") const;

  // The parameter: a value, a list of values, or NoValue.
  nb::object build_value(nb::handle value) const;

  // Python equality of the three fields as given.
  bool same_fields(const OperatorTemplate& other) const {
    return statement.equal(other.statement) && value_template.equal(other.value_template) &&
           value_modifier.equal(other.value_modifier);
  }

  // True for our own IN that reads its value as a JSON array, which also takes a list
  // as the array it decoded (the values of an IN's items converted one by one).
  bool reads_array() const;

  // For a template that reads its value as a JSON array (IN): false for a value
  // whose JSON text is not an array of plain values (an object, a string, an array
  // holding arrays or objects), which would otherwise build a condition whose
  // markers do not match its parameters. Invalid JSON fails with the reader's own
  // error. Other templates accept any value.
  bool accepts(nb::handle value) const;
  // The ValueError of a value `accepts` refuses, naming the filter's `field` and
  // saying, in `accepted`, which values IN takes.
  [[noreturn]] static void refuse(
      std::string_view field, nb::handle value,
      std::string_view accepted = "a list of plain values (the JSON text of an array)");
};

// The column reference of a condition: `table.<sep>field<sep>` with the separator
// doubled inside the field name, or the bare field when there is no table.
void append_column_reference(std::string& out, std::string_view field_name,
                             std::string_view table_name, std::string_view column_separator);

// Replaces every "{field_name}" placeholder of `tmpl` with `replacement`.
std::string fill_placeholder(std::string_view tmpl, std::string_view placeholder,
                             std::string_view replacement);

// A Python callable that implements one of our own statement or modifier kinds in
// the given dialect (its marker, its IN over no values). Templates built from these
// run without a Python round trip.
nb::object builtin_statement_function(StatementKind kind, const Dialect& dialect);
nb::object builtin_modifier_function(ModifierKind kind);

// The operator map of `dialect` (Lookup -> operator template), in lookup order:
// `lookup` is the framework's Lookup, and `make(template, value_template,
// value_modifier)` makes one template of the module's template class.
using TemplateFactory = nb::object (*)(nb::handle cls, nb::handle statement,
                                       nb::handle value_template, nb::handle value_modifier);
nb::dict operator_map(const Dialect& dialect, nb::handle lookup, nb::handle template_class,
                      TemplateFactory make);

// The process-wide NoValue sentinel (the class object itself), registered by the
// module that defines it.
void set_no_value(nb::handle sentinel);
nb::handle no_value();

// Unicode upper-casing of a value's text form (Python's str.upper).
nb::object upper_text(nb::handle value);

// Upper-casing of a value's text form as SQLite's UPPER does it: the ASCII letters
// only, so that the value and the column compared with it change alike.
nb::object upper_ascii_text(nb::handle value);

// What the Python classes of operator templates (the builder's SqlOperatorTemplate,
// the Iceberg store's) share: the signatures help() and the stubs show (nb::sig) and
// the constructor's text.
namespace template_face {
inline constexpr const char* kInitDoc =
    "An operator from its condition template (a text or a function of the value giving it), "
    "its value template (a text with \"{value}\", or None) and its value modifier (a "
    "function, or None).\n\n"
    "Raises ValueError for a part of another kind.";
inline constexpr const char* kInit =
    "def __init__(self, template: str | collections.abc.Callable[[typing.Any], str], "
    "value_template: str | None = None, value_modifier: "
    "collections.abc.Callable[[typing.Any], typing.Any] | None = None) -> None";
inline constexpr const char* kTemplate =
    "def template(self) -> str | collections.abc.Callable[[typing.Any], str]";
inline constexpr const char* kTemplateSetter =
    "def template(self, value: str | collections.abc.Callable[[typing.Any], str], /) -> None";
inline constexpr const char* kValueTemplate = "def value_template(self) -> str | None";
inline constexpr const char* kValueTemplateSetter =
    "def value_template(self, value: str | None, /) -> None";
inline constexpr const char* kValueModifier =
    "def value_modifier(self) -> collections.abc.Callable[[typing.Any], typing.Any] | None";
inline constexpr const char* kValueModifierSetter =
    "def value_modifier(self, value: collections.abc.Callable[[typing.Any], typing.Any] | None, "
    "/) -> None";
inline constexpr const char* kBuildValue = "def build_value(self, value: typing.Any) -> typing.Any";
inline constexpr const char* kEq = "def __eq__(self, other: object, /) -> bool";
}  // namespace template_face

}  // namespace orvane::sql

#pragma GCC visibility pop
