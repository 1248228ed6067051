// Dates and date-times as whole seconds since 1970-01-01T00:00:00Z.
//
// A date counts from 00:00 UTC of its day; a date-time with a UTC offset keeps its
// instant; a date-time without one (no tzinfo, or one whose utcoffset() gives None,
// which Python counts as naive) is read as wall-clock time of the process's local
// time zone (the C library's zone rules), choosing between the two readings
// of a repeated or skipped wall-clock time by its `fold` exactly as Python's
// datetime.timestamp() does. The exact number of seconds, fraction included, is
// truncated toward zero.
#pragma once

#include "py/py.h"

#include <cstdint>
#include <string>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::time {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day);

// Seconds since the epoch of a wall-clock time in the local time zone, as
// datetime.timestamp() resolves it (see the file comment). On failure returns false
// and describes the failure in `error` (a year outside 1..9999 met while probing the
// zone, or a time the C library cannot convert).
bool local_to_epoch_seconds(int year, int month, int day, int hour, int minute, int second,
                            int fold, int64_t& out, std::string& error);

// True when `value` is a datetime.date (datetime.datetime included).
bool is_date(nb::handle value);

// Whole seconds since the epoch of a datetime.date or datetime.datetime, truncated
// toward zero. Raises the host's errors for an offset that cannot be read.
int64_t epoch_seconds(nb::handle value);

}  // namespace orvane::time

#pragma GCC visibility pop
