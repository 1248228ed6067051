// The in-process lock: ThreadLock keeps, per lock object, one address mutex and one
// lock record per Address, both created by the first acquire of the address and kept
// for the life of the object. Callers that must exclude each other share one object.
#include "lock/interface.h"
#include "py/gil.h"
#include "py/module.h"
#include "py/operation.h"
#include "py/py.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

namespace py = orvane::py;
using namespace nb::literals;

// Framework names bound when the module loads.
py::LazyAttr lock_object_cls("orvane_data.data_models.lock_object", "LockObject");

py::LazyAttr main_thread("threading", "main_thread");

// Waits longer than this (about three years) are treated as waits without limit, so the
// deadline arithmetic of the clock can never overflow.
constexpr double kLongestWaitSeconds = 1e8;

// How often a wait in the main thread wakes to run the signal handlers (Ctrl-C).
constexpr double kSignalCheckSeconds = 0.05;

// Python runs signal handlers in its main thread only; a wait there must wake now and
// then to let them run, a wait in any other thread need not.
bool runs_signal_handlers() {
  nb::object ident = main_thread.get()().attr("ident");
  if (ident.is_none()) return false;
  unsigned long main_ident = PyLong_AsUnsignedLong(ident.ptr());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return main_ident == PyThread_get_thread_ident();
}

