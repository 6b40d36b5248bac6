/*
 * Checks that the product of an extent list is 1 for no extents and 0 when any extent is 0, and
 * that it throws std::bad_alloc past a double vector's max_size.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

#include "platform/element_count.hpp"

namespace {

TEST(ElementCount, ProductEmptyExtentsAndOverflow) {
    const std::size_t limit = std::vector<double>().max_size();
    EXPECT_EQ(vrn::element_count({}), 1u);
    EXPECT_EQ(vrn::element_count({3, 4, 2}), 24u);
    EXPECT_EQ(vrn::element_count({std::size_t{1} << 59, 0}), 0u);  // empty next to huge
    EXPECT_EQ(vrn::element_count({limit}), limit);
    EXPECT_THROW(vrn::element_count({limit, 2}), std::bad_alloc);
    EXPECT_THROW(vrn::element_count({std::size_t{1} << 32, std::size_t{1} << 32}), std::bad_alloc);  // wraps to 0
}

}  // namespace
