// A byte flip anywhere in a small model file: the file decodes or fails with a decoder error or
// an internal stop, and whatever decodes can be predicted with or stops internally. Run under
// the address sanitizer this also shows that nothing reads out of bounds.
#include <gtest/gtest.h>

#include <limits>

#include "model_file/model_file.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor.hpp"

namespace vrn::model_file {
namespace {

Model small_fitted_like_model() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    GridTensor g;
    g.splits = {{0.5}, {}};
    g.observation_counts = {{3, 4}, {7}};
    g.intervals = {{{-inf, 0.5}, {0.5, inf}}, {{-inf, inf}}};
    g.backbone_values = {{1.0, 2.0}, {1.5}};
    g.tilt_values = {{0.1, -0.2}, {0.0}};
    g.lambda_plus = 1.0;
    g.lambda_minus = 0.5;
    StagePredictor s;
    s.grid_tensors = {g};
    s.primary_grid_tensor = g;
    s.candidate_indices = std::vector<std::uint64_t>{0};
    s.scaling_plus = 1.0;
    s.scaling_minus = 1.0;
    return {s};
}

enum class Outcome { Loaded, DecodeFailed, InternalStop };

Outcome try_load_and_predict(const std::vector<std::uint8_t>& bytes) {
    Model model;
    try {
        model = decode_model(bytes);
    } catch (const DecodeError&) {
        return Outcome::DecodeFailed;
    } catch (const InternalError&) {
        return Outcome::InternalStop;
    }
    const std::vector<double> x = {0.2, 1.0, 0.9, -3.0, 0.5, 0.5};
    try {
        const std::vector<double> y = stage_predictor::predict_boosted(model, MatrixView::row_major(x.data(), 3, 2));
        EXPECT_EQ(y.size(), 3u);
    } catch (const InternalError&) {
        // A flip that makes the lists disagree surfaces here.
    }
    return Outcome::Loaded;
}

TEST(ModelFileCorruption, EveryByteFlipLoadsOrFailsCleanly) {
    const std::vector<std::uint8_t> bytes = encode_model(small_fitted_like_model());
    int loaded = 0, failed = 0;
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
        for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
            std::vector<std::uint8_t> flipped = bytes;
            flipped[offset] ^= mask;
            (try_load_and_predict(flipped) == Outcome::Loaded ? loaded : failed)++;
        }
    }
    // Flipped reals still decode; flipped counts and tags mostly do not.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vrn::model_file
