// The revert log: the levels of `_revert_data`, the records writes add to them, and
// the one walk that undoes a level.
#include "store/revert_log.h"

#include "py/dispatch.h"
#include "store/model_copy.h"
#include "store/prior_rows.h"
#include "store/state.h"
#include "store/support.h"

#include <algorithm>
#include <atomic>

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

[[noreturn]] void raise_index_error(const char* message) {
  PyErr_SetString(PyExc_IndexError, message);
  throw nb::python_error();
}

// ---------------------------------------------------------------- the native log

}  // namespace

// The most fields of an address kept without its copy.
constexpr int kMaxValues = 8;

// The field names (keys of `__dict__`, in their order) of one model class, shared by
// the records of a log.
struct Shape {
  PyTypeObject* type;
  int size;
  PyObject* keys[kMaxValues];
};

// One record. Kept as its items (`size` of them: the pair or the triple Python code
// sees), or, for an address whose copy waits (`shape` >= 0), as the address's values
// and which of them are set, with the data as item 1; item 0 is then the copy once it
// has been made.
struct Record {
  std::uint64_t serial;
  PyObject* items[3];
  int size;
  int shape;
  unsigned mask;  // which of the shape's keys are in the fields set
  PyObject* values[kMaxValues];
  // >= 0: item 2 holds prior rows kept unread, and the record's data is this row of
  // them (made into its dictionary, in place of item 2, when first needed).
  std::ptrdiff_t kept = -1;
};

struct NativeLog {
  PyObject_HEAD
  std::vector<std::vector<Record>>* levels;
  std::vector<Shape>* shapes;
  // Made into Python lists (`stack`): an instance's __dict__ that still holds the log
  // (a shallow copy of the object shares it) is given the same lists when next used;
  // the records stay (copies included) while a write that added some may still take
  // them back.
  bool listed;
  PyObject* stack;
};

namespace {

std::atomic<std::uint64_t> g_serial{0};

void release(Record& r) {
  for (int i = 0; i < r.size; ++i) Py_CLEAR(r.items[i]);
  if (r.shape >= 0)
    for (int i = 0; i < kMaxValues; ++i) Py_CLEAR(r.values[i]);
}

PyObject* log_reduce(PyObject* self, PyObject*);

int log_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* log = reinterpret_cast<NativeLog*>(self);
  Py_VISIT(Py_TYPE(self));
  if (log->levels)
    for (auto& level : *log->levels)
      for (auto& r : level) {
        for (int i = 0; i < r.size; ++i) Py_VISIT(r.items[i]);
        if (r.shape >= 0)
          for (int i = 0; i < kMaxValues; ++i) Py_VISIT(r.values[i]);
      }
  if (log->shapes)
    for (auto& shape : *log->shapes) Py_VISIT(reinterpret_cast<PyObject*>(shape.type));
  Py_VISIT(log->stack);
  return 0;
}

int log_clear(PyObject* self) {
  auto* log = reinterpret_cast<NativeLog*>(self);
  Py_CLEAR(log->stack);
  if (log->levels) {
    // Taken out first: releasing a record may run Python code.
    std::vector<std::vector<Record>> levels;
    levels.swap(*log->levels);
    for (auto& level : levels)
      for (auto& r : level) release(r);
  }
  return 0;
}

