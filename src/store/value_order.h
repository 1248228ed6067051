// The one order of the values an ordering reads, over the merged rows of the class
// versions: the order the PostgreSQL state store's server gives a nested place.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store::detail {

// Compares two values read back in the one order (ascending): no value (None) first;
// then texts, numbers, booleans, lists, objects; any other type last, by its type's
// name. Within a kind: texts by code point; numbers by value, exactly, as Python
// compares them (an int with a float, a Decimal with either), NaN after every number,
// except that inside a list or an object a float of 2**53 or more from zero counts as
// the whole number its shortest text stands for (its JSON text, which a server's JSON
// type compares);
// false before true; a list with fewer items first, then item by item; an object with
// fewer keys first, then pair by pair with its keys taken shorter first (in UTF-8
// bytes), then by their bytes: the key, then its value; values of another type by
// `<`, else by their text. -1, 0 or 1.
int compare_values(PyObject* a, PyObject* b);

// `rows` (a list already sorted by the framework's sort_items by `order_by`) sorted
// stably in the one order over every ordering's keys, the first the primary one, each
// reversed exactly where it is descending. The list itself (no sort) where every
// ordering's values are None or of one kind that sort_items already orders so: texts,
// numbers (no NaN), booleans, or one other type.
nb::object order_merged_rows(nb::handle rows, nb::handle order_by);

// True where an ordering's value in one of `rows` is a list or an object, which an engine
// orders among themselves in an order of its own.
bool orders_lists_or_objects(nb::handle rows, nb::handle order_by);

}  // namespace orvane::store::detail

#pragma GCC visibility pop
