/*
 * Checks the text forms of numbers. plain writes shortest round-trip digits and never uses an
 * exponent. debug adds .0 to whole values and uses an exponent for nonzero magnitudes below 1e-4
 * or from 1e16. json_real switches below 1e-5 instead, writes exponents with a sign and gives null
 * for NaN and infinities. fixed rounds to a digit count, and format fills {} holes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/format.hpp"

namespace {

using vrn::fmt::debug;
using vrn::fmt::fixed;
using vrn::fmt::json_real;
using vrn::fmt::plain;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
const double kNaN = std::nan("");

// A null plain text marks a value whose plain form is too long for the table; those values are
// checked after the loop instead.
struct RealForms {
    double x;
    const char* plain;
    const char* debug;
    const char* json;
};

TEST(Format, RealFormsTable) {
    const RealForms cases[] = {
        {1.0, "1", "1.0", "1.0"},
        {2.0, "2", "2.0", "2.0"},
        {0.5, "0.5", "0.5", "0.5"},
        {0.25, "0.25", "0.25", "0.25"},
        {0.01, "0.01", "0.01", "0.01"},
        {100.0, "100", "100.0", "100.0"},
        {1e-7, "0.0000001", "1e-7", "1e-7"},
        {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
        {1e-6, "0.000001", "1e-6", "1e-6"},
        {1e-5, "0.00001", "1e-5", "0.00001"},
        {1e-4, "0.0001", "0.0001", "0.0001"},
        // The doubles just below the debug and JSON switch points.
        {std::nextafter(1e-4, 0.0), "0.00009999999999999999", "9.999999999999999e-5", "0.00009999999999999999"},
        {std::nextafter(1e-5, 0.0), "0.000009999999999999999", "9.999999999999999e-6", "9.999999999999999e-6"},
        {1.5e16, "15000000000000000", "1.5e16", "1.5e+16"},
        {1e16, "10000000000000000", "1e16", "1e+16"},
        {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.0"},
        {1e20, "100000000000000000000", "1e20", "1e+20"},
        {1e21, "1000000000000000000000", "1e21", "1e+21"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {-2.5, "-2.5", "-2.5", "-2.5"},
        {-1e-7, "-0.0000001", "-1e-7", "-1e-7"},
        {-1e300, nullptr, "-1e300", "-1e+300"},
        {0.0, "0", "0.0", "0.0"},
        {-0.0, "-0", "-0.0", "-0.0"},
        {5e-324, nullptr, "5e-324", "5e-324"},
        {-2.225073858507201e-308, nullptr, "-2.225073858507201e-308", "-2.225073858507201e-308"},  // largest subnormal
        {kMax, nullptr, "1.7976931348623157e308", "1.7976931348623157e+308"},
        {kNaN, "NaN", "NaN", "null"},
        {-kNaN, "NaN", "NaN", "null"},
        {kInf, "inf", "inf", "null"},
        {-kInf, "-inf", "-inf", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        if (c.plain) {
            EXPECT_EQ(plain(c.x), c.plain);
        }
        EXPECT_EQ(debug(c.x), c.debug);
        EXPECT_EQ(json_real(c.x), c.json);
    }
    // plain never switches to an exponent: -1e300 is a minus sign, a 1 and 300 zeros, and the
    // smallest subnormal 5e-324 has 323 zeros after the point.
    EXPECT_EQ(plain(-1e300), "-1" + std::string(300, '0'));
    EXPECT_EQ(plain(5e-324), "0." + std::string(323, '0') + "5");
    // The 17 shortest digits of kMax are padded with 292 zeros to fill its 309-digit integer part.
    EXPECT_EQ(plain(kMax), "17976931348623157" + std::string(292, '0'));
}

// Every form of each value must read back through std::stod as the very same double, so the digits
// are shortest yet exact even for values such as 4.35 and 1e23 that have no exact binary form.
TEST(Format, ShortestDigitsReadBack) {
    const double xs[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 123456.789, 1.7976931348623157e308, 2.2250738585072014e-308,
                         4.35, 1e23};
    for (double x : xs) {
        for (const auto& text : {plain(x), debug(x), json_real(x)}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(std::stod(text), x);
        }
    }
}

// fixed rounds the double's exact binary value, so 1.005 and 2.675, which are stored just below
// their ties, round down, while exact ties such as 0.125 and 2.5 go to the even digit.
TEST(Format, FixedRoundsExactBinaryValueTiesToEven) {
    struct Case {
        double x;
        int digits;
        const char* text;
    };
    // The sign survives rounding to zero, so -0.001 gives -0.00, and NaN and infinities ignore the
    // digit count.
    const Case cases[] = {
        {0.125, 2, "0.12"},       // exact tie, even digit kept
        {0.375, 2, "0.38"},       // exact tie, rounds to even
        {2.5, 0, "2"},            // exact tie
        {3.5, 0, "4"},            // exact tie
        {1.005, 2, "1.00"},       // binary value lies below the tie
        {2.675, 2, "2.67"},       // binary value lies below the tie
        {1.0000005, 6, "1.000001"},  // binary value lies above the tie
        {0.1, 6, "0.100000"},
        {123.456, 2, "123.46"},
        {-0.001, 2, "-0.00"},
        {0.0, 2, "0.00"},
        {1e20, 2, "100000000000000000000.00"},
        {0.5, 6, "0.500000"},
        {kNaN, 2, "NaN"},
        {kInf, 6, "inf"},
        {-kInf, 2, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fixed(c.x, c.digits), c.text);
    }
}

// debug of an optional wraps the value's debug form in Some( ) or gives None; a list joins its
// elements with a comma and a space inside brackets.
TEST(Format, DebugOfOptionalAndList) {
    EXPECT_EQ(debug(std::optional<double>(1.0)), "Some(1.0)");
    EXPECT_EQ(debug(std::optional<double>(1e-7)), "Some(1e-7)");
    EXPECT_EQ(debug(std::optional<double>()), "None");
    EXPECT_EQ(debug(std::vector<double>{}), "[]");
    EXPECT_EQ(debug(std::vector<double>{1.0, 2.5, kNaN}), "[1.0, 2.5, NaN]");
}

// Holes are filled in order by texts that are already formatted; plain also covers integers of
// every width, from the full uint64 maximum down to -1.
TEST(Format, TemplateHolesFilledLeftToRight) {
    EXPECT_EQ(vrn::fmt::format("Fitting epoch {}", plain(std::uint64_t{0})), "Fitting epoch 0");
    EXPECT_EQ(vrn::fmt::format("a={} b={} c={}", plain(2.0), debug(2.0), fixed(2.0, 2)), "a=2 b=2.0 c=2.00");
    EXPECT_EQ(vrn::fmt::format("{} {} {} {}", plain(18446744073709551615ull), plain(-5ll), plain(std::size_t{7}),
                               plain(-1)),
              "18446744073709551615 -5 7 -1");
    EXPECT_EQ(vrn::fmt::format("no holes"), "no holes");
    // Texts are inserted as they are, even when they hold braces themselves.
    EXPECT_EQ(vrn::fmt::format("[{}] {}", std::string("{}"), "x"), "[{}] x");
    // Surplus holes stay as written rather than reading past the arguments.
    EXPECT_EQ(vrn::fmt::format("{} and {}", "one"), "one and {}");
}

}  // namespace
