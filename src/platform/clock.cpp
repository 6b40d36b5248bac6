/*
 * Renders seconds and nanoseconds since the epoch as RFC 3339 UTC text. The seconds are split into
 * days and time of day, the days are mapped to a date through 400-year eras, and the fraction is
 * appended without trailing zeros.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <cstdio>

namespace vrn::clock {

std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos) {
    // Floor division keeps times before the epoch on the right day.
    std::int64_t days = seconds / 86400;
    // For seconds = -1, days is 0 and secs_of_day is -1. The correction turns this into day -1 at
    // second 86399, the last second of the day before.
    std::int64_t secs_of_day = seconds % 86400;
    if (secs_of_day < 0) {
        secs_of_day += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
    const std::int64_t z = days + 719468;
    // Subtracting 146096 first makes the division round down for a negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March (mp 0), which puts the leap day at the end of the counted year. The
    // next lines map mp back to 1..12, and January and February move to the following year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                            static_cast<long long>(year), static_cast<long long>(month),
                            static_cast<long long>(day), static_cast<long long>(secs_of_day / 3600),
                            static_cast<long long>(secs_of_day / 60 % 60), static_cast<long long>(secs_of_day % 60));
    std::string out(buf, static_cast<std::size_t>(len));
    if (nanos != 0) {
        // For nanos 250000000 this prints .250000000, which the loop trims to .25. A nonzero nanos
        // always keeps at least one digit.
        len = std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(nanos));
        std::string frac(buf, static_cast<std::size_t>(len));
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    out.push_back('Z');
    return out;
}

std::string now_rfc3339_utc() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t sub = ns % 1000000000;
    // The division truncates toward zero. So ns = -1 first gives secs 0 and sub -1, which is
    // corrected here to secs -1 and sub 999999999.
    if (sub < 0) {
        sub += 1000000000;
        --secs;
    }
    return format_rfc3339_utc(secs, static_cast<std::uint32_t>(sub));
}

}  // namespace vrn::clock
