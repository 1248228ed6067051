// The revert log: the levels of `_revert_data`, the records writes add to them, and
// the one walk that undoes a level.
#include "store/revert_log.h"

#include "py/dispatch.h"
#include "store/model_copy.h"
#include "store/state.h"
#include "store/support.h"

#include <algorithm>

namespace orvane::store {

using namespace detail;

namespace {

nb::object pop_last(nb::handle list) {
  if (PyList_CheckExact(list.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n == 0) {
      PyErr_SetString(PyExc_IndexError, "pop from empty list");
      throw nb::python_error();
    }
    nb::object last = nb::borrow(PyList_GET_ITEM(list.ptr(), n - 1));
    if (PyList_SetSlice(list.ptr(), n - 1, n, nullptr) != 0) throw nb::python_error();
    return last;
  }
  return list.attr("pop")();
}

nb::object last_of(nb::handle levels) {
  if (PyList_CheckExact(levels.ptr()) && PyList_GET_SIZE(levels.ptr()) > 0)
    return nb::borrow(PyList_GET_ITEM(levels.ptr(), PyList_GET_SIZE(levels.ptr()) - 1));
  PyObject* last = PySequence_GetItem(levels.ptr(), -1);
  if (!last) throw nb::python_error();
  return nb::steal(last);
}

void append_to(nb::handle level, nb::handle record) {
  if (PyList_CheckExact(level.ptr())) {
    if (PyList_Append(level.ptr(), record.ptr()) != 0) throw nb::python_error();
  } else {
    level.attr("append")(record);
  }
}

nb::object record_tuple(std::initializer_list<PyObject*> fields) {
  PyObject* record = PyTuple_New(static_cast<Py_ssize_t>(fields.size()));
  if (!record) throw nb::python_error();
  Py_ssize_t i = 0;
  for (PyObject* f : fields) {
    Py_INCREF(f);
    PyTuple_SET_ITEM(record, i++, f);
  }
  return nb::steal(record);
}

void check_write_data(nb::handle data) {
  if (!PyDict_Check(data.ptr())) {
    PyErr_Format(PyExc_TypeError, "revert data must be a dict, not %s", Py_TYPE(data.ptr())->tp_name);
    throw nb::python_error();
  }
}

// The record's fields as the store's undo reads them.
engine::RevertRecord fields_of(nb::handle record, engine::Undo::Records layout, nb::object& hold) {
  engine::RevertRecord r;
  if (layout == engine::Undo::Records::kOperations) {
    hold = nb::steal(PySequence_Fast(record.ptr(), "a revert entry must be a sequence"));
    if (!hold.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(hold.ptr()) != 3)
      throw nb::value_error("a revert entry must hold (operation, address, data)");
    r.operation = PySequence_Fast_GET_ITEM(hold.ptr(), 0);
    r.subject = PySequence_Fast_GET_ITEM(hold.ptr(), 1);
    r.data = PySequence_Fast_GET_ITEM(hold.ptr(), 2);
    return r;
  }
  // A version store's undo reads the address only.
  PyObject* address = PySequence_GetItem(record.ptr(), 0);
  if (!address) throw nb::python_error();
  hold = nb::steal(address);
  r.subject = address;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- levels

bool RevertLog::recording() const {
  return py::truthy(py::instance_attr(self_, names().is_revert_enabled));
}

nb::object RevertLog::levels() const { return py::instance_attr(self_, names().revert_data); }

Py_ssize_t RevertLog::depth() const { return length(levels()); }

void RevertLog::open() const { levels().attr("append")(nb::list()); }

bool RevertLog::close_keeping() const {
  nb::object stack = levels();
  nb::object popped = pop_last(stack);
  if (length(stack) == 0) return true;
  last_of(stack).attr("extend")(popped);
  return false;
}

void RevertLog::close_dropping() const { pop_last(levels()); }

void RevertLog::clear() const { setattr(self_, names().revert_data, nb::list()); }

nb::object RevertLog::innermost() const { return last_of(levels()); }

void RevertLog::add(std::initializer_list<PyObject*> fields) const {
  append_to(innermost(), record_tuple(fields));
}

void RevertLog::revert(const engine::Undo& undo) const {
  const Names& n = names();
  if (!recording()) raise_connection_error("Revert is not supported");
  nb::object stack = levels();
  if (length(stack) == 0) raise_connection_error("No active transaction");

  // The records of the innermost level, newest first; taken as a list first so that
  // what the undo does to the level cannot change the walk.
  PyObject* listed = PySequence_List(last_of(stack).ptr());
  if (!listed) throw nb::python_error();
  nb::list records = nb::steal<nb::list>(listed);
  setattr(self_, n.is_revert_enabled, nb::bool_(false));
  try {
    for (Py_ssize_t i = PyList_GET_SIZE(records.ptr()) - 1; i >= 0; --i) {
      nb::object hold;
      undo(fields_of(PyList_GET_ITEM(records.ptr(), i), undo.records, hold));
    }
  } catch (...) {
    // Recording is switched back on however the walk ended; the level stays with
    // all its records. (A pending Python error is held by the exception object.)
    if (PyObject_SetAttr(self_.ptr(), n.is_revert_enabled, Py_True) != 0) throw nb::python_error();
    throw;
  }
  setattr(self_, n.is_revert_enabled, nb::bool_(true));
}

// ---------------------------------------------------------------- records

void add_write_record(nb::handle self, nb::handle address, nb::handle data) {
  check_write_data(data);
  RevertLog(self).add({address.ptr(), data.ptr()});
}

void add_operation_record(nb::handle self, nb::handle operation, nb::handle address,
                          nb::handle data) {
  RevertLog(self).add({operation.ptr(), address.ptr(), data.ptr()});
}

Recording::Recording(nb::handle self) : self_(self), on_(RevertLog(self).recording()) {}

void Recording::add_write(nb::object copy, nb::handle data) {
  entries_.push_back({{copy, {}, {}}, 1});
  if (own(self_, Op::AddRevertData, names().add_revert_data))
    add_write_record(self_, copy, data);
  else
    call_method(self_, names().add_revert_data, {copy.ptr(), data.ptr()});
}

void Recording::record(nb::handle address, nb::handle data) { add_write(model_copy(address), data); }

// While the copies run no Python code and the object's `_add_revert_data` is the
// store's own, nothing can change between two records: the method and the innermost
// level are looked up once, at the first. Python's cyclic collector is paused over
// that stretch only (many new containers, none of them garbage, with the interpreter
// lock held and no Python code run); it runs again before any Python code (an
// override, a level that is not a list) is called.
void Recording::record_all(const std::vector<std::pair<nb::object, nb::object>>& items) {
  entries_.reserve(entries_.size() + items.size());
  nb::object level;  // the innermost level, an exact list, while looked up once
  py::GcPause paused(false);
  for (const auto& [address, data] : items) {
    nb::object copy = model_copy_native(address);
    if (copy.is_valid() && level.is_valid()) {
      entries_.push_back({{copy, {}, {}}, 1});
      check_write_data(data);
      append_to(level, record_tuple({copy.ptr(), data.ptr()}));
      continue;
    }
    paused.resume();
    level = nb::object();
    if (!copy.is_valid()) {  // the native copy refused it: the model's own
      add_write(call_method(address, names().model_copy, {}), data);
      continue;
    }
    if (!own(self_, Op::AddRevertData, names().add_revert_data)) {
      add_write(copy, data);
      continue;
    }
    entries_.push_back({{copy, {}, {}}, 1});
    check_write_data(data);
    nb::object innermost = RevertLog(self_).innermost();
    append_to(innermost, record_tuple({copy.ptr(), data.ptr()}));
    if (PyList_CheckExact(innermost.ptr())) {
      level = std::move(innermost);
      paused.pause();
    }
  }
}

void Recording::record(nb::handle operation, nb::handle address, nb::handle data) {
  entries_.push_back({{nb::borrow(operation), nb::borrow(address), nb::borrow(data)}, 3});
  if (state::runs_own(self_, state::Op::AddRevertData, names().add_revert_data))
    add_operation_record(self_, operation, address, data);
  else
    call_method(self_, names().add_revert_data, {operation.ptr(), address.ptr(), data.ptr()});
}

void Recording::take_back() noexcept {
  if (entries_.empty()) return;
  // The entries by their first item, so that a level of many records is walked once.
  std::vector<std::pair<PyObject*, std::size_t>> by_first;
  std::vector<bool> taken;
  try {
    by_first.reserve(entries_.size());
    taken.assign(entries_.size(), false);
  } catch (...) {
    return;
  }
  for (std::size_t k = 0; k < entries_.size(); ++k)
    by_first.emplace_back(entries_[k].items[0].ptr(), k);
  std::sort(by_first.begin(), by_first.end());

  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* levels = PyObject_GetAttr(self_.ptr(), names().revert_data);
  if (levels && PyList_Check(levels) && PyList_GET_SIZE(levels) > 0) {
    PyObject* level = PyList_GET_ITEM(levels, PyList_GET_SIZE(levels) - 1);
    Py_INCREF(level);
    if (PyList_Check(level)) {
      // Removing a record may run Python code (finalizers) that changes the level:
      // its size is read again at every step.
      for (Py_ssize_t i = PyList_GET_SIZE(level) - 1; i >= 0; --i) {
        if (i >= PyList_GET_SIZE(level)) continue;
        PyObject* rec = PyList_GET_ITEM(level, i);
        if (!PyTuple_Check(rec) || PyTuple_GET_SIZE(rec) == 0) continue;
        auto range = std::equal_range(
            by_first.begin(), by_first.end(), std::make_pair(PyTuple_GET_ITEM(rec, 0), std::size_t{0}),
            [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = range.first; it != range.second; ++it) {
          const Entry& mine = entries_[it->second];
          bool same = !taken[it->second] && PyTuple_GET_SIZE(rec) >= mine.size;
          for (int j = 1; same && j < mine.size; ++j)
            same = PyTuple_GET_ITEM(rec, j) == mine.items[j].ptr();
          if (same) {
            // A copy this write made heads only records of this write: every one
            // goes. The state store's records hold the caller's objects, which an
            // earlier write may have recorded as well: one record per entry goes.
            if (mine.size > 1) taken[it->second] = true;
            PyList_SetSlice(level, i, i + 1, nullptr);
            break;
          }
        }
      }
    }
    Py_DECREF(level);
  }
  Py_XDECREF(levels);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self_.ptr());
  PyErr_Restore(type, value, traceback);
}

}  // namespace orvane::store