void log_dealloc(PyObject* self) {
  auto* log = reinterpret_cast<NativeLog*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  log_clear(self);
  if (log->shapes) {
    for (auto& shape : *log->shapes) {
      for (int i = 0; i < shape.size; ++i) Py_DECREF(shape.keys[i]);
      Py_DECREF(reinterpret_cast<PyObject*>(shape.type));
    }
    delete log->shapes;
  }
  delete log->levels;
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* log_type() {
  static PyTypeObject* type = [] {
    static PyMethodDef methods[] = {{"__reduce__", log_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_methods, methods},
        {Py_tp_traverse, reinterpret_cast<void*>(log_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(log_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(log_dealloc)},
        {0, nullptr}};
    static PyType_Spec spec = {"orvane_data.RevertLevels", sizeof(NativeLog), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  }();
  return type;
}

nb::object new_log() {
  PyTypeObject* type = log_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw nb::python_error();
  auto* log = reinterpret_cast<NativeLog*>(obj);
  log->levels = nullptr;
  log->shapes = nullptr;
  log->listed = false;
  log->stack = nullptr;
  nb::object owner = nb::steal(obj);
  log->levels = new std::vector<std::vector<Record>>();
  log->shapes = new std::vector<Shape>();
  return owner;
}

NativeLog* as_log(PyObject* obj) {
  return Py_TYPE(obj) == log_type() ? reinterpret_cast<NativeLog*>(obj) : nullptr;
}

// The record's copy, made now when it waited.
PyObject* copy_of(NativeLog* log, Record& r) {
  if (r.shape < 0 || r.items[0]) return r.items[0];
  const Shape& shape = (*log->shapes)[static_cast<std::size_t>(r.shape)];
  nb::object dict = nb::steal(PyDict_New());
  nb::object fields = nb::steal(PySet_New(nullptr));
  if (!dict.is_valid() || !fields.is_valid()) throw nb::python_error();
  for (int i = 0; i < shape.size; ++i) {
    if (PyDict_SetItem(dict.ptr(), shape.keys[i], r.values[i]) != 0) throw nb::python_error();
    if ((r.mask >> i) & 1u)
      if (PySet_Add(fields.ptr(), shape.keys[i]) != 0) throw nb::python_error();
  }
  nb::object copy = copy_made_from(shape.type, std::move(dict), std::move(fields));
  r.items[0] = copy.release().ptr();
  return r.items[0];
}

// The record's items as Python code sees them: its copy and its row dictionary made
// now when they waited.
void make_items(NativeLog* log, Record& r) {
  copy_of(log, r);
  if (r.kept < 0) return;
  nb::object row = prior_row(nb::handle(r.items[2]), static_cast<std::size_t>(r.kept));
  Py_SETREF(r.items[2], row.release().ptr());
  r.kept = -1;
}

// The stack as Python code sees it: a list of levels, each a list of record tuples.
nb::object listed(NativeLog* log, bool in_place = true) {
  if (log->listed) return nb::borrow(log->stack);
  nb::list stack;
  for (auto& level : *log->levels) {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(level.size())));
    if (!list.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < level.size(); ++i) {
      Record& r = level[i];
      make_items(log, r);
      PyObject* tuple = PyTuple_New(r.size);
      if (!tuple) throw nb::python_error();
      for (int j = 0; j < r.size; ++j) {
        Py_INCREF(r.items[j]);
        PyTuple_SET_ITEM(tuple, j, r.items[j]);
      }
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), tuple);
    }
    stack.append(list);
  }
  if (in_place) {
    log->listed = true;
    log->stack = Py_NewRef(stack.ptr());
  }
  return stack;
}

// Copied or pickled (a copy of the object whose levels it holds), the log is the
// stack Python code would see.
PyObject* log_reduce(PyObject* self, PyObject*) {
  try {
    nb::object stack = listed(reinterpret_cast<NativeLog*>(self), false);
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyList_Type), stack.ptr());
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* instance_dict(PyObject* obj) {
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) throw nb::python_error();
  return dict;
}

// The instance's `_revert_data` entry, made into the Python stack when it is the
// native log. A borrowed reference (the dict holds it); nullptr when absent.
PyObject* listed_entry(PyObject* dict) {
  PyObject* entry = PyDict_GetItemWithError(dict, names().revert_data);
  if (!entry) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nullptr;
  }
  if (NativeLog* log = as_log(entry)) {
    nb::object stack = listed(log);
    if (PyDict_SetItem(dict, names().revert_data, stack.ptr()) != 0) throw nb::python_error();
    return stack.ptr();  // held by the dict
  }
  return entry;
}

// ---------------------------------------------------------------- the class attributes

struct Attribute {
  PyObject_HEAD
  bool whole_dict;  // `__dict__`; else `_revert_data`
};

