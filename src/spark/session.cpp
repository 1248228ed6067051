// The Spark session of the Iceberg store: set-up in master or remote mode,
// statements, settings re-applied on a remote session, and disconnection.
#include "spark/driver.h"
#include "spark/spark.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::spark {

namespace {

void logger_call(const char* level, const char* format, nb::handle stm, nb::handle values,
                 nb::handle exc = nb::handle()) {
  nb::object fn = module().logger->get().attr(level);
  nb::object values_text = values.is_none() ? nb::object(nb::str("None")) : nb::borrow(values);
  if (exc.is_valid())
    fn(format, stm, values_text, nb::arg("exc_info") = exc);
  else
    fn(format, stm, values_text);
}

bool is_refused_config(const nb::python_error& e) {
  std::string text = py::to_str(e.value());
  return text.find("CANNOT_MODIFY_CONFIG") != std::string::npos;
}

// Each Iceberg catalog of `settings` (`spark.sql.catalog.<name>` set to Iceberg's Spark
// catalog) reads a table's current metadata at each statement: with Iceberg's
// catalog cache (on unless said otherwise) a session keeps the table as it first
// loaded it, so it neither sees what other programs committed since nor records the
// table's current snapshot as a level's revert point. A caller's own
// `cache-enabled` wins.
void read_fresh_tables(nb::dict settings) {
  constexpr std::string_view kPrefix = "spark.sql.catalog.";
  std::vector<std::string> options;
  for (auto [key, value] : settings) {
    if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr())) continue;
    py::Text k(key);
    py::Text v(value);
    std::string_view name = k.view();
    if (!name.starts_with(kPrefix) || name.find('.', kPrefix.size()) != std::string_view::npos)
      continue;
    if (v.view() == "org.apache.iceberg.spark.SparkCatalog" ||
        v.view() == "org.apache.iceberg.spark.SparkSessionCatalog")
      options.push_back(std::string(name) + ".cache-enabled");
  }
  for (const std::string& option : options) {
    nb::object key = py::make_str(option);
    int has = PyDict_Contains(settings.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) settings[key] = "false";
  }
}

// How many times PySpark's Spark Connect client (3.5) sends a call again while the
// server does not answer, waiting 50 ms, then four times longer each time (at most
// a minute): 5 gives up after about 17 s in all, where its own default, 15, waits
// about ten minutes.
constexpr int kConnectRetries = 5;

// Sets the retry bound on the client of a remote session the store joins first; a
// bound the caller has set on it since stays as it is.
void bound_client_retries(nb::handle session) {
  if (std::shared_ptr<SparkDriver> driver = spark_driver_of(session); driver && driver->users > 0)
    return;
  nb::object client = nb::steal(PyObject_GetAttrString(session.ptr(), "client"));
  if (!client.is_valid()) {
    PyErr_Clear();
    return;
  }
  nb::object policy = nb::steal(PyObject_GetAttrString(client.ptr(), "_retry_policy"));
  if (!policy.is_valid()) {
    PyErr_Clear();
    return;
  }
  if (PyDict_Check(policy.ptr())) policy["max_retries"] = kConnectRetries;
}

// The setting of the store's catalog's uri ("spark.sql.catalog.<name>.uri") when
// `_configs` shows that catalog kept in a SQLite database ("jdbc:sqlite:...").
std::optional<std::string> sqlite_catalog_key(nb::handle self) {
  nb::object catalog = self.attr("catalog_name");
  nb::object configs = self.attr("_configs");
  if (!PyUnicode_Check(catalog.ptr()) || !PyDict_Check(configs.ptr())) return std::nullopt;
  std::string key = "spark.sql.catalog." + py::to_str(catalog) + ".uri";
  PyObject* uri = PyDict_GetItemString(configs.ptr(), key.c_str());  // borrowed
  if (!uri || !PyUnicode_Check(uri) || !py::str_view(uri).starts_with("jdbc:sqlite:"))
    return std::nullopt;
  return key;
}

// The SQLite database of an Iceberg JDBC catalog serves one program: once another
// program (another Spark Connect client session too) has opened it, it is locked for
// this one, and Iceberg reports the refused catalog call as an UncheckedSQLException,
// "Unknown failure". Such an error gets a note saying so when `_configs` shows that
// the store's catalog is kept in SQLite.
void note_sqlite_catalog(nb::handle self, nb::handle error, std::string_view text) {
  if (text.find("UncheckedSQLException") == std::string::npos ||
      text.find("Unknown failure") == std::string::npos)
    return;
  std::optional<std::string> key = sqlite_catalog_key(self);
  if (!key) return;
  py::add_note(error, "The Iceberg catalog " + py::to_str(self.attr("catalog_name")) +
                          " is a SQLite database (" + *key +
                          "), which serves one program at a time: another program has opened "
                          "it since. Several programs share a catalog kept in PostgreSQL.");
}

