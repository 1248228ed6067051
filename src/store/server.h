// Connecting the stores on a database server (PostgreSQL): the connection
// parameters from named arguments over the environment, opened through the libpq
// driver. Everything after the connection (execute, transactions, disconnect) is the
// stores' shared code over the engine's Driver.
#pragma once

#include "py/py.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store::server {

// The environment variables read by `_default_envs`, in order, and the connection
// parameter each one sets: host, port, user, password, database.
struct EnvNames {
  const char* host;
  const char* port;
  const char* user;
  const char* password;
  const char* database;
};

// `_default_envs()`: one entry per variable that is set and not empty, the value as
// read.
nb::dict default_envs(const EnvNames& env);

// `connect(dsn=None, **kwargs)`: the object's `_default_envs()` with the caller's
// parameters over it (None values left out, `database` as the database name, other
// values in their text form), applied over the connection string `dsn`.
void connect(nb::handle self, nb::handle dsn, nb::kwargs kwargs);

}  // namespace orvane::store::server

#pragma GCC visibility pop
