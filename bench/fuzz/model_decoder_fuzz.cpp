// libFuzzer target for the model-file decoder: any byte string either decodes or fails with a
// decoder error or an internal stop; whatever decodes survives an encode/decode round trip
// unchanged and can be predicted with (or stops internally when its lists disagree).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model_file/model_file.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vrn;
    model_file::Model model;
    try {
        model = model_file::decode_model({data, size});
    } catch (const model_file::DecodeError&) {
        return 0;
    } catch (const InternalError&) {
        return 0;
    }
    // Stored forms are canonical after one decode (extra bounds dropped, infinite bounds absent).
    const std::vector<std::uint8_t> once = model_file::encode_model(model);
    if (model_file::encode_model(model_file::decode_model(once)) != once) std::abort();

    const double x[] = {0.0, -1.5, 2.0, 1e300, -0.0, 3.25, 0.5, 7.0, -2.0, 1.0, 0.25, 4.0};
    for (std::size_t cols : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        try {
            const auto y = stage_predictor::predict_boosted(model, MatrixView::row_major(x, 4, cols));
            if (y.size() != 4) std::abort();
        } catch (const InternalError&) {
        }
    }
    return 0;
}
