// The Python methods of the builder operations that a dialect writes in its own
// form: each binds the named operation of a class namespace to one implementation
// (the builder's own in sql/ops.h, or a dialect's such as sql/postgres.h), with the
// operation's signature, defaults and documentation. Each method is registered with
// the builder as the hook's C++ body (register_hook): a Builder for an object whose
// attribute is still that method runs `fn` without a Python call.
#pragma once

#include "sql/builder.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::sql::methods {

using WriteOne = Statement (*)(Builder&, nb::handle table, nb::handle data);
using WriteMany = Statement (*)(Builder&, nb::handle table, nb::handle rows);
using BuildSelect = Statement (*)(Builder&, nb::handle table, nb::handle query_specifier,
                                  nb::handle conditions, nb::handle pagination,
                                  nb::handle order_by, bool use_internal_meta_tables);
using SelectWithMeta = Statement (*)(Builder&, nb::handle table, const SelectList& select_only,
                                     nb::handle conditions, nb::handle pagination,
                                     nb::handle order_by);
using NestedFilter = Condition (*)(Builder&, nb::handle table, nb::handle field_name,
                                   nb::handle nested_fields, nb::handle sql_operator_template,
                                   nb::handle value, nb::handle value_type, Flags flags);
using ResolveNested = std::string (*)(Builder&, nb::handle table, nb::handle field_name,
                                      nb::handle nested_fields, nb::handle value_type,
                                      Flags flags);
using DescribeTable = nb::object (*)(Builder&, nb::handle table);
using GroupBy = std::string (*)(Builder&, nb::handle table, nb::handle order_by, Flags flags);

void describe_table(nb::dict ns, DescribeTable fn);
void build_insert_statement(nb::dict ns, WriteOne fn);
void build_bulk_insert_statement(nb::dict ns, WriteMany fn);
void build_delete_statement(nb::dict ns, WriteOne fn);
void build_select_statement(nb::dict ns, BuildSelect fn);
void select_with_internal_meta_statement(nb::dict ns, SelectWithMeta fn);
void nested_filter_statement(nb::dict ns, NestedFilter fn);
void resolve_nested_field_name(nb::dict ns, ResolveNested fn);
void build_group_by_statement(nb::dict ns, GroupBy fn);

}  // namespace orvane::sql::methods

#pragma GCC visibility pop
