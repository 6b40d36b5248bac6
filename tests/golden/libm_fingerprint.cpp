/*
 * Reproduces the C math library fingerprint that the Python runner takes. PythonRandom rebuilds
 * Python's Mersenne Twister seeding and its 53-bit random(). libm_fingerprint draws fixed argument
 * sets from one such generator, applies exp, log and cosh to them, and hashes each function's
 * little-endian results with SHA-256. Every argument comes from one shared stream, so the order
 * and count of draws fix every value that follows.
 */
#include "golden/libm_fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "golden/records.hpp"
#include "golden/sha256.hpp"

namespace vrn::golden {

namespace {

// Fills a 32-bit Mersenne Twister's state as Python's random.seed(n) does for 0 <= n < 2^32
// (its init_by_array with the one key word n), so that std::mt19937 draws Python's sequence.
struct PythonSeed {
    using result_type = std::uint32_t;
    // The single key word, added to the state at every step of the first mixing loop because the
    // key has length one.
    std::uint32_t key;

    // Called by std::mt19937::seed with the 624 state words to fill, and takes the place of
    // std::seed_seq so that the state is Python's rather than the standard library's.
    template <class It>
    void generate(It begin, It end) const {
        constexpr std::uint32_t n = 624;
        std::vector<std::uint32_t> mt(n);
        mt[0] = 19650218U;
        // Base fill from a fixed constant, before the key is mixed in.
        for (std::uint32_t i = 1; i < n; ++i) mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
        std::uint32_t i = 1;
        // Runs 624 times, the larger of the state size and the key length of one; i wraps from 623
        // back to 1 and copies the last word into mt[0].
        for (std::uint32_t k = n; k > 0; --k) {
            mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key;
            if (++i >= n) {
                mt[0] = mt[n - 1];
                i = 1;
            }
        }
        // Second pass of 623 steps, continuing from wherever i stopped in the first loop.
        for (std::uint32_t k = n - 1; k > 0; --k) {
            mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - i;
            if (++i >= n) {
                mt[0] = mt[n - 1];
                i = 1;
            }
        }
        // Only the top bit of the first word is kept, so the state is never all zero.
        mt[0] = 0x80000000U;
        // std::mt19937 requests exactly 624 words; any other range would leave words unfilled, so
        // it throws instead.
        if (end - begin != static_cast<std::ptrdiff_t>(n)) throw std::logic_error("PythonSeed fills 624 words");
        std::copy(mt.begin(), mt.end(), begin);
    }
};

// 32768 arguments per range.
constexpr std::size_t kDraws = std::size_t{1} << 15;

// Appends kDraws values in [lo, hi), each taken from one random() call in order.
void append_uniform(std::vector<double>& xs, PythonRandom& rng, double lo, double hi) {
    for (std::size_t i = 0; i < kDraws; ++i) xs.push_back(lo + (hi - lo) * rng.random());
}

// Hashes f applied to each argument, in argument order, as the little-endian bytes that
// append_reals writes.
std::string digest_of(const std::vector<double>& xs, double (*f)(double)) {
    std::vector<double> results(xs.size());
    std::transform(xs.begin(), xs.end(), results.begin(), f);
    std::vector<std::uint8_t> bytes;
    append_reals(bytes, results);
    return sha256_hex(bytes);
}

// The library's own functions, one signature for all three.
double call_exp(double v) { return std::exp(v); }
double call_log(double v) { return std::log(v); }
double call_cosh(double v) { return std::cosh(v); }

}  // namespace

PythonRandom::PythonRandom(std::uint32_t seed) {
    PythonSeed s{seed};
    mt_.seed(s);
}

double PythonRandom::random() {
    // The top 27 bits of the first draw and the top 26 bits of the second draw.
    const std::uint32_t a = mt_() >> 5;
    const std::uint32_t b = mt_() >> 6;
    // a * 2^26 + b is a 53-bit integer, and dividing it by 2^53 gives a value in [0, 1). For
    // example, a = 1 and b = 0 give 2^26 / 2^53 = 2^-27.
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

// The draw order must stay as it is. A draw added, removed or moved shifts every later argument,
// and then no digest equals its record.
std::map<std::string, std::string> libm_fingerprint() {
    PythonRandom rng(5);
    // Drawn in the Python runner's order: exp's arguments, then log's, then cosh's.
    std::vector<double> exp_args, log_args, cosh_args;
    append_uniform(exp_args, rng, -4.0, 4.0);
    append_uniform(exp_args, rng, -50.0, 50.0);
    // Wide log arguments: a mantissa in [1, 2) scaled by 2^e, where e runs from -34 to 33 because
    // the cast of 68 * r to int gives 0 to 67.
    for (std::size_t i = 0; i < kDraws; ++i) {
        const double mantissa = 1.0 + rng.random();
        const int exponent = static_cast<int>(68 * rng.random()) - 34;
        log_args.push_back(std::ldexp(mantissa, exponent));
    }
    // Arguments just around 1: an offset in [-0.5, 0.5) scaled by 2^-e with e from 0 to 39, so the
    // largest are 1 ± 0.5 and the smallest lie within 2^-40 of 1.
    for (std::size_t i = 0; i < kDraws; ++i) {
        const double offset = rng.random() - 0.5;
        const int exponent = -static_cast<int>(40 * rng.random());
        log_args.push_back(1.0 + std::ldexp(offset, exponent));
    }
    append_uniform(log_args, rng, 0.5, 2.0);
    append_uniform(cosh_args, rng, -4.0, 4.0);
    append_uniform(cosh_args, rng, -50.0, 50.0);

    return {{"exp", digest_of(exp_args, call_exp)},
            {"log", digest_of(log_args, call_log)},
            {"cosh", digest_of(cosh_args, call_cosh)}};
}

}  // namespace vrn::golden
