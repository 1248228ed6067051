// Dates and timestamps on their way into Spark SQL, for a column of their own and
// for a place inside a nested column.
//
// Spark keeps a timestamp as an instant. It reads a naive text as a time of the
// session's time zone, and an offset only up to ±18:00 and in whole seconds: any
// other text becomes NULL. So an aware value is sent as its instant in UTC. A
// reader gets the instant back as a time of its own zone, which Python reads from
// 0001-01-02T00:00 (it probes a day earlier for a fold) to 9999-12-31T23:59:59.999999:
// an instant that some zone, at an offset up to ±18:00, would show outside that is
// refused.
#include "spark/spark.h"
#include "time/epoch.h"

#include <datetime.h>

#include <cstdint>
#include <string>

namespace orvane::spark {

namespace {

constexpr int64_t kMicros = 1000000;
constexpr int64_t kDay = 86400 * kMicros;
constexpr int64_t kWidest = 18 * 3600 * kMicros;  // the widest offset Spark reads

// Python's datetime C API, which each source file loads for itself.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
}

nb::handle datetime_type() {
  ensure_datetime_api();
  return nb::handle(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType));
}

// Microseconds from 1970-01-01T00:00 to the wall-clock time of a datetime (its
// fields, offset left aside).
int64_t wall_micros(PyObject* v) {
  int64_t days =
      time::days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
  int64_t seconds = PyDateTime_DATE_GET_HOUR(v) * 3600 + PyDateTime_DATE_GET_MINUTE(v) * 60 +
                    PyDateTime_DATE_GET_SECOND(v);
  return days * kDay + seconds * kMicros + PyDateTime_DATE_GET_MICROSECOND(v);
}

int64_t delta_micros(nb::handle delta) {
  PyObject* d = delta.ptr();
  return (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 +
          PyDateTime_DELTA_GET_SECONDS(d)) *
             kMicros +
         PyDateTime_DELTA_GET_MICROSECONDS(d);
}

// The instants every time zone shows within what Python reads back.
const int64_t kFirst = time::days_from_civil(1, 1, 2) * kDay + kWidest;
const int64_t kLast = time::days_from_civil(10000, 1, 1) * kDay - kWidest - 1;

// The offset, in seconds, of a fixed zone name as Spark takes one: an optional
// "UTC", "GMT" or "UT", a sign, one or two digits of hours, then optionally two of
// minutes and two of seconds, each optionally after ":". False for any other text.
bool fixed_offset(std::string_view s, int* seconds) {
  for (std::string_view prefix : {"UTC", "GMT", "UT"}) {
    if (s.substr(0, prefix.size()) == prefix) {
      s.remove_prefix(prefix.size());
      break;
    }
  }
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  // Up to `most` digits (at least `least`) into `out`.
  auto number = [&s](size_t least, size_t most, int* out) {
    size_t n = 0;
    *out = 0;
    while (n < most && n < s.size() && s[n] >= '0' && s[n] <= '9')
      *out = *out * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n >= least;
  };
  int parts[3] = {0, 0, 0};
  if (!number(1, 2, &parts[0])) return false;
  for (int i = 1; i < 3 && !s.empty(); ++i) {
    if (s.front() == ':') s.remove_prefix(1);
    if (!number(2, 2, &parts[i])) return false;
  }
  if (!s.empty()) return false;
  *seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

// The session zone's tzinfo, or None when its name is none that this reads.
nb::object zone_info(std::string_view name) {
  int seconds = 0;
  if (fixed_offset(name, &seconds)) {
    if (seconds > 18 * 3600 || seconds < -18 * 3600) return nb::none();
    ensure_datetime_api();
    nb::object delta = nb::steal(PyDelta_FromDSU(0, seconds, 0));
    if (!delta.is_valid()) throw nb::python_error();
    nb::object tz = nb::steal(PyTimeZone_FromOffset(delta.ptr()));
    if (!tz.is_valid()) throw nb::python_error();
    return tz;
  }
  try {
    return py::import_attr("zoneinfo", "ZoneInfo")(py::make_str(name == "Z" ? "UTC" : name));
  } catch (nb::python_error&) {
    return nb::none();  // a name Python's zone data does not know
  }
}

// Raised as a Python error, so that a caller in C++ can catch it as one.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

[[noreturn]] void refuse_instant(const std::string& what) {
  std::string msg = what +
                    " is an instant that a reader in some time zone (at an offset up to "
                    "±18:00) cannot read back: Python reads times from 0001-01-02T00:00 to "
                    "9999-12-31T23:59:59.999999 (a timestamp takes instants from "
                    "0001-01-02T18:00:00+00:00 to 9999-12-31T05:59:59.999999+00:00)";
  raise(PyExc_ValueError, msg);
}

// The naive datetime `moment` as an aware one at the fixed UTC offset `micros`.
nb::object at_offset(nb::handle moment, int64_t micros) {
  nb::object shift = py::import_attr("datetime", "timedelta")(nb::arg("microseconds") = micros);
  nb::object fixed = nb::steal(PyTimeZone_FromOffset(shift.ptr()));
  if (!fixed.is_valid()) throw nb::python_error();
  return moment.attr("replace")(nb::arg("tzinfo") = fixed);
}

}  // namespace

