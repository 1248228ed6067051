// The state store's revert: compensating writes through the one revert log.
#include "store/state_parts.h"

#include "py/dispatch.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

namespace orvane::store::state {

using namespace detail;

// Undoes the innermost level by compensating writes, newest first: a create by a
// delete, an update by writing the prior row back, a delete by inserting it again.
void revert_level(nb::handle self, const StoreModule& store) {
  auto undo = [self](const engine::RevertRecord& record) {
    auto is = [&record](PyObject* kind) {
      int r = PyObject_RichCompareBool(record.operation, kind, Py_EQ);
      if (r < 0) throw nb::python_error();
      return r != 0;
    };
    nb::handle address = record.subject, data = record.data;
    if (is(sn().create)) {
      if (runs_own(self, kDelete, sn().delete_name))
        delete_object(self, address);
      else
        call_method(self, sn().delete_name, {address.ptr()});
    } else if (is(sn().update)) {
      if (runs_own(self, kUpdate, sn().update_name))
        update(self, address, data);
      else
        call_method(self, sn().update_name, {address.ptr(), data.ptr()});
    } else if (is(sn().delete_)) {
      if (runs_own(self, kInsert, sn().insert_name))
        insert(self, address, data);
      else
        call_method(self, sn().insert_name, {address.ptr(), data.ptr()});
    }
  };
  store.txn->revert(self, engine::UndoBy(engine::Undo::Records::kOperations, undo));
}

}  // namespace orvane::store::state
