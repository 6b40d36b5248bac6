/*
 * The records nest: VRNBoostedParams holds a StagePredictorParams, which holds a GridTensorParams,
 * which holds one split strategy alternative and a RefinementStrategyParams. Every field has a
 * default initializer, so a value-initialized record is complete. to_json and debug_string write
 * the whole tree.
 */
#pragma once
// Nested parameter records of a boosted fit, with their defaults, their compact JSON text and
// their multi-line debug text.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace vrn::grid_tensor {

struct RandomSplit {
    std::uint64_t split_try = 10;
    double colsample_bytree = 1.0;
    std::uint64_t min_interval_samples = 1;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

struct BestSplit {
    std::uint64_t min_interval_samples = 1;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

struct TopKSplits {
    std::uint64_t top_k = 1;
    bool must_fill_all_k = false;
    std::uint64_t min_interval_samples = 1;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

// Variant index 0, 1, 2 in this order.
using SplitStrategyParams = std::variant<RandomSplit, BestSplit, TopKSplits>;

// loss_kind_name gives "Huber" for Huber and "L2" for every other value.
enum class LossKind : std::uint8_t { L2 = 0, Huber = 1 };

// aggregation_name names each enumerator, and any value outside the three also prints as
// "Combined".
enum class Aggregation : std::uint8_t { Mean = 0, GeometricMean = 1, Combined = 2 };

struct RefinementStrategyParams {
    LossKind kind = LossKind::L2;
    double alpha = 0.0;
    double tilt_tau = 0.01;
    double tilt_rho = 0.0;
    double prior_sample_size = 0.0;
    // Defaults to positive infinity; both text writers pass it to their real-number formatting.
    double update_clamp = std::numeric_limits<double>::infinity();
};

struct GridTensorParams {
    std::uint64_t n_iter = 25;
    SplitStrategyParams split_strategy_params = RandomSplit{};
    RefinementStrategyParams refinement_strategy_params{};
    // Absent by default. JSON writes it as null and the debug text as None.
    std::optional<std::uint16_t> max_bins{};
};

struct StagePredictorParams {
    std::uint64_t n_trees = 100;
    GridTensorParams tg_params{};
    double similarity_threshold = 0.0;
    Aggregation aggregation_method = Aggregation::Combined;
};

struct VRNBoostedParams {
    std::uint64_t epochs = 5;
    double decay = 1.0;
    StagePredictorParams sp_params{};
    std::uint64_t seed = 42;
    std::string log_level = "info";
    std::optional<std::string> visualdb_path{};

    // All member defaults apply: for example epochs 5, seed 42, log_level "info", 100 trees, 25
    // iterations and a RandomSplit with split_try 10.
    static VRNBoostedParams defaults() { return {}; }
    std::string to_json() const;
    std::string debug_string() const;
};

// Both take the record by value and return the modified copy, leaving the argument untouched.
VRNBoostedParams with_log_level(VRNBoostedParams params, const std::string& level);
VRNBoostedParams with_visualdb_path(VRNBoostedParams params, const std::string& path);

// Fields shared by every split strategy variant.
std::uint64_t min_interval_samples(const SplitStrategyParams& s);
double min_split_loss(const SplitStrategyParams& s);

const char* loss_kind_name(LossKind k);
const char* aggregation_name(Aggregation a);

}  // namespace vrn::grid_tensor