PyObject* attribute_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  try {
    nb::object dict = nb::steal(instance_dict(obj));
    PyObject* entry = listed_entry(dict.ptr());
    if (reinterpret_cast<Attribute*>(self)->whole_dict) return dict.release().ptr();
    if (!entry) {
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_revert_data'",
                   Py_TYPE(obj)->tp_name);
      return nullptr;
    }
    return Py_NewRef(entry);
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

int attribute_set(PyObject* self, PyObject* obj, PyObject* value) {
  if (reinterpret_cast<Attribute*>(self)->whole_dict) {
    if (!value) {
      PyErr_SetString(PyExc_TypeError, "cannot delete __dict__");
      return -1;
    }
    return PyObject_GenericSetDict(obj, value, nullptr);
  }
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) return -1;
  int r;
  if (value) {
    r = PyDict_SetItem(dict, names().revert_data, value);
  } else {
    r = PyDict_DelItem(dict, names().revert_data);
    if (r != 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_revert_data'",
                   Py_TYPE(obj)->tp_name);
    }
  }
  Py_DECREF(dict);
  return r;
}

void attribute_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

nb::object attribute(bool whole_dict) {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(attribute_get)},
        {Py_tp_descr_set, reinterpret_cast<void*>(attribute_set)},
        {Py_tp_dealloc, reinterpret_cast<void*>(attribute_dealloc)},
        {0, nullptr}};
    static PyType_Spec spec = {"orvane_data.RevertLevelsAttribute", sizeof(Attribute), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  }();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw nb::python_error();
  reinterpret_cast<Attribute*>(obj)->whole_dict = whole_dict;
  return nb::steal(obj);
}

PyObject* g_revert_data_attribute = nullptr;  // the one made for the classes

// True when `self`'s levels may be kept natively: its class finds our `_revert_data`
// attribute with the generic attribute lookup.
bool native_class(nb::handle self) {
  if (!g_revert_data_attribute) return false;
  PyTypeObject* type = Py_TYPE(self.ptr());
  return py::generic_lookup(type) && py::find_on_type(type, names().revert_data) == g_revert_data_attribute;
}

}  // namespace

// Where an object's levels are: the native log, or the Python object Python code sees.
struct Levels {
  NativeLog* log = nullptr;  // borrowed from `holder`
  nb::object holder;         // the log, or the Python stack
};

