// Writer of the model file: exact size first, then one buffer written front to back.
#include <bit>
#include <cstring>
#include <limits>

#include "model_file/model_file.hpp"

namespace vrn::model_file {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The stored form of one interval: outer bounds (-inf, +inf) are written absent.
std::pair<std::optional<double>, std::optional<double>> stored_bounds(double lower, double upper) {
    // Only an exact infinity on its own side is dropped: a NaN compares false and stays present,
    // and +inf as a lower bound is kept. For example, (-inf, 2.5) becomes (absent, 2.5).
    return {lower <= -kInf ? std::nullopt : std::optional(lower), upper >= kInf ? std::nullopt : std::optional(upper)};
}

// Sizes and writers share one walk over the fields: Sink either counts or appends.
struct Sink {
    std::vector<std::uint8_t>* out = nullptr;  // null: count only
    std::size_t size = 0;

    // The size grows in both modes, so the counting pass and the writing pass over the same input
    // reach the same total.
    void bytes(const void* p, std::size_t n) {
        size += n;
        if (out != nullptr) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            out->insert(out->end(), b, b + n);
        }
    }
    // Low byte first: 0x0102 is written as 02 01 followed by six zero bytes.
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 8);
    }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 4);
    }
    void tag(bool present) {
        const std::uint8_t b = present ? 1 : 0;
        bytes(&b, 1);
    }
    // The raw bit pattern is stored, so -0.0, infinities and NaN payloads come back unchanged.
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    // A present value costs 9 bytes (tag 1, then eight), an absent one a single 0 byte.
    void optional_f64(const std::optional<double>& v) {
        tag(v.has_value());
        if (v) f64(*v);
    }
    // Outer count, then each inner count followed by its values: {{1.0, 2.0}, {}} takes 8 + 8 + 16
    // + 8 = 40 bytes.
    void f64_lists(const std::vector<std::vector<double>>& lists) {
        u64(lists.size());
        for (const auto& list : lists) {
            u64(list.size());
            for (double v : list) f64(v);
        }
    }
};

// The order of these calls is the stored layout of a grid tensor, so moving one changes the file
// format.
void write_grid_tensor(const GridTensor& g, Sink& s) {
    s.f64_lists(g.splits);
    s.u64(g.observation_counts.size());
    for (const auto& counts : g.observation_counts) {
        s.u64(counts.size());
        for (std::uint64_t c : counts) s.u64(c);
    }
    s.u64(g.intervals.size());
    for (const auto& feature : g.intervals) {
        s.u64(feature.size());
        for (const auto& [lower, upper] : feature) {
            const auto [low, high] = stored_bounds(lower, upper);
            // Each interval is written as a two-element list of optional bounds, the same shape as
            // an OptionalBounds entry.
            s.u64(2);
            s.optional_f64(low);
            s.optional_f64(high);
        }
    }
    s.f64(g.scaling);
    s.f64_lists(g.backbone_values);
    s.f64_lists(g.tilt_values);
    s.f64(g.lambda_plus);
    s.f64(g.lambda_minus);
}

void write_stage(const StagePredictor& st, Sink& s) {
    s.u64(st.grid_tensors.size());
    for (const auto& g : st.grid_tensors) write_grid_tensor(g, s);
    write_grid_tensor(st.primary_grid_tensor, s);
    // The count and the indices follow only when the tag is 1.
    s.tag(st.candidate_indices.has_value());
    if (st.candidate_indices) {
        s.u64(st.candidate_indices->size());
        for (std::uint64_t i : *st.candidate_indices) s.u64(i);
    }
    // The enum is stored as its numeric value in four bytes.
    s.u32(static_cast<std::uint32_t>(st.aggregation_method));
    s.optional_f64(st.scaling_plus);
    s.optional_f64(st.scaling_minus);
    s.optional_f64(st.energy);
}

void write_model(const Model& model, Sink& s) {
    s.u64(model.size());
    for (const auto& stage : model) write_stage(stage, s);
}

}  // namespace

// A Sink without an output vector walks the same fields and only adds up their lengths.
std::size_t encoded_size(const Model& model) {
    Sink counter;
    write_model(model, counter);
    return counter.size;
}

std::vector<std::uint8_t> encode_model(const Model& model) {
    std::vector<std::uint8_t> out;
    out.reserve(encoded_size(model));  // exactly once: the write pass never grows it
    Sink writer{&out};
    write_model(model, writer);
    return out;
}

// Appends after whatever out already holds, without reserving room first.
void encode_stage_predictor(const StagePredictor& stage, std::vector<std::uint8_t>& out) {
    Sink writer{&out};
    write_stage(stage, writer);
}

void encode_grid_tensor(const GridTensor& tensor, std::vector<std::uint8_t>& out) {
    Sink writer{&out};
    write_grid_tensor(tensor, writer);
}

// Applies the writer's rule, so the bounds returned match what write_grid_tensor stores for the
// same intervals.
std::vector<std::vector<OptionalBounds>> intervals_to_optional_bounds(
    const std::vector<std::vector<std::pair<double, double>>>& intervals) {
    std::vector<std::vector<OptionalBounds>> out;
    out.reserve(intervals.size());
    for (const auto& feature : intervals) {
        std::vector<OptionalBounds> entries;
        entries.reserve(feature.size());
        for (const auto& [lower, upper] : feature) {
            const auto [low, high] = stored_bounds(lower, upper);
            entries.push_back({low, high});
        }
        out.push_back(std::move(entries));
    }
    return out;
}

}  // namespace vrn::model_file
