// Connecting the stores on a database server (PostgreSQL): the connection
// parameters from named arguments over the environment, opened through the libpq
// driver. Everything after the connection (execute, transactions, disconnect) is the
// stores' shared code over the engine's Driver.
#pragma once

#include "py/operation.h"
#include "py/py.h"
#include "sql/methods.h"
#include "sql/ops.h"
#include "store/historical.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::pg::server {

// The environment variables read by `_default_envs`, in order, and the connection
// parameter each one sets: host, port, user, password, database.
struct EnvNames {
  const char* host;
  const char* port;
  const char* user;
  const char* password;
  const char* database;
};

// Those of the PostgreSQL historical and immutable stores.
inline constexpr EnvNames kPostgresEnv{"POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER",
                                       "POSTGRES_PASSWORD", "POSTGRES_DATABASE"};

// `_default_envs()`: one entry per variable that is set and not empty, the value as
// read.
nb::dict default_envs(const EnvNames& env);

// `connect(dsn=None, **kwargs)`: the object's `_default_envs()` with the caller's
// parameters over it (None values left out, `database` as the database name, other
// values in their text form), applied over the connection string `dsn`.
void connect(nb::handle self, nb::handle dsn, nb::kwargs kwargs);

namespace detail {
template <const EnvNames& Env>
nb::object default_envs_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(op, [](nb::handle) { return default_envs(Env); });
}

// `connect` of `op`, its text naming the variables `env`.
nb::object connect_body(const py::Operation& op, const EnvNames& env);
template <const EnvNames& Env>
nb::object connect_body(const py::Operation& op, const store::StoreModule*) {
  return connect_body(op, Env);
}

// The text of `connect`; "{variables}" stands for the store's variables.
extern const char kConnectDoc[];
}  // namespace detail

// The operation `connect` (connect above) of a store whose environment variables are
// `Env`.
template <const EnvNames& Env>
inline constexpr py::Operation kConnect{
    "connect", &detail::connect_body<Env>, detail::kConnectDoc,
    "(self, dsn: str | None = None, **kwargs: typing.Any) -> None"};

// The operation `_default_envs` of a store whose environment variables are `Env`.
template <const EnvNames& Env>
inline constexpr py::Operation kDefaultEnvs{
    "_default_envs", &detail::default_envs_body<Env>,
    "The connection parameters set in the environment variables of the store (host, port, "
    "user, password, database)."};

// The operations a store on a server opens its class with, in this order: the
// savepoint names of its nested levels, `__init__`, `table_schema_manager`, its
// environment variables `Env` and `connect`, `disconnect`, and the builder's table
// description.
template <const EnvNames& Env>
inline constexpr const py::Operation* kServerStore[] = {
    &store::kSavepointName,
    &store::kInit,
    &store::kTableSchemaManager,
    &kDefaultEnvs<Env>,
    &kConnect<Env>,
    &store::kDisconnect,
    &sql::methods::describe_table<&sql::ops::describe_table>,
};

// What the module of a PostgreSQL store takes when it loads (a missing name fails
// the load), and the module constants it defines, in this order: `logger`,
// METADATA_SELECT_STATEMENT, METADATA_SELECT_FIELD (around wendrify's
// METADATA_TABLE_ALIAS), `sql_operator_map`. The libpq driver's types are registered
// by the module `types_module` names, which is imported; nullptr: by this module.
struct LoadedModule {
  nb::object mixin;       // SqlHistoryConnectionMixin, the first base
  nb::object base;        // HistoricalConnectionBase, the second base
  nb::dict operator_map;  // the module's `sql_operator_map`
};
LoadedModule load_module(nb::module_ m, store::StoreModule& store, const char* types_module);

}  // namespace orvane::pg::server

#pragma GCC visibility pop
