// Names of the object framework and of the host that the core uses: the one place
// that binds them, each on first use (a module that must fail its load when one is
// missing asks for it while it loads), kept for the life of the process.
#pragma once

#include "py/py.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql::fw {

nb::handle versions();                    // orvane_utils.models.enums.Versions
nb::handle versions_all();                // Versions.ALL
nb::handle versions_latest();             // Versions.LATEST
nb::handle q();                           // orvane_utils.query.utils.Q
nb::handle connector_map();               // {ConnectorEnum.AND: "AND", ConnectorEnum.OR: "OR"}
nb::handle queryable_mixin();             // orvane_utils.query.mixin.QueryableMixin
nb::handle lookup_eq();                   // Lookup.EQ
nb::handle lookup_neq();                  // Lookup.NEQ
nb::handle order_asc();                   // OrderDirection.ASC
nb::handle number_paginator();            // NumberPaginator
nb::handle cursor_paginator();            // CursorPaginator
nb::handle connection_error();            // OrvaneConnectionError
nb::handle primary_key();                 // PRIMARY_PARTITION_KEY (text)
nb::handle secondary_key();               // SECONDARY_PARTITION_KEY (text)
nb::handle model_base();                  // orvane_utils.models.base.ModelBase
nb::handle reference();                   // orvane_utils.models.data_models.reference.Reference
nb::handle enum_base();                   // enum.Enum
nb::handle no_value();                    // wendrify's NoValue
nb::handle operator_template_type();      // wendrify's SqlOperatorTemplate
nb::handle split_q();                     // orvane_utils.query.split.split_q
nb::handle pull_out_filter_from_query();  // orvane_utils.query.pull_out_filter
nb::handle class_version_manager();       // ClassVersionManager
nb::handle sort_items();                  // orvane_data.connections.utils.sort_items
nb::handle table_schemas_manager();       // orvane_data.table_schemas.manager.TableSchemasManager
nb::handle deepcopy();                    // copy.deepcopy

// isinstance(obj, cls) for a plain class (no __instancecheck__ hooks involved).
using py::is_instance;

// obj == other, with Python's semantics.
bool equals(nb::handle obj, nb::handle other);

// The OR of two condition trees, as a query split by class version gathers the
// parts of one version: a new tree. An empty tree holds no condition (every row
// matches), so an OR with it is a new empty tree.
nb::object or_trees(nb::handle stored, nb::handle tree);

}  // namespace orvane::sql::fw

#pragma GCC visibility pop
