// Reader of the model file: field by field from the front of the bytes, with capped reservations.
#include <bit>
#include <limits>

#include "model_file/model_file.hpp"
#include "platform/internal_error.hpp"

namespace vrn::model_file {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads the bytes front to back with a single cursor. Every read checks the bounds first, so short
// input throws DecodeError instead of reading past the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t u64() { return little_endian(8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
    double f64() { return std::bit_cast<double>(u64()); }
    bool tag() {
        // One byte: 0 means absent or false, 1 means present or true, and any other value is
        // rejected.
        const std::uint8_t t = static_cast<std::uint8_t>(little_endian(1));
        if (t > 1) throw DecodeError("tag for enum is not valid, found " + std::to_string(t));
        return t == 1;
    }
    std::optional<double> optional_f64() { return tag() ? std::optional(f64()) : std::nullopt; }

    // A list: the declared count, then `element` once per entry, with the reservation capped.
    template <class T, class F>
    std::vector<T> list(F element) {
        const std::uint64_t count = u64();
        std::vector<T> out;
        // The reservation goes through capped_reservation and does not use count directly. Entries
        // are then read one at a time, so a count larger than the data ends in the end-of-file
        // DecodeError.
        out.reserve(capped_reservation<T>(count));
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(element());
        return out;
    }

private:
    std::uint64_t little_endian(std::size_t n) {
        // Compared as remaining bytes: pos_ never exceeds the size, so the subtraction cannot wrap
        // the way pos_ + n could.
        if (bytes_.size() - pos_ < n) throw DecodeError("io error: unexpected end of file");
        std::uint64_t v = 0;
        // Little-endian: for n = 2, the bytes 0x34 then 0x12 give 0x1234.
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::vector<std::vector<double>> decode_f64_lists(Reader& r) {
    return r.list<std::vector<double>>([&] { return r.list<double>([&] { return r.f64(); }); });
}

std::vector<std::vector<OptionalBounds>> decode_intervals(Reader& r) {
    return r.list<std::vector<OptionalBounds>>([&] {
        // Three levels: one list per feature, one list per interval entry, and one optional bound
        // per element.
        return r.list<OptionalBounds>([&] { return r.list<std::optional<double>>([&] { return r.optional_f64(); }); });
    });
}

grid_tensor::Aggregation decode_aggregation(Reader& r) {
    const std::uint32_t index = r.u32();
    // Only indices 0 to 2 name a variant; for example, 3 throws before the cast.
    if (index > 2) {
        throw DecodeError("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < 3");
    }
    return static_cast<grid_tensor::Aggregation>(index);
}

GridTensor decode_grid_tensor(Reader& r) {
    // The order of these reads is the file layout, so reordering them changes which bytes feed
    // which field.
    GridTensor g;
    g.splits = decode_f64_lists(r);
    g.observation_counts =
        r.list<std::vector<std::uint64_t>>([&] { return r.list<std::uint64_t>([&] { return r.u64(); }); });
    // Optional bounds are turned into closed pairs here, so a GridTensor never holds missing
    // bounds.
    g.intervals = optional_bounds_to_intervals(decode_intervals(r));
    g.scaling = r.f64();
    g.backbone_values = decode_f64_lists(r);
    g.tilt_values = decode_f64_lists(r);
    g.lambda_plus = r.f64();
    g.lambda_minus = r.f64();
    return g;
}

std::vector<GridTensor> decode_grid_tensors(Reader& r) {
    return r.list<GridTensor>([&] { return decode_grid_tensor(r); });
}

StagePredictor decode_stage_predictor(Reader& r) {
    StagePredictor s;
    s.grid_tensors = decode_grid_tensors(r);
    s.primary_grid_tensor = decode_grid_tensor(r);
    // The candidate list is present only when the tag is 1; otherwise the field keeps its default.
    if (r.tag()) s.candidate_indices = r.list<std::uint64_t>([&] { return r.u64(); });
    s.aggregation_method = decode_aggregation(r);
    s.scaling_plus = r.optional_f64();
    s.scaling_minus = r.optional_f64();
    s.energy = r.optional_f64();
    return s;
}

Model decode_stage_predictors(Reader& r) {
    return r.list<StagePredictor>([&] { return decode_stage_predictor(r); });
}

}  // namespace

std::vector<std::vector<std::pair<double, double>>> optional_bounds_to_intervals(
    const std::vector<std::vector<OptionalBounds>>& bounds) {
    std::vector<std::vector<std::pair<double, double>>> out;
    out.reserve(bounds.size());
    for (const auto& feature : bounds) {
        std::vector<std::pair<double, double>> entries;
        entries.reserve(feature.size());
        for (const auto& entry : feature) {
            // An entry needs a lower and an upper bound. Fewer stops the process instead of
            // throwing DecodeError, so callers of decode_model cannot catch it.
            if (entry.size() < 2) {
                internal_stop("interval entry holds " + std::to_string(entry.size()) +
                              " bound(s); index 1 is out of range");
            }
            // Bounds beyond the first two are dropped.
            entries.emplace_back(entry[0].value_or(-kInf), entry[1].value_or(kInf));
        }
        out.push_back(std::move(entries));
    }
    return out;
}

Model decode_model(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    // Decoding ends after the last predictor; trailing bytes are not checked.
    return decode_stage_predictors(r);
}

}  // namespace vrn::model_file
