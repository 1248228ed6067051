// The rows each open level wrote (written_rows.h).
#include "store/written_rows.h"

#include "store/support.h"

namespace orvane::store {

using namespace detail;

namespace {

// The name is interned once and the static keeps that reference for the life of the process, so
// every lookup and setattr below passes the same str object.
PyObject* attribute_name() {
  static PyObject* const n = py::interned("_written_rows");
  return n;
}

// The list on the object, from the instance's __dict__ (none while there is none).
nb::object stack_of(nb::handle self) {
  // When the object has no instance dict, the error is cleared and the attribute is read the
  // ordinary way instead. A missing entry gives an invalid object and raises no error.
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return py::optional_attr(self, attribute_name());
  }
  // `owner` keeps the dict alive while `found` is borrowed from it. nb::borrow takes its own
  // reference before `owner` lets go.
  nb::object owner = nb::steal(dict);
  PyObject* found = PyDict_GetItemWithError(dict, attribute_name());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(found);
}

// Adds the handles `more` (a list, or one handle) to those of `key` in `entry`: one
// handle is kept as it is, several as a list in the order written.
void add_handles(nb::handle entry, nb::handle key, nb::handle more) {
  PyObject* found = PyDict_GetItemWithError(entry.ptr(), key.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object value =
        PyList_CheckExact(more.ptr()) ? nb::steal(PySequence_List(more.ptr())) : nb::borrow(more);
    if (!value.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(entry.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    return;
  }
  nb::object list = nb::borrow(found);
  // A single handle stored bare becomes a one-item list before more are added. For example, h1
  // stored and h2 added gives [h1, h2].
  if (!PyList_CheckExact(found)) {
    list = nb::list();
    if (PyList_Append(list.ptr(), found) != 0) throw nb::python_error();
    if (PyDict_SetItem(entry.ptr(), key.ptr(), list.ptr()) != 0) throw nb::python_error();
  }
  if (PyList_CheckExact(more.ptr()))
    list.attr("extend")(more);
  else if (PyList_Append(list.ptr(), more.ptr()) != 0)
    throw nb::python_error();
}

void append(nb::handle list, nb::handle value) {
  if (PyList_Append(list.ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

// The stack is reused only when it is a list of exactly `depth` entries. A list of length 1 at
// depth 2 is replaced by two entries of {None: kUnknown}.
nb::object WrittenRows::entries(Py_ssize_t depth) const {
  nb::object stack = stack_of(self_);
  if (stack.is_valid() && PyList_CheckExact(stack.ptr()) && PyList_GET_SIZE(stack.ptr()) == depth)
    return stack;
  // What the open levels wrote before is not known: each entry says so (None -> kUnknown).
  nb::list fresh;
  for (Py_ssize_t i = 0; i < depth; ++i) {
    nb::dict entry;
    entry[nb::none()] = nb::int_(int{kUnknown});
    fresh.append(entry);
  }
  setattr(self_, attribute_name(), fresh);
  return fresh;
}

// The new entry names no table, so known() reports kUnknown for every table until note() records
// one.
void WrittenRows::opened(Py_ssize_t depth) const { append(entries(depth), nb::dict()); }

void WrittenRows::closed_keeping(Py_ssize_t depth) const {
  nb::object stack = entries(depth);
  if (depth == 0) return;
  // After the pop, the list holds depth - 1 entries, so the level below is at index depth - 2. At
  // depth 1 there is nothing to merge into, and the popped entry is dropped.
  nb::object popped = stack.attr("pop")();
  if (depth == 1) return;
  nb::handle below = PyList_GET_ITEM(stack.ptr(), depth - 2);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(popped.ptr(), &pos, &key, &value)) {
    // A level that knew nothing makes the level it merges into know nothing too.
    if (key == Py_None) {
      if (PyDict_SetItem(below.ptr(), key, value) != 0) throw nb::python_error();
    } else if (PyUnicode_Check(key)) {
      // A table's writes are known in the merged level only when they are in both.
      const long mine = PyLong_AsLong(value);
      PyObject* theirs = PyDict_GetItemWithError(below.ptr(), key);
      if (!theirs && PyErr_Occurred()) throw nb::python_error();
      const long other = theirs ? PyLong_AsLong(theirs) : long{kKnown};
      long merged = kKnown;
      if (mine == kReplaced || other == kReplaced)
        merged = kReplaced;
      else if (mine == kUnknown || other == kUnknown)
        merged = kUnknown;
      if (PyDict_SetItem(below.ptr(), key, nb::int_(merged).ptr()) != 0) throw nb::python_error();
    } else {
      // The committed level's handles go after those of the level below, so the merged list stays
      // in the order written.
      add_handles(below, key, value);
    }
  }
}

void WrittenRows::closed_dropping(Py_ssize_t depth) const {
  nb::object stack = entries(depth);
  // Dropping discards everything the innermost level noted.
  if (depth > 0) stack.attr("pop")();
}

// After clearing, the next call with a depth above zero rebuilds the entries through entries().
void WrittenRows::cleared() const { setattr(self_, attribute_name(), nb::list()); }

nb::object WrittenRows::last() const {
  nb::object stack = stack_of(self_);
  if (!stack.is_valid() || !PyList_CheckExact(stack.ptr()) || PyList_GET_SIZE(stack.ptr()) == 0)
    return nb::object();
  // The innermost entry is taken without checking the depth. It counts only when it is a dict.
  nb::handle entry = PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1);
  return PyDict_CheckExact(entry.ptr()) ? nb::borrow(entry) : nb::object();
}

nb::object WrittenRows::innermost(Py_ssize_t depth) const {
  if (depth == 0) return nb::object();
  nb::object stack = stack_of(self_);
  if (!stack.is_valid() || !PyList_CheckExact(stack.ptr()) || PyList_GET_SIZE(stack.ptr()) != depth)
    return nb::object();
  nb::handle entry = PyList_GET_ITEM(stack.ptr(), depth - 1);
  return PyDict_CheckExact(entry.ptr()) ? nb::borrow(entry) : nb::object();
}

void WrittenRows::set_known(nb::handle entry, nb::handle table, Known known) {
  PyObject* was = PyDict_GetItemWithError(entry.ptr(), table.ptr());
  if (!was && PyErr_Occurred()) throw nb::python_error();
  long now = known;
  if (was) {
    const long before = PyLong_AsLong(was);
    // The state only rises. kReplaced is never lowered, and kUnknown gives way only to kReplaced:
    // with kUnknown stored, a later kKnown leaves kUnknown.
    if (before == kReplaced || (before == kUnknown && known != kReplaced)) now = before;
    if (now == before) return;
  }
  if (PyDict_SetItem(entry.ptr(), table.ptr(), nb::int_(now).ptr()) != 0) throw nb::python_error();
}

void WrittenRows::note_keys(nb::handle entry, nb::handle table,
                            const std::vector<nb::object>& handles,
                            const std::vector<std::pair<nb::object, nb::object>>& keys) const {
  (void)self_;
  // handles[i] is paired with keys[i], so `keys` needs at least as many items as `handles`.
  for (std::size_t i = 0; i < handles.size(); ++i)
    add_handles(entry, nb::make_tuple(table, keys[i].first, keys[i].second), handles[i]);
}

WrittenRows::Known WrittenRows::known(nb::handle entry, nb::handle table) {
  if (!entry.is_valid()) return kUnknown;
  // A None key marks an entry that knows no table, whatever the table asked about.
  if (PyDict_Contains(entry.ptr(), Py_None) == 1) return kUnknown;
  PyObject* found = PyDict_GetItemWithError(entry.ptr(), table.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw nb::python_error();
    return kUnknown;
  }
  const long k = PyLong_AsLong(found);
  // Any other stored number counts as kUnknown.
  return k == kKnown ? kKnown : k == kReplaced ? kReplaced : kUnknown;
}

nb::object WrittenRows::take(nb::handle entry, nb::handle table, nb::handle object_id,
                             nb::handle object_version) {
  nb::object key = nb::make_tuple(table, object_id, object_version);
  PyObject* list = PyDict_GetItemWithError(entry.ptr(), key.ptr());
  if (!list && PyErr_Occurred()) throw nb::python_error();
  if (!list) return nb::object();
  // A bare handle is removed together with its key. A list gives up its last, newest handle, and
  // an emptied list stays under its key.
  if (!PyList_CheckExact(list)) {
    nb::object handle = nb::borrow(list);
    if (PyDict_DelItem(entry.ptr(), key.ptr()) != 0) throw nb::python_error();
    return handle;
  }
  if (PyList_GET_SIZE(list) > 0) return nb::borrow(list).attr("pop")();
  return nb::object();
}

nb::object WrittenRows::replaced_table(nb::handle entry) {
  if (!entry.is_valid()) return nb::object();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // The first str key holding kReplaced in insertion order is returned. Tuple keys are skipped.
  while (PyDict_Next(entry.ptr(), &pos, &key, &value))
    if (PyUnicode_Check(key) && PyLong_Check(value) && PyLong_AsLong(value) == kReplaced)
      return nb::borrow(key);
  return nb::object();
}

}  // namespace orvane::store
