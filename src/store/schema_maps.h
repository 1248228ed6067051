// The naming hooks of the immutable stores: field names become column names (and
// back) through the framework's schema maps (TableSchemasManager).
//
// The map of a table is the one registered under the table's name cut at its first
// "_v_" and lower-cased, for the class version asked for, else for Versions.LATEST;
// a name the map does not hold, or any name when there is no map, stays as it is.
#pragma once

#include "py/py.h"

// Exported from the core library.
#pragma GCC visibility push(default)

namespace orvane::store {

// Adds `_fields_map` and `_field_reverse_map` (table_name, field_name,
// class_version) to a class namespace under construction, registered with the
// statement builder so that it maps names through the maps directly while its
// object's hooks are these. Binds the framework names it needs on the first call (a
// missing one fails the module's load). `documented`: whether the two carry their
// one-line texts (a class that shows only two operations' texts says false).
void def_schema_map_hooks(nb::dict ns, bool documented = true);

}  // namespace orvane::store

#pragma GCC visibility pop
