#pragma once
// UTC wall-clock time as RFC 3339 text: 2026-03-01T12:00:05.25Z, or 2026-03-01T12:00:05Z on a
// whole second (the nanoseconds are written without trailing zeros, and only when not zero).
#include <cstdint>
#include <string>

namespace vrn::clock {

// Seconds since 1970-01-01T00:00:00Z (may be negative) and nanoseconds 0 .. 999999999 past them.
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos);
// The system clock's current time in that form.
std::string now_rfc3339_utc();

}  // namespace vrn::clock