// Iceberg refuses a row-level statement (DELETE, UPDATE, MERGE) whose table another
// program committed to between its planning and its run, and tells the user to turn
// the catalog's table cache on: the store keeps it off, so that each statement reads
// a table as other programs last committed it.
void note_table_cache(nb::handle error, std::string_view text) {
  if (text.find("enable table caching in the catalog") == std::string::npos) return;
  py::add_note(error,
               "The store turns the Iceberg catalog's table cache off on purpose (cache-enabled "
               "false), so that every statement reads a table as other programs last committed "
               "it: another program committed to the table while this statement ran, and the "
               "statement can be sent again.");
}

}  // namespace

bool catalog_serves_one_program(nb::handle self) { return sqlite_catalog_key(self).has_value(); }

// A call the Spark Connect client gave up retrying because the server does not answer
// (gRPC UNAVAILABLE: stopped, restarting, unreachable). The client's error reaches the
// caller as it is; an operation that would send more calls stops at the first such one.

bool unanswered(nb::handle self, nb::handle error) {
  if (!py::truthy(self.attr("_is_remote"))) return false;
  nb::object context = nb::steal(PyException_GetContext(error.ptr()));
  if (!context.is_valid()) return false;
  // The client is PySpark's, over gRPC: grpc is loaded once a remote call was made.
  nb::object grpc = nb::steal(PyImport_GetModule(py::make_str("grpc").ptr()));
  if (!grpc.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
  }
  if (!is_instance(context, grpc.attr("RpcError"))) return false;
  nb::object code = nb::steal(PyObject_CallMethod(context.ptr(), "code", nullptr));
  if (!code.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return equals(code, grpc.attr("StatusCode").attr("UNAVAILABLE"));
}

void init(nb::handle self, nb::handle catalog_name, nb::handle namespace_name) {
  text_arg(catalog_name, "catalog_name");
  text_arg(namespace_name, "namespace");
  self.attr("_connection") = nb::none();
  self.attr("catalog_name") = catalog_name;
  self.attr("namespace_name") = namespace_name;
  kSnapshotTxn.init(self);
  self.attr("_filter_counter") = nb::int_(1);
  self.attr("_is_remote") = false;
  self.attr("_configs") = nb::dict();
}

nb::object connection(nb::handle self) {
  nb::object session = self.attr("_connection");
  if (session.is_none()) raise_connection_error("Connection not established");
  if (session_stopped(session))
    raise_connection_error("The Spark session is stopped; disconnect and connect again");
  return session;
}

nb::object prepopulate_values_from_envs(nb::handle configs) {
  for (nb::handle pair : nb::borrow(module().spark_envs)) {
    std::string variable = py::to_str(pair[0]);
    nb::object key = pair[1];
    const char* value = std::getenv(variable.c_str());
    if (!value || !*value) continue;
    int has = PySequence_Contains(configs.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) configs[key] = nb::str(value);
  }
  return nb::borrow(configs);
}

void connect(nb::handle self, nb::handle app_name, nb::handle catalog_name,
             nb::handle namespace_name, nb::handle spark_master, nb::handle spark_remote,
             nb::handle log_level, nb::handle configs) {
  text_arg(app_name, "app_name");
  text_arg(catalog_name, "catalog_name");
  text_arg(namespace_name, "namespace_name");
  text_arg(log_level, "log_level");
  if (!self.attr("_connection").is_none()) raise_connection_error("Connection already established");
  self.attr("catalog_name") = catalog_name;
  self.attr("namespace_name") = namespace_name;
  bool remote = !spark_remote.is_none() && py::truthy(spark_remote);
  bool master = !spark_master.is_none() && py::truthy(spark_master);
  if (remote && master)
    raise_connection_error("spark_remote and spark_master cannot be set at the same time");
  nb::object session_type = py::import_attr("pyspark.sql", "SparkSession");
  nb::object builder = session_type.attr("builder").attr("appName")(app_name);

  auto merged = [&](nb::handle defaults) {
    nb::dict settings = dict_of(defaults);
    read_fresh_tables(settings);  // beside the default catalog's settings
    nb::dict own = (configs.is_none() || !py::truthy(configs)) ? nb::dict() : dict_of(configs);
    nb::object filled = self.attr("_prepopulate_values_from_envs")(own);
    if (PyDict_Update(settings.ptr(), filled.ptr()) != 0) throw nb::python_error();
    read_fresh_tables(settings);  // a catalog of the caller's own
    return settings;
  };

  nb::object session;
  if (remote) {
    self.attr("_is_remote") = true;
    builder = builder.attr("remote")(spark_remote);
    self.attr("_configs") = merged(module().common_configs);
    session = builder.attr("getOrCreate")();
    self.attr("_connection") = session;
    bound_client_retries(session);
    attach(session);
    self.attr("_apply_remote_configs")();
    return;
  }
  // A master-mode session takes its settings at start; nothing is re-applied later.
  self.attr("_is_remote") = false;
  if (master) builder = builder.attr("master")(spark_master);
  nb::dict settings = merged(module().master_configs);
  self.attr("_configs") = settings;
  for (auto [k, v] : settings) builder = builder.attr("config")(k, v);
  session = builder.attr("getOrCreate")();
  self.attr("_connection") = session;
  attach(session);
  session.attr("sparkContext").attr("setLogLevel")(log_level);
}

void apply_remote_configs(nb::handle self) {
  nb::object configs = self.attr("_configs");
  if (nb::len(configs) == 0) return;
  nb::object conf = self.attr("connection").attr("conf");
  nb::object skipped = nb::steal(PyObject_GetAttrString(self.ptr(), "_refused_configs"));
  if (!skipped.is_valid()) {
    PyErr_Clear();
    skipped = nb::none();
  }
  for (auto [k, v] : nb::borrow<nb::dict>(configs)) {
    if (!skipped.is_none()) {
      int has = PySequence_Contains(skipped.ptr(), k.ptr());
      if (has < 0) throw nb::python_error();
      if (has) continue;
    }
    try {
      conf.attr("set")(k, v);
    } catch (nb::python_error& e) {
      // Launch-time settings (packages, extensions, memory, cores) cannot change on a
      // running remote session: such a setting is skipped, once, with a warning.
      if (!is_refused_config(e)) throw;
      if (skipped.is_none()) {
        skipped = nb::steal(PySet_New(nullptr));
        self.attr("_refused_configs") = skipped;
      }
      PySet_Add(skipped.ptr(), k.ptr());
      module().logger->get().attr("warning")(
          "The running Spark session refuses the setting \"%s\"; it is skipped.", k);
    }
  }
}

void disconnect(nb::handle self) {
  // The session is shared: it stops when the last connection object using it leaves.
  // A session stopped beneath the store is forgotten all the same, so that a new
  // connect can start another (the stop is probed once, by `connection`, unless that
  // refuses the session).
  nb::object session;
  try {
    session = self.attr("connection");
  } catch (nb::python_error& e) {
    nb::object held = self.attr("_connection");
    if (!e.matches(fw("orvane_data.connections.errors", "OrvaneConnectionError")) ||
        held.is_none() || !session_stopped(held))
      throw;
    session = held;
  }
  detach(session);
  self.attr("_connection") = nb::none();
}

nb::object execute(nb::handle self, nb::handle stm, nb::handle values) {
  std::string_view text = text_arg(stm, "stm");
  logger_call("info", "Executing statement \"%s\" with values: \"%s\"", stm, values);
  if (py::truthy(self.attr("_is_remote"))) self.attr("_apply_remote_configs")();
  try {
    nb::object session = self.attr("connection");
    engine::Params params;
    if (!values.is_none()) params.named = values.ptr();
    // The session's driver, as the engine layer finds it; a session the store did
    // not connect (a subclass's own) gets one on first use.
    std::shared_ptr<engine::Driver> driver = engine::driver_of(session);
    if (!driver) driver = driver_for(session);
    return driver->execute(text, params);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_Exception)) {
      std::string error_text = py::to_str(e.value());
      note_sqlite_catalog(self, e.value(), error_text);
      note_table_cache(e.value(), error_text);
    }
    if (text.find("DESCRIBE") == std::string_view::npos)
      logger_call("error", "Error executing statement \"%s\" with values: \"%s\"", stm, values,
                  e.value());
    throw;
  }
}

void prepare_connection(nb::handle self) {
  self.attr("execute")("SET spark.wap.branch = main");
  self.attr("table_schema_manager").attr("register_internal_tables")();
}

nb::object table_schema_manager(nb::handle self) {
  nb::object service = py::import_attr("orvane_data.table_schemas.implementations.floemark",
                                       "IcebergHistoryTableSchemaService");
  return service(self);
}

}  // namespace orvane::spark
