// The registries of native bodies check signatures at compile time: a hook takes
// only a body of its own signature, a name-mapping form only hooks that map names,
// and a native-function lookup only the data type of a registering layer.
#include "py/dispatch.h"
#include "sql/builder.h"
#include "sql/ops.h"
#include "store/state.h"

#include <gtest/gtest.h>

namespace {

namespace sql = orvane::sql;
using B = sql::Builder;

template <B::Hook H, typename F>
concept Registrable = requires(nb::handle fn, F body) {
  sql::register_hook<H>(fn, body);
};

template <B::Hook H>
concept MapsNames = requires(nb::handle fn, sql::NameMapOf map_of) {
  sql::register_name_map_hook<H>(fn, map_of);
};

template <typename T>
concept LookedUp = requires(nb::handle obj, PyObject* name) {
  orvane::py::native_of<T>(obj, name);
};

// Bodies that differ from a hook's signature in one respect each.
nb::object insert_returning_object(B&, nb::handle, nb::handle) { return {}; }
sql::Statement insert_without_builder(nb::handle, nb::handle) { return {}; }
sql::Statement insert_of_const_builder(const B&, nb::handle, nb::handle) { return {}; }

// The builder's own bodies and another layer's fit their hooks.
static_assert(Registrable<B::kBuildBulkDelete, decltype(&sql::ops::build_bulk_delete_statement)>);
static_assert(Registrable<B::kDescribeTable, decltype(&sql::ops::describe_table)>);
static_assert(
    Registrable<B::kResolveNested, decltype(&orvane::store::state::resolve_nested_field_name)>);
// A captureless lambda of the signature converts; a capturing one does not.
static_assert(Registrable<B::kToSqlValue, decltype([](nb::handle v) { return nb::borrow(v); })>);
static_assert(
    !Registrable<B::kToSqlValue, decltype([n = 0](nb::handle v) { return nb::borrow(v); })>);

// Another hook's body, or one of a near signature, does not.
static_assert(!Registrable<B::kBuildSelect, sql::hooks::WriteStatement>);
static_assert(!Registrable<B::kSelectStatement, sql::hooks::SelectWithMeta>);
static_assert(!Registrable<B::kBuildCount, sql::hooks::BuildSelect>);
static_assert(!Registrable<B::kProcessField, sql::hooks::ProcessResult>);
static_assert(!Registrable<B::kBuildInsert, decltype(&insert_returning_object)>);
static_assert(!Registrable<B::kBuildInsert, decltype(&insert_without_builder)>);
static_assert(!Registrable<B::kBuildInsert, decltype(&insert_of_const_builder)>);
static_assert(!Registrable<B::kBuildInsert, void (*)()>);

// Only the name-mapping hooks take a map.
static_assert(MapsNames<B::kFieldsMap> && MapsNames<B::kFieldReverseMap>);
static_assert(!MapsNames<B::kToSqlValue> && !MapsNames<B::kDescribeTable>);

// A lookup names a registering layer's data type, which names its domain.
static_assert(LookedUp<sql::HookEntry>);
static_assert(!LookedUp<void> && !LookedUp<int> && !LookedUp<B::Hook>);

}  // namespace