namespace {

// The levels of an object whose class keeps them natively (native_class() true): the
// log in its instance dict, or the stack that replaced it.
Levels locate_native(nb::handle self) {
  Levels at;
  nb::object dict = nb::steal(instance_dict(self.ptr()));
  PyObject* entry = PyDict_GetItemWithError(dict.ptr(), names().revert_data);
  if (!entry) {
    if (PyErr_Occurred()) throw nb::python_error();
    at.holder = py::instance_attr(self, names().revert_data);
    return at;
  }
  NativeLog* log = as_log(entry);
  if (log && log->listed) {
    at.holder = nb::borrow(log->stack);
    if (PyDict_SetItem(dict.ptr(), names().revert_data, at.holder.ptr()) != 0)
      throw nb::python_error();
    return at;
  }
  at.holder = nb::borrow(entry);
  at.log = log;
  return at;
}

Levels locate(nb::handle self) {
  if (native_class(self)) return locate_native(self);
  return Levels{nullptr, py::instance_attr(self, names().revert_data)};
}

// Room in `level` for `more` records, growing it geometrically (a level that takes
// batch after batch is copied a bounded number of times).
void reserve_for(std::vector<Record>& level, std::size_t more) {
  if (level.capacity() < level.size() + more)
    level.reserve(std::max(level.size() + more, 2 * level.capacity()));
}

std::vector<Record>& innermost_of(NativeLog* log) {
  if (log->levels->empty()) raise_index_error("list index out of range");
  return log->levels->back();
}

Record eager(std::initializer_list<PyObject*> fields) {
  Record r{};
  r.serial = ++g_serial;
  r.shape = -1;
  for (PyObject* f : fields) r.items[r.size++] = Py_NewRef(f);
  return r;
}

// The record of `address` with its copy waiting: false (nothing made) when the copy
// cannot wait.
bool waiting(NativeLog* log, nb::handle address, nb::handle data, Record& out) {
  PyTypeObject* type;
  nb::object dict, fields;
  if (!copy_source(address, type, dict, fields)) return false;
  Py_ssize_t n = PyDict_GET_SIZE(dict.ptr());
  if (n > kMaxValues || PySet_GET_SIZE(fields.ptr()) > n) return false;
  PyObject* keys[kMaxValues];
  PyObject* values[kMaxValues];
  Py_ssize_t pos = 0;
  int i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    keys[i] = key;
    values[i++] = value;
  }
  // Which of the keys are set: every member of the set must be one of them.
  unsigned mask = 0;
  int members = 0;
  for (int k = 0; k < i; ++k) {
    int in = PySet_Contains(fields.ptr(), keys[k]);
    if (in < 0) throw nb::python_error();
    if (in) {
      mask |= 1u << k;
      ++members;
    }
  }
  if (members != PySet_GET_SIZE(fields.ptr())) return false;
  // The log's shape of these keys, the last one made first.
  std::vector<Shape>& shapes = *log->shapes;
  int shape = -1;
  for (int s = static_cast<int>(shapes.size()) - 1; s >= 0 && shape < 0; --s) {
    const Shape& c = shapes[static_cast<std::size_t>(s)];
    if (c.type == type && c.size == i && std::equal(keys, keys + i, c.keys)) shape = s;
  }
  if (shape < 0) {
    Shape made{type, i, {}};
    for (int k = 0; k < i; ++k) made.keys[k] = Py_NewRef(keys[k]);
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    shapes.push_back(made);
    shape = static_cast<int>(shapes.size()) - 1;
  }
  out = Record{};
  out.serial = ++g_serial;
  out.size = 2;
  out.items[0] = nullptr;
  out.items[1] = Py_NewRef(data.ptr());
  out.shape = shape;
  out.mask = mask;
  for (int k = 0; k < i; ++k) out.values[k] = Py_NewRef(values[k]);
  return true;
}

// ---------------------------------------------------------------- levels

}  // namespace

nb::object revert_data_attribute() {
  if (!g_revert_data_attribute) g_revert_data_attribute = attribute(false).release().ptr();
  return nb::borrow(g_revert_data_attribute);
}

nb::object dict_attribute() { return attribute(true); }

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

namespace {

// The innermost level's records, taken off the stack (the empty stack's IndexError
// as list.pop gives it).
std::vector<Record> pop_innermost(std::vector<std::vector<Record>>& levels) {
  if (levels.empty()) raise_index_error("pop from empty list");
  std::vector<Record> popped = std::move(levels.back());
  levels.pop_back();
  return popped;
}

}  // namespace

void RevertLog::open() const {
  Levels at = locate(self_);
  if (at.log)
    at.log->levels->emplace_back();
  else
    at.holder.attr("append")(nb::list());
}

bool RevertLog::close_keeping() const {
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
  Levels at = locate(self_);
  if (at.log) {
    std::vector<Record> popped = pop_innermost(*at.log->levels);
    for (auto& r : popped) release(r);
    return;
  }
  pop_last(at.holder);
}

void RevertLog::clear() const { init_levels(self_); }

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

bool Recording::add_native(nb::handle address, nb::handle data) {
  // (Only an object whose class keeps the levels natively is looked at here: any other
  // finds its `_revert_data` through Python code, which runs only when the record is
  // added.)
  if (!native_class(self_) || !own(self_, Op::AddRevertData, names().add_revert_data)) return false;
  Levels at = locate_native(self_);
  return at.log && add_to(at, address, data);
}

bool Recording::add_to(const Levels& at, nb::handle address, nb::handle data) {
  Record r;
  if (!waiting(at.log, address, data, r)) return false;
  // What the store's own `_add_revert_data` checks, in its order.
  try {
    check_write_data(data);
    innermost_of(at.log).push_back(r);
  } catch (...) {
    release(r);
    throw;
  }
  entries_.push_back({{}, 0, r.serial});
  if (!log_.is(at.holder)) log_ = at.holder;
  return true;
}

