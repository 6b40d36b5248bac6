#pragma once
// ChaCha stream generator with 12 rounds, keyed by expanding a 64-bit seed with the PCG32
// output function. Every draw depends only on the stream, so fits replay from their seed.
#include <array>
#include <cstdint>
#include <vector>

namespace vrn {

class Rng {
public:
    static Rng seed_from_u64(std::uint64_t seed);
    // Key of 32 bytes, counter and stream start at zero.
    static Rng from_key(const std::array<std::uint8_t, 32>& key);

    std::uint32_t next_u32();
    std::uint64_t next_u64();
    // Uniform integer in [0, k); k must be positive (an internal stop otherwise).
    std::uint64_t gen_range(std::uint64_t k);
    // k distinct indices out of 0 .. n-1, in the order drawn; an internal stop when k > n.
    std::vector<std::uint64_t> sample_indices(std::uint64_t n, std::uint64_t k);

    // One ChaCha block for a key, 64-bit block counter and 64-bit stream id (exposed for tests).
    static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                               std::uint64_t stream, int rounds);

private:
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, 16> buffer_{};
    std::size_t index_ = 16;  // next word of buffer_ to hand out; 16 means refill
    void refill();
};

}  // namespace vrn
