// The Redis lock: RedisLock takes the lock of an address by creating the Redis key
// named by the address's text, only if it does not exist (SET ... NX, no expiry), and
// frees it by deleting the key. All lock state lives in the server; the lock object
// holds only its Redis client. Keys never expire and a release is not tied to the
// caller that took the lock.
#include "lock/interface.h"
#include "py/gil.h"
#include "py/module.h"
#include "py/operation.h"
#include "py/py.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace {

namespace py = orvane::py;
using namespace nb::literals;

constexpr const char* kNotConnected =
    "RedisLock is not connected. Call connect() before using this method.";
constexpr const char* kMissingClient =
    "RedisLock requires the Redis client package 'redis'; install the package option "
    "orvane_data[brassock] (pip install 'orvane_data[brassock]') to provide it.";

// Pause between two attempts of a blocking acquire, and the amount it adds to the
// waited total.
constexpr double kPauseSeconds = 0.1;

py::LazyAttr connection_error("orvane_data.connections.errors", "OrvaneConnectionError");
py::LazyAttr json_dumps("json", "dumps");

[[noreturn]] void raise_type_error(const char* name, const char* expected, nb::handle value) {
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", name, expected,
               Py_TYPE(value.ptr())->tp_name);
  throw nb::python_error();
}

void check_text(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error(name, "a str", value);
}

void check_int(nb::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) raise_type_error(name, "an integer", value);
}

// The client held by the lock object, or None when there is none (absent or None).
nb::object held_client(nb::handle self) {
  PyObject* c = PyObject_GetAttrString(self.ptr(), "client");
  if (!c) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(c);
}

