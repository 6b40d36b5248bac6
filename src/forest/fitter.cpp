/*
 * Fits a boosted model one epoch at a time. Each epoch fits a stage predictor to the current
 * residual, stores the stage's f+ and -f- as two new columns of a coefficient matrix, and
 * re-solves least squares of y on every column so far to rescale all stages. fit_boosted sets up
 * logging, builds one BoostedFitState and runs fit_epoch for e = 0, 1, ... in order, because the
 * column layout is indexed by e. Afterwards it derives the error and fitted values from the last
 * residual. With a database path, an event session is opened, then drained and flushed at the end,
 * and a guard clears the logging manager if the fit leaves early.
 */
#include "forest/fitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "forest/least_squares.hpp"
#include "forest/telemetry.hpp"
#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "logging/simple.hpp"
#include "platform/format.hpp"
#include "platform/element_count.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/fitter.hpp"
#include "stage_predictor/worker_pool.hpp"
#include "platform/saturate.hpp"

namespace vrn::forest {
namespace {

using grid_tensor::FitOutput;
using logging::Level;
using stage_predictor::mean_square;
using stage_predictor::StagePredictor;


// Clears LoggingManager when the fit leaves early, so a later fit starts without a stale sender.
struct ClearSenderOnExit {
    // True only while a session's sender is installed. fit_boosted disarms it after clearing on
    // the normal path, so clear runs once.
    bool armed = false;
    ~ClearSenderOnExit() {
        if (armed) logging::LoggingManager::clear();
    }
};

// Elements of C, n_rows x 2*epochs. A size past what any allocation can hold is a memory error;
// computed unchecked, a huge epoch count wraps to a small buffer that later epochs write past.
std::size_t coefficient_count(std::size_t rows, std::uint64_t epochs) {
    // E.g. 100000 rows and 5 epochs give 100000 * 5 * 2 = 1,000,000 elements.
    return element_count({rows, static_cast<std::size_t>(epochs), 2});
}

// Earlier stages are reported under their index j and the new stage under e, which becomes its
// index once it is appended. Every message carries the current epoch, and stages without a
// scaling_plus are skipped.
void send_epoch_scalings(const stage_predictor::Model& model, const StagePredictor& stage, std::uint64_t e) {
    for (std::size_t j = 0; j < model.size(); ++j) {
        if (model[j].scaling_plus) logging::send_epoch_scaling({j, *model[j].scaling_plus, e});
    }
    if (stage.scaling_plus) logging::send_epoch_scaling({e, *stage.scaling_plus, e});
}

}  // namespace

// E.g. n_iter 10 with decay 0.85 gives 8.5, which rounds to 9. Decay 0 gives 0, which is raised to
// 1.
std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay) {
    // std::round rounds halves away from zero.
    return std::max<std::uint64_t>(1, saturating_u64(std::round(static_cast<double>(n_iter) * decay)));
}

