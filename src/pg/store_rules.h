// PostgreSQL's rules in the shared store operations (store/engine_rules.h): its
// value rules and the state store's statement forms only it has.
#pragma once

#include "json/json.h"
#include "py/py.h"
#include "store/engine_rules.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::pg {

// A text or integer bound for a column of type "json" as its JSON text; any other
// value unchanged. `data_type` must be text. (The writes refuse a text holding a
// NUL or a lone surrogate for such a column: refuse_json_text.)
nb::object process_value_before_insert(nb::handle value, nb::handle data_type);

// Refuses `value` of `field` (None when unknown), whose JSON text `json_text` holds a
// NUL character or a lone surrogate (`held`): the server keeps "\u0000" and a lone
// "\udXXX" in a json value, but every reading of it as text (->>, a cast to text, so
// every nested condition on its column) then fails. Raises OrvaneConnectionError
// naming the field and the place inside the value, its cause a PostgresError with
// SQLSTATE 22021 (a NUL, as for a text holding one) or 22P02 (a lone surrogate, as
// the server's "invalid input syntax for type json"). NaN and the infinities alone it
// lets through: the server refuses them by itself. With no `json_text` (a null handle),
// `value` is a text bound as it is: a NUL in it is refused the same way (cause 22021, as
// the driver refuses a text parameter holding one), a lone surrogate with the encoding
// error (UnicodeEncodeError) as the cause.
void refuse_json_text(nb::handle field, nb::handle value, nb::handle json_text, json::Held held);

// Refuses `value` of `field` (None when unknown), bound as `converted`, for a json
// column when the driver binds `converted` as a type of its own (a boolean, an
// integer, a float, a decimal, bytes): the server refuses any of them for a json
// column ("column ... is of type json but expression is of type double precision"),
// which would spoil the open transaction. Raises OrvaneConnectionError naming the
// field and the type it would be sent as, its cause a PostgresError with SQLSTATE
// 42804. Returns for a text, None and a value the driver cannot send at all (its own
// error says so).
void refuse_json_column_value(nb::handle field, nb::handle value, nb::handle converted);

// Refuses `value` of `field` (None when unknown), bound as the parameter `param` (as an
// element of an array parameter: `element`), when the driver cannot send it (a tuple,
// a set, a UUID, a time...: take_value), which would fail the statement with no field
// named. Raises OrvaneConnectionError naming the field and the type, its cause the
// driver's PostgresError "values of type '<type>' cannot be sent to the server".
// Returns for a value the driver sends, or refuses for what it holds (a NUL, a text
// with no UTF-8 form), which the writes check themselves.
void refuse_unsendable(nb::handle field, nb::handle value, nb::handle param, bool element);

// The rules the PostgreSQL store modules hand to the shared operations.
extern const store::EngineRules kStoreRules;

}  // namespace orvane::pg

#pragma GCC visibility pop
