// VRN.fit and GridTensor.fit: argument conversion, parameter records and the core fits.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "convert.hpp"
#include "forest/fitter.hpp"
#include "grid_tensor/fit.hpp"
#include "methods.hpp"
#include "objects.hpp"
#include "platform/finite.hpp"
#include "platform/format.hpp"
#include "platform/rng.hpp"

namespace vrn::py {

namespace {

using namespace grid_tensor;

// A null slot means the argument was not given and takes the fallback. An explicit None still goes
// to the converter, so for example decay=None fails in to_real with a TypeError.
template <class T>
T arg_or(PyObject* obj, const char* name, T fallback, T (*convert)(PyObject*, const char*)) {
    return obj == nullptr ? fallback : convert(obj, name);
}

// Larger targets overflow the pair system into a constant or non-finite model; 1e70 stays far
// below that overflow for any row count memory holds, and far above any physical quantity.
constexpr double kLargestTarget = 1e70;

// Inputs the fits cannot take are refused on the caller's arrays, before any copy or fitting:
// shapes the fits would stop on internally, and targets that would turn the whole fit into NaN.
void check_fit_inputs(const MatrixView& x, const VectorView& y) {
    // Zero rows are refused; zero columns are not checked here.
    if (x.rows == 0) raise(PyExc_ValueError, "x must contain at least one row");
    if (y.size != x.rows) {
        raise(PyExc_ValueError, "y has " + std::to_string(y.size) + " elements but x has " + std::to_string(x.rows) +
                                    " rows; they must be equal");
    }
    // Only y is scanned for non-finite values, and the first offending index is reported.
    if (const std::optional<std::size_t> i = first_non_finite(y)) {
        raise(PyExc_ValueError, fmt::format("y must be finite; y[{}] is {}", fmt::plain(*i), fmt::plain(y[*i])));
    }
    if (const std::optional<std::size_t> i = first_beyond(y, kLargestTarget)) {
        raise(PyExc_ValueError, fmt::format("y[{}] = {} is too large to fit; rescale y below 1e70 in magnitude",
                                            fmt::plain(*i), fmt::json_real(y[*i])));
    }
}

using NamedReals = std::initializer_list<std::pair<const char*, double>>;

// A NaN parameter fails every comparison it reaches, so the fit would quietly run as another one:
// a constant model, one iteration in each later epoch, every column searched or an early stop.
void check_not_nan(NamedReals reals) {
    // Only NaN is refused here; infinities pass, and check_finite refuses them for the names given
    // to it.
    for (const auto& [name, value] : reals) {
        if (std::isnan(value)) raise(PyExc_ValueError, std::string(name) + " must not be NaN");
    }
}

// An infinite penalty leaves no split a usable gain, so the fit would come out constant as if it
// had learnt.
void check_finite(NamedReals reals) {
    for (const auto& [name, value] : reals) {
        if (std::isinf(value)) raise(PyExc_ValueError, std::string(name) + " must be finite");
    }
}

enum class SplitKind { Random, Best, TopK };

// The match is exact and case-sensitive; any other text raises ValueError listing the valid names.
SplitKind parse_split_strategy(const std::string& text) {
    if (text == "random") return SplitKind::Random;
    if (text == "best_split") return SplitKind::Best;
    if (text == "top_k") return SplitKind::TopK;
    raise(PyExc_ValueError, "Unknown split_strategy: '" + text + "'. Valid: 'random', 'best_split', 'top_k'");
}

LossKind parse_refinement_strategy(const std::string& text) {
    if (text == "l2") return LossKind::L2;
    if (text == "huber") return LossKind::Huber;
    raise(PyExc_ValueError, "Unknown refinement_strategy: '" + text + "'. Valid: 'l2', 'huber'");
}

// Example: verbosity 0 gives "off", 2 "debug" and 3 "trace"; 1 and every value from 4 to 255 give
// "info".
const char* log_level_name(std::uint8_t verbosity) {
    switch (verbosity) {
        case 0: return "off";
        case 2: return "debug";
        case 3: return "trace";
        default: return "info";
    }
}

// The (model object, FitResult object) pair; the model object is made first.
Ref fit_tuple(Ref model_object, FitResultValue result) {
    // The model object already exists as an argument, so if building the result object throws, its
    // Ref releases the model.
    Ref result_object = new_fit_result(std::move(result));
    std::vector<Ref> items;
    items.push_back(std::move(model_object));
    items.push_back(std::move(result_object));
    return tuple_of(std::move(items));
}

}  // namespace

// Work proceeds in stages: binding, conversion of every argument in parameter order, strategy
// parsing, NaN and finiteness checks, input-shape checks, contiguous copies, the parameter record,
// then the fit. Type errors therefore surface before value errors, and those before any copying or
// fitting. Only x, y and epochs are required.
PyObject* vrn_fit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{{"VRN", "fit"},
                                       {"x",
                                        "y",
                                        "epochs",
                                        "decay",
                                        "n_trees",
                                        "n_iter",
                                        "split_try",
                                        "colsample_bytree",
                                        "alpha",
                                        "complexity_penalty",
                                        "min_split_loss",
                                        "min_interval_samples",
                                        "refinement_strategy",
                                        "prior_sample_size",
                                        "update_clamp",
                                        "tilt_tau",
                                        "tilt_rho",
                                        "split_strategy",
                                        "top_k",
                                        "must_fill_all_k",
                                        "similarity_threshold",
                                        "bagged",
                                        "seed",
                                        "verbosity",
                                        "visualdb"},
                                       3};
        // a[i] follows the order of params.names, so adding or moving a name there shifts every
        // index below.
        auto a = bind_arguments(params, args, kwargs);
        // x_arg and y_arg must stay alive until the fit returns, because contiguous may hand back
        // views into their buffers.
        ArrayBorrow x_arg = to_matrix(a[0], "x");
        ArrayBorrow y_arg = to_vector(a[1], "y");
        const std::uint64_t epochs = to_u64(a[2], "epochs");
        const double decay = arg_or(a[3], "decay", 1.0, to_real);
        const std::uint64_t n_trees = arg_or<std::uint64_t>(a[4], "n_trees", 10, to_u64);
        const std::uint64_t n_iter = arg_or<std::uint64_t>(a[5], "n_iter", 10, to_u64);
        const std::uint64_t split_try = arg_or<std::uint64_t>(a[6], "split_try", 10, to_u64);
        const double colsample_bytree = arg_or(a[7], "colsample_bytree", 0.8, to_real);
        const double alpha = arg_or(a[8], "alpha", 0.0, to_real);
        const double complexity_penalty = arg_or(a[9], "complexity_penalty", 0.0, to_real);
        const double min_split_loss = arg_or(a[10], "min_split_loss", 0.0, to_real);
        const std::uint64_t min_interval_samples = arg_or<std::uint64_t>(a[11], "min_interval_samples", 1, to_u64);
        const std::string refinement_strategy = arg_or<std::string>(a[12], "refinement_strategy", "l2", to_text);
        const double prior_sample_size = arg_or(a[13], "prior_sample_size", 0.0, to_real);
        const double update_clamp =
            arg_or(a[14], "update_clamp", std::numeric_limits<double>::infinity(), to_real);
        const double tilt_tau = arg_or(a[15], "tilt_tau", 0.01, to_real);
        const double tilt_rho = arg_or(a[16], "tilt_rho", 0.0, to_real);
        const std::string split_strategy = arg_or<std::string>(a[17], "split_strategy", "random", to_text);
        const std::uint64_t top_k = arg_or<std::uint64_t>(a[18], "top_k", 10, to_u64);
        const bool must_fill_all_k = arg_or(a[19], "must_fill_all_k", true, to_bool);
        const double similarity_threshold = arg_or(a[20], "similarity_threshold", 0.0, to_real);
        arg_or(a[21], "bagged", false, to_bool);  // accepted and checked, but has no effect
        const std::uint64_t seed = arg_or<std::uint64_t>(a[22], "seed", 42, to_u64);
        const std::uint8_t verbosity = arg_or<std::uint8_t>(a[23], "verbosity", 1, to_u8);
        const std::optional<std::string> visualdb =
            arg_or<std::optional<std::string>>(a[24], "visualdb", std::nullopt, to_optional_text);

