#include "py/gil.h"

#include <cstdlib>
#include <cstring>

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

bool leak_report_asked() {
  const char* asked = std::getenv("ORVANE_LEAK_REPORT");
  return asked && std::strcmp(asked, "1") == 0;
}

}  // namespace

void arrange_leak_report() {
  // Module initialisation holds the interpreter lock: no two calls race here.
  static bool arranged = false;
  if (arranged) return;
  arranged = true;
  // Should the interpreter's table of exit functions be full, the report stays on.
  if (leak_report_asked())
    Py_AtExit(&quiet_leak_report_for_calls_in_flight);
  else
    nanobind::set_leak_warnings(false);
}

}  // namespace orvane::py