void fit_epoch(std::uint64_t e, BoostedFitState& s) {
    logging::with_epoch(e, [&] {
        VRN_LOG(Level::Info, kFitterTarget, fmt::format("Fitting epoch {}", fmt::plain(e)));
        // The decay compounds because s.sp keeps the reduced value: n_iter 10 with decay 0.85 runs
        // 10, 9, 8, 7 over the first four epochs.
        if (e > 0) s.sp.tg_params.n_iter = decayed_n_iter(s.sp.tg_params.n_iter, s.decay);

        // The stage is fitted to the residual, not to y. s.rng and s.workspace are shared by all
        // epochs.
        auto fitted = stage_predictor::fit_stage_predictor(s.x, VectorView::of(s.residual), s.sp, s.rng, s.workspace);
        StagePredictor stage = std::move(fitted.second);
        const stage_predictor::Components c = stage_predictor::predict_components(stage.primary_grid_tensor, s.x);

        const double e_plus = mean_square(c.f_plus, "f+ squared");
        const double e_minus = mean_square(c.f_minus, "f- squared");
        stage.energy = e_plus + e_minus;
        VRN_LOG(Level::Info, kFitterTarget,
                fmt::format("Energy of epoch {}: f+={}, f-={}, total={}", fmt::plain(e), fmt::fixed(e_plus, 6),
                            fmt::fixed(e_minus, 6), fmt::fixed(e_plus + e_minus, 6)));

        const std::size_t n = s.x.rows;
        // Column-major with stride n: epoch e fills columns 2e and 2e+1, e.g. e = 2 with n = 100
        // starts at offsets 400 and 500. Storing -f- makes the unit-weight sum of the two columns
        // equal f+ - f-.
        double* col_plus = s.coefficients.data() + (2 * e) * n;
        double* col_minus = col_plus + n;
        for (std::size_t i = 0; i < n; ++i) {
            col_plus[i] = c.f_plus[i];
            col_minus[i] = -c.f_minus[i];
        }
        // Only the first 2e+2 columns are filled so far, so the solve takes that leading block,
        // e.g. k = 2 at epoch 0. The later columns are still zero.
        const std::size_t k = static_cast<std::size_t>(2 * e + 2);
        const MatrixView leading{s.coefficients.data(), n, k, 1, static_cast<std::ptrdiff_t>(n)};
        const std::optional<std::vector<double>> w = solve_least_squares(leading, s.y);

        std::vector<double> residual(n);
        if (w) {
            VRN_LOG(Level::Info, kFitterTarget,
                    fmt::format("New projected weights (two-tensor mode): {}", array_debug(*w)));
            // Weights come in pairs per stage: w[2j] scales f+ and w[2j+1] scales the stored -f-
            // of stage j. Every earlier stage is rescaled each epoch, not only the new one.
            for (std::size_t j = 0; j < s.model.size(); ++j) {
                s.model[j].scaling_plus = (*w)[2 * j];
                s.model[j].scaling_minus = (*w)[2 * j + 1];
            }
            stage.scaling_plus = (*w)[2 * e];
            stage.scaling_minus = (*w)[2 * e + 1];
            // y - C w, each row's product summed over the columns in order.
            std::vector<double> fitted_y(n, 0.0);
            for (std::size_t j = 0; j < k; ++j) {
                const double* col = s.coefficients.data() + j * n;
                for (std::size_t i = 0; i < n; ++i) fitted_y[i] = fitted_y[i] + col[i] * (*w)[j];
            }
            for (std::size_t i = 0; i < n; ++i) residual[i] = s.y[i] - fitted_y[i];
        } else {
            // On failure the earlier stages keep their previous scalings, and the new stage gets
            // none.
            VRN_LOG(Level::Warn, kFitterTarget,
                    std::string("OLS solve failed for OrthogonalGreedy, falling back to unscaled predictions"));
            // The new stage enters unscaled: the previous residual minus f+ - f-.
            for (std::size_t i = 0; i < n; ++i) residual[i] = s.residual[i] - (c.f_plus[i] - c.f_minus[i]);
        }
        const double err = mean_square(residual, "squared residuals");

        // Both sends happen before the stage is moved into the model at the end of the epoch,
        // because they read it.
        if (s.session) send_epoch_scalings(s.model, stage, e);
        s.residual = std::move(residual);
        if (s.session) log_combined_grid(&s.session->writer, stage, e, &c.f_plus, &c.f_minus);
        VRN_LOG(Level::Info, kFitterTarget, fmt::format("Epoch {}, error: {}", fmt::plain(e), fmt::debug(err)));
        s.model.push_back(std::move(stage));
    });
}

std::pair<stage_predictor::Model, FitOutput> fit_boosted(const MatrixView& x, const VectorView& y,
                                                         const grid_tensor::VRNBoostedParams& params) {
    // Logging set-up runs on every call, so the log level follows this call's params.
    logging::install_simple_logger();
    logging::set_max_level(logging::level_from_name(params.log_level));
    // A worker-count setting read while the log was still off is reported now.
    stage_predictor::report_worker_setting();
    VRN_LOG(Level::Info, kFitterTarget,
            fmt::format("Fitting boosted model with hyperparameters: {}", params.debug_string()));

    ClearSenderOnExit guard;
    // The braces follow BoostedFitState's member order; the five empty ones are residual,
    // coefficients, model, session and workspace. sp is a copy, so decaying n_iter leaves params
    // unchanged.
    BoostedFitState s{x, y, params.sp_params, params.decay, Rng::seed_from_u64(params.seed), {}, {}, {}, {}, {}};
    s.session = open_logging_session(params.visualdb_path, params, x.rows, x.cols);
    // Armed only when a session exists, so a fit without a database never clears the manager.
    guard.armed = s.session.has_value();
    s.residual.resize(y.size);
    for (std::size_t i = 0; i < y.size; ++i) s.residual[i] = y[i];
    // The whole matrix is zeroed once, before the first epoch.
    s.coefficients.assign(coefficient_count(x.rows, params.epochs), 0.0);

    for (std::uint64_t e = 0; e < params.epochs; ++e) fit_epoch(e, s);

    // The error is the mean squared final residual over x.rows, and y_hat is y minus that
    // residual.
    double sq = 0.0;
    for (double r : s.residual) sq = sq + r * r;
    FitOutput out;
    out.error = sq / static_cast<double>(x.rows);
    out.y_hat.resize(y.size);
    for (std::size_t i = 0; i < y.size; ++i) out.y_hat[i] = y[i] - s.residual[i];
    out.residuals = s.residual;

    // Drains first so the events sent during the fit reach the writer. Clearing then removes the
    // sender, and disarming the guard stops it from clearing a second time.
    if (s.session) {
        logging::drain_events(*s.session);
        logging::LoggingManager::clear();
        guard.armed = false;
        flush_logging_session(s.session->writer);
    }
    return {std::move(s.model), std::move(out)};
}

}  // namespace vrn::forest
