/*
 * Checks the UTC timestamp text built from whole seconds plus nanoseconds against a fixed table,
 * then checks that the current time comes out in the same shape.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/clock.hpp"

namespace {

using vrn::clock::format_rfc3339_utc;

// Trailing zeros of the nine-digit fraction are dropped, so 250000000 gives .25 and 0 drops the
// dot; at -1 the fraction is added on, giving 23:59:59.5.
TEST(Clock, Rfc3339TextTrimsTheFraction) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    };
    // 1772366405 is 2026-03-01T12:00:05Z.
    const Case cases[] = {
        {1772366405, 0, "2026-03-01T12:00:05Z"},
        {1772366405, 250000000, "2026-03-01T12:00:05.25Z"},
        {1772366405, 1, "2026-03-01T12:00:05.000000001Z"},
        {1772366405, 999999999, "2026-03-01T12:00:05.999999999Z"},
        {1772366405, 100000, "2026-03-01T12:00:05.0001Z"},
        {0, 0, "1970-01-01T00:00:00Z"},
        {-1, 500000000, "1969-12-31T23:59:59.5Z"},
        {951782400, 0, "2000-02-29T00:00:00Z"},   // leap day of a century leap year
        {4107542399, 0, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
        {4107542400, 0, "2100-03-01T00:00:00Z"},
        {253402300799, 0, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.text);
    }
}

TEST(Clock, NowHasTheRfc3339Shape) {
    const std::string now = vrn::clock::now_rfc3339_utc();
    // The pattern allows at most nine fraction digits with a nonzero last digit, which is what the
    // trimming produces.
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))) << now;
    EXPECT_GE(now.substr(0, 4), "2024");
}

}  // namespace
