#include "time/epoch.h"

#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace orvane::time {

namespace {

constexpr int64_t kMaxFoldSeconds = 24 * 3600;

void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
}

int64_t wall_seconds(int64_t days, int hour, int minute, int second) {
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The local wall-clock time of the instant u, as seconds of a UTC calendar.
bool local_of(int64_t u, int64_t& out, std::string& error) {
  time_t t = static_cast<time_t>(u);
  struct tm tm;
  errno = 0;
  if (!localtime_r(&t, &tm)) {
    error = std::strerror(errno ? errno : EINVAL);
    return false;
  }
  int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) {
    error = "year " + std::to_string(year) + " is out of range";
    return false;
  }
  out = wall_seconds(days_from_civil(year, tm.tm_mon + 1, tm.tm_mday), tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
  return true;
}

// Truncation toward zero of (seconds + microseconds / 10^6).
int64_t truncate(int64_t seconds, int64_t microseconds) {
  int64_t total = seconds * 1000000 + microseconds;
  return total / 1000000;
}

}  // namespace

int64_t days_from_civil(int64_t y, int m, int d) {
  // Howard Hinnant's algorithm.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool local_to_epoch_seconds(int year, int month, int day, int hour, int minute, int second,
                            int fold, int64_t& out, std::string& error) {
  // Solve t = local(u) for u, as CPython's datetime module does.
  const int64_t t = wall_seconds(days_from_civil(year, month, day), hour, minute, second);
  int64_t lt, t1, t2, b;
  if (!local_of(t, lt, error)) return false;
  const int64_t a = lt - t;
  const int64_t u1 = t - a;
  if (!local_of(u1, t1, error)) return false;
  if (t1 == t) {
    // One solution found; look for an earlier one (fold 0) or a later one (fold 1).
    int64_t u2 = fold ? u1 + kMaxFoldSeconds : u1 - kMaxFoldSeconds;
    if (!local_of(u2, lt, error)) return false;
    b = lt - u2;
    if (a == b) {
      out = u1;
      return true;
    }
  } else {
    b = t1 - u1;
  }
  const int64_t u2 = t - b;
  if (!local_of(u2, t2, error)) return false;
  if (t2 == t) {
    out = u2;
    return true;
  }
  if (t1 == t) {
    out = u1;
    return true;
  }
  // Neither reading exists: t falls in a gap.
  out = fold ? std::min(u1, u2) : std::max(u1, u2);
  return true;
}

bool is_date(nb::handle value) {
  ensure_datetime_api();
  return PyDate_Check(value.ptr());
}

int64_t epoch_seconds(nb::handle value) {
  ensure_datetime_api();
  PyObject* o = value.ptr();
  if (!PyDateTime_Check(o)) {
    int64_t days =
        days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    return days * 86400;
  }
  const int year = PyDateTime_GET_YEAR(o), month = PyDateTime_GET_MONTH(o),
            day = PyDateTime_GET_DAY(o), hour = PyDateTime_DATE_GET_HOUR(o),
            minute = PyDateTime_DATE_GET_MINUTE(o), second = PyDateTime_DATE_GET_SECOND(o),
            micro = PyDateTime_DATE_GET_MICROSECOND(o);
  // A naive date-time: a wall-clock time of the local time zone.
  auto local = [&] {
    int64_t seconds = 0;
    std::string error;
    if (!local_to_epoch_seconds(year, month, day, hour, minute, second, PyDateTime_DATE_GET_FOLD(o),
                                seconds, error)) {
      PyErr_SetString(error.rfind("year", 0) == 0 ? PyExc_ValueError : PyExc_OverflowError,
                      error.c_str());
      throw nb::python_error();
    }
    return truncate(seconds, micro);
  };
  PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(o);
  if (tzinfo == Py_None) return local();
  // A fixed-offset zone (exactly datetime.timezone) has one offset for every
  // date-time, and zones of equal offsets compare equal: the offset of the last one
  // met is remembered, with a zone of our own made for it (the caller's zone is not
  // kept: its name may be of any str subclass, whose class may hold anything).
  // (Both references are held while remembered, and never released at exit.)
  static PyObject* last_zone = nullptr;
  static PyObject* last_offset = nullptr;
  const bool fixed = Py_TYPE(tzinfo) == Py_TYPE(PyDateTime_TimeZone_UTC);
  nb::object offset;
  int same = 0;
  if (fixed && last_zone) {
    same = PyObject_RichCompareBool(tzinfo, last_zone, Py_EQ);  // the same object first
    if (same < 0) throw nb::python_error();
  }
  if (same) {
    offset = nb::borrow(last_offset);
  } else {
    offset = nb::borrow(tzinfo).attr("utcoffset")(value);
    if (fixed && PyDelta_Check(offset.ptr())) {
      // Exact copies of the offset: the caller's may be of a subclass.
      nb::object own_offset = nb::steal(PyDelta_FromDSU(
          PyDateTime_DELTA_GET_DAYS(offset.ptr()), PyDateTime_DELTA_GET_SECONDS(offset.ptr()),
          PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr())));
      if (!own_offset.is_valid()) throw nb::python_error();
      PyObject* own_zone = PyTimeZone_FromOffset(own_offset.ptr());
      if (!own_zone) throw nb::python_error();
      PyObject* old_zone = last_zone;
      PyObject* old_offset = last_offset;
      last_zone = own_zone;
      last_offset = own_offset.release().ptr();
      Py_XDECREF(old_zone);
      Py_XDECREF(old_offset);
    }
  }
  // A zone that gives no offset leaves the date-time naive, as Python counts it.
  if (offset.is_none()) return local();
  const bool usable = PyDelta_Check(offset.ptr()) &&
                      PyDateTime_DELTA_GET_DAYS(offset.ptr()) >= -1 &&
                      PyDateTime_DELTA_GET_DAYS(offset.ptr()) < 1 &&
                      !(PyDateTime_DELTA_GET_DAYS(offset.ptr()) == -1 &&
                        PyDateTime_DELTA_GET_SECONDS(offset.ptr()) == 0 &&
                        PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr()) == 0);
  if (!usable) {
    // Not a usable offset: the host's own conversion raises the fitting error.
    nb::object ts = value.attr("timestamp")();
    return nb::cast<int64_t>(nb::int_(ts));
  }
  const int64_t offset_us = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.ptr())) * 86400 +
                             PyDateTime_DELTA_GET_SECONDS(offset.ptr())) *
                                1000000 +
                            PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
  const int64_t wall_us =
      wall_seconds(days_from_civil(year, month, day), hour, minute, second) * 1000000 + micro;
  return (wall_us - offset_us) / 1000000;
}

}  // namespace orvane::time