// A two-state lock (free, held). Not re-entrant and not bound to a thread: any thread
// may release it, and while it is held every acquire waits or is refused, the holder's
// own included. A wait gives up the interpreter lock; a free lock or a single attempt
// is taken without giving it up. The inner mutex is only ever held for a few
// instructions and never while calling into Python, so taking it with the interpreter
// lock held cannot deadlock. A wait in the main thread runs the signal handlers every
// kSignalCheckSeconds; when one raises (KeyboardInterrupt), the wait ends with that
// error and the lock is not taken.
class AddressMutex {
 public:
  // One attempt, no waiting.
  bool try_acquire() {
    std::lock_guard<std::mutex> g(m_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Waits at most `seconds` (a negative value: without limit; 0: a single attempt).
  bool acquire_for(double seconds) {
    using clock = std::chrono::steady_clock;
    if (try_acquire()) return true;
    if (seconds == 0) return false;
    const bool unlimited = seconds < 0 || seconds > kLongestWaitSeconds;
    const clock::time_point deadline =
        unlimited ? clock::time_point::max()
                  : clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(seconds));
    const bool check_signals = runs_signal_handlers();
    const auto slice = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(kSignalCheckSeconds));
    auto is_free = [this] { return !held_; };
    for (;;) {
      bool taken;
      {
        py::ReleasedGil nogil;
        std::unique_lock<std::mutex> lk(m_);
        if (!check_signals && unlimited) {
          cv_.wait(lk, is_free);
        } else {
          clock::time_point until = deadline;
          if (check_signals) until = std::min(until, clock::now() + slice);
          cv_.wait_until(lk, until, is_free);
        }
        taken = !held_;
        if (taken) held_ = true;
      }
      if (taken) return true;
      if (!unlimited && clock::now() >= deadline) return false;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
  }

  // Frees the lock; a lock that is free already is an error (RuntimeError in Python).
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!held_) throw std::runtime_error("release unlocked lock");
      held_ = false;
    }
    cv_.notify_one();
  }

  // Frees a lock that the caller knows it holds.
  void release_held() noexcept {
    {
      std::lock_guard<std::mutex> g(m_);
      held_ = false;
    }
    cv_.notify_one();
  }

  bool locked() {
    std::lock_guard<std::mutex> g(m_);
    return held_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

nb::handle mutex_type;  // the Python class of AddressMutex, set at load

nb::object new_mutex() { return mutex_type(); }

AddressMutex& as_mutex(nb::handle obj) { return nb::cast<AddressMutex&>(obj); }

// Holds the table guard of a ThreadLock object for one scope.
class TableGuard {
 public:
  explicit TableGuard(nb::handle self) : guard_(self.attr("_table_guard")), m_(as_mutex(guard_)) {
    m_.acquire_for(-1);
  }
  ~TableGuard() { m_.release_held(); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  nb::object guard_;
  AddressMutex& m_;
};

// mapping[key], or a null object when the key is absent; errors of the key's hashing or
// equality propagate.
nb::object lookup(nb::handle mapping, nb::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
  }
  int has = PySequence_Contains(mapping.ptr(), key.ptr());
  if (has < 0) throw nb::python_error();
  if (!has) return nb::object();
  PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

void store(nb::handle mapping, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// The sign of an integer timeout: -1 below zero, 0 for zero, 1 above.
int sign_of_timeout(nb::handle timeout_ms) {
  if (!PyLong_Check(timeout_ms.ptr())) {
    PyErr_Format(PyExc_TypeError, "timeout_ms must be an integer, not %s",
                 Py_TYPE(timeout_ms.ptr())->tp_name);
    throw nb::python_error();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(timeout_ms.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) return overflow;
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Wall-clock time in milliseconds since the epoch, to the nearest millisecond.
long long now_ms() {
  using namespace std::chrono;
  long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return (us + 500) / 1000;
}

// The lock record of a newly registered address.
nb::object make_record(int sign, nb::handle timeout_ms, nb::handle metadata) {
  nb::object expires_at;
  if (sign >= 0) {
    // Added as Python integers, so no timeout is too large for the record.
    expires_at = nb::steal(PyNumber_Add(nb::int_(now_ms()).ptr(), timeout_ms.ptr()));
    if (!expires_at) throw nb::python_error();
  } else {
    expires_at = nb::int_(-1);
  }
  nb::object data;
  if (!metadata.is_none() && py::truthy(metadata))
    data = nb::borrow(metadata);
  else
    data = nb::dict();
  return lock_object_cls.get()("expires_at"_a = expires_at, "data"_a = data);
}

void connect(nb::handle, nb::args, nb::kwargs) {}

void disconnect(nb::handle) {}

void init(nb::handle self) {
  self.attr("locks") = nb::dict();
  self.attr("lock_data") = nb::dict();
  self.attr("_table_guard") = new_mutex();
}

bool acquire(nb::handle self, nb::handle target, nb::handle timeout_ms, nb::handle blocking,
             nb::handle metadata) {
  const int sign = sign_of_timeout(timeout_ms);
  const bool block = py::truthy(blocking);

  nb::object mutex;
  {
    TableGuard guard(self);
    nb::object locks = self.attr("locks");
    mutex = lookup(locks, target);
    if (!mutex.is_valid()) {
      // Register: the mutex first, then the record. When the record is refused the
      // mutex stays registered without one, and later acquires write none.
      mutex = new_mutex();
      store(locks, target, mutex);
      nb::object record = make_record(sign, timeout_ms, metadata);
      store(self.attr("lock_data"), target, record);
    }
  }

  AddressMutex& m = as_mutex(mutex);
  if (!block) return m.try_acquire();
  if (sign < 0) return m.acquire_for(-1);
  double seconds = PyLong_AsDouble(timeout_ms.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    // Beyond the range of a double: as good as no limit.
    PyErr_Clear();
    return m.acquire_for(-1);
  }
  return m.acquire_for(seconds / 1000.0);
}

void release(nb::handle self, nb::handle target) {
  nb::object mutex;
  {
    TableGuard guard(self);
    mutex = lookup(self.attr("locks"), target);
  }
  if (!mutex.is_valid()) return;
  as_mutex(mutex).release();
}

// The operations of the class, in definition order.
nb::object connect_body(const py::Operation& op, const orvane::store::StoreModule*) {
  return py::method(op, &connect);
}

constexpr py::Operation kConnect{
    "connect", &connect_body,
    "Does nothing: the thread lock needs no connection. Arguments are ignored.",
    "(self, *args: typing.Any, **kwargs: typing.Any) -> None"};

nb::object disconnect_body(const py::Operation& op, const orvane::store::StoreModule*) {
  return py::method(op, &disconnect);
}

constexpr py::Operation kDisconnect{"disconnect", &disconnect_body,
                                    "Does nothing; held locks stay held."};

nb::object init_body(const py::Operation& op, const orvane::store::StoreModule*) {
  return py::method(op, &init);
}

constexpr py::Operation kInit{
    "__init__", &init_body,
    "A lock object without locks: `locks` (address to mutex) and `lock_data` (address to lock "
    "record) start empty."};

constexpr py::Operation kAcquire{
    "acquire", &orvane::lock::acquire_body<&acquire>,
    "Takes the lock of `target_address`; True when this call took it.\n\n"
    "Blocking, it waits at most `timeout_ms` milliseconds (negative: without limit, 0: a "
    "single attempt); not blocking, it makes one attempt. The first acquire of an address "
    "registers its mutex and its lock record.\n\n"
    "Raises TypeError for a `target_address` that is not an Address or a `timeout_ms` that is "
    "not an integer; a signal's exception (KeyboardInterrupt) ends a wait in the main thread.",
    orvane::lock::kAcquireSig};

constexpr py::Operation kRelease{
    "release", &orvane::lock::release_body<&release>,
    "Frees the lock of `target_address`, whichever thread took it.\n\n"
    "An address never acquired here is ignored. Raises TypeError for a `target_address` that is "
    "not an Address, RuntimeError when the lock is free.",
    orvane::lock::kReleaseSig};

constexpr const py::Operation* kOperations[] = {
    &kConnect, &kDisconnect, &kInit, &kAcquire, &kRelease,
};

}  // namespace

ORVANE_MODULE(ludderan, m) {
  m.doc() =
      "The in-process lock: ThreadLock keeps one mutex (AddressMutex) per address per lock object; "
      "callers that must exclude each other share one object.";
  // Framework names: binding them fails the load when the framework is missing.
  nb::module_::import_("orvane_utils.models.data_models.address");
  lock_object_cls.get();
  main_thread.get();
  nb::object lock_base = py::import_attr("orvane_data.lock.base", "LockBase");

  nb::class_<AddressMutex>(m, "AddressMutex",
                           "Two-state lock of one address: not re-entrant, releasable from "
                           "any thread; waits give up the interpreter lock.")
      .def(nb::init<>(), "A free lock.")
      .def(
          "acquire",
          [](AddressMutex& self, bool blocking, double timeout) {
            return blocking ? self.acquire_for(timeout < 0 ? -1 : timeout) : self.try_acquire();
          },
          "blocking"_a = true, "timeout"_a = -1.0,
          "Takes the lock; waits at most `timeout` seconds (negative: without limit) when "
          "blocking. Returns whether it was taken.")
      .def("release", &AddressMutex::release, "Frees the lock; RuntimeError when it is free.")
      .def("locked", &AddressMutex::locked, "Whether the lock is held.");
  mutex_type = m.attr("AddressMutex");

  nb::dict ns;
  py::define(ns, {kOperations});
  py::make_class(m, "ThreadLock", nb::make_tuple(lock_base), ns,
                 "Per-address locks within one process: one mutex per address per lock "
                 "object.");
}
