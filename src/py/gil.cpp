#include "py/gil.h"

namespace orvane::py {

std::atomic<long> detail::calls_without_gil{0};

namespace {

// Runs after the interpreter has ended, before nanobind's own check (exit functions
// run last registered first, and nanobind registers its check when its runtime is
// created, before any module body runs). No Python may run here; the threads still
// counted can no longer take the interpreter lock, so the count cannot fall.
void quiet_leak_report_for_calls_in_flight() {
  if (detail::calls_without_gil.load(std::memory_order_relaxed) > 0)
    nanobind::set_leak_warnings(false);
}

}  // namespace

void watch_calls_at_exit() {
  // Module initialisation holds the interpreter lock: no two calls race here. Should
  // the interpreter's table of exit functions be full, the check is left as it is.
  static bool watching = false;
  if (watching) return;
  watching = true;
  Py_AtExit(&quiet_leak_report_for_calls_in_flight);
}

}  // namespace orvane::py
