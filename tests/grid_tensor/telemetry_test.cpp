/*
 * Tests of the fit's telemetry: summary statistics of the f components, the split-event records a
 * FitLogBuffer collects as splits, resplits and merges are applied, and per-column component-state
 * records. They also cover the events a whole fit sends through an installed logging channel. The
 * Channel helper installs a sender in LoggingManager for one test and drains the receiver.
 * fit_in_context runs a seeded fit inside optional epoch and tree-id contexts, which the events
 * need. Further tests follow the events into an SQLite writer, and check that missing context or a
 * closed channel only warns while the fit's result stays the same.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "grid_tensor/fit.hpp"
#include "grid_tensor/logging_helpers.hpp"
#include "grid_tensor/reducer.hpp"
#include "logging/channel.hpp"
#include "logging/context.hpp"
#include "logging/manager.hpp"
#include "logging/session.hpp"
#include "logging/sqlite_logger.hpp"
#include "logging/sql_reader.hpp"
#include "fit_support.hpp"

namespace vrn::grid_tensor {
namespace {

using testing::apply;
using testing::Capture;
using testing::Data;
using testing::initialised_state;
using testing::make_data;

// The log target under which the helpers warn about dropped or unsent events.
constexpr const char* kHelpers = "vrn::grid_tensor::logging_helpers";
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads each 8-byte group as a little-endian double, with byte k + 7 the most significant; a
// trailing group shorter than 8 bytes is dropped.
std::vector<double> decode(const logging::Bytes& bytes) {
    std::vector<double> out;
    for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        std::uint64_t bits = 0;
        for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[k + static_cast<std::size_t>(b)];
        out.push_back(std::bit_cast<double>(bits));
    }
    return out;
}

TEST(Telemetry, QuantilesAndComponentStats) {
    // Quantiles interpolate linearly between sorted values at position q * (n - 1). For 1, 2, 3, 4
    // and q = 0.25 that is position 0.75, which gives 1.75.
    EXPECT_EQ(quantile({3, 1, 2, 4}, 0.5), 2.5);
    EXPECT_EQ(quantile({3, 1, 2, 4}, 0.25), 1.75);
    EXPECT_EQ(quantile({7}, 0.99), 7.0);
    EXPECT_EQ(quantile({4, 8}, 1.0), 8.0);
    EXPECT_TRUE(std::isnan(quantile({}, 0.5)));

    // The first list gives the plus statistics and the second the minus statistics. The standard
    // deviation divides by n: deviations from 2.5 square to 2.25, 0.25, 0.25, 2.25, which sum to
    // 5, so the variance is 1.25. p99 sits at position 2.97, which gives 3.97.
    const auto [plus, minus] = compute_f_component_stats({1, 2, 3, 4}, {});
    EXPECT_EQ(plus.min_val, 1.0);
    EXPECT_EQ(plus.max_val, 4.0);
    EXPECT_EQ(plus.mean_val, 2.5);
    EXPECT_EQ(plus.std_val, std::sqrt(1.25));
    EXPECT_EQ(plus.p50, 2.5);
    EXPECT_NEAR(plus.p99, 3.97, 1e-12);
    EXPECT_EQ(plus.n_samples, 4u);
    // An empty list keeps the starting extremes of +inf and -inf and a mean of 0, with NaN spread
    // and quantiles.
    EXPECT_EQ(minus.min_val, kInf);
    EXPECT_EQ(minus.max_val, -kInf);
    EXPECT_EQ(minus.mean_val, 0.0);
    EXPECT_TRUE(std::isnan(minus.std_val));
    EXPECT_TRUE(std::isnan(minus.p25));
    EXPECT_EQ(minus.n_samples, 0u);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN entry is left out of the minimum and maximum.
    const auto [with_nan, unused] = compute_f_component_stats({2, nan, -1}, {});
    EXPECT_EQ(with_nan.min_val, -1.0);
    EXPECT_EQ(with_nan.max_val, 2.0);
}

// 20 rows whose column-0 values are a permutation of 0..19, so sorted position p holds value p.
Data twenty_rows() {
    // 7 and 20 share no factor, so (7 * i) % 20 takes every value 0..19 exactly once. Column 1
    // repeats 0..4, and the target is 3 cos(i).
    return make_data(
        20, 2, [](std::size_t i, std::size_t j) { return j == 0 ? static_cast<double>((7 * i) % 20) : static_cast<double>(i % 5); },
        [](std::size_t i) { return std::cos(static_cast<double>(i)) * 3.0; });
}

Split split_at(const GridTensorState& s, std::uint64_t c, std::uint64_t p) {
    // Takes as the range holding p the first one whose end passes p, then builds the Split from
    // the statistics stored at p.
    std::uint64_t r = 0;
    while (s.candidate_runs[c][r].start + s.candidate_runs[c][r].length <= p) ++r;
    return Split{s.stats.left_pairs[c][p], s.stats.right_pairs[c][p], c, s.stats.gains[c][p], r, p};
}

const logging::SplitEventRecord& last_record(const GridTensorState& s) {
    // Reads the newest record, which the tests expect to be a split-event record.
    return std::get<logging::SplitEventRecord>(s.fit_log->records.back());
}

void expect_residual_entries(const GridTensorState& s, const logging::SplitEventRecord& r, std::uint64_t lo,
                             std::uint64_t hi) {
    ASSERT_EQ(r.residuals.size(), hi - lo);
    for (std::uint64_t p = lo; p < hi; ++p) {
        const auto& e = r.residuals[p - lo];
        const std::uint64_t sample = s.stats.sorted->order[0][p];
        EXPECT_EQ(e.sample_id, sample);
        EXPECT_EQ(e.residual, static_cast<float>(s.residual[sample]));
        EXPECT_EQ(e.y_hat, static_cast<float>(s.scaled_prediction[sample]));
    }
}

TEST(Telemetry, SplitResplitAndMergeRecords) {
    const Data d = twenty_rows();
    GridTensorState s = initialised_state(d);
    // Turning residuals on makes each record carry residual entries for the interval it cuts.
    s.fit_log = logging::FitLogBuffer{};
    s.fit_log->residuals = true;
    s.iteration = 3;
    const double err_before = s.error;
    // Sorted position p holds value p, so a split at position 5 has split value 5.0 and leaves 5
    // samples on the left and 15 on the right.
    const Split first = split_at(s, 0, 5);
    apply(s, first);
    {
        const auto& r = last_record(s);
        EXPECT_EQ(r.iter_no, 3u);
        EXPECT_EQ(r.action, logging::SplitAction::Split);
        EXPECT_EQ(r.col, 0u);
        EXPECT_EQ(r.left_interval_idx, 0u);
        EXPECT_EQ(r.split_value, 5.0);
        // The logged updates are each new interval's backbone times cosh of its tilt, left then
        // right.
        EXPECT_EQ(r.update_a, s.backbone[0][0] * std::cosh(s.tilt[0][0]));
        EXPECT_EQ(r.update_b, s.backbone[0][1] * std::cosh(s.tilt[0][1]));
        EXPECT_EQ(r.left_count, 5u);
        EXPECT_EQ(r.right_count, 15u);
        EXPECT_EQ(r.gain, first.gain);
        EXPECT_EQ(r.err_before, err_before);
        // The error after is the error before minus the chosen gain.
        EXPECT_EQ(r.err_after, err_before - first.gain);
        EXPECT_EQ(r.n_cells_after, 2u);
        // The first split cuts the one interval that covers all 20 positions, so every position is
        // logged.
        expect_residual_entries(s, r, 0, 20);
    }
    apply(s, split_at(s, 0, 15));
    // Position 9 falls inside the middle interval [5, 15), which gives left interval index 1, and
    // the split list stays sorted.
    apply(s, split_at(s, 0, 9));
    ASSERT_EQ(s.split_positions[0], (std::vector<std::uint64_t>{5, 9, 15}));
    EXPECT_EQ(last_record(s).left_interval_idx, 1u);
    EXPECT_EQ(last_record(s).n_cells_after, 4u);

    // Resplits interval 1 at position 9 using the resplit statistics stored for that interval. Its
    // counts are 9 - 5 and 15 - 9, and only the ten samples of [5, 15) are logged.
    apply(s, Resplit{s.stats.resplit_left_pairs[0][1], s.stats.resplit_right_pairs[0][1], 0,
                                    s.stats.resplit_gains[0][1], 1, 9});
    {
        const auto& r = last_record(s);
        EXPECT_EQ(r.action, logging::SplitAction::Resplit);
        EXPECT_EQ(r.left_interval_idx, 1u);
        EXPECT_EQ(r.split_value, 9.0);
        EXPECT_EQ(r.left_count, 4u);
        EXPECT_EQ(r.right_count, 6u);
        EXPECT_TRUE(r.update_b);
        expect_residual_entries(s, r, 5, 15);
    }
    // A merge with gain 0.25 at left interval index 2 removes the split at 15, joining [9, 15) and
    // [15, 20) and leaving three cells; its record has no right update.
    apply(s, Merge{0, 0.25, 2, 15});
    {
        const auto& r = last_record(s);
        EXPECT_EQ(r.action, logging::SplitAction::Merge);
        EXPECT_EQ(r.left_interval_idx, 2u);
        EXPECT_FALSE(r.update_b);
        EXPECT_EQ(r.gain, 0.25);
        EXPECT_EQ(r.left_count, 6u);   // 15 - 9
        EXPECT_EQ(r.right_count, 5u);  // 20 - 15
        EXPECT_EQ(r.n_cells_after, 3u);
    }
    // Three splits, one resplit and one merge make five records.
    EXPECT_EQ(s.fit_log->records.size(), 5u);
}

TEST(Telemetry, ComponentStatesOfUnsplitAndSplitColumns) {
    const Data d = twenty_rows();
    GridTensorState s = initialised_state(d);
    apply(s, split_at(s, 0, 6));
    apply(s, split_at(s, 0, 12));

    // A column without splits gets no interval data, but it still carries its backbone and tilt as
    // encoded doubles and a count of one interval.
    const auto unsplit = std::get<logging::ComponentStateRecord>(component_state_record(s, 1, 4));
    EXPECT_EQ(unsplit.iter_no, 4u);
    EXPECT_EQ(unsplit.col, 1u);
    EXPECT_TRUE(unsplit.data.empty());
    EXPECT_EQ(unsplit.intervals_count, 1u);
    EXPECT_EQ(decode(*unsplit.backbone_data), s.backbone[1]);
    EXPECT_EQ(decode(*unsplit.tilt_data), s.tilt[1]);
    EXPECT_EQ(unsplit.lambda_plus, s.lambda_plus);
    EXPECT_EQ(unsplit.lambda_minus, s.lambda_minus);

    const auto split = std::get<logging::ComponentStateRecord>(component_state_record(s, 0, 4));
    EXPECT_EQ(split.intervals_count, 3u);
    // With splits at 6 and 12, the data holds 9 doubles: lower bounds -inf, 6, 12, then upper
    // bounds 6, 12, +inf, then each interval's backbone times cosh of its tilt.
    ASSERT_EQ(split.data.size(), 72u);
    const auto v = decode(split.data);
    EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 6), (std::vector<double>{-kInf, 6.0, 12.0, 6.0, 12.0, kInf}));
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(v[6 + k], s.backbone[0][k] * std::cosh(s.tilt[0][k]));

    std::optional<logging::FitLogBuffer> none;
    // With no buffer both recorders return none. With a buffer they add either a record per
    // column, or one f-statistics entry covering all 20 samples.
    EXPECT_FALSE(record_component_states(none, s, 1));
    EXPECT_FALSE(record_f_component_stats(none, s, 1));
    const auto buf = record_component_states(logging::FitLogBuffer{}, s, 1);
    EXPECT_EQ(buf->records.size(), 2u);
    const auto stats = record_f_component_stats(logging::FitLogBuffer{}, s, 7);
    ASSERT_EQ(stats->f_stats.size(), 1u);
    EXPECT_EQ(stats->f_stats[0].iter_no, 7u);
    EXPECT_EQ(stats->f_stats[0].f_plus.n_samples, 20u);
}

// An installed channel for the length of a test; the receiver can be dropped to close it.
struct Channel {
    // Optional, so a test can reset it and close the channel while the sender stays installed.
    std::optional<logging::EventReceiver> receiver;
    // The flag tells LoggingManager whether the writer wants residual lists, and the next test
    // shows that this decides whether the fit builds them.
    explicit Channel(bool residuals = false) {
        auto [tx, rx] = logging::make_event_channel();
        logging::LoggingManager::install(std::move(tx), residuals);
        receiver.emplace(std::move(rx));
    }
    // Clears the installed sender so the next test starts without a channel; after this,
    // wants_residuals reads false.
    ~Channel() { logging::LoggingManager::clear(); }
    std::vector<logging::LogEvent> drain() {
        // Takes events until none is pending, without waiting.
        std::vector<logging::LogEvent> out;
        while (auto e = receiver->try_recv()) out.push_back(std::move(*e));
        return out;
    }
};

std::pair<FitOutput, GridTensor> fit_in_context(const Data& d, const GridTensorParams& p, bool epoch, bool tree) {
    // A fixed seed makes repeated fits comparable, which the residual test relies on when it
    // compares two runs.
    Rng rng = Rng::seed_from_u64(1);
    auto run = [&] { return fit_grid_tensor(d.xv(), d.yv(), p, rng); };
    // Epoch 3 and tree id 5 are set around the fit only when asked, so a test can leave out either
    // context.
    auto with_tree = [&] { return tree ? logging::with_tree_id(5, run) : run(); };
    return epoch ? logging::with_epoch(3, with_tree) : with_tree();
}

// Runs the best-split strategy for n_iter iterations, with every other parameter at its default.
std::pair<FitOutput, GridTensor> fit_in_context(const Data& d, std::uint64_t n_iter, bool epoch, bool tree) {
    GridTensorParams p;
    p.n_iter = n_iter;
    p.split_strategy_params = BestSplit{};
    return fit_in_context(d, p, epoch, tree);
}

TEST(Telemetry, EmittedEventsOfAFitInOrder) {
    const Data d = twenty_rows();
    Channel channel;
    const auto [out, g] = fit_in_context(d, 2, true, true);
    const auto events = channel.drain();
    // per iteration: split event, two component states; then two final states; then two f-stats
    const std::vector<std::size_t> kinds = {0, 1, 1, 0, 1, 1, 1, 1, 4, 4};
    ASSERT_EQ(events.size(), kinds.size());
    for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_EQ(events[k].index(), kinds[k]) << k;
    const auto& s0 = std::get<logging::SplitEvent>(events[0]);
    EXPECT_EQ(s0.epoch, 3u);
    EXPECT_EQ(s0.tree_id, 5u);
    // The first iteration's split event carries iteration 0 and both context values.
    EXPECT_EQ(s0.record.iter_no, 0u);
    EXPECT_EQ(std::get<logging::SplitEvent>(events[3]).record.iter_no, 1u);
    EXPECT_EQ(std::get<logging::ComponentState>(events[4]).record.iter_no, 1u);
    for (std::size_t j = 0; j < 2; ++j) {
        const auto& fin = std::get<logging::ComponentState>(events[6 + j]);
        EXPECT_EQ(fin.record.iter_no, 2u);  // the iteration the budget stopped
        EXPECT_EQ(fin.record.col, j);
        EXPECT_EQ(fin.record.intervals_count, g.intervals[j].size());
        EXPECT_EQ(decode(*fin.record.backbone_data), g.backbone_values[j]);
        EXPECT_EQ(fin.record.lambda_plus, g.lambda_plus);
        if (g.splits[j].empty()) {
            // A column the fit left unsplit sends three doubles in its final state: two infinite
            // bounds and one value.
            EXPECT_EQ(fin.record.data.size(), 24u);
        }
    }
    EXPECT_EQ(std::get<logging::FComponentStats>(events[8]).iter_no, 0u);
    EXPECT_EQ(std::get<logging::FComponentStats>(events[9]).iter_no, 1u);
    EXPECT_EQ(std::get<logging::FComponentStats>(events[9]).tree_id, 5u);
}

// Residual lists cost one entry per sample of the cut interval, so a fit builds them only for a
// writer that stores them; every other field is the same either way.
TEST(Telemetry, ResidualListsOnlyForAWriterThatStoresThem) {
    const Data d = twenty_rows();
    // Indexed by the residual flag: split records without residuals first, then with them.
    std::vector<logging::SplitEventRecord> runs[2];
    for (const bool residuals : {false, true}) {
        Channel channel(residuals);
        // The manager reports the flag passed at install; once the channel's destructor clears it,
        // the flag reads false again.
        EXPECT_EQ(logging::LoggingManager::wants_residuals(), residuals);
        fit_in_context(d, 4, true, true);
        for (auto& e : channel.drain()) {
            if (auto* s = std::get_if<logging::SplitEvent>(&e)) runs[residuals].push_back(std::move(s->record));
        }
    }
    EXPECT_FALSE(logging::LoggingManager::wants_residuals());
    ASSERT_EQ(runs[0].size(), 4u);
    ASSERT_EQ(runs[1].size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& without = runs[0][k];
        const auto& with = runs[1][k];
        EXPECT_TRUE(without.residuals.empty());
        // Each list has one entry per sample of the two intervals beside the split.
        EXPECT_EQ(with.residuals.size(), *with.left_count + *with.right_count);
        // All other fields are compared at once through tuples of references.
        EXPECT_EQ(std::tie(without.iter_no, without.action, without.col, without.left_interval_idx, without.split_value,
                           without.update_a, without.update_b, without.left_count, without.right_count, without.gain,
                           without.err_before, without.err_after, without.n_cells_after),
                  std::tie(with.iter_no, with.action, with.col, with.left_interval_idx, with.split_value, with.update_a,
                           with.update_b, with.left_count, with.right_count, with.gain, with.err_before, with.err_after,
                           with.n_cells_after));
    }
}

TEST(Telemetry, AWriterThatStoresResidualsGetsEveryListThroughAFit) {
    const Data d = twenty_rows();
    TempDir dir;
    const std::string path = dir.file("run.db");
    // The true flag makes the writer store residuals, and writes_residuals passes that on to the
    // manager so the fit builds the lists.
    auto writer = std::make_unique<logging::SqliteLogger>(path, std::nullopt, true, false);
    writer->start_run("{}", d.rows, d.cols);
    auto [tx, rx] = logging::make_event_channel();
    logging::LoggingManager::install(std::move(tx), writer->writes_residuals());
    logging::LoggingSession session{std::move(rx), logging::WriterHandle(std::move(writer))};
    fit_in_context(d, 4, true, true);
    // Moves every queued event into the writer before the manager is cleared and the file is
    // flushed; an empty result from flush means no error.
    logging::drain_events(session);
    logging::LoggingManager::clear();
    ASSERT_FALSE(session.writer.borrow_mut()->flush().has_value());

    SqlReader db(path);
    // every event has one row per sample of the two intervals beside its split point
    const Rows per_event = db.query(
        "SELECT e.left_count + e.right_count, COUNT(r.sample_id), COUNT(DISTINCT r.sample_id) FROM events e "
        "LEFT JOIN residual_updates r USING (run_id, epoch, tree_id, iter_no) GROUP BY e.id ORDER BY e.id");
    ASSERT_EQ(per_event.size(), 4u);
    for (const auto& row : per_event) {
        // Comparing the total and the distinct count of sample ids with the interval size checks
        // that each event lists every sample exactly once.
        EXPECT_EQ(row[0], row[1]);
        EXPECT_EQ(row[0], row[2]);
    }
    // and each row is that sample's fit after the event: residual + y_hat = y, to single precision
    for (const auto& row : db.query("SELECT sample_id, residual, y_hat FROM residual_updates")) {
        const double y = d.y.at(std::stoul(row[0]));
        // Values are stored as float, so the tolerance scales with the target at single precision.
        EXPECT_NEAR(std::stod(row[1]) + std::stod(row[2]), y, 1e-5 * (1.0 + std::abs(y)));
    }
}

TEST(Telemetry, FitWithoutIterationsSendsOnlyFinalStates) {
    const Data d = twenty_rows();
    Channel channel;
    // With no iterations only the two final states are sent, each holding three doubles: bounds
    // -inf and +inf, then the value.
    fit_in_context(d, 0, true, true);
    const auto events = channel.drain();
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t j = 0; j < 2; ++j) {
        const auto& cs = std::get<logging::ComponentState>(events[j]);
        EXPECT_EQ(cs.record.iter_no, 0u);
        EXPECT_EQ(cs.record.data.size(), 24u);
        const auto v = decode(cs.record.data);
        EXPECT_EQ(v[0], -kInf);
        EXPECT_EQ(v[1], kInf);
    }
}

TEST(Telemetry, FinalStatesCarryTheIterationTheLoopStoppedAt) {
    // A heavy ridge keeps resplits winning (5 splits, 13 resplits: the 3 * 6 iteration limit, so
    // the last iteration run, 17, is the one kept); six rows run out of candidates and resplits
    // after 13 events, and the iteration that found nothing, 13, is kept.
    const Data six = make_data(
        6, 1, [](std::size_t i, std::size_t) { return static_cast<double>(i); },
        [](std::size_t i) { return std::vector<double>{1, -2, 3, 0.5, 2, -1}[i]; });
    struct Case {
        const char* name;
        Data data;
        std::uint64_t n_iter;
        double alpha;
        std::vector<std::string> fit_messages;
        std::uint64_t final_iteration;
        std::uint64_t last_event_iteration;
    };
    const std::vector<Case> cases = {
        {"iteration limit", twenty_rows(), 6, 1000.0, {"Split/Resplit/Merge counts: 5/13/0"}, 17, 17},
        {"nothing left to choose", six, 5, 0.0,
         {"No further splits possible, stopping", "Split/Resplit/Merge counts: 3/10/0"}, 13, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridTensorParams p;
        p.n_iter = c.n_iter;
        p.split_strategy_params = BestSplit{};
        p.refinement_strategy_params.alpha = c.alpha;
        Channel channel;
        Capture capture;
        fit_in_context(c.data, p, true, true);
        EXPECT_EQ(capture.messages("vrn::grid_tensor::fit"), c.fit_messages);
        const auto events = channel.drain();
        const std::size_t cols = c.data.cols;
        ASSERT_GT(events.size(), cols);
        // the final states follow the last iteration's states, before the f-statistics
        std::size_t first_final = 0;
        while (first_final < events.size() && events[first_final].index() != 4) ++first_final;
        // Kind 4 marks the first f-statistics event, and the final states are the cols events just
        // before it.
        ASSERT_GE(first_final, cols);
        first_final -= cols;
        for (std::size_t j = 0; j < cols; ++j) {
            const auto& fin = std::get<logging::ComponentState>(events[first_final + j]);
            EXPECT_EQ(fin.record.iter_no, c.final_iteration);
            EXPECT_EQ(fin.record.col, j);
        }
        // The last split event and its cols states sit just before the final states, so stepping
        // back 1 + cols reaches that split. In the second case its iteration, 12, is below the
        // final 13, so the last iteration sent no split event.
        const auto& last_split = std::get<logging::SplitEvent>(events[first_final - 1 - cols]);
        EXPECT_EQ(last_split.record.iter_no, c.last_event_iteration);
    }
}

TEST(Telemetry, MissingContextOrClosedChannelOnlyWarns) {
    const Data d = twenty_rows();
    struct Case {
        const char* name;
        bool epoch, tree, close;
        std::vector<std::string> warnings;
    };
    const std::string failed = "Failed to send logging event (channel may be closed)";
    // A missing context gives one warning for the whole fit, while a closed channel warns once for
    // each of the six events sent.
    const std::vector<Case> cases = {
        {"no epoch", false, true, false, {"Logging events dropped: epoch context not set"}},
        {"no tree", true, false, false, {"Logging events dropped: tree_id context not set"}},
        // one split event, two states, two final states, one f-stats entry
        {"closed channel", true, true, true, std::vector<std::string>(6, failed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel;
        if (c.close) channel.receiver.reset();
        Capture capture(logging::Level::Warn);
        const auto [out, g] = fit_in_context(d, 1, c.epoch, c.tree);
        EXPECT_EQ(capture.messages(kHelpers), c.warnings);
        // Telemetry trouble must not change the fit: the returned predictions still match the
        // model's own.
        EXPECT_EQ(out.y_hat, g.predict(d.xv()));
        if (!c.close) {
            // Events without their context are dropped, not sent.
            EXPECT_TRUE(channel.drain().empty());
        }
    }
}

TEST(Telemetry, FitWithoutLoggingBuffersNothing) {
    const Data d = twenty_rows();
    // Capturing warnings shows that no dropped-context warning is raised when no channel is
    // installed.
    Capture capture(logging::Level::Warn);
    fit_in_context(d, 2, false, false);  // without a session the missing context is never looked at
    EXPECT_TRUE(capture.messages(kHelpers).empty());
}

}  // namespace
}  // namespace vrn::grid_tensor