bool is_datetime(nb::handle value) {
  ensure_datetime_api();
  return PyDateTime_Check(value.ptr());
}

nb::object date_of_text(nb::handle text) {
  ensure_datetime_api();
  nb::handle date_type(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType));
  return date_type.attr("fromisoformat")(text);
}

SessionZone::SessionZone(nb::handle self) : self_(self) {}

bool SessionZone::offset_at(nb::handle wall, int64_t* micros) {
  if (!fetched_) {
    nb::object name =
        self_.attr("connection").attr("conf").attr("get")("spark.sql.session.timeZone");
    zone_ = PyUnicode_Check(name.ptr()) ? zone_info(py::str_view(name)) : nb::none();
    fetched_ = true;
  }
  if (zone_.is_none()) return false;
  nb::object offset = wall.attr("replace")(nb::arg("tzinfo") = zone_).attr("utcoffset")();
  *micros = delta_micros(offset);
  return true;
}

nb::object date_text(nb::handle value) {
  ensure_datetime_api();
  PyObject* v = value.ptr();
  if (!PyDate_Check(v)) {
    std::string msg = std::string("a date column takes a date or a datetime (its date), not ") +
                      Py_TYPE(v)->tp_name;
    raise(PyExc_TypeError, msg);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", PyDateTime_GET_YEAR(v),
                PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
  return py::make_str(text);
}

nb::object timestamp_text(nb::handle value, SessionZone& zone) {
  ensure_datetime_api();
  PyObject* v = value.ptr();
  nb::object moment;
  if (PyDateTime_Check(v)) {
    moment = nb::borrow(value);
  } else if (PyDate_Check(v)) {
    moment =
        datetime_type()(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
  } else if (PyUnicode_Check(v)) {
    moment = datetime_type().attr("fromisoformat")(value);
  } else {
    std::string msg =
        std::string("a timestamp column takes a datetime, a date or the ISO text of one, not ") +
        Py_TYPE(v)->tp_name;
    raise(PyExc_TypeError, msg);
  }
  nb::object offset = moment.attr("utcoffset")();
  int64_t wall = wall_micros(moment.ptr());
  if (!offset.is_none()) {
    int64_t instant = wall - delta_micros(offset);
    if (instant < kFirst || instant > kLast) refuse_instant(py::to_str(moment.attr("isoformat")()));
    nb::handle utc(PyDateTime_TimeZone_UTC);
    return moment.attr("astimezone")(utc).attr("isoformat")();
  }
  // A naive value is a time of the session's zone: far enough from the ends, any
  // zone's offset keeps its instant inside; near them, the session's decides. The
  // second of two equal times (fold=1, as a clock set back repeats an hour) has no
  // text of its own: it is sent as its instant, at the session zone's offset.
  bool second = PyDateTime_DATE_GET_FOLD(moment.ptr()) == 1;
  if (second || wall < kFirst + kWidest || wall > kLast - kWidest) {
    int64_t session = 0;
    bool known = zone.offset_at(moment, &session);
    if (!known && !second)
      refuse_instant(py::to_str(moment.attr("isoformat")()) +
                     ", a time of a session time zone that Python does not know,");
    int64_t instant = wall - session;
    if (known && (instant < kFirst || instant > kLast))
      refuse_instant(py::to_str(moment.attr("isoformat")()) + " in the session's time zone");
    if (known && second) {
      nb::handle utc(PyDateTime_TimeZone_UTC);
      return at_offset(moment, session).attr("astimezone")(utc).attr("isoformat")();
    }
  }
  // A date is sent as its own text: Spark reads it as the midnight it begins with.
  bool a_date = PyDate_Check(v) && !PyDateTime_Check(v);
  return a_date ? date_text(value) : moment.attr("isoformat")();
}

nb::object condition_moment(nb::handle value, SessionZone& zone) {
  if (!is_datetime(value) || PyDateTime_DATE_GET_FOLD(value.ptr()) != 1 ||
      !value.attr("utcoffset")().is_none())
    return nb::borrow(value);
  int64_t second = 0;
  int64_t first = 0;
  if (!zone.offset_at(value, &second) ||
      !zone.offset_at(value.attr("replace")(nb::arg("fold") = 0), &first) || first == second)
    return nb::borrow(value);
  return at_offset(value, second);
}

}  // namespace orvane::spark
