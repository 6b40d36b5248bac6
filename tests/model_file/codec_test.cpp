// Model file encoding: exact byte layout, bit-exact round trips and every decoder error.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "model_file/model_file.hpp"
#include "platform/internal_error.hpp"

namespace vrn::model_file {
namespace {

// Infinite outer bounds are written as absent values rather than as stored reals.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One feature without split points: the smallest tensor a stage can hold.
GridTensor single_interval_tensor() {
    // With one feature and no split points there is one interval covering the whole line, encoded
    // as two absent bounds.
    GridTensor g;
    g.splits = {{}};
    g.observation_counts = {{7}};
    g.intervals = {{{-kInf, kInf}}};
    g.scaling = 1.0;
    g.backbone_values = {{2.0}};
    g.tilt_values = {{0.5}};
    g.lambda_plus = 1.5;
    g.lambda_minus = 0.25;
    return g;
}

StagePredictor minimal_stage() {
    StagePredictor s;
    s.primary_grid_tensor = single_interval_tensor();
    s.scaling_plus = 1.0;
    s.scaling_minus = 0.5;
    return s;
}

// A model using every field, with values a careless encoder would not keep.
Model rich_model() {
    // A quiet NaN with a non-default payload, used to check that NaN bits are preserved exactly.
    const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beefULL});
    GridTensor g;
    // The third feature has a split at +inf and an inverted interval (inf, -inf); both are
    // expected to round-trip unchanged.
    g.splits = {{-0.0, 1.0}, {}, {kInf}};
    // Includes the largest uint64 count.
    g.observation_counts = {{3, 4, 5}, {12}, {0, std::numeric_limits<std::uint64_t>::max()}};
    g.intervals = {{{-kInf, -0.0}, {-0.0, 1.0}, {1.0, kInf}}, {{-kInf, kInf}}, {{-kInf, kInf}, {kInf, -kInf}}};
    g.scaling = nan_payload;
    // 5e-324 is the smallest subnormal double.
    g.backbone_values = {{1.0, -0.0, 5e-324}, {kInf}, {2.0, 3.0}};
    g.tilt_values = {{0.0, -kInf, nan_payload}, {1e300}, {0.1, 0.2}};
    g.lambda_plus = -0.0;
    g.lambda_minus = std::numeric_limits<double>::quiet_NaN();

    StagePredictor a;
    a.grid_tensors = {g, single_interval_tensor()};
    a.primary_grid_tensor = g;
    // The indices are out of order and include 42, which is beyond the number of tensors.
    a.candidate_indices = std::vector<std::uint64_t>{1, 0, 42};
    a.aggregation_method = grid_tensor::Aggregation::GeometricMean;
    a.scaling_plus = nan_payload;
    a.scaling_minus = -0.0;
    a.energy = -kInf;

    StagePredictor b = minimal_stage();
    b.aggregation_method = grid_tensor::Aggregation::Mean;
    // Cleared optionals are encoded with a 0 tag and no payload.
    b.scaling_plus.reset();
    b.scaling_minus.reset();
    b.energy = 3.5;
    return {a, b};
}

