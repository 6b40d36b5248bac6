/*
 * Tests how a logging session moves queued events from the channel into an event writer. A
 * recording writer turns each push into one text line, so the order and arguments of calls can be
 * compared. Other tests check that draining fails while the writer is borrowed, and that a SQLite
 * writer keeps each thread's events in send order. Session::open installs a fresh sending end in
 * the manager and pairs its receiver with the writer, and TearDown clears the manager.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/manager.hpp"
#include "logging/session.hpp"
#include "logging/sqlite_logger.hpp"
#include "platform/internal_error.hpp"
#include "sql_reader.hpp"

namespace vrn::logging {
namespace {

// Records every call as one line of text, in call order.
class RecordingLogger final : public EventLogger {
public:
    explicit RecordingLogger(std::vector<std::string>& calls) : calls_(calls) {}
    std::int64_t start_run(std::string_view, std::uint64_t, std::uint64_t) override { return 0; }
    void push_event(std::uint64_t e, std::uint64_t t, SplitEventRecord&& r) override {
        add("event", e, t, r.iter_no, r.residuals.size());
    }
    void push_combined_grid(CombinedGridRecord&& r) override { add("grid", r.epoch, r.grid_json, r.f_plus->size()); }
    void push_epoch_scaling(EpochScalingRecord r) override { add("scaling", r.epoch, r.optimization_epoch); }
    void push_component_state(std::uint64_t e, std::uint64_t t, ComponentStateRecord&& r) override {
        add("state", e, t, r.col, r.data.size());
    }
    void push_epoch_training_error(std::uint64_t e, double err, bool test) override { add("epoch_err", e, err, test); }
    void push_tree_training_error(std::uint64_t e, std::uint64_t t, double err, bool test) override {
        add("tree_err", e, t, err, test);
    }
    void push_combination_choice(std::uint64_t e, std::string_view m, std::optional<std::uint64_t> best,
                                 std::vector<Candidate>&& c) override {
        // A missing best index shows as 99, and the line holds the second candidate. at(1) throws
        // if fewer than two candidates are given.
        add("choice", e, std::string(m), best.value_or(99), c.size(), c.at(1).first, c.at(1).second);
    }
    void push_f_component_stats(std::uint64_t e, std::uint64_t t, std::uint64_t i, const ComponentStats& p,
                                const ComponentStats& m) override {
        add("fstats", e, t, i, p.min_val, m.min_val);
    }
    std::optional<FlushError> flush() override { return std::nullopt; }

private:
    template <class... A>
    void add(const char* kind, const A&... a) {
        std::string line = kind;
        ((line += " " + text(a)), ...);
        calls_.push_back(line);
    }
    static std::string text(const std::string& s) { return s; }
    template <class T>
    static std::string text(const T& v) { return std::to_string(v); }
    std::vector<std::string>& calls_;
};

class Session : public ::testing::Test {
protected:
    void TearDown() override { LoggingManager::clear(); }
    static LoggingSession open(std::unique_ptr<EventLogger> writer) {
        auto [tx, rx] = make_event_channel();
        LoggingManager::install(std::move(tx), false);
        return LoggingSession{std::move(rx), WriterHandle(std::move(writer))};
    }
};

TEST_F(Session, DrainHandsEveryKindToItsPushInSendOrder) {
    std::vector<std::string> calls;
    auto session = open(std::make_unique<RecordingLogger>(calls));
    // Draining an empty channel makes no writer call.
    drain_events(session);
    EXPECT_TRUE(calls.empty());

    SplitEventRecord split;
    split.iter_no = 4;
    split.residuals.resize(3);
    ComponentStateRecord state;
    state.col = 2;
    state.data.resize(24);
    LoggingManager::send(SplitEvent{std::move(split), 1, 2});
    LoggingManager::send(ComponentState{std::move(state), 1, 2});
    LoggingManager::send(FComponentStats{{0.5}, {-0.5}, 1, 2, 4});
    with_epoch(1, [] {
        with_tree_id(2, [] { send_tree_training_error(0.25, false); });
        send_epoch_training_error(0.75, false);
        send_combination_choice("BaggedTwoTensor", 3, {{1, 0.5}, {3, 0.125}});
    });
    send_combined_grid({1, 2.0, 1.0, 1.0, 0.5, "{}", std::vector<double>(5, 1.0), std::nullopt});
    send_epoch_scaling({0, 1.5, 1});
    drain_events(session);
    // The calls come in send order, one push per kind. The choice line reads epoch 1, best 3, two
    // candidates, and the second is (3, 0.125).
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "event 1 2 4 3",
                         "state 1 2 2 24",
                         "fstats 1 2 4 0.500000 -0.500000",
                         "tree_err 1 2 0.250000 0",
                         "epoch_err 1 0.750000 0",
                         "choice 1 BaggedTwoTensor 3 2 3 0.125000",
                         "grid 1 {} 5",
                         "scaling 0 1",
                     }));
}

TEST_F(Session, DrainIntoABorrowedWriterStops) {
    std::vector<std::string> calls;
    auto session = open(std::make_unique<RecordingLogger>(calls));
    send_epoch_scaling({0, 1.5, 1});
    // Holding a mutable borrow of the writer makes the next drain throw InternalError instead of
    // writing.
    auto held = session.writer.borrow_mut();
    EXPECT_THROW(drain_events(session), InternalError);
}

TEST_F(Session, EventsOfManyThreadsReachTheDatabaseInThreadOrder) {
    TempDir dir;
    const std::string path = dir.file("run.db");
    auto writer = std::make_unique<SqliteLogger>(path, std::nullopt, false, false);
    // The run is started on the writer before it is handed to the session.
    writer->start_run("{}", 100, 3);
    auto session = open(std::move(writer));
    constexpr std::uint64_t kThreads = 8, kPerThread = 2000;
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (std::uint64_t i = 0; i < kPerThread; ++i) {
                SplitEventRecord r;
                r.iter_no = i;
                LoggingManager::send(SplitEvent{std::move(r), 0, t});
            }
        });
    for (auto& th : threads) th.join();
    drain_events(session);
    LoggingManager::clear();
    // Flushing returns no error when every drained event was written.
    ASSERT_FALSE(session.writer.borrow_mut()->flush().has_value());

    SqlReader db(path);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), std::to_string(kThreads * kPerThread));
    // Within each tree the row ids follow the iteration numbers.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM (SELECT iter_no, LAG(iter_no, 1, -1) OVER (PARTITION BY tree_id ORDER BY id) "
                        "AS prev FROM events) WHERE iter_no <> prev + 1"),
              "0");
}

}  // namespace
}  // namespace vrn::logging
