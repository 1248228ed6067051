// Connecting the stores to a PostgreSQL server.
#include "pg/server.h"

#include "pg/dialect.h"
#include "pg/driver.h"
#include "pg/statements.h"
#include "sql/dialect.h"
#include "store/operations.h"
#include "store/support.h"

#include <string>

namespace orvane::pg::server {

using namespace store::detail;

namespace {

// A parameter value in its text form, as libpq takes it.
std::string keyword_value(nb::handle value) {
  // A str is passed on as its own text; any other value goes through py::to_str, so a port given
  // as the int 5432 reaches libpq as the text of that int.
  if (PyUnicode_Check(value.ptr())) return std::string(py::str_view(value));
  return py::to_str(value);
}

}  // namespace

// The variables are read from os.environ at each call, not at import, so a change to the
// environment before connect still counts.
nb::dict default_envs(const EnvNames& env) {
  nb::object environ = nb::module_::import_("os").attr("environ");
  nb::dict out;
  const std::pair<const char*, const char*> pairs[] = {{env.host, "host"},
                                                       {env.port, "port"},
                                                       {env.user, "user"},
                                                       {env.password, "password"},
                                                       {env.database, "database"}};
  for (auto [variable, parameter] : pairs) {
    nb::object value = environ.attr("get")(variable);
    // A variable that is unset or set to an empty string adds no entry, so libpq falls back to the
    // dsn or its own default for that parameter.
    if (!value.is_none() && py::truthy(value)) out[parameter] = value;
  }
  return out;
}

void connect(nb::handle self, nb::handle dsn, nb::kwargs kwargs) {
  store::connect(self, [&] {
    // The dsn is checked before the environment is read or anything is merged, so a wrong type
    // fails without touching the connection.
    if (!dsn.is_none() && !PyUnicode_Check(dsn.ptr())) {
      PyErr_Format(PyExc_TypeError, "dsn must be text or None, not %s",
                   Py_TYPE(dsn.ptr())->tp_name);
      throw nb::python_error();
    }
    // The interned name is made once for the process and reused by every connect.
    static PyObject* default_envs_name = py::interned("_default_envs");
    // The defaults come from the object's `_default_envs` method, not from default_envs directly,
    // so connect uses whatever that method returns.
    nb::object params = call_method(self, default_envs_name, {});
    nb::dict merged;
    // Merged in this order with override on: environment first, then the caller's arguments. With
    // POSTGRES_HOST=a and host="b", host is b. With host=None, the None survives the merge and is
    // skipped below, so the variable's host is dropped too.
    if (PyDict_Merge(merged.ptr(), params.ptr(), 1) != 0) throw nb::python_error();
    if (PyDict_Merge(merged.ptr(), kwargs.ptr(), 1) != 0) throw nb::python_error();

    Keywords keywords;
    for (auto [key, value] : merged) {
      if (value.is_none()) continue;
      std::string name = py::to_str(key);
      // Only the key "database" is renamed to libpq's "dbname"; every other key goes to libpq as
      // written.
      keywords.emplace_back(name == "database" ? "dbname" : name, keyword_value(value));
    }
    // Statement texts and values are exchanged as UTF-8.
    keywords.emplace_back("client_encoding", "UTF8");
    // client_encoding is appended after all the caller's keywords, and a later keyword wins, so a
    // client_encoding passed in kwargs is overridden. A None dsn becomes an empty connection
    // string.
    return python_types.open(dsn.is_none() ? std::string_view() : py::str_view(dsn), keywords);
  });
}

// The "{variables}" in this text is replaced per store by connect_body.
const char detail::kConnectDoc[] =
    "Connect to the PostgreSQL database.\n\n"
    "Raises OrvaneConnectionError if the connection is already established, TypeError for a "
    "dsn that is not a str, PostgresError when the server cannot be reached or refuses the "
    "connection.\n\n"
    ":param dsn: an optional libpq connection string; the parameters below win over it.\n"
    ":param kwargs: the connection parameters: host, port, user, password, database (the\n"
    "    database name) and any other libpq connection keyword, by name. They are taken\n"
    "    over the environment variables\n"
    "        {variables}\n"
    "    (see _default_envs). A parameter given as None removes that setting, also the one\n"
    "    a variable gave: the dsn's value applies, else libpq's default (its PG* variable,\n"
    "    else its own: the local socket as host, port 5432, the login name as user). The\n"
    "    connection exchanges text as UTF-8.\n"
    ":return: None";

nb::object detail::connect_body(const py::Operation& op, const EnvNames& env) {
  std::string doc = op.doc;
  // For kPostgresEnv this gives "POSTGRES_HOST, POSTGRES_PORT, POSTGRES_USER, POSTGRES_PASSWORD,
  // POSTGRES_DATABASE".
  const std::string variables = std::string(env.host) + ", " + env.port + ", " + env.user + ", " +
                                env.password + ", " + env.database;
  // Only the first "{variables}" is replaced; kConnectDoc holds exactly one.
  doc.replace(doc.find("{variables}"), std::string_view("{variables}").size(), variables);
  py::Operation named = op;
  named.doc = doc.c_str();
  // dsn is optional and defaults to None; every other named argument is collected into kwargs.
  return py::method(
      named, [](nb::handle self, nb::handle dsn, nb::kwargs kwargs) { connect(self, dsn, kwargs); },
      nb::arg("dsn").none() = nb::none(), nb::arg("kwargs"));
}

// The imports run at load so that a missing module or name fails the load itself. Only Lookup, the
// two bases, METADATA_TABLE_ALIAS and SqlOperatorTemplate are kept; the other results are
// discarded.
LoadedModule load_module(nb::module_ m, store::StoreModule& store, const char* types_module) {
  nb::module_::import_("json");
  nb::module_::import_("logging");
  nb::module_::import_("os");
  nb::module_::import_("random");
  nb::module_::import_("string");
  nb::module_::import_("copy");
  nb::module_::import_("functools");
  py::import_attr("orvane_utils.models.data_models.address", "Address");
  py::import_attr("orvane_utils.models.enums", "Versions");
  py::import_attr("orvane_utils.query.data_models.order_by", "OrderBy");
  py::import_attr("orvane_utils.query.data_models.paginator", "CursorPaginator");
  py::import_attr("orvane_utils.query.data_models.paginator", "NumberPaginator");
  py::import_attr("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
  nb::object lookup = py::import_attr("orvane_utils.query.enums", "Lookup");
  py::import_attr("orvane_utils.query.utils", "Q");
  py::import_attr("orvane_data.connections.errors", "OrvaneConnectionError");
  LoadedModule loaded;
  loaded.base =
      py::import_attr("orvane_data.connections.historical_base", "HistoricalConnectionBase");
  loaded.mixin = py::import_attr("orvane_data.connections.implementations.mixins.quenlith",
                                 "SqlHistoryConnectionMixin");
  const char* wendrify = "orvane_data.connections.implementations.mixins.wendrify";
  for (const char* name : {"ADDRESS_FIELD", "METADATA_FIELD"}) py::import_attr(wendrify, name);
  std::string meta_alias = py::to_str(py::import_attr(wendrify, "METADATA_TABLE_ALIAS"));
  py::import_attr(wendrify, "MODEL_TABLE_ALIAS");
  py::import_attr(wendrify, "NoValue");
  nb::object template_class = py::import_attr(wendrify, "SqlOperatorTemplate");
  py::import_attr("orvane_data.connections.utils", "sort_items");
  py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  py::import_attr("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  py::import_attr("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");

  // The shared operations' names and `logger` are bound before the driver's types and the module
  // constants.
  store::bind_module(m, store);  // the shared operations' names; `logger`
  // With a types_module, the error types already registered there are taken over; without one,
  // they are defined on this module, with the docstring below.
  if (types_module)
    python_types.adopt(nb::module_::import_(types_module));
  else
    python_types.define(
        m,
        "An error reported by libpq or the PostgreSQL server; `sqlstate` is its SQLSTATE "
        "code (None when there is none).");
  m.attr("METADATA_SELECT_STATEMENT") = py::make_str(kPostgres.metadata_select_statement);
  // The select field is built around wendrify's METADATA_TABLE_ALIAS read above.
  m.attr("METADATA_SELECT_FIELD") = py::make_str(kPostgres.metadata_select_field(meta_alias));
  // One dict is built from Lookup and SqlOperatorTemplate. That same dict is returned to the
  // caller and set as the module's `sql_operator_map`.
  loaded.operator_map = pg::operator_map(lookup, template_class);
  m.attr("sql_operator_map") = loaded.operator_map;
  return loaded;
}

}  // namespace orvane::pg::server