// Least significant byte first, so 1 becomes 01 followed by seven zero bytes.
std::vector<std::uint8_t> le64(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// Returns "(decoded)" when nothing throws, so a missing error shows up as a string mismatch.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
    try {
        decode_model(bytes);
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST(ModelFileLayout, MinimalStageIs178BytesInFieldOrder) {
    const std::vector<std::uint8_t> bytes = encode_model({minimal_stage()});
    // The total is 8+8 for the counts, 16 splits, 24 observation counts, 24+2 intervals, 8
    // scaling, 24 backbone, 24 tilt, 16 lambdas, then 1+4+9+9+1 for the stage tail, which gives
    // 178.
    ASSERT_EQ(bytes.size(), 178u);
    EXPECT_EQ(encoded_size({minimal_stage()}), 178u);
    std::vector<std::uint8_t> expected;
    auto put = [&](const std::vector<std::uint8_t>& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    auto put_f64 = [&](double v) { put(le64(std::bit_cast<std::uint64_t>(v))); };
    put(le64(1));                                  // stage count
    put(le64(0));                                  // no bags
    put(le64(1)); put(le64(0));                    // splits: one feature, no points
    put(le64(1)); put(le64(1)); put(le64(7));      // observation counts
    put(le64(1)); put(le64(1)); put(le64(2));      // intervals: one entry of two bounds
    expected.push_back(0); expected.push_back(0);  // both bounds absent (infinite)
    put_f64(1.0);                                  // scaling
    put(le64(1)); put(le64(1)); put_f64(2.0);      // backbone
    put(le64(1)); put(le64(1)); put_f64(0.5);      // tilt
    put_f64(1.5); put_f64(0.25);                   // lambdas
    expected.push_back(0);                         // candidate indices absent
    // The aggregation index is four little-endian bytes; a stage that never sets it encodes index
    // 2.
    put({2, 0, 0, 0});                             // Combined
    expected.push_back(1); put_f64(1.0);           // scaling_plus
    expected.push_back(1); put_f64(0.5);           // scaling_minus
    expected.push_back(0);                         // energy absent
    EXPECT_EQ(bytes, expected);
}

TEST(ModelFileLayout, EmptyModelIsEightZeroBytes) {
    const std::vector<std::uint8_t> bytes = encode_model({});
    // An empty model is only a stage count of zero.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 0));
    EXPECT_TRUE(decode_model(bytes).empty());
}

TEST(ModelFileRoundTrip, EveryRealComesBackBitForBit) {
    const Model model = rich_model();
    const std::vector<std::uint8_t> bytes = encode_model(model);
    const Model back = decode_model(bytes);
    // Re-encoding compares every field, reals by bit pattern (NaN payloads, -0.0, infinities).
    EXPECT_EQ(encode_model(back), bytes);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back[0].primary_grid_tensor.scaling), 0x7ff8dead0000beefULL);
    EXPECT_TRUE(std::signbit(back[0].primary_grid_tensor.lambda_plus));
    // The inverted interval survives without being reordered.
    EXPECT_EQ(back[0].primary_grid_tensor.intervals[2][1], std::make_pair(kInf, -kInf));
    EXPECT_EQ(back[0].candidate_indices, (std::vector<std::uint64_t>{1, 0, 42}));
    EXPECT_EQ(back[0].aggregation_method, grid_tensor::Aggregation::GeometricMean);
    EXPECT_FALSE(back[1].scaling_plus.has_value());
    EXPECT_FALSE(back[1].candidate_indices.has_value());
    EXPECT_EQ(back[1].energy, 3.5);
}

TEST(ModelFileRoundTrip, AppendedBytesAreIgnored) {
    std::vector<std::uint8_t> bytes = encode_model(rich_model());
    const std::vector<std::uint8_t> clean = bytes;
    bytes.insert(bytes.end(), {0xff, 0x02, 0x00, 0x13});
    // Decoding stops after the last stage, so the trailing bytes leave no trace.
    EXPECT_EQ(encode_model(decode_model(bytes)), clean);
}

TEST(ModelFileIntervals, OuterBoundsAreStoredAbsent) {
    // Only the outer infinities become nullopt; inner bounds such as 1.0 are kept.
    const auto stored = intervals_to_optional_bounds({{{-kInf, 1.0}, {1.0, kInf}}, {{-kInf, kInf}}});
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0][0], (OptionalBounds{std::nullopt, 1.0}));
    EXPECT_EQ(stored[0][1], (OptionalBounds{1.0, std::nullopt}));
    EXPECT_EQ(stored[1][0], (OptionalBounds{std::nullopt, std::nullopt}));
    // Further bounds are dropped; fewer than two is an internal stop.
    EXPECT_EQ(optional_bounds_to_intervals({{{2.0, std::nullopt, 9.0}}})[0][0], std::make_pair(2.0, kInf));
    EXPECT_THROW(optional_bounds_to_intervals({{{2.0}}}), InternalError);
}

TEST(ModelFileErrors, EveryTruncationIsUnexpectedEnd) {
    const std::vector<std::uint8_t> bytes = encode_model(rich_model());
    // Every strict prefix, the empty one included, must give the same error.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        ASSERT_EQ(decode_error(cut), "io error: unexpected end of file") << "length " << len;
    }
}

TEST(ModelFileErrors, InvalidTagAndVariantTexts) {
    const std::vector<std::uint8_t> bytes = encode_model({minimal_stage()});
    std::vector<std::uint8_t> tag = bytes;
    // Byte 154 follows the lambdas; only 0 or 1 is a valid tag.
    tag[8 + 8 + 138] = 2;  // the candidate_indices tag
    EXPECT_EQ(decode_error(tag), "tag for enum is not valid, found 2");
    std::vector<std::uint8_t> variant = bytes;
    // Byte 155 is the low byte of the aggregation index, and 3 is one past the last of the three
    // variants.
    variant[8 + 8 + 138 + 1] = 3;  // the aggregation index
    EXPECT_EQ(decode_error(variant), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(ModelFileErrors, IntervalEntryWithOneBoundStopsInternally) {
    std::vector<std::uint8_t> bytes = encode_model({minimal_stage()});
    // 72 skips the two counts (16), splits (16), observation counts (24) and the interval list and
    // entry counts (16), landing on the entry's bound count.
    bytes[8 + 8 + 16 + 24 + 16] = 1;  // the bound count of the only interval entry
    // One bound reaches optional_bounds_to_intervals, which throws InternalError rather than
    // DecodeError.
    EXPECT_THROW(decode_model(bytes), InternalError);
}

TEST(ModelFileErrors, HugeStageCountFailsFastWithoutReserving) {
    std::vector<std::uint8_t> bytes = encode_model({minimal_stage()});
    // A count of 2^63 stages must hit the end of the data instead of allocating space for them
    // first.
    const std::vector<std::uint8_t> count = le64(std::uint64_t{1} << 63);
    std::copy(count.begin(), count.end(), bytes.begin());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decode_error(bytes), "io error: unexpected end of file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Reservations are capped at 131072 doubles, which is 1 MiB, while small counts pass through
    // unchanged.
    EXPECT_EQ(capped_reservation<double>(std::uint64_t{1} << 63), 131072u);
    EXPECT_EQ(capped_reservation<double>(3), 3u);
}

}  // namespace
}  // namespace vrn::model_file
