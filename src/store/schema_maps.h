// The naming hooks of the immutable stores: field names become column names (and
// back) through the framework's schema maps (TableSchemasManager).
//
// The map of a table is the one registered under the table's name cut at its first
// "_v_" and lower-cased, for the class version asked for, else for Versions.LATEST;
// a name the map does not hold, or any name when there is no map, stays as it is.
#pragma once

#include "py/operation.h"
#include "py/py.h"

// Exported from the core library.
#pragma GCC visibility push(default)

namespace orvane::store {

// The hooks `_fields_map` and `_field_reverse_map` (table_name, field_name,
// class_version), registered with the statement builder so that it maps names
// through the maps directly while its object's hooks are these. The first one made
// binds the framework names they need (a missing one fails the module's load).
extern const py::Operation kFieldsMap;
extern const py::Operation kFieldReverseMap;

}  // namespace orvane::store

#pragma GCC visibility pop
