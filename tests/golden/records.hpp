#pragma once
// The reference records (golden.json), shared with the Python runner: per C math library variant,
// the fingerprint of its exp, log and cosh and the length and SHA-256 of every output.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vrn::golden {

struct OutputRecord {
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct VariantRecord {
    std::map<std::string, std::string> libm;  // function name -> SHA-256 of its results
    std::map<std::string, OutputRecord> outputs;
};

// Appends the bytes the records hash for reals: each value's little-endian bit pattern.
void append_reals(std::vector<std::uint8_t>& out, const std::vector<double>& values);

// Variant name -> record; throws std::runtime_error for a file that is not such a record file.
std::map<std::string, VariantRecord> read_records(const std::string& path);

}  // namespace vrn::golden
