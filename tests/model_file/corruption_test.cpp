// A byte flip anywhere in a small model file either fails with one of the decoder's error texts
// (or the internal stop of an interval entry with fewer than two bounds), or loads a model that
// encodes back to exactly the bytes it was decoded from: the damaged file less its ignored tail.
// So an encoder and a decoder that drift apart show up at the first field they disagree on.
// Whatever loads is also predicted with; run under the address sanitizer this shows that
// nothing reads out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <string>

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

bool is_decoder_text(const std::string& what) {
    static const std::regex texts(
        "io error: unexpected end of file"
        "|tag for enum is not valid, found [0-9]+"
        "|invalid value: integer `[0-9]+`, expected variant index 0 <= i < 3");
    return std::regex_match(what, texts);
}

bool is_short_interval_stop(const std::string& what) {
    static const std::regex text("interval entry holds [01] bound\\(s\\); index 1 is out of range");
    return std::regex_match(what, text);
}

enum class Outcome { Loaded, Failed };

// Checks the property for one damaged file and says which way it went.
Outcome load_check_and_predict(const std::vector<std::uint8_t>& bytes) {
    Model model;
    try {
        model = decode_model(bytes);
    } catch (const DecodeError& e) {
        EXPECT_TRUE(is_decoder_text(e.what())) << e.what();
        return Outcome::Failed;
    } catch (const InternalError& e) {
        EXPECT_TRUE(is_short_interval_stop(e.what())) << e.what();
        return Outcome::Failed;
    }
    const std::vector<std::uint8_t> saved = encode_model(model);
    EXPECT_TRUE(saved.size() <= bytes.size() && std::equal(saved.begin(), saved.end(), bytes.begin()))
        << "the loaded model saves back to other bytes than it was read from";
    const std::vector<double> x = {0.2, 1.0, 0.9, -3.0, 0.5, 0.5};
    try {
        const std::vector<double> y = stage_predictor::predict_boosted(model, MatrixView::row_major(x.data(), 3, 2));
        EXPECT_EQ(y.size(), 3u);
    } catch (const InternalError&) {
        // A flip that makes the lists disagree surfaces here.
    }
    return Outcome::Loaded;
}

TEST(ModelFileCorruption, EveryByteFlipFailsWithADecoderTextOrSavesBackToTheBytesItWasReadFrom) {
    const std::vector<std::uint8_t> bytes = encode_model(small_fitted_like_model());
    int loaded = 0, failed = 0;
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
        for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
            std::vector<std::uint8_t> flipped = bytes;
            flipped[offset] ^= mask;
            SCOPED_TRACE("byte " + std::to_string(offset) + " xor " + std::to_string(mask));
            (load_check_and_predict(flipped) == Outcome::Loaded ? loaded : failed)++;
        }
    }
    // Both branches of the property are exercised: flipped reals still load, flipped counts and
    // tags mostly do not.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vrn::model_file