void Recording::record(nb::handle address, nb::handle data) {
  if (!add_native(address, data)) add_write(model_copy(address), data);
}

// While the records wait for their copies nothing runs Python code between two of
// them: the levels and the object's `_add_revert_data` are looked up once, again only
// after a record that took the general route (a copy made now, the object's
// `_add_revert_data`).
void Recording::record_all(const std::vector<std::pair<nb::object, nb::object>>& items) {
  entries_.reserve(entries_.size() + items.size());
  Levels at;
  bool looked_up = false;
  for (const auto& [address, data] : items) {
    if (!looked_up) {
      looked_up = true;
      if (native_class(self_) && own(self_, Op::AddRevertData, names().add_revert_data))
        at = locate_native(self_);
      if (at.log && !at.log->levels->empty()) reserve_for(at.log->levels->back(), items.size());
    }
    if (at.log && add_to(at, address, data)) continue;
    add_write(model_copy(address), data);
    at = Levels();
    looked_up = false;
  }
}

void Recording::record(nb::handle operation, nb::handle address, nb::handle data) {
  entries_.push_back({{nb::borrow(operation), nb::borrow(address), nb::borrow(data)}, 3});
  if (state::runs_own(self_, state::Op::AddRevertData, names().add_revert_data))
    add_operation_record(self_, operation, address, data);
  else
    call_method(self_, names().add_revert_data, {operation.ptr(), address.ptr(), data.ptr()});
}

namespace {

// The native log of an object whose records go straight into it (its class keeps
// the levels natively, its `_add_revert_data` is ours); nullptr otherwise.
Levels native_levels(nb::handle self) {
  if (!native_class(self) ||
      !state::runs_own(self, state::Op::AddRevertData, names().add_revert_data))
    return Levels();
  return locate_native(self);
}

}  // namespace

void Recording::record(nb::handle operation, nb::handle address, const RecordData& data) {
  record_all(operation, {nb::borrow(address)}, {data});
}

bool Recording::keeps_rows_unread() const { return native_levels(self_).log != nullptr; }

// While the records go straight into the native log nothing runs Python code between
// two of them: the levels are looked up once.
void Recording::record_all(nb::handle operation, const std::vector<nb::object>& addresses,
                           const std::vector<RecordData>& data) {
  Levels at = native_levels(self_);
  if (!at.log) {
    for (std::size_t i = 0; i < addresses.size(); ++i)
      record(operation, addresses[i],
             data[i].kept_row < 0
                 ? data[i].data
                 : prior_row(data[i].data, static_cast<std::size_t>(data[i].kept_row)));
    return;
  }
  std::vector<Record>& level = innermost_of(at.log);
  reserve_for(level, addresses.size());
  entries_.reserve(entries_.size() + addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Record r = eager({operation.ptr(), addresses[i].ptr(), data[i].data.ptr()});
    r.kept = data[i].kept_row;
    level.push_back(r);
    entries_.push_back({{}, 0, r.serial});
  }
  if (!log_.is(at.holder)) log_ = at.holder;
}

