// The transaction levels of `_revert_data`: opened, closed, cleared and undone.
#include "store/revert_log.h"

#include "store/levels_attribute.h"
#include "store/support.h"
#include "store/written_rows.h"

namespace orvane::store {

using namespace detail;

namespace {

// The levels of a stack that Python code holds (a list, or what was assigned in its
// place): none is raise_no_open_level's IndexError.
nb::object pop_last(nb::handle list) {
  if (PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) > 0) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    nb::object last = nb::borrow(PyList_GET_ITEM(list.ptr(), n - 1));
    if (PyList_SetSlice(list.ptr(), n - 1, n, nullptr) != 0) throw nb::python_error();
    return last;
  }
  if (length(list) == 0) engine::raise_no_open_level();
  return list.attr("pop")();
}

nb::object last_of(nb::handle levels) {
  if (PyList_CheckExact(levels.ptr()) && PyList_GET_SIZE(levels.ptr()) > 0)
    return nb::borrow(PyList_GET_ITEM(levels.ptr(), PyList_GET_SIZE(levels.ptr()) - 1));
  if (length(levels) == 0) engine::raise_no_open_level();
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

void init_levels(nb::handle self) {
  setattr(self, names().revert_data, native_class(self) ? new_log() : nb::object(nb::list()));
}

bool RevertLog::recording() const {
  return py::truthy(py::instance_attr(self_, names().is_revert_enabled));
}

nb::object RevertLog::levels() const { return locate(self_).holder; }

Py_ssize_t RevertLog::depth() const {
  Levels at = locate(self_);
  if (at.log) return static_cast<Py_ssize_t>(at.log->levels->size());
  return length(at.holder);
}

void RevertLog::open() const {
  WrittenRows(self_).opened(depth());
  Levels at = locate(self_);
  if (at.log)
    at.log->levels->emplace_back();
  else
    at.holder.attr("append")(nb::list());
}

bool RevertLog::close_keeping() const {
  WrittenRows(self_).closed_keeping(depth());
  Levels at = locate(self_);
  if (at.log) {
    auto& levels = *at.log->levels;
    std::vector<Record> popped = pop_innermost(levels);
    if (levels.empty()) {
      for (auto& r : popped) release(r);
      return true;
    }
    levels.back().insert(levels.back().end(), popped.begin(), popped.end());
    return false;
  }
  nb::object stack = at.holder;
  nb::object popped = pop_last(stack);
  if (length(stack) == 0) return true;
  last_of(stack).attr("extend")(popped);
  return false;
}

void RevertLog::close_dropping() const {
  WrittenRows(self_).closed_dropping(depth());
  Levels at = locate(self_);
  if (at.log) {
    std::vector<Record> popped = pop_innermost(*at.log->levels);
    for (auto& r : popped) release(r);
    return;
  }
  pop_last(at.holder);
}

void RevertLog::clear() const {
  init_levels(self_);
  WrittenRows(self_).cleared();
}

void RevertLog::add(std::initializer_list<PyObject*> fields) const {
  Levels at = locate(self_);
  if (at.log) {
    innermost_of(at.log).push_back(eager(fields));
    return;
  }
  append_to(last_of(at.holder), record_tuple(fields));
}

void RevertLog::revert(const engine::Undo& undo) const {
  const Names& n = names();
  if (!recording()) raise_connection_error("Revert is not supported");
  Levels at = locate(self_);
  if (at.log ? at.log->levels->empty() : length(at.holder) == 0)
    raise_connection_error("No active transaction");

  // The records of the innermost level, newest first; taken as a list first so that
  // what the undo does to the level cannot change the walk.
  nb::list records;
  if (at.log) {
    for (Record& r : at.log->levels->back()) {
      make_items(at.log, r);
      PyObject* record = PyTuple_Pack(r.size, r.items[0], r.items[1], r.items[2]);
      if (!record) throw nb::python_error();
      records.append(nb::steal(record));
    }
  } else {
    PyObject* listed_records = PySequence_List(last_of(at.holder).ptr());
    if (!listed_records) throw nb::python_error();
    records = nb::steal<nb::list>(listed_records);
  }
  setattr(self_, n.is_revert_enabled, nb::bool_(false));
  // Recording is switched back on however the walk ends; when an undo failed, the
  // level stays with all its records, and its error is the one raised: a failure to
  // switch recording back on is then reported as unraisable.
  py::UnlessDone reenable(self_, [&] { setattr(self_, n.is_revert_enabled, nb::bool_(true)); });
  for (Py_ssize_t i = PyList_GET_SIZE(records.ptr()) - 1; i >= 0; --i) {
    nb::object hold;
    undo(fields_of(PyList_GET_ITEM(records.ptr(), i), undo.records, hold));
  }
  reenable.done();
  setattr(self_, n.is_revert_enabled, nb::bool_(true));
}

}  // namespace orvane::store
