#pragma once
// Rendering of values inside messages and JSON, all built on shortest round-trip digits.
// Call sites write a message template with "{}" holes and pass each value already rendered
// in the form the message fixes: plain(x), debug(x), fixed(x, 2), ...
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::fmt {

// Plain form: shortest digits, never an exponent, no fractional part for integral values
// (1, 0.0000001, 100000000000000000000). NaN, inf, -inf.
std::string plain(double x);
// Debug form: shortest digits with at least one digit after the point (1.0); exponent form
// when |x| >= 1e16 or 0 < |x| < 1e-4 (1e-7, 1.5e16). NaN, inf, -inf.
std::string debug(double x);
// Debug form of an optional real: Some(1.0) or None.
std::string debug(const std::optional<double>& x);
// Debug form of a list of reals: [1.0, 2.5].
std::string debug(const std::vector<double>& xs);
// Fixed form with exactly `digits` decimals, correctly rounded from the exact binary value.
std::string fixed(double x, int digits);
// JSON real form: fixed notation for decimal exponent -5..15 with at least one digit after the
// point, else scientific with a signed exponent (1e+16, 1.5e-7); NaN and infinities as null.
std::string json_real(double x);

// Decimal digits of any integer.
template <std::integral I>
std::string plain(I v) {
    return std::to_string(v);
}

// Replaces each "{}" of the template, left to right, by the next argument.
std::string format_args(std::string_view tmpl, const std::string_view* args, std::size_t n);

template <class... A>
std::string format(std::string_view tmpl, const A&... args) {
    const std::string_view views[] = {std::string_view(args)..., std::string_view()};
    return format_args(tmpl, views, sizeof...(A));
}

}  // namespace vrn::fmt