        // Parsing happens after all conversions, so a wrong type in any argument is reported
        // before an unknown strategy name.
        const SplitKind split_kind = parse_split_strategy(split_strategy);
        const LossKind loss = parse_refinement_strategy(refinement_strategy);
        check_not_nan({{"decay", decay},
                       {"colsample_bytree", colsample_bytree},
                       {"alpha", alpha},
                       {"min_split_loss", min_split_loss},
                       {"tilt_tau", tilt_tau},
                       {"tilt_rho", tilt_rho},
                       {"similarity_threshold", similarity_threshold}});
        // update_clamp defaults to infinity, so it is not in this list.
        check_finite({{"alpha", alpha}, {"tilt_tau", tilt_tau}, {"tilt_rho", tilt_rho}});
        // An empty name opens a private temporary database that is deleted at close: nothing kept.
        if (visualdb && visualdb->empty()) raise(PyExc_ValueError, "visualdb must not be empty");
        // The checks run on the caller's views, before any contiguous copy is made.
        check_fit_inputs(x_arg.matrix(), y_arg.vector());
        const ContiguousMatrix x = contiguous(x_arg.matrix());
        const ContiguousVector y = contiguous(y_arg.vector());

        // Fields not assigned below keep the values from defaults().
        VRNBoostedParams p = VRNBoostedParams::defaults();
        p.epochs = epochs;
        p.decay = decay;
        p.seed = seed;
        p.sp_params.n_trees = n_trees;
        p.sp_params.similarity_threshold = similarity_threshold;
        GridTensorParams& tg = p.sp_params.tg_params;
        tg.n_iter = n_iter;
        // The fields are set in aggregate order: loss, alpha, tilt_tau, tilt_rho,
        // prior_sample_size, update_clamp.
        tg.refinement_strategy_params = {loss, alpha, tilt_tau, tilt_rho, prior_sample_size, update_clamp};
        // Each strategy receives only its own values. split_try and colsample_bytree reach the fit
        // only for "random", and top_k and must_fill_all_k only for "top_k", though all of them
        // were converted and checked above.
        switch (split_kind) {
            case SplitKind::Random:
                tg.split_strategy_params =
                    RandomSplit{split_try, colsample_bytree, min_interval_samples, min_split_loss, complexity_penalty};
                break;
            case SplitKind::Best:
                tg.split_strategy_params = BestSplit{min_interval_samples, min_split_loss, complexity_penalty};
                break;
            case SplitKind::TopK:
                tg.split_strategy_params =
                    TopKSplits{top_k, must_fill_all_k, min_interval_samples, min_split_loss, complexity_penalty};
                break;
        }
        // The log level and the optional database path are applied last, each through a helper
        // that returns the updated record.
        p = with_log_level(std::move(p), log_level_name(verbosity));
        if (visualdb) p = with_visualdb_path(std::move(p), *visualdb);

