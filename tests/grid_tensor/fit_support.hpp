#pragma once
// Shared fixtures of the fit tests: owned row-major data with views, an initialised fitting
// state built from it, an in-place event step, and a capture of the log records a test produces.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "grid_tensor/params.hpp"
#include "grid_tensor/reducer.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"
#include "logging/log.hpp"
#include "support/recording_logger.hpp"
#include "platform/array.hpp"

namespace vrn::grid_tensor::testing {

struct Data {
    std::vector<double> x;  // row-major
    std::vector<double> y;
    std::size_t rows = 0;
    std::size_t cols = 0;
    MatrixView xv() const { return MatrixView::row_major(x.data(), rows, cols); }
    VectorView yv() const { return VectorView::of(y); }
};

// Column j of row i is f(i, j); the target of row i is g(i).
template <class F, class G>
Data make_data(std::size_t rows, std::size_t cols, F f, G g) {
    Data d;
    d.rows = rows;
    d.cols = cols;
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) d.x.push_back(f(i, j));
        d.y.push_back(g(i));
    }
    return d;
}

// A state after the statistics setup and the candidate ranges, as the fit loop has it before
// its first iteration. `d` must outlive the state.
inline GridTensorState initialised_state(const Data& d, const SplitStrategyParams& split = BestSplit{},
                                         const RefinementStrategyParams& loss = {}) {
    GridTensorState state(d.xv(), d.yv());
    state = init_statistics(refinement_strategy(loss), std::move(state));
    return candidate_ranges(std::move(state), split);
}

// Applies an event to `s` with the default refinement and best split. By reference, so that in
// apply(s, split_at(s, ...)) the event is formed before the state moves, in either argument order.
inline void apply(GridTensorState& s, StateEvent e) {
    s = apply_event(std::move(s), std::move(e), RefinementStrategy{}, BestSplit{});
}

// Every test process shares one recording logger; a Capture scope raises the level to debug
// and collects the records until it ends.
using CaptureLogger = vrn::testing::RecordingLogger;
using vrn::testing::LogLine;

class Capture {
public:
    explicit Capture(logging::Level level = logging::Level::Debug) : saved_(logging::max_level()) {
        CaptureLogger::instance().take();
        logging::set_max_level(level);
    }
    ~Capture() { logging::set_max_level(saved_); }
    std::vector<LogLine> lines() { return CaptureLogger::instance().take(); }
    // Messages of one target, in order.
    std::vector<std::string> messages(const std::string& target) {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.target == target) out.push_back(l.message);
        }
        return out;
    }

private:
    logging::Level saved_;
};

}  // namespace vrn::grid_tensor::testing
