#pragma once
// SHA-256 of a byte string as 64 lowercase hex digits: the digest the reference records keep.
#include <cstdint>
#include <span>
#include <string>

namespace vrn::golden {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace vrn::golden
