#pragma once
// The C math library's fingerprint, as the Python runner takes it: SHA-256 of exp, log and cosh
// on fixed arguments drawn by Python's random.Random(5), over the ranges the fits call them on.
// A fit's outputs are compared with the record whose fingerprint equals this process's.
#include <map>
#include <string>

namespace vrn::golden {

// Function name -> SHA-256 of its little-endian results, taken in this process (glibc picks its
// variant per process).
std::map<std::string, std::string> libm_fingerprint();

}  // namespace vrn::golden
