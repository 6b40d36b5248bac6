#pragma once
// The C math library's fingerprint, as the Python runner takes it: SHA-256 of exp, log and cosh
// on fixed arguments drawn by Python's random.Random(5), over the ranges the fits call them on.
// A fit's outputs are compared with the record whose fingerprint equals this process's.
#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace vrn::golden {

// Python's random.Random(seed).random() for 0 <= seed < 2^32: the same Mersenne Twister state as
// Python's seeding, 53 bits from two draws.
class PythonRandom {
public:
    explicit PythonRandom(std::uint32_t seed);
    double random();

private:
    std::mt19937 mt_;
};

// Function name -> SHA-256 of its little-endian results, taken in this process (glibc picks its
// variant per process).
std::map<std::string, std::string> libm_fingerprint();

}  // namespace vrn::golden
