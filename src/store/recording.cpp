// The records writes add to the innermost level (Recording) and the native bodies
// of `_add_revert_data`.
#include "store/revert_log.h"

#include "py/dispatch.h"
#include "store/levels_attribute.h"
#include "store/model_copy.h"
#include "store/prior_rows.h"
#include "store/state.h"
#include "store/support.h"

namespace orvane::store {

using namespace detail;

namespace {

void check_write_data(nb::handle data) {
  if (!PyDict_Check(data.ptr())) {
    PyErr_Format(PyExc_TypeError, "revert data must be a dict, not %s",
                 Py_TYPE(data.ptr())->tp_name);
    throw nb::python_error();
  }
}

// The native log of an object whose records go straight into it (its class keeps
// the levels natively, its `_add_revert_data` is ours); nullptr otherwise.
Levels native_levels(nb::handle self) {
  if (!native_class(self) || !state::runs_own(self, state::kAddRevertData, names().add_revert_data))
    return Levels();
  return locate_native(self);
}

}  // namespace

void add_write_record(nb::handle self, nb::handle address, nb::handle data) {
  check_write_data(data);
  RevertLog(self).add({address.ptr(), data.ptr()});
}

void add_operation_record(nb::handle self, nb::handle operation, nb::handle address,
                          nb::handle data) {
  RevertLog(self).add({operation.ptr(), address.ptr(), data.ptr()});
}

Recording::Recording(nb::handle self) : self_(self), on_(RevertLog(self).recording()) {
  refuse_write_in_level_not_open(self);
}

void Recording::add_write(nb::object copy, nb::handle data) {
  entries_.push_back({{copy, {}, {}}, 1});
  if (own(self_, kAddRevertData, names().add_revert_data))
    add_write_record(self_, copy, data);
  else
    call_method(self_, names().add_revert_data, {copy.ptr(), data.ptr()});
}

bool Recording::add_native(nb::handle address, nb::handle data) {
  // (Only an object whose class keeps the levels natively is looked at here: any other
  // finds its `_revert_data` through Python code, which runs only when the record is
  // added.)
  if (!native_class(self_) || !own(self_, kAddRevertData, names().add_revert_data)) return false;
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
      if (native_class(self_) && own(self_, kAddRevertData, names().add_revert_data))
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
  if (state::runs_own(self_, state::kAddRevertData, names().add_revert_data))
    add_operation_record(self_, operation, address, data);
  else
    call_method(self_, names().add_revert_data, {operation.ptr(), address.ptr(), data.ptr()});
}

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

}  // namespace orvane::store
