/*
 * Checks the ChaCha-based generator. It covers one raw block against a known answer, reference
 * streams for fixed seeds, and the mapping from a 64-bit seed to a 32-byte key. It also covers how
 * 64-bit draws pair 32-bit words, bounded draws, and distinct index sampling with its failure
 * message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "platform/internal_error.hpp"
#include "platform/rng.hpp"

namespace {

using vrn::Rng;

// RFC 8439 section 2.3.2: key 00 01 .. 1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
// Words 13-15 hold the nonce there; here word 13 is the counter's high half and 14-15 the stream.
TEST(Rng, ChaCha20BlockKnownAnswer) {
    std::array<std::uint32_t, 8> key{};
    for (std::uint32_t i = 0; i < 8; ++i) {
        // Packs bytes 4i to 4i+3 into word i, lowest byte first, so the key bytes run 00 to 1f in
        // order.
        key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
    }
    // The nonce's first word goes into the counter's high half, its second word 0x4a000000 is
    // passed as the stream value, and the third nonce word is zero.
    const std::uint64_t counter = 1 | (std::uint64_t{0x09000000} << 32);
    const std::array<std::uint32_t, 16> expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                                 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                                 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    // The block call takes the round count, here the full 20, while the seeded streams below use
    // 12.
    EXPECT_EQ(Rng::block(key, counter, 0x4a000000, 20), expected);
}

// Reference stream of seed 42 with 12 rounds: the seed expansion, the block layout, the counter
// running across blocks and the low-word-first pairing all show up in these values.
TEST(Rng, SeededStreamMatchesReference) {
    const std::uint64_t expected[] = {0x86cc7763222724a2, 0x8af00a133fad517d, 0xa2ef6071de5134d1,
                                      0x67e92d78fd7630b2, 0x08cab0dff8119fea, 0x6a3a9ca39e0f81a8,
                                      0xbcc7d8e8590878fb, 0xd9688d9b2f8eb737, 0x219b7e47a11c835e,
                                      0x00d5211f7aba3a1e};
    Rng rng = Rng::seed_from_u64(42);
    for (const std::uint64_t v : expected) EXPECT_EQ(rng.next_u64(), v);

    // Crossing from block 0 into block 1 continues the stream without a gap.
    Rng zero = Rng::seed_from_u64(0);
    // Seven draws use words 0 to 13; the eighth takes words 14 and 15, the last of block 0, and
    // the ninth takes the first two words of block 1.
    for (int i = 0; i < 7; ++i) zero.next_u64();
    EXPECT_EQ(zero.next_u64(), 0xcb30ce1ac9ff61c7u);
    EXPECT_EQ(zero.next_u64(), 0xbfd4a4ae9e0d7facu);
    EXPECT_EQ(zero.next_u64(), 0xf80c4de387b83854u);
}

TEST(Rng, SeedExpansionEqualsLittleEndianKey) {
    const std::uint32_t words[8] = {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                                    0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4};
    std::array<std::uint8_t, 32> bytes{};
    // Spreads each word into four bytes, lowest first, which is the inverse of the packing in the
    // known-answer test.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    Rng a = Rng::seed_from_u64(42);
    Rng b = Rng::from_key(bytes);
    // Forty words span two and a half 16-word blocks, so the seeded and keyed generators must
    // agree past a refill.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(Rng, U64IsTwoConsecutiveWordsLowFirst) {
    Rng words = Rng::seed_from_u64(7);
    Rng pairs = Rng::seed_from_u64(7);
    // An odd offset makes one pair straddle the refill of the block buffer.
    words.next_u32();
    pairs.next_u32();
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t low = words.next_u32();
        const std::uint64_t high = words.next_u32();
        EXPECT_EQ(pairs.next_u64(), low | high << 32);
    }
}

TEST(Rng, EqualSeedsGiveEqualStreams) {
    Rng a = Rng::seed_from_u64(123456789);
    Rng b = Rng::seed_from_u64(123456789);
    Rng c = Rng::seed_from_u64(123456790);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t va = a.next_u64();
        EXPECT_EQ(va, b.next_u64());
        differs = differs || va != c.next_u64();
    }
    EXPECT_TRUE(differs);
    EXPECT_EQ(Rng::seed_from_u64(5).sample_indices(1000, 10), Rng::seed_from_u64(5).sample_indices(1000, 10));
}

TEST(Rng, GenRangeStaysInBoundsAndCoversRange) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    Rng rng = Rng::seed_from_u64(1);
    for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{10},
                                  (std::uint64_t{1} << 63) + 1, max}) {
        for (int i = 0; i < 2000; ++i) ASSERT_LT(rng.gen_range(k), k);
    }
    std::vector<int> counts(6, 0);
    // 60000 draws over 6 values expect 10000 each with a standard deviation near 91, so the ±500
    // bounds sit more than five deviations out.
    for (int i = 0; i < 60000; ++i) ++counts[rng.gen_range(6)];
    for (const int c : counts) {
        EXPECT_GT(c, 9500);
        EXPECT_LT(c, 10500);
    }
    // A zero bound has no valid result and stops with an internal error.
    EXPECT_THROW(rng.gen_range(0), vrn::InternalError);
}

TEST(Rng, SampleIndicesDistinctInRange) {
    Rng rng = Rng::seed_from_u64(99);
    struct Case {
        std::uint64_t n, k;
    };
    // The cases cover drawing every index, drawing none, an empty range and a range of 2^30.
    for (const Case c : {Case{10, 10}, Case{10, 3}, Case{1, 1}, Case{5, 0}, Case{0, 0}, Case{1u << 30, 50}}) {
        const std::vector<std::uint64_t> s = rng.sample_indices(c.n, c.k);
        ASSERT_EQ(s.size(), c.k);
        EXPECT_EQ(std::set<std::uint64_t>(s.begin(), s.end()).size(), c.k);
        for (const std::uint64_t i : s) EXPECT_LT(i, c.n);
    }
    // Drawing all indices yields a permutation in random order, not the sorted one every time.
    bool shuffled = false;
    // A random permutation of 10 comes out sorted with chance 1 in 10!, and the test fails only if
    // all five tries are sorted.
    for (int t = 0; t < 5 && !shuffled; ++t) {
        const auto s = rng.sample_indices(10, 10);
        shuffled = !std::is_sorted(s.begin(), s.end());
    }
    EXPECT_TRUE(shuffled);
}

TEST(Rng, SampleMoreThanAvailableStops) {
    Rng rng = Rng::seed_from_u64(3);
    try {
        rng.sample_indices(3, 4);
        FAIL() << "expected an internal stop";
    } catch (const vrn::InternalError& e) {
        EXPECT_STREQ(e.what(), "Cannot sample 4 distinct indices out of 3");
    }
}

}  // namespace
