#include "platform/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vrn::fmt {
namespace {

// Shortest round-trip digits of a finite value: value = 0.d0 d1 d2 ... shifted so that d0
// stands at 10^exponent. Zero gives the single digit "0" with exponent 0.
struct Shortest {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

Shortest shortest(double x) {
    char buf[64];
    // Scientific form without a precision yields the shortest digits that read back exactly.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::abs(x), std::chars_format::scientific);
    Shortest s;
    s.negative = std::signbit(x);
    const char* p = buf;
    for (; p != res.ptr && *p != 'e'; ++p) {
        if (*p != '.') s.digits.push_back(*p);
    }
    if (p != res.ptr) {
        ++p;  // 'e'
        if (*p == '+') ++p;
        std::from_chars(p, res.ptr, s.exponent);
    }
    return s;
}

// Fixed notation of shortest digits; `min_fraction` forces a ".0" on integral values.
std::string fixed_notation(const Shortest& s, bool min_fraction) {
    std::string out;
    if (s.negative) out.push_back('-');
    const int n = static_cast<int>(s.digits.size());
    if (s.exponent >= 0) {
        const int int_len = s.exponent + 1;
        if (n <= int_len) {
            out += s.digits;
            out.append(static_cast<std::size_t>(int_len - n), '0');
            if (min_fraction) out += ".0";
        } else {
            out.append(s.digits, 0, static_cast<std::size_t>(int_len));
            out.push_back('.');
            out.append(s.digits, static_cast<std::size_t>(int_len));
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
        out += s.digits;
    }
    return out;
}

// First digit, point and further digits only if any, 'e', exponent (sign optional for +).
std::string exponent_notation(const Shortest& s, bool plus_sign) {
    std::string out;
    if (s.negative) out.push_back('-');
    out.push_back(s.digits[0]);
    if (s.digits.size() > 1) {
        out.push_back('.');
        out.append(s.digits, 1);
    }
    out.push_back('e');
    if (s.exponent < 0) {
        out.push_back('-');
    } else if (plus_sign) {
        out.push_back('+');
    }
    out += std::to_string(s.exponent < 0 ? -s.exponent : s.exponent);
    return out;
}

const char* non_finite(double x) {
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "inf" : "-inf";
}

bool is_zero_digits(const Shortest& s) { return s.digits == "0"; }

}  // namespace

std::string plain(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    return fixed_notation(shortest(x), false);
}

std::string debug(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    const Shortest s = shortest(x);
    // Exponent form for |x| >= 1e16 or 0 < |x| < 1e-4.
    if (!is_zero_digits(s) && (s.exponent >= 16 || s.exponent < -4)) return exponent_notation(s, false);
    return fixed_notation(s, true);
}

std::string debug(const std::optional<double>& x) { return x ? "Some(" + debug(*x) + ")" : "None"; }

std::string debug(const std::vector<double>& xs) {
    std::string out = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug(xs[i]);
    }
    out += "]";
    return out;
}

std::string fixed(double x, int digits) {
    if (!std::isfinite(x)) return non_finite(x);
    if (digits < 0) digits = 0;
    // Up to 309 integer digits, sign and point, plus the requested decimals.
    std::string buf(static_cast<std::size_t>(digits) + 320, '\0');
    // With a precision, to_chars rounds the exact binary value correctly (ties to even).
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, digits);
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

std::string json_real(double x) {
    if (!std::isfinite(x)) return "null";
    const Shortest s = shortest(x);
    if (is_zero_digits(s) || (s.exponent >= -5 && s.exponent <= 15)) return fixed_notation(s, true);
    return exponent_notation(s, true);
}

std::string format_args(std::string_view tmpl, const std::string_view* args, std::size_t n) {
    std::string out;
    out.reserve(tmpl.size() + 16 * n);
    std::size_t next = 0;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t hole = tmpl.find("{}", pos);
        if (hole == std::string_view::npos || next == n) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, hole - pos));
        out.append(args[next++]);
        pos = hole + 2;
    }
    return out;
}

}  // namespace vrn::fmt