namespace {

// The entries of one write by their first item, so that a level of many records is
// walked once; the ones kept natively by their number.
class Taken {
 public:
  template <typename Entries>
  explicit Taken(const Entries& entries) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].size == 0)
        serials_.emplace_back(entries[k].serial, k);
      else
        by_first_.emplace_back(entries[k].items[0].ptr(), k);
    }
    std::sort(by_first_.begin(), by_first_.end());
    std::sort(serials_.begin(), serials_.end());
    taken_.assign(entries.size(), false);
  }

  bool has_serial(std::uint64_t serial) const { return entry_of(serial) != kNone; }

  // The number of the write's entry of the record numbered `serial` (kNone when the
  // record is not one of the write's).
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t entry_of(std::uint64_t serial) const {
    auto it = std::lower_bound(serials_.begin(), serials_.end(),
                               std::make_pair(serial, std::size_t{0}));
    return it != serials_.end() && it->first == serial ? it->second : kNone;
  }

  // Whether the record of `items` is one of the write's (and then marks it).
  template <typename Entries>
  bool matches(const Entries& entries, PyObject* const* items, Py_ssize_t size) {
    if (size == 0) return false;
    auto range = std::equal_range(
        by_first_.begin(), by_first_.end(), std::make_pair(items[0], std::size_t{0}),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) {
      const auto& mine = entries[it->second];
      bool same = !taken_[it->second] && size >= mine.size;
      for (int j = 1; same && j < mine.size; ++j) same = items[j] == mine.items[j].ptr();
      if (same) {
        // A copy this write made heads only records of this write: every one goes.
        // The state store's records hold the caller's objects, which an earlier
        // write may have recorded as well: one record per entry goes.
        if (mine.size > 1) taken_[it->second] = true;
        return true;
      }
    }
    return false;
  }

  // The copies made since for the write's records that waited: from then on they are
  // known by their copy.
  void learn(std::vector<std::pair<PyObject*, std::size_t>> more) {
    by_first_.insert(by_first_.end(), more.begin(), more.end());
    std::sort(by_first_.begin(), by_first_.end());
  }

 private:
  std::vector<std::pair<PyObject*, std::size_t>> by_first_;
  std::vector<std::pair<std::uint64_t, std::size_t>> serials_;
  std::vector<bool> taken_;
};

}  // namespace

void Recording::take_back() noexcept {
  if (entries_.empty()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    Taken taken(entries_);
    // Records of this write that waited in a log since made into lists: their copies.
    if (NativeLog* old = log_.is_valid() ? as_log(log_.ptr()) : nullptr; old && old->listed) {
      std::vector<std::pair<PyObject*, std::size_t>> copies;
      for (auto& level : *old->levels)
        for (auto& r : level) {
          std::size_t k = r.items[0] ? taken.entry_of(r.serial) : Taken::kNone;
          if (k != Taken::kNone && entries_[k].size == 0) {
            // A version store's record by its copy, which heads no other; a state
            // store's by all its items (its operation heads many).
            entries_[k].size = r.shape >= 0 ? 1 : r.size;
            for (int j = 0; j < entries_[k].size; ++j) entries_[k].items[j] = nb::borrow(r.items[j]);
            copies.emplace_back(r.items[0], k);
          }
        }
      taken.learn(std::move(copies));
    }
    Levels at = locate(self_);
    if (at.log) {
      // Releasing a record may run Python code that changes the levels: the innermost
      // level is looked up again at every step.
      auto& levels = *at.log->levels;
      std::size_t i = levels.empty() ? 0 : levels.back().size();
      while (i-- > 0) {
        if (levels.empty()) break;
        std::vector<Record>& level = levels.back();
        if (i >= level.size()) {
          i = level.size();
          continue;
        }
        Record& r = level[i];
        if (taken.has_serial(r.serial) || (r.shape < 0 && taken.matches(entries_, r.items, r.size))) {
          Record gone = r;
          level.erase(level.begin() + static_cast<std::ptrdiff_t>(i));
          release(gone);
        }
      }
    } else if (PyList_Check(at.holder.ptr()) && PyList_GET_SIZE(at.holder.ptr()) > 0) {
      nb::object level = nb::borrow(PyList_GET_ITEM(at.holder.ptr(), PyList_GET_SIZE(at.holder.ptr()) - 1));
      if (PyList_Check(level.ptr())) {
        // Removing a record may run Python code (finalizers) that changes the level:
        // its size is read again at every step.
        for (Py_ssize_t i = PyList_GET_SIZE(level.ptr()) - 1; i >= 0; --i) {
          if (i >= PyList_GET_SIZE(level.ptr())) continue;
          PyObject* rec = PyList_GET_ITEM(level.ptr(), i);
          if (!PyTuple_Check(rec)) continue;
          if (taken.matches(entries_, &PyTuple_GET_ITEM(rec, 0), PyTuple_GET_SIZE(rec)))
            PyList_SetSlice(level.ptr(), i, i + 1, nullptr);
        }
      }
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(self_);
  } catch (...) {
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self_.ptr());
  PyErr_Restore(type, value, traceback);
}

}  // namespace orvane::store
