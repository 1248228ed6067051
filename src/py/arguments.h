// The kinds of the framework's values that the public operations of the stores and
// locks take as arguments: an address, a condition tree, a field selection, an
// ordering. Each check costs a type comparison (an exact type, else a subclass test)
// and raises TypeError naming the argument and the kind expected, in the caller's
// terms ("address must be an Address, not str"), before the operation does anything.
#pragma once

#include "py/py.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::py {

// Raises TypeError "<name> must be <kind>, not <type of value>"; with `operation`,
// for the item `item` of a bulk operation's list: "<operation> item <item>: <name>
// must be ...".
[[noreturn]] void refuse_kind(const char* name, const char* kind, nb::handle value,
                              const char* operation = nullptr, Py_ssize_t item = -1);

// An Address (the framework's, or a subclass); `operation` and `item` as for
// refuse_kind.
void check_address(nb::handle value, const char* name = "address", const char* operation = nullptr,
                   Py_ssize_t item = -1);

// `conditions`: a Q, or None.
void check_conditions(nb::handle value);

// `query_specifier`: a QuerySpecifier, or None.
void check_query_specifier(nb::handle value);

// `order_by`: a list whose items are all OrderBy, or None.
void check_order_by(nb::handle value);

// The arguments of every store's `query`, and of its `count`.
inline void check_query_arguments(nb::handle address, nb::handle query_specifier,
                                  nb::handle conditions, nb::handle order_by) {
  check_address(address);
  check_query_specifier(query_specifier);
  check_conditions(conditions);
  check_order_by(order_by);
}
inline void check_count_arguments(nb::handle address, nb::handle conditions) {
  check_address(address);
  check_conditions(conditions);
}

}  // namespace orvane::py

#pragma GCC visibility pop
