// Prior rows kept unread (prior_rows.h).
#include "store/prior_rows.h"

#include <optional>
#include <string_view>
#include <vector>

namespace orvane::store {

namespace {

// The kept result is held by shared pointer, so its rows live while any holder keeps a pointer to
// them.
struct Kept {
  std::shared_ptr<const engine::KeptRows> rows;
  sql::RowPlan plan;
};

struct KeptObject {
  PyObject_HEAD Kept* kept;
};

// kept may be null when the object was dropped before its Kept was made, and delete skips it; the
// type reference goes after tp_free, which is read from the type.
void kept_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<KeptObject*>(self)->kept;
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* kept_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(kept_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"orvane_data.PriorRows", sizeof(KeptObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  }();
  return type;
}

struct RowOf {
  const engine::KeptRows* rows;
  std::size_t row;
};

std::optional<std::string_view> text_of(const void* ctx, std::size_t col) {
  const auto* at = static_cast<const RowOf*>(ctx);
  return at->rows->text(at->row, col);
}

}  // namespace

nb::object keep_prior_rows(std::shared_ptr<const engine::KeptRows> rows, sql::RowPlan plan) {
  PyTypeObject* type = kept_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw nb::python_error();
  // Nulled before the owner takes the object, so a throwing new leaves the dealloc nothing to
  // delete.
  reinterpret_cast<KeptObject*>(obj)->kept = nullptr;
  nb::object owner = nb::steal(obj);
  reinterpret_cast<KeptObject*>(obj)->kept = new Kept{std::move(rows), std::move(plan)};
  return owner;
}

nb::object prior_row(nb::handle kept, std::size_t row) {
  if (Py_TYPE(kept.ptr()) != kept_type()) throw std::logic_error("not a kept result");
  const Kept& k = *reinterpret_cast<KeptObject*>(kept.ptr())->kept;
  // One value is read per column of the result, then the plan makes the dictionary; nothing is
  // cached, so each call builds it anew.
  const std::size_t width = k.rows->column_names().size();
  std::vector<nb::object> values(width);
  for (std::size_t c = 0; c < width; ++c) values[c] = k.rows->value(row, c);
  return k.plan.row(values.data(), nullptr, nb::handle());
}

bool surely_made(const sql::RowPlan& plan, const engine::KeptRows& rows, std::size_t row) {
  // RowOf lives on the stack; text_of reads each column's text through it only during this call.
  RowOf at{&rows, row};
  return plan.surely_made(text_of, &at);
}

}  // namespace orvane::store
