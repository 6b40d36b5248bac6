#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/page_advice.hpp"

namespace {

// The advice covers whole pages, so it also reaches the neighbours of a list that shares its
// first or last page; it must leave every byte of them, and of the list itself, as it was.
TEST(PageAdvice, ChangesNoContents) {
    std::vector<std::uint64_t> block(1 << 20);
    std::iota(block.begin(), block.end(), std::uint64_t{7});
    // An unaligned stretch inside the block, with written neighbours on both sides.
    vrn::advise_fill(block.data() + 3, (block.size() - 10) * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], i + 7) << i;
}

TEST(PageAdvice, MakeRoomKeepsAListThatFitsAndEmptiesOneThatDoesNot) {
    std::vector<double> fits(100, 1.5);
    fits.reserve(1 << 18);
    vrn::make_room(fits, 1 << 18);
    EXPECT_EQ(fits.size(), 100u);
    EXPECT_EQ(fits[99], 1.5);

    std::vector<double> small(10, 2.5);
    vrn::make_room(small, 1 << 18);
    EXPECT_TRUE(small.empty());
    EXPECT_GE(small.capacity(), std::size_t{1} << 18);
    small.assign(1 << 18, 3.5);
    EXPECT_EQ(small.back(), 3.5);
}

}  // namespace
