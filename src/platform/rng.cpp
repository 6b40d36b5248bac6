/*
 * Implements the ChaCha-based generator. The key comes from a 64-bit seed or from 32 bytes. Each
 * refill computes one 16-word block for the current counter value, and next_u32 hands those words
 * out one at a time. next_u64, gen_range and sample_indices all draw through next_u32, so they
 * share one word stream. Results depend only on the key and on the order of calls, and changing
 * that order changes every later value.
 */
#include "platform/rng.hpp"

#include <bit>
#include <unordered_map>

#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn {
namespace {

using std::rotl;
using std::rotr;

// One mixing step on four of the sixteen state words, in place: each line updates one word by add,
// xor and rotate.
inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

// PCG32 output function: the key material is a pure function of the 64-bit seed.
std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed) {
    constexpr std::uint64_t mul = 6364136223846793005ull;
    constexpr std::uint64_t inc = 11634580027462260723ull;
    std::array<std::uint32_t, 8> key{};
    // Each of the eight key words comes from one more step of the 64-bit linear congruential
    // state, which starts at the seed.
    std::uint64_t state = seed;
    for (auto& word : key) {
        state = state * mul + inc;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<unsigned>(state >> 59);
        word = rotr(xorshifted, static_cast<int>(rot));  // the chunk's little-endian bytes read back as one word
    }
    return key;
}

}  // namespace

std::array<std::uint32_t, 16> Rng::block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                         std::uint64_t stream, int rounds) {
    // Words 0 to 3 are fixed constants, 4 to 11 the key, 12 and 13 the low and high halves of the
    // counter, and 14 and 15 those of the stream id.
    std::array<std::uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    input[14] = static_cast<std::uint32_t>(stream);
    input[15] = static_cast<std::uint32_t>(stream >> 32);
    std::array<std::uint32_t, 16> s = input;
    // Each pass does a column round and a diagonal round, so rounds counts single rounds: 12 gives
    // six passes, and an odd count is rounded up to a whole pass.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    // Adding the input back in is the last step of the block; each sum wraps modulo 2^32.
    for (int i = 0; i < 16; ++i) s[i] += input[i];
    return s;
}

Rng Rng::seed_from_u64(std::uint64_t seed) {
    Rng rng;
    rng.key_ = expand_seed(seed);
    return rng;
}

Rng Rng::from_key(const std::array<std::uint8_t, 32>& key) {
    Rng rng;
    for (std::size_t i = 0; i < 8; ++i) {
        // Bytes are read little-endian: bytes 01 02 03 04 give the word 0x04030201.
        rng.key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
                      static_cast<std::uint32_t>(key[4 * i + 2]) << 16 |
                      static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
    }
    return rng;
}

void Rng::refill() {
    // The stream id is always 0 and the round count always 12. The counter advances after each
    // block, so each refill uses a new counter value.
    buffer_ = block(key_, counter_, 0, 12);
    ++counter_;
    index_ = 0;
}

std::uint32_t Rng::next_u32() {
    // index_ starts at 16, so the first draw of a new generator fills the buffer from counter 0.
    if (index_ >= buffer_.size()) refill();
    return buffer_[index_++];
}

std::uint64_t Rng::next_u64() {
    // The first word drawn becomes the low half.
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | (high << 32);
}

std::uint64_t Rng::gen_range(std::uint64_t k) {
    if (k == 0) internal_stop("Cannot sample from an empty range");
    // Widening multiply; the low half below 2^64 mod k marks the few draws that would bias the
    // result, and only those are drawn again.
    const std::uint64_t threshold = (0 - k) % k;
    // threshold is 2^64 mod k, computed in 64-bit arithmetic. For k = 3 it is 1, so only a low
    // half of 0 forces a redraw. For any power of two it is 0, so no draw is ever rejected.
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * k;
        // The high half of the 128-bit product is floor(draw * k / 2^64), which is always below k.
        if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
    }
}

std::vector<std::uint64_t> Rng::sample_indices(std::uint64_t n, std::uint64_t k) {
    if (k > n) {
        internal_stop(fmt::format("Cannot sample {} distinct indices out of {}", fmt::plain(k), fmt::plain(n)));
    }
    // Partial Fisher-Yates shuffle over the virtual array 0 .. n-1; only displaced slots are stored,
    // so the cost follows k and not n.
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(k));
    std::unordered_map<std::uint64_t, std::uint64_t> displaced;
    displaced.reserve(static_cast<std::size_t>(2 * k));
    // slot gives the current value at a virtual position: its stored replacement, or the position
    // itself if it was never displaced.
    const auto slot = [&](std::uint64_t i) {
        const auto it = displaced.find(i);
        return it == displaced.end() ? i : it->second;
    };
    // Example for n = 5, k = 2: if the first j is 3, out gets 3 and slot 3 now holds 0; if the
    // next j is 3 again, out gets 0, so the result is [3, 0]. With k = 0 the result is empty.
    for (std::uint64_t i = 0; i < k; ++i) {
        // n - i is at least 1 here because i < k <= n, so gen_range never stops; j lies in [i, n).
        const std::uint64_t j = i + gen_range(n - i);
        const std::uint64_t picked = slot(j);
        // Only one side of the swap is stored: position j now holds what position i held, and
        // position i is never read again.
        displaced[j] = slot(i);
        out.push_back(picked);
    }
    return out;
}

}  // namespace vrn