        // A stop inside the fit is thrown as an exception, and guarded turns it into InternalError
        // or another Python exception.
        auto [model, output] = forest::fit_boosted(x.view, y.view, p);
        FitResultValue result = fit_result_from_output(std::move(output));
        // release() hands the tuple's reference to the interpreter, so the local Ref does not drop
        // it.
        return fit_tuple(new_vrn(std::move(model)), std::move(result)).release();
    });
}

// This fit takes five required arguments and always splits randomly. It fixes min_interval_samples
// at 1 and min_split_loss at 0, uses default refinement parameters, and clears max_bins.
PyObject* grid_tensor_fit(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{
            {"GridTensor", "fit"}, {"x", "y", "n_iter", "split_try", "colsample_bytree", "complexity_penalty", "seed"}, 5};
        auto a = bind_arguments(params, args, kwargs);
        ArrayBorrow x_arg = to_matrix(a[0], "x");
        ArrayBorrow y_arg = to_vector(a[1], "y");
        const std::uint64_t n_iter = to_u64(a[2], "n_iter");
        const std::uint64_t split_try = to_u64(a[3], "split_try");
        const double colsample_bytree = to_real(a[4], "colsample_bytree");
        const double complexity_penalty = arg_or(a[5], "complexity_penalty", 0.0, to_real);
        const std::uint64_t seed = arg_or<std::uint64_t>(a[6], "seed", 42, to_u64);

        // Only colsample_bytree is checked for NaN here; complexity_penalty passes unchecked.
        check_not_nan({{"colsample_bytree", colsample_bytree}});
        check_fit_inputs(x_arg.matrix(), y_arg.vector());
        const ContiguousMatrix x = contiguous(x_arg.matrix());
        const ContiguousVector y = contiguous(y_arg.vector());

        GridTensorParams p;
        p.n_iter = n_iter;
        p.split_strategy_params = RandomSplit{split_try, colsample_bytree, 1, 0.0, complexity_penalty};
        p.refinement_strategy_params = RefinementStrategyParams{};
        p.max_bins.reset();
        // The generator is built from the seed here, rather than coming from a parameter record as
        // in VRN.fit.
        Rng rng = Rng::seed_from_u64(seed);
        auto [output, tensor] = fit_grid_tensor(x.view, y.view, p, rng);
        FitResultValue result = fit_result_from_output(std::move(output));
        return fit_tuple(new_grid_tensor(std::move(tensor)), std::move(result)).release();
    });
}

}  // namespace vrn::py