void require_connected(nb::handle self) {
  if (!held_client(self).is_none()) return;
  nb::object err = connection_error.get()(kNotConnected);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

// Pauses the calling thread without holding the interpreter lock; a signal that
// arrived meanwhile (Ctrl-C) ends the wait with its exception.
void pause() {
  {
    py::ReleasedGil nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(kPauseSeconds));
  }
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

nb::object get_redis_client(nb::handle host, nb::handle port, nb::handle username,
                            nb::handle password, nb::handle ssl, nb::handle ssl_certfile,
                            nb::handle ssl_keyfile, nb::handle ssl_ca_certs) {
  check_text(host, "host");
  check_int(port, "port");
  nb::object redis_cls;
  try {
    redis_cls = nb::module_::import_("redis").attr("Redis");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    nb::raise_from(e, PyExc_ImportError, kMissingClient);
  }
  // Exactly these settings; every other one (certificate verification included) stays
  // at the client's default.
  return redis_cls("host"_a = host, "port"_a = port, "username"_a = username,
                   "password"_a = password, "ssl"_a = ssl, "ssl_certfile"_a = ssl_certfile,
                   "ssl_keyfile"_a = ssl_keyfile, "ssl_ca_certs"_a = ssl_ca_certs);
}

void connect(nb::handle self, nb::handle host, nb::handle port, nb::handle username,
             nb::handle password, nb::handle ssl, nb::handle ssl_certfile, nb::handle ssl_keyfile,
             nb::handle ssl_ca_certs) {
  check_text(host, "host");
  check_int(port, "port");
  // Looked up on the object, so a derived class's own factory is used.
  nb::object client = self.attr("_get_redis_client")(
      host, "port"_a = port, "username"_a = username, "password"_a = password, "ssl"_a = ssl,
      "ssl_certfile"_a = ssl_certfile, "ssl_keyfile"_a = ssl_keyfile,
      "ssl_ca_certs"_a = ssl_ca_certs);
  self.attr("client") = client;
}

void disconnect(nb::handle self) { self.attr("client").attr("close")(); }

// One attempt: SET key value NX through the client the object holds now. The value is
// the metadata as JSON text, or the empty text without metadata.
bool set_command(nb::handle self, nb::handle target, nb::handle metadata) {
  nb::object set = self.attr("client").attr("set");
  nb::object key = target.attr("to_string")();
  nb::object value = metadata.is_none() ? nb::str("") : json_dumps.get()(metadata);
  return py::truthy(set(key, value, "nx"_a = true));
}

bool acquire(nb::handle self, nb::handle target, nb::handle timeout_ms, nb::handle blocking,
             nb::handle metadata) {
  check_int(timeout_ms, "timeout_ms");
  require_connected(self);
  if (!py::truthy(blocking)) return set_command(self, target, metadata);

  // An integer beyond the range of a double counts as infinitely long: a negative one
  // waits without limit like every negative value, a positive one as good as.
  double timeout_ms_value = PyLong_AsDouble(timeout_ms.ptr());
  if (timeout_ms_value == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(timeout_ms.ptr(), &overflow);
    timeout_ms_value = overflow < 0 ? -HUGE_VAL : HUGE_VAL;
  }
  const double timeout_seconds = timeout_ms_value / 1000.0;
  // The waited total counts the pauses only, added up one step at a time.
  double waited = 0.0;
  for (;;) {
    if (set_command(self, target, metadata)) return true;
    if (0 <= timeout_seconds && timeout_seconds <= waited) return false;
    waited += kPauseSeconds;
    pause();
  }
}

void release(nb::handle self, nb::handle target) {
  require_connected(self);
  self.attr("client").attr("delete")(target.attr("to_string")());
}

// The operations of the class, in definition order.
nb::object connect_body(const py::Operation& op, const orvane::store::StoreModule*) {
  return py::method(op, &connect, "host"_a.none(), nb::kw_only(), "port"_a.none() = 6379,
                    "username"_a.none() = nb::none(), "password"_a.none() = nb::none(),
                    "ssl"_a.none() = false, "ssl_certfile"_a.none() = nb::none(),
                    "ssl_keyfile"_a.none() = nb::none(), "ssl_ca_certs"_a.none() = nb::none());
}

constexpr py::Operation kConnect{
    "connect", &connect_body,
    "Builds the Redis client (through `_get_redis_client`) and keeps it in `client`, in place "
    "of any client held before. Sends no command.\n\n"
    "Raises TypeError for a `host` that is not a str or a `port` that is not an integer, and "
    "ImportError when the Redis client package is not installed.",
    "(self, host: str, *, port: int = 6379, username: str | None = None, password: str | None "
    "= None, ssl: bool = False, ssl_certfile: str | None = None, ssl_keyfile: str | None = "
    "None, ssl_ca_certs: str | None = None) -> None"};

nb::object disconnect_body(const py::Operation& op, const orvane::store::StoreModule*) {
  return py::method(op, &disconnect);
}

constexpr py::Operation kDisconnect{
    "disconnect", &disconnect_body,
    "Closes the client; it stays in `client`, so the object still counts as connected.\n\n"
    "Raises AttributeError when connect() never ran."};

constexpr py::Operation kAcquire{
    "acquire", &orvane::lock::acquire_body<&acquire>,
    "Takes the lock of `target_address` by creating its key if absent; True when this call "
    "created it.\n\n"
    "Blocking, it tries again after pauses of 0.1 s until the pauses add up to `timeout_ms` "
    "or more (negative: without limit, 0: a single attempt), so it gives up as much as 0.1 s "
    "after `timeout_ms`, plus the time of its attempts; not blocking, it makes one attempt. "
    "The key's value is `metadata` as JSON text, or the empty text; it never expires.\n\n"
    "Raises TypeError for a `target_address` that is not an Address or a `timeout_ms` that is "
    "not an integer, OrvaneConnectionError before connect(), and the Redis client's errors "
    "(redis.exceptions.ConnectionError when the server cannot be reached).",
    orvane::lock::kAcquireSig};

constexpr py::Operation kRelease{
    "release", &orvane::lock::release_body<&release>,
    "Deletes the key of `target_address`, whoever took the lock: a lock object whose acquire "
    "returned False frees the holder's lock too.\n\n"
    "Raises TypeError for a `target_address` that is not an Address, OrvaneConnectionError "
    "before connect(), and the Redis client's errors.",
    orvane::lock::kReleaseSig};

nb::object get_redis_client_body(const py::Operation& op, const orvane::store::StoreModule*) {
  return py::static_method(
      op, &get_redis_client, "host"_a.none(), nb::kw_only(), "port"_a.none() = 6379,
      "username"_a.none() = nb::none(), "password"_a.none() = nb::none(), "ssl"_a.none() = false,
      "ssl_certfile"_a.none() = nb::none(), "ssl_keyfile"_a.none() = nb::none(),
      "ssl_ca_certs"_a.none() = nb::none());
}

constexpr py::Operation kGetRedisClient{
    "_get_redis_client", &get_redis_client_body,
    "A new Redis client built with these eight settings and the client's defaults for all "
    "others."};

constexpr const py::Operation* kOperations[] = {
    &kConnect, &kDisconnect, &kAcquire, &kRelease, &kGetRedisClient,
};

}  // namespace

ORVANE_MODULE(brassock, m) {
  m.doc() =
      "The Redis lock: RedisLock takes the lock of an address by creating the address's Redis key "
      "if absent (it never expires) and frees it by deleting the key.";
  // Framework names and the JSON writer: binding them fails the load when one is missing.
  // The Redis client package is bound at each client build instead, so that without it
  // the module still loads and the factory reports the missing package.
  nb::module_::import_("orvane_utils.models.data_models.address");
  connection_error.get();
  json_dumps.get();
  nb::object lock_base = py::import_attr("orvane_data.lock.base", "LockBase");

  nb::dict ns;
  py::define(ns, {kOperations});
  py::make_class(m, "RedisLock", nb::make_tuple(lock_base), ns,
                 "Per-address locks shared by processes through a Redis server: one key "
                 "per address, set only if absent, never expiring.");
}
