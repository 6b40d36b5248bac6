#pragma once
// The model file: the boosted model's stage list in a fixed-width little-endian encoding, every
// real with its exact bit pattern. No header, version or checksum; bytes after the last field
// are ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "grid_tensor.hpp"
#include "stage_predictor.hpp"

namespace vrn::model_file {

using grid_tensor::GridTensor;
using stage_predictor::Model;
using stage_predictor::StagePredictor;

// A file that does not decode; what() is the decoder's error text.
class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
};

// One interval entry as stored: an absent lower bound is -inf, an absent upper bound +inf.
using OptionalBounds = std::vector<std::optional<double>>;

// Encoded bytes of the model, sized exactly in a first pass and written in a second.
std::vector<std::uint8_t> encode_model(const Model& model);
std::size_t encoded_size(const Model& model);
void encode_stage_predictor(const StagePredictor& stage, std::vector<std::uint8_t>& out);
void encode_grid_tensor(const GridTensor& tensor, std::vector<std::uint8_t>& out);

std::vector<std::vector<OptionalBounds>> intervals_to_optional_bounds(
    const std::vector<std::vector<std::pair<double, double>>>& intervals);
// Stops with an internal error for an entry with fewer than two bounds.
std::vector<std::vector<std::pair<double, double>>> optional_bounds_to_intervals(
    const std::vector<std::vector<OptionalBounds>>& bounds);

// Decodes from the front of `bytes`; throws DecodeError for a file that does not decode.
Model decode_model(std::span<const std::uint8_t> bytes);

// Room reserved up front for a list of declared length `count`: at most 1 MiB of elements, so a
// damaged count costs no huge allocation before the data run out.
template <class T>
std::size_t capped_reservation(std::uint64_t count) {
    constexpr std::uint64_t cap = (std::uint64_t{1} << 20) / sizeof(T);
    return static_cast<std::size_t>(count < cap ? count : cap);
}

}  // namespace vrn::model_file
