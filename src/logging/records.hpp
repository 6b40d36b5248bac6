#pragma once
// Training-event records: plain values that carry one event each from where it happens (a
// grid-tensor fit on a worker thread, the stage fit, the boosted fit) to the event writer.
// Each owns its lists and texts and travels by move.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vrn::logging {

using Bytes = std::vector<std::uint8_t>;

// Kind of an applied grid change; the writer stores it as text.
enum class SplitAction : std::uint8_t { Split = 0, Resplit = 1, Merge = 2 };

inline const char* action_text(SplitAction action) {
    switch (action) {
        case SplitAction::Split: return "split";
        case SplitAction::Resplit: return "resplit";
        case SplitAction::Merge: return "merge";
    }
    return "split";
}

// One sample's state after a split event (values narrowed to f32 to keep big lists small).
struct ResidualUpdate {
    std::uint32_t sample_id = 0;
    float residual = 0.0f;
    std::optional<float> y_hat;
};

struct SplitEventRecord {
    std::uint64_t iter_no = 0;
    SplitAction action = SplitAction::Split;
    std::uint64_t col = 0;
    std::uint64_t left_interval_idx = 0;
    std::optional<double> split_value;
    std::optional<double> update_a;
    std::optional<double> update_b;
    std::optional<std::uint64_t> left_count;
    std::optional<std::uint64_t> right_count;
    std::optional<double> gain;
    std::optional<double> err_before;
    std::optional<double> err_after;
    std::uint64_t n_cells_after = 0;
    std::vector<ResidualUpdate> residuals;
};

// One feature's intervals at one iteration. `data`: n lower bounds, n upper bounds, then the
// displayed values, each an f64 in little-endian order.
struct ComponentStateRecord {
    std::uint64_t iter_no = 0;
    std::uint64_t col = 0;
    Bytes data;
    std::uint64_t intervals_count = 1;
    std::optional<Bytes> backbone_data;
    std::optional<Bytes> tilt_data;
    std::optional<double> lambda_plus;
    std::optional<double> lambda_minus;
};

struct ComponentStats {
    double min_val = 0.0;
    double max_val = 0.0;
    double mean_val = 0.0;
    double std_val = 0.0;
    double p25 = 0.0;
    double p50 = 0.0;
    double p75 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    std::uint64_t n_samples = 0;
};

struct CombinedGridRecord {
    std::uint64_t epoch = 0;
    std::optional<double> energy;
    std::optional<double> scaling;
    std::optional<double> scaling_plus;
    std::optional<double> scaling_minus;
    std::string grid_json;
    std::optional<std::vector<double>> f_plus;
    std::optional<std::vector<double>> f_minus;
};

struct EpochScalingRecord {
    std::uint64_t epoch = 0;
    double scaling = 0.0;
    std::uint64_t optimization_epoch = 0;
};

// (tree_id, score) of one bag considered by a stage's aggregation.
using Candidate = std::pair<std::uint64_t, double>;

struct CombinationChoiceRecord {
    std::uint64_t epoch = 0;
    std::string method;
    std::optional<std::uint64_t> best_index;
    std::vector<Candidate> candidates;
};

// A grid-tensor fit's record, buffered before its epoch and tree are known.
using FitLogRecord = std::variant<SplitEventRecord, ComponentStateRecord>;

struct FStatsEntry {
    ComponentStats f_plus;
    std::uint64_t iter_no = 0;
    ComponentStats f_minus;
};

struct FitLogBuffer {
    std::vector<FitLogRecord> records;
    std::vector<FStatsEntry> f_stats;
    // Whether split events carry their residual lists: only a writer that stores them needs the
    // memory, one entry per sample of the interval cut, held to the end of the fit.
    bool residuals = false;
};

// The eight kinds of event on the channel.
struct SplitEvent {
    SplitEventRecord record;
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
};

struct ComponentState {
    ComponentStateRecord record;
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
};

struct EpochTrainingError {
    std::uint64_t epoch = 0;
    double err = 0.0;
    bool is_test = false;
};

struct TreeTrainingError {
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
    double err = 0.0;
    bool is_test = false;
};

struct FComponentStats {
    ComponentStats f_plus;
    ComponentStats f_minus;
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
    std::uint64_t iter_no = 0;
};

struct CombinationChoice {
    std::uint64_t epoch = 0;
    std::string method;
    std::optional<std::uint64_t> best_index;
    std::vector<Candidate> candidates;
};

struct CombinedGrid {
    CombinedGridRecord record;
};

struct EpochScaling {
    EpochScalingRecord record;
};

using LogEvent = std::variant<SplitEvent, ComponentState, EpochTrainingError, TreeTrainingError,
                              FComponentStats, CombinationChoice, CombinedGrid, EpochScaling>;

}  // namespace vrn::logging
