/*
 * Tests SqliteLogger and create_event_logger by writing into a database in a fresh TempDir and
 * reading it back through a separate SqlReader connection as exact text. The Writer fixture
 * supplies the path, make to build writers, push_all to buffer one row of each kind, and
 * total_rows to count every row outside runs. Together the tests pin down the required order:
 * start_run opens the file and adds a run row, push_* calls only buffer, and flush writes all
 * buffers in one transaction. On success flush empties the buffers; on any failure it keeps them
 * all and returns an error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "logging/sqlite_logger.hpp"
#include "platform/internal_error.hpp"
#include "sql_reader.hpp"

namespace vrn::logging {
namespace {

using Strings = std::vector<std::string>;
// Used as a training error value; the writer stores NaN as NULL, which trips the NOT NULL
// constraint on err.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixed values let the expected rows be written as literals. update_b stays unset for Merge, and
// the flush test expects that to read back as NULL.
SplitEventRecord split_event(std::uint64_t iter, SplitAction action, std::vector<ResidualUpdate> residuals = {}) {
    SplitEventRecord r;
    r.iter_no = iter;
    r.action = action;
    r.col = 2;
    r.left_interval_idx = 1;
    r.split_value = 0.5;
    r.update_a = 1.25;
    if (action != SplitAction::Merge) r.update_b = 0.75;
    r.left_count = 5;
    r.right_count = 15;
    r.gain = 0.125;
    r.err_before = 1.0;
    r.err_after = 0.875;
    r.n_cells_after = 6;
    r.residuals = std::move(residuals);
    return r;
}

// Appends the native 8-byte form of each double; on a little-endian host 4.0 becomes
// 0000000000001040, which is what hex(data) is checked against.
Bytes f64_bytes(std::initializer_list<double> values) {
    Bytes out;
    for (double v : values) {
        std::uint8_t b[8];
        std::memcpy(b, &v, 8);  // little-endian host
        out.insert(out.end(), b, b + 8);
    }
    return out;
}

// Positional fields as later read back: min base, max base+1, mean base+0.5, std 0.25, percentiles
// p25 to p99 at base+0.1 through base+0.45, and n_samples 4.
ComponentStats stats(double base) {
    return {base, base + 1, base + 0.5, 0.25, base + 0.1, base + 0.2, base + 0.3, base + 0.4, base + 0.45, 4};
}

// YYYY-MM-DDTHH:MM:SS, then optionally "." and 1-9 digits without a trailing zero, then Z.
bool is_rfc3339_utc(const std::string& t) {
    // Each 'd' must be an ASCII digit and every other position must match the character exactly.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The length check needs at least the 19 fixed characters plus the final Z before any indexing
    // happens.
    if (t.size() < shape.size() + 1 || t.back() != 'Z') return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    // frac holds everything between the seconds and the Z, and is empty for whole seconds.
    const std::string frac = t.substr(shape.size(), t.size() - shape.size() - 1);
    if (frac.empty()) return true;
    // For example ".5" passes, while ".50" fails on its trailing zero, "." fails as too short, and
    // 10 digits fail as too long.
    if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
    // The search starts at 1 so the leading dot is skipped.
    return frac.find_first_not_of("0123456789", 1) == std::string::npos;
}

class Writer : public ::testing::Test {
protected:
    // The second argument passes no label. Building a writer does not create the file; that only
    // happens in start_run.
    std::unique_ptr<SqliteLogger> make(bool log_residuals = false, bool as_blobs = false) {
        return std::make_unique<SqliteLogger>(path, std::nullopt, log_residuals, as_blobs);
    }
    // One of every kind of buffered row.
    static void push_all(SqliteLogger& w) {
        // The two residuals are sample id, residual and y_hat; the second has no y_hat and is
        // expected as NULL.
        w.push_event(0, 1, split_event(3, SplitAction::Split, {{7, 0.5f, 1.5f}, {2, -0.25f, std::nullopt}}));
        // 1e16 checks the JSON text form of f_plus, which is expected as "1e+16".
        w.push_combined_grid({0, 2.0, 1.5, 1.5, 0.5, R"({"grid":1})", std::vector<double>{0.0, 1e16}, std::nullopt});
        w.push_epoch_scaling({0, 1.5, 1});
        // data holds three doubles, -inf, inf and 4.0, which makes 24 bytes.
        w.push_component_state(0, 1, {3, 2, f64_bytes({-INFINITY, INFINITY, 4.0}), 1, f64_bytes({2.0}), f64_bytes({0.0}), 1.0, 0.5});
        w.push_f_component_stats(0, 1, 3, stats(1), stats(10));
        // best_index 3 matches the candidate whose tree id is 3, and that row is expected to get
        // is_best 1.
        w.push_combination_choice(0, "BaggedTwoTensor", 3, {{1, 0.5}, {3, 0.0}, {5, 0.25}});
        w.push_tree_training_error(0, 1, 0.5, false);
    }
    // Leaves out runs so the count reflects only flushed buffers, and opens a new reader on each
    // call.
    std::size_t total_rows() const {
        SqlReader db(path);
        std::size_t n = 0;
        for (const auto& table : db.column("SELECT name FROM sqlite_master WHERE type='table' AND name <> 'runs'"))
            n += std::stoul(db.scalar("SELECT COUNT(*) FROM " + table));
        return n;
    }
    TempDir dir;
    std::string path = dir.file("events.db");
};

// Each table's columns are compared in cid order, which is their declared order.
TEST_F(Writer, NewDatabaseGetsTheWholeSchema) {
    make()->start_run("{}", 10, 2);
    SqlReader db(path);
    const std::map<std::string, Strings> tables = {
        {"runs", {"id", "created_at", "label", "params_json", "n_rows", "n_cols", "epochs", "n_trees_per_epoch", "run_type", "notes"}},
        {"events", {"id", "run_id", "epoch", "tree_id", "iter_no", "action", "col", "left_interval_idx", "split_value", "update_a",
                    "update_b", "left_count", "right_count", "gain", "err_before", "err_after", "n_cells_after", "created_at"}},
        {"residual_updates", {"run_id", "epoch", "tree_id", "iter_no", "sample_id", "residual", "y_hat"}},
        {"residual_update_blobs", {"run_id", "epoch", "tree_id", "iter_no", "data"}},
        {"error_reduction_summaries",
         {"run_id", "epoch", "tree_id", "iter_no", "col", "min_val", "max_val", "mean_val", "nan_count", "total_count"}},
        {"combined_grids",
         {"run_id", "epoch", "energy", "scaling", "scaling_plus", "scaling_minus", "grid_json", "f_plus_json", "f_minus_json"}},
        {"epoch_scalings", {"run_id", "epoch", "scaling", "optimization_epoch"}},
        {"component_states", {"run_id", "epoch", "tree_id", "iter_no", "col", "data", "intervals_count", "created_at",
                              "backbone_data", "tilt_data", "lambda_plus", "lambda_minus"}},
        {"f_component_stats", {"run_id", "epoch", "tree_id", "iter_no", "component", "min_val", "max_val", "mean_val", "std_val",
                               "p25", "p50", "p75", "p95", "p99", "n_samples"}},
        {"training_errors", {"run_id", "epoch", "tree_id", "err", "created_at", "variant"}},
        {"combination_choices", {"run_id", "epoch", "method", "best_index", "candidates_json", "created_at"}},
        {"combination_candidates", {"run_id", "epoch", "tree_id", "candidate_score", "is_best", "created_at"}},
    };
    Strings expected_tables;
    for (const auto& [name, columns] : tables) {
        expected_tables.push_back(name);
        EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('" + name + "') ORDER BY cid"), columns) << name;
    }
    // std::map iterates in key order, so expected_tables is already sorted and matches ORDER BY
    // name.
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), expected_tables);
    // Creation order of the tables and indexes.
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY rowid"),
              (Strings{"idx_events_run_iter", "idx_events_run_action_col", "idx_residual_updates_run_iter",
                       "idx_residual_updates_run_sample", "idx_error_summaries_run_iter", "idx_component_states_loc",
                       "idx_f_stats_run_iter", "idx_f_stats_component", "idx_combination_candidates_run_epoch"}));
    // sqlite_master rowids follow creation order.
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
              (Strings{"runs", "events", "residual_updates", "residual_update_blobs", "error_reduction_summaries",
                       "combined_grids", "epoch_scalings", "component_states", "f_component_stats", "training_errors",
                       "combination_choices", "combination_candidates"}));
    // The primary key is run_id, epoch, tree_id, variant, with epoch and tree_id nullable. SQLite
    // treats NULLs in such a key as distinct, so epoch-level rows with a NULL tree_id never
    // collide.
    EXPECT_EQ(db.column("SELECT name || ':' || \"notnull\" || ':' || pk FROM pragma_table_info('training_errors')"),
              (Strings{"run_id:1:1", "epoch:0:2", "tree_id:0:3", "err:1:0", "created_at:1:0", "variant:1:4"}));
    // WAL mode is stored in the file, so a fresh connection reports it.
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(Writer, EachStartRunAddsTheNextRunRow) {
    auto w = std::make_unique<SqliteLogger>(path, std::string("mine"), false, false);
    // Run ids come from the runs id column and start at 1.
    EXPECT_EQ(w->start_run(R"({"a":1})", 10, 2), 1);
    const std::size_t prepared = w->statements_prepared();
    EXPECT_EQ(w->start_run(R"({"a":2})", 20, 3), 2);
    // statements_prepared counts statement compilations; it stays unchanged when a cached
    // statement is reused.
    EXPECT_EQ(w->statements_prepared(), prepared);  // the run insert comes from the cache
    w.reset();
    EXPECT_EQ(make()->start_run("{}", 1, 1), 3);  // a new writer on the same file
    SqlReader db(path);
    // start_run never sets epochs, n_trees_per_epoch or notes, and run_type comes out as
    // single_grid_tensor.
    const Rows runs = db.query("SELECT id, label, params_json, n_rows, n_cols, epochs, n_trees_per_epoch, run_type, notes FROM runs");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (Strings{"1", "mine", R"({"a":1})", "10", "2", "NULL", "NULL", "single_grid_tensor", "NULL"}));
    EXPECT_EQ(runs[1], (Strings{"2", "mine", R"({"a":2})", "20", "3", "NULL", "NULL", "single_grid_tensor", "NULL"}));
    // The third run came from make, which passes no label.
    EXPECT_EQ(runs[2][1], "NULL");
    for (const auto& t : db.column("SELECT created_at FROM runs")) EXPECT_TRUE(is_rfc3339_utc(t)) << t;
}

TEST_F(Writer, OldDatabaseGainsTheFourComponentStateColumns) {
    // Builds component_states in its older shape, without the four newer columns, and adds one
    // row, before the logger ever touches the file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE component_states (run_id INTEGER NOT NULL REFERENCES runs(id), epoch INTEGER NOT NULL, "
                           "tree_id INTEGER NOT NULL, iter_no INTEGER NOT NULL, col INTEGER NOT NULL, data BLOB NOT NULL, "
                           "intervals_count INTEGER NOT NULL, created_at TEXT NOT NULL, "
                           "PRIMARY KEY (run_id, epoch, tree_id, iter_no, col));"
                           "INSERT INTO component_states VALUES (1, 0, 0, 0, 0, x'', 1, '2026-01-01T00:00:00Z');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    make()->start_run("{}", 1, 1);
    make()->start_run("{}", 1, 1);  // a second open finds the columns present and changes nothing
    SqlReader db(path);
    EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('component_states') WHERE cid >= 8"),
              (Strings{"backbone_data", "tilt_data", "lambda_plus", "lambda_minus"}));
    // The existing row gains the new columns filled with NULL.
    EXPECT_EQ(db.query("SELECT intervals_count, backbone_data, tilt_data, lambda_plus, lambda_minus FROM component_states"),
              (Rows{{"1", "NULL", "NULL", "NULL", "NULL"}}));
}

TEST_F(Writer, FlushWritesEverySectionAsBound) {
    // log_residuals is on and as_blobs is off, so residuals go to residual_updates one row each
    // and the blob table stays empty.
    auto w = make(true, false);
    w->start_run("{}", 10, 2);
    push_all(*w);
    w->push_event(0, 2, split_event(4, SplitAction::Merge));
    w->push_epoch_training_error(0, 0.75, false);
    w->push_epoch_training_error(0, 0.75, false);  // NULL tree_id: never replaced
    w->push_tree_training_error(0, 1, 0.25, false);  // replaces the earlier tree-level row
    // A best_index of nullopt is stored as NULL, and the infinite score becomes null in
    // candidates_json.
    w->push_combination_choice(1, "BaggedTwoTensor", std::nullopt, {{4, INFINITY}});
    // flush returns an optional error; an empty value means success.
    ASSERT_FALSE(w->flush().has_value());
    EXPECT_TRUE(w->pending().empty());

    SqlReader db(path);
    // The Merge row's update_b is NULL; reals show SQLite's text form, such as "1.0".
    EXPECT_EQ(db.query("SELECT run_id, epoch, tree_id, iter_no, action, col, left_interval_idx, split_value, update_a, update_b, "
                       "left_count, right_count, gain, err_before, err_after, n_cells_after FROM events ORDER BY id"),
              (Rows{{"1", "0", "1", "3", "split", "2", "1", "0.5", "1.25", "0.75", "5", "15", "0.125", "1.0", "0.875", "6"},
                    {"1", "0", "2", "4", "merge", "2", "1", "0.5", "1.25", "NULL", "5", "15", "0.125", "1.0", "0.875", "6"}}));
    EXPECT_EQ(db.query("SELECT epoch, tree_id, iter_no, sample_id, residual, y_hat FROM residual_updates ORDER BY rowid"),
              (Rows{{"0", "1", "3", "7", "0.5", "1.5"}, {"0", "1", "3", "2", "-0.25", "NULL"}}));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM residual_update_blobs"), "0");
    // f_plus is serialized as a JSON array and f_minus, which is nullopt, as NULL.
    EXPECT_EQ(db.query("SELECT epoch, energy, scaling, scaling_plus, scaling_minus, grid_json, f_plus_json, f_minus_json "
                       "FROM combined_grids"),
              (Rows{{"0", "2.0", "1.5", "1.5", "0.5", R"({"grid":1})", "[0.0,1e+16]", "NULL"}}));
    // Columns come back in declared order: run_id, epoch, scaling, optimization_epoch.
    EXPECT_EQ(db.query("SELECT * FROM epoch_scalings"), (Rows{{"1", "0", "1.5", "1"}}));
    // The little-endian bytes are: -inf 000000000000F0FF, inf 000000000000F07F, 4.0
    // 0000000000001040, and backbone 2.0 0000000000000040.
    EXPECT_EQ(db.query("SELECT epoch, tree_id, iter_no, col, hex(data), intervals_count, hex(backbone_data), hex(tilt_data), "
                       "lambda_plus, lambda_minus FROM component_states"),
              (Rows{{"0", "1", "3", "2", "000000000000F0FF000000000000F07F0000000000001040", "1", "0000000000000040",
                     "0000000000000000", "1.0", "0.5"}}));
    // The f_plus row is written before the f_minus row, taking stats(1) and stats(10) in argument
    // order.
    EXPECT_EQ(db.query("SELECT component, min_val, max_val, mean_val, std_val, p25, p50, p75, p95, p99, n_samples "
                       "FROM f_component_stats ORDER BY rowid"),
              (Rows{{"f_plus", "1.0", "2.0", "1.5", "0.25", "1.1", "1.2", "1.3", "1.4", "1.45", "4"},
                    {"f_minus", "10.0", "11.0", "10.5", "0.25", "10.1", "10.2", "10.3", "10.4", "10.45", "4"}}));
    // The tree-1 row sorts last because the replacing insert takes a new rowid after the two epoch
    // rows.
    EXPECT_EQ(db.query("SELECT epoch, tree_id, err, variant FROM training_errors ORDER BY rowid"),
              (Rows{{"0", "NULL", "0.75", "train"}, {"0", "NULL", "0.75", "train"}, {"0", "1", "0.25", "train"}}));
    EXPECT_EQ(db.query("SELECT epoch, method, best_index, candidates_json FROM combination_choices ORDER BY epoch"),
              (Rows{{"0", "BaggedTwoTensor", "3", R"([{"score":0.5,"tree_id":1},{"score":0.0,"tree_id":3},{"score":0.25,"tree_id":5}])"},
                    {"1", "BaggedTwoTensor", "NULL", R"([{"score":null,"tree_id":4}])"}}));
    // Only tree 3, the one matching best_index, is marked best.
    EXPECT_EQ(db.query("SELECT epoch, tree_id, is_best FROM combination_candidates WHERE epoch = 0 ORDER BY tree_id"),
              (Rows{{"0", "1", "0"}, {"0", "3", "1"}, {"0", "5", "0"}}));
    // One timestamp per section.
    EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT created_at) FROM training_errors"), "1");
}

TEST_F(Writer, FlushFailingOnItsLastSectionKeepsNothingAndEveryBuffer) {
    // Both residual flags are on, so the residual blob section is also part of the failed
    // transaction.
    auto w = make(true, true);
    w->start_run("{}", 10, 2);
    push_all(*w);
    w->push_epoch_training_error(0, kNaN, false);  // NaN is stored as NULL: NOT NULL fails
    // Two attempts show that a failed flush leaves the same buffers, and so fails the same way
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error = w->flush();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->message.find("NOT NULL constraint failed: training_errors.err"), std::string::npos) << error->message;
        // Extended result codes are on: SQLITE_CONSTRAINT_NOTNULL, not the bare SQLITE_CONSTRAINT.
        EXPECT_NE(error->message.find("(code 1299)"), std::string::npos) << error->message;
        // Zero rows means the sections written before training_errors were rolled back together
        // with it.
        EXPECT_EQ(total_rows(), 0u);
        const PendingRows& p = w->pending();
        EXPECT_EQ(p.events.size(), 1u);
        EXPECT_EQ(p.events[0].record.residuals.size(), 2u);
        EXPECT_EQ(p.combined_grids.size(), 1u);
        EXPECT_EQ(p.combined_grids[0].f_plus->size(), 2u);
        EXPECT_EQ(p.epoch_scalings.size(), 1u);
        EXPECT_EQ(p.component_states.size(), 1u);
        EXPECT_EQ(p.component_states[0].record.data.size(), 24u);
        EXPECT_EQ(p.f_component_stats.size(), 1u);
        EXPECT_EQ(p.combination_choices.size(), 1u);
        EXPECT_EQ(p.combination_choices[0].candidates.size(), 3u);
        // The two rows are the tree error from push_all and the NaN epoch error.
        EXPECT_EQ(p.training_errors.size(), 2u);
        EXPECT_EQ(w->run_id(), 1);
    }
    // The rollback released the database: another connection can write at once.
    SqlReader other(path);
    // The reader sets no busy timeout, so exec would throw at once if the writer still held a
    // write transaction.
    other.exec("BEGIN IMMEDIATE; COMMIT;");
}

TEST_F(Writer, EmptyFlushTouchesNothing) {
    auto fresh = make();
    EXPECT_FALSE(fresh->flush().has_value());  // never started: no file is even created
    EXPECT_FALSE(std::filesystem::exists(path));

    auto w = make();
    w->start_run("{}", 1, 1);
    push_all(*w);
    ASSERT_FALSE(w->flush().has_value());
    // The row count after the first real flush is the baseline for the empty flush that follows.
    const std::size_t rows = total_rows();
    const std::size_t prepared = w->statements_prepared();
    EXPECT_FALSE(w->flush().has_value());
    EXPECT_EQ(total_rows(), rows);
    // A second run and flush on the same writer prepares no statement again.
    w->start_run("{}", 1, 1);
    push_all(*w);
    ASSERT_FALSE(w->flush().has_value());
    EXPECT_EQ(w->statements_prepared(), prepared);
    // Both runs' events are in the table, written through the same cached statements.
    EXPECT_EQ(SqlReader(path).scalar("SELECT COUNT(DISTINCT run_id) FROM events"), "2");
}

TEST_F(Writer, FlushBeforeAWorkingStartRunFailsAndKeepsTheEvents) {
    auto unopened = make();
    unopened->push_event(0, 0, split_event(1, SplitAction::Split));
    const auto error = unopened->flush();
    ASSERT_TRUE(error.has_value());
    // With no start_run there is no connection yet, and flush reports that rather than opening
    // one.
    EXPECT_EQ(error->message, "logger connection not initialized");
    EXPECT_EQ(unopened->pending().events.size(), 1u);

    // A runs table that refuses the row: the connection opens but no run id is set.
    SqlReader(path).exec("CREATE TABLE runs (id INTEGER PRIMARY KEY, created_at TEXT, label TEXT, params_json TEXT, "
                         "n_rows INTEGER, n_cols INTEGER, epochs INTEGER, n_trees_per_epoch INTEGER, "
                         "run_type TEXT CHECK(run_type = 'other'), notes TEXT)");
    // start_run inserts run_type single_grid_tensor, which the CHECK rejects, so the connection is
    // left open but no run id is set.
    auto w = make();
    try {
        w->start_run("{}", 1, 1);
        FAIL() << "start_run should stop";
    } catch (const InternalError& e) {
        // rfind(prefix, 0) == 0 is a starts-with test, so the SQLite text after the prefix is free
        // to vary.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to insert run: CHECK constraint failed", 0), 0u) << e.what();
    }
    w->push_event(0, 0, split_event(1, SplitAction::Split));
    const auto no_run = w->flush();
    ASSERT_TRUE(no_run.has_value());
    // This message differs from the unopened case because here a connection exists.
    EXPECT_EQ(no_run->message, "run_id not set; call start_run before flush");
    EXPECT_EQ(w->pending().events.size(), 1u);
    EXPECT_EQ(SqlReader(path).scalar("SELECT COUNT(*) FROM events"), "0");
}

TEST_F(Writer, StartRunStopsWhenTheDatabaseCannotBeSetUp) {
    {
        std::FILE* f = std::fopen(dir.file("garbage.db").c_str(), "wb");
        std::fputs("this is not a database file, just text long enough to fill a header ....................", f);
        std::fclose(f);
    }
    // An index named events takes that name in the schema namespace, so creating the events table
    // collides with it.
    SqlReader(dir.file("taken.db")).exec("CREATE TABLE t (x); CREATE INDEX events ON t(x);");
    struct Case { std::string path; std::string prefix; };
    // The four cases are a parent directory that does not exist, a path with an embedded NUL
    // character, a file that is not a database, and a name clash in the schema.
    const Case cases[] = {
        {dir.file("missing/dir/events.db"), "Failed to open sqlite database for logging: "},
        {std::string("events\0.db", 9), "Failed to open sqlite database for logging: "},
        {dir.file("garbage.db"), "Failed to apply pragmas: file is not a database"},
        {dir.file("taken.db"), "Failed to init schema: there is already an index named events"},
    };
    for (const auto& c : cases) {
        // Constructing the writer succeeds in every case; the failure only shows up in start_run.
        SqliteLogger w(c.path, std::nullopt, false, false);
        try {
            w.start_run("{}", 1, 1);
            ADD_FAILURE() << "no stop for " << c.path;
        } catch (const InternalError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
}

TEST_F(Writer, UnsignedValuesBeyondTheSignedRangeFailInsteadOfWrapping) {
    constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
    auto w = make();
    w->start_run("{}", 1, 1);
    struct Case { std::uint64_t iter_no; bool fits; };
    // 2^63-1 is the largest value that fits; 2^63 and 2^64-1 must be rejected rather than wrap to
    // negative numbers.
    for (const Case c : {Case{kMaxSigned, true}, Case{kMaxSigned + 1, false}, Case{UINT64_MAX, false}}) {
        w->push_event(0, 0, split_event(c.iter_no, SplitAction::Split));
        // An epoch scaling is flushed with each event to show that a rejected event also rolls
        // back the other sections.
        w->push_epoch_scaling({0, 1.5, 1});
        const auto error = w->flush();
        EXPECT_EQ(error.has_value(), !c.fits) << c.iter_no;
        if (c.fits) {
            EXPECT_EQ(SqlReader(path).scalar("SELECT iter_no FROM events"), std::to_string(kMaxSigned));
        } else {
            EXPECT_NE(error->message.find("does not fit a 64-bit signed integer"), std::string::npos) << error->message;
            EXPECT_EQ(w->pending().events.size(), 1u);
            EXPECT_EQ(SqlReader(path).scalar("SELECT COUNT(*) FROM events"), "1");  // only the earlier flush's row
            EXPECT_EQ(SqlReader(path).scalar("SELECT COUNT(*) FROM epoch_scalings"), "1");
            // Replacing w drops the writer that still holds the rejected event; the new writer
            // starts a new run on the same file.
            w = make();  // drop the kept buffers; the next writer adds its own run
            w->start_run("{}", 1, 1);
        }
    }
    try {
        // The same range check rejects n_rows at start_run, and the error quotes
        // 18446744073709551615.
        make()->start_run("{}", UINT64_MAX, 1);
        ADD_FAILURE() << "start_run should stop";
    } catch (const InternalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to insert run: integer 18446744073709551615", 0), 0u) << e.what();
    }
}

TEST_F(Writer, FlushWaitsForAnotherWriterWithinTheBusyTimeout) {
    auto w = make();
    w->start_run("{}", 1, 1);
    w->push_epoch_scaling({0, 1.5, 1});
    SqlReader other(path);
    other.exec("BEGIN IMMEDIATE");  // holds the write lock
    std::thread releaser([&] {
        // flush can only succeed if the writer's busy timeout lasts longer than this 300 ms hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    const auto error = w->flush();
    releaser.join();
    EXPECT_FALSE(error.has_value()) << error->message;
    EXPECT_EQ(SqlReader(path).scalar("SELECT COUNT(*) FROM epoch_scalings"), "1");
}

TEST_F(Writer, ResidualBlobsSkipEmptyListsAndWidenFloats) {
    auto w = make(true, true);
    w->start_run("{}", 1, 1);
    // The float 0.1f widened to double prints as 0.10000000149011612.
    w->push_event(0, 1, split_event(3, SplitAction::Split, {{7, 0.1f, 1.5f}, {2, -0.25f, std::nullopt}}));
    // This Resplit event has no residuals and is expected to produce no blob row.
    w->push_event(0, 1, split_event(4, SplitAction::Resplit));
    ASSERT_FALSE(w->flush().has_value());
    SqlReader db(path);
    EXPECT_EQ(db.query("SELECT epoch, tree_id, iter_no, data FROM residual_update_blobs"),
              (Rows{{"0", "1", "3",
                     R"([{"sample_id":7,"residual":0.10000000149011612,"y_hat":1.5},{"sample_id":2,"residual":-0.25,"y_hat":null}])"}}));
    // With blobs on, no per-sample residual rows are written.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM residual_updates"), "0");
    EXPECT_EQ(db.column("SELECT action FROM events ORDER BY id"), (Strings{"split", "resplit"}));
}

TEST_F(Writer, LaterRowsReplaceEarlierOnesOfTheSameKey) {
    auto w = make();
    w->start_run("{}", 1, 1);
    w->push_combination_choice(0, "BaggedTwoTensor", 3, {{1, 0.5}, {3, 0.0}, {5, 0.25}});
    w->push_combined_grid({0, 1.0, 1.0, 1.0, 0.0, "{}", std::nullopt, std::nullopt});
    // Same epoch as the previous grid, so the later energy of 2.0 is the one kept.
    w->push_combined_grid({0, 2.0, 1.0, 1.0, 0.0, "{}", std::nullopt, std::nullopt});
    w->push_component_state(0, 0, {5, 0, {}, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // Same key as the previous state; the later 24-byte data and lambda_plus 1.0 are kept.
    w->push_component_state(0, 0, {5, 0, f64_bytes({-INFINITY, INFINITY, 1.0}), 1, std::nullopt, std::nullopt, 1.0, 1.0});
    ASSERT_FALSE(w->flush().has_value());

    // Only combination choices buffered: written, buffer emptied.
    w->push_combination_choice(0, "BaggedTwoTensor", 7, {{7, 0.0}});
    ASSERT_FALSE(w->flush().has_value());
    EXPECT_TRUE(w->pending().empty());
    SqlReader db(path);
    // Replacing the epoch-0 choice also removes its earlier candidates 1, 3 and 5, so only tree 7
    // is left.
    EXPECT_EQ(db.query("SELECT tree_id, is_best FROM combination_candidates"), (Rows{{"7", "1"}}));
    EXPECT_EQ(db.query("SELECT best_index, candidates_json FROM combination_choices"), (Rows{{"7", R"([{"score":0.0,"tree_id":7}])"}}));
    EXPECT_EQ(db.column("SELECT energy FROM combined_grids"), (Strings{"2.0"}));
    EXPECT_EQ(db.query("SELECT length(data), lambda_plus FROM component_states"), (Rows{{"24", "1.0"}}));

    // An empty list in a second run deletes only that run's candidates of the epoch.
    w->start_run("{}", 1, 1);
    w->push_combination_choice(0, "BaggedTwoTensor", std::nullopt, {});
    ASSERT_FALSE(w->flush().has_value());
    EXPECT_EQ(db.query("SELECT run_id, best_index, candidates_json FROM combination_choices ORDER BY run_id"),
              (Rows{{"1", "7", R"([{"score":0.0,"tree_id":7}])"}, {"2", "NULL", "[]"}}));
    // Run 1's candidate survives the empty list pushed for run 2.
    EXPECT_EQ(db.query("SELECT run_id, tree_id FROM combination_candidates"), (Rows{{"1", "7"}}));
}

TEST(EventLoggerFactory, PathSelectsTheWriter) {
    // A nullopt path selects NullLogger, whatever the other settings are.
    auto null_logger = create_event_logger({std::nullopt, std::string("label"), true, true});
    ASSERT_NE(dynamic_cast<NullLogger*>(null_logger.get()), nullptr);
    // NullLogger returns run id 0, accepts a NaN error and flushes without error.
    EXPECT_EQ(null_logger->start_run("{}", 1, 1), 0);
    null_logger->push_epoch_training_error(0, kNaN, false);
    EXPECT_FALSE(null_logger->flush().has_value());

    TempDir dir;
    auto sqlite_logger = create_event_logger({dir.file("x.db"), std::nullopt, false, false});
    EXPECT_NE(dynamic_cast<SqliteLogger*>(sqlite_logger.get()), nullptr);
    // Creating the SQLite writer through the factory does not create the file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.db")));
}

}  // namespace
}  // namespace vrn::logging
