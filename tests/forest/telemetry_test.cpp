/*
 * Checks what a boosted fit records in its SQLite run database: the params row, per-epoch
 * scalings, combined grids, training errors and combination choices, and the console lines around
 * opening and saving. It also checks that an unopenable path stops the fit before any epoch and
 * creates nothing, and that a stop after the session opened keeps only the run row and leaves the
 * next fit clean. A small reader returns the first column of a query as text. Each test works in
 * its own temporary directory, removed before and after.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "data.hpp"
#include "forest/fitter.hpp"
#include "forest/telemetry.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "platform/internal_error.hpp"

namespace fs = std::filesystem;
using vrn::forest::fit_boosted;
using vrn::testing::make_problem;
using vrn::testing::quick_params;

namespace {

class Db {
public:
    // EXPECT rather than ASSERT, since a constructor cannot return early; a failed open makes the
    // later queries fail too.
    explicit Db(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~Db() { sqlite3_close(db_); }
    // First column of every row of a query, as text.
    std::vector<std::string> column(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        // On a failed prepare the message from sqlite is shown with the failure.
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        std::vector<std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            // SQL NULL comes back as the text "NULL", so expectations can compare it with plain
            // strings.
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        const auto c = column(sql);
        // "(no row)" keeps an empty result comparable as a string rather than an error.
        return c.empty() ? "(no row)" : c.front();
    }

private:
    sqlite3* db_ = nullptr;
};

class RunTelemetry : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and different tests from sharing a
        // directory.
        dir_ = fs::temp_directory_path() / ("vrn-forest-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that was stopped before its TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST_F(RunTelemetry, ThreeEpochsRecorded) {
    const auto p = make_problem(60, 3);
    auto params = quick_params(3, 2, 4);
    params.visualdb_path = (dir_ / "run.db").string();
    params.log_level = "info";
    ::testing::internal::CaptureStdout();
    fit_boosted(p.view(), p.target(), params);
    const std::string console = ::testing::internal::GetCapturedStdout();
    vrn::logging::set_max_level(vrn::logging::Level::Off);
    EXPECT_FALSE(vrn::logging::LoggingManager::is_active());
    const std::string f = "[vrn::forest::fitter] [INFO] ";
    // The database path is announced before the first epoch starts.
    const std::size_t opened = console.find(f + "Will save split events to database: " + *params.visualdb_path + "\n");
    const std::size_t first_epoch = console.find(f + "Fitting epoch 0\n");
    ASSERT_NE(opened, std::string::npos) << console;
    EXPECT_LT(opened, first_epoch);
    const std::string saved = f + "Successfully saved split events to database\n";
    ASSERT_GE(console.size(), saved.size());
    // The save confirmation must be the very last console output.
    EXPECT_EQ(console.substr(console.size() - saved.size()), saved);

    Db db(dir_ / "run.db");
    // Exactly one run row, holding the parameters exactly as to_json writes them.
    EXPECT_EQ(db.column("SELECT params_json FROM runs"), (std::vector<std::string>{params.to_json()}));
    // Re-projection k stores k + 1 scalings, one per stage fitted so far: 1, 2 and 3 for the three
    // epochs.
    EXPECT_EQ(db.column("SELECT optimization_epoch || ':' || count(*) FROM epoch_scalings GROUP BY optimization_epoch "
                        "ORDER BY optimization_epoch"),
              (std::vector<std::string>{"0:1", "1:2", "2:3"}));
    EXPECT_EQ(db.column("SELECT epoch FROM combined_grids ORDER BY epoch"), (std::vector<std::string>{"0", "1", "2"}));
    // Each epoch's combined grid row has its scaling equal to scaling_plus, component arrays of
    // one value per training row (60), and an energy.
    EXPECT_EQ(db.one("SELECT count(*) FROM combined_grids WHERE scaling IS scaling_plus AND scaling IS NOT NULL "
                     "AND json_array_length(f_plus_json) = 60 AND json_array_length(f_minus_json) = 60 "
                     "AND energy IS NOT NULL"),
              "3");
    // The last re-projection's scalings are those of the stages' combined-grid rows of epoch 2.
    EXPECT_EQ(db.one("SELECT count(*) FROM epoch_scalings e JOIN combined_grids g ON g.run_id = e.run_id AND "
                     "g.epoch = 2 AND e.epoch = 2 AND e.optimization_epoch = 2 AND e.scaling = g.scaling_plus"),
              "1");
    // Three epoch-level errors (no tree) and six tree-level ones, that is, 3 epochs × 2 trees.
    EXPECT_EQ(db.one("SELECT count(*) FROM training_errors WHERE tree_id IS NULL"), "3");
    EXPECT_EQ(db.one("SELECT count(*) FROM training_errors WHERE tree_id IS NOT NULL"), "6");
    // One bagged two-tensor choice per epoch, none of them naming a best index.
    EXPECT_EQ(db.one("SELECT count(*) FROM combination_choices WHERE method = 'BaggedTwoTensor' AND best_index IS NULL"),
              "3");
}

TEST_F(RunTelemetry, UnopenablePathStopsBeforeTheFirstEpoch) {
    const auto p = make_problem(20, 2);
    auto params = quick_params(2, 2, 3);
    // The parent directory does not exist, so the database cannot be opened.
    params.visualdb_path = (dir_ / "missing" / "run.db").string();
    try {
        fit_boosted(p.view(), p.target(), params);
        FAIL();
    } catch (const vrn::InternalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open sqlite database for logging: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(vrn::logging::LoggingManager::is_active());
    // The failed open must not create the missing directory.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(RunTelemetry, StopAfterTheSessionOpenedClearsTheSenderAndKeepsOnlyTheRun) {
    const auto p = make_problem(20, 2);
    // The session opens first, so the stop comes after the run row is written.
    auto params = quick_params(2, 0, 3);  // no bags: the first epoch stops
    params.visualdb_path = (dir_ / "run.db").string();
    EXPECT_THROW(fit_boosted(p.view(), p.target(), params), vrn::InternalError);
    EXPECT_FALSE(vrn::logging::LoggingManager::is_active());
    Db db(dir_ / "run.db");
    EXPECT_EQ(db.one("SELECT count(*) FROM runs"), "1");
    // Only the run row survives: no errors, grids, scalings or events from the stopped epoch.
    EXPECT_EQ(db.one("SELECT (SELECT count(*) FROM training_errors) + (SELECT count(*) FROM combined_grids) + "
                     "(SELECT count(*) FROM epoch_scalings) + (SELECT count(*) FROM events)"),
              "0");
    // A later fit in the same process starts clean and records its own run.
    params.sp_params.n_trees = 1;
    fit_boosted(p.view(), p.target(), params);
    EXPECT_EQ(db.one("SELECT count(*) FROM runs"), "2");
    // Only the second run wrote combined grids, so exactly one run id appears there.
    EXPECT_EQ(db.one("SELECT count(DISTINCT run_id) FROM combined_grids"), "1");
}

// Keys come out sorted, infinite bounds and NaN values become null, and observation_counts is not
// part of the output; the NaN tilt also makes the matching grid_values entry null.
TEST(GridJson, KeysSortedAndInfiniteBoundsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    vrn::grid_tensor::GridTensor t;
    t.splits = {{}, {0.5}};
    t.intervals = {{{-inf, inf}}, {{-inf, 0.5}, {0.5, inf}}};
    t.observation_counts = {{3}, {1, 2}};
    t.backbone_values = {{2.0}, {1.0, 1.5}};
    t.tilt_values = {{0.0}, {0.0, std::nan("")}};
    t.lambda_plus = 1.25;
    t.lambda_minus = 1e-7;
    EXPECT_EQ(vrn::forest::grid_json(t),
              R"({"backbone_values":[[2.0],[1.0,1.5]],"grid_values":[[2.0],[1.0,null]],)"
              R"("intervals":[[[null,null]],[[null,0.5],[0.5,null]]],"lambda_minus":1e-7,"lambda_plus":1.25,)"
              R"("splits":[[],[0.5]],"tilt_values":[[0.0],[0.0,null]]})");
}
