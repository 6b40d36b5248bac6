/*
 * Buffers a run's records in memory and writes them to SQLite in one transaction per flush.
 * start_run opens the connection on first use and inserts the run row, and its id is attached to
 * every later row. The push methods only append to the pending buffers. flush then writes each
 * section through cached statements. It clears the buffers only after a successful COMMIT, so
 * after a rollback the same rows are written again on the next flush. A failure to open, configure
 * or start a run stops the process, while a failed flush is returned as FlushError.
 */
#include "logging/sqlite_logger.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "logging/json_columns.hpp"
#include "logging/schema.hpp"
#include "logging/sqlite_db.hpp"
#include "platform/clock.hpp"
#include "platform/internal_error.hpp"

namespace vrn::logging {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;
// Enough for every SQL text below, so a flush never evicts a statement that is still borrowed;
// write_combination_choices holds three at once.
constexpr std::size_t kStatementCache = 16;

// RETURNING id lets start_run read the new row's id through query_i64 in the same step as the
// insert.
constexpr const char* kInsertRun =
    "INSERT INTO runs (created_at, label, params_json, n_rows, n_cols, epochs, n_trees_per_epoch, run_type) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING id";
constexpr const char* kInsertEvent =
    "INSERT INTO events (run_id, epoch, tree_id, iter_no, action, col, left_interval_idx, split_value, update_a, "
    "update_b, left_count, right_count, gain, err_before, err_after, n_cells_after, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr const char* kInsertResidualBlob =
    "INSERT OR REPLACE INTO residual_update_blobs (run_id, epoch, tree_id, iter_no, data) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kInsertResidual =
    "INSERT INTO residual_updates (run_id, epoch, tree_id, iter_no, sample_id, residual, y_hat) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertCombinedGrid =
    "INSERT OR REPLACE INTO combined_grids (run_id, epoch, energy, scaling, scaling_plus, scaling_minus, grid_json, "
    "f_plus_json, f_minus_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kInsertEpochScaling =
    "INSERT OR REPLACE INTO epoch_scalings (run_id, epoch, scaling, optimization_epoch) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kInsertComponentState =
    "INSERT OR REPLACE INTO component_states (run_id, epoch, tree_id, iter_no, col, data, intervals_count, created_at, "
    "backbone_data, tilt_data, lambda_plus, lambda_minus) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr const char* kInsertFStats =
    "INSERT OR REPLACE INTO f_component_stats (run_id, epoch, tree_id, iter_no, component, min_val, max_val, "
    "mean_val, std_val, p25, p50, p75, p95, p99, n_samples) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr const char* kInsertChoice =
    "INSERT OR REPLACE INTO combination_choices (run_id, epoch, method, best_index, candidates_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Run before each choice's candidates are inserted, so a later choice for the same run and epoch
// replaces the whole candidate set and leaves no stale candidates behind.
constexpr const char* kDeleteCandidates = "DELETE FROM combination_candidates WHERE run_id = ?1 AND epoch = ?2";
constexpr const char* kInsertCandidate =
    "INSERT OR REPLACE INTO combination_candidates (run_id, epoch, tree_id, candidate_score, is_best, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kInsertTrainingError =
    "INSERT OR REPLACE INTO training_errors (run_id, epoch, tree_id, err, created_at, variant) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

[[noreturn]] void stop_with(const char* what, const std::exception& e) {
    internal_stop(std::string(what) + ": " + e.what());
}

// ?1 to ?4 of every per-iteration row: run, epoch, tree, iteration.
db::Statement& bind_place(db::Statement& st, std::int64_t run, std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no) {
    // Binds ?1 to ?4 and returns the statement, so the caller can chain its remaining parameters
    // from ?5.
    return st.bind_i64(1, run).bind_u64(2, epoch).bind_u64(3, tree_id).bind_u64(4, iter_no);
}

// Binds ten parameters from `first` to first+9; with first = 6 that fills ?6 to ?15 of
// kInsertFStats.
void bind_stats(db::Statement& st, int first, const ComponentStats& s) {
    st.bind_real(first, s.min_val)
        .bind_real(first + 1, s.max_val)
        .bind_real(first + 2, s.mean_val)
        .bind_real(first + 3, s.std_val)
        .bind_real(first + 4, s.p25)
        .bind_real(first + 5, s.p50)
        .bind_real(first + 6, s.p75)
        .bind_real(first + 7, s.p95)
        .bind_real(first + 8, s.p99)
        .bind_u64(first + 9, s.n_samples);
}

}  // namespace

bool PendingRows::empty() const {
    // Only the seven buffers count; residuals ride inside events and add no buffer of their own.
    return events.empty() && combined_grids.empty() && epoch_scalings.empty() && component_states.empty() &&
           f_component_stats.empty() && training_errors.empty() && combination_choices.empty();
}

SqliteLogger::SqliteLogger(std::string db_path, std::optional<std::string> label, bool log_residuals,
                           bool residuals_as_blobs)
    : db_path_(std::move(db_path)),
      label_(std::move(label)),
      log_residuals_(log_residuals),
      residuals_as_blobs_(residuals_as_blobs) {}

SqliteLogger::~SqliteLogger() = default;

// Zero until start_run has opened the connection.
std::size_t SqliteLogger::statements_prepared() const { return connection_ ? connection_->statements_prepared() : 0; }

void SqliteLogger::open_connection() {
    std::unique_ptr<db::Connection> conn;
    try {
        conn = std::make_unique<db::Connection>(db_path_, kOpenFlags, kBusyTimeoutMs, kStatementCache);
    } catch (const db::DbError& e) {
        // stop_with does not return, so conn is never dereferenced while still null.
        stop_with("Failed to open sqlite database for logging", e);
    }
    try {
        conn->exec("PRAGMA synchronous=NORMAL");
        conn->exec("PRAGMA temp_store=MEMORY");
        conn->exec("PRAGMA cache_size=100000");
    } catch (const db::DbError& e) {
        stop_with("Failed to apply pragmas", e);
    }
    try {
        conn->exec("PRAGMA mmap_size=1073741824");
    } catch (const db::DbError&) {
        // A memory map is only a speed-up.
    }
    try {
        init_schema(*conn);
    } catch (const db::DbError& e) {
        stop_with("Failed to init schema", e);
    }
    connection_ = std::move(conn);
}

std::int64_t SqliteLogger::start_run(std::string_view params_json, std::uint64_t n_rows, std::uint64_t n_cols) {
    // The parameters are stored before the connection opens, so they are recorded even if opening
    // stops the process.
    params_json_.assign(params_json);
    n_rows_ = n_rows;
    n_cols_ = n_cols;
    if (!connection_) open_connection();
    std::int64_t id = 0;
    try {
        const std::string created_at = clock::now_rfc3339_utc();
        auto st = connection_->prepare_cached(kInsertRun);
        // Epoch and tree count are NULL and run_type is fixed; label is NULL when none was given.
        st.bind_text(1, created_at)
            .bind_optional(2, label_)
            .bind_text(3, params_json_)
            .bind_u64(4, n_rows_)
            .bind_u64(5, n_cols_)
            .bind_null(6)
            .bind_null(7)
            .bind_text(8, "single_grid_tensor");
        // Any failure, a DbError or a range error from bind_u64, stops the process, so a returned
        // id always names a real row.
        id = st.query_i64();
    } catch (const std::exception& e) {
        stop_with("Failed to insert run", e);
    }
    run_id_ = id;
    return id;
}

void SqliteLogger::push_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEventRecord&& record) {
    // Stored with its epoch and tree id; nothing touches the database until flush.
    pending_.events.push_back({std::move(record), epoch, tree_id});
}

void SqliteLogger::push_combined_grid(CombinedGridRecord&& record) { pending_.combined_grids.push_back(std::move(record)); }

void SqliteLogger::push_epoch_scaling(EpochScalingRecord record) { pending_.epoch_scalings.push_back(record); }

void SqliteLogger::push_component_state(std::uint64_t epoch, std::uint64_t tree_id, ComponentStateRecord&& record) {
    pending_.component_states.push_back({std::move(record), epoch, tree_id});
}

void SqliteLogger::push_epoch_training_error(std::uint64_t epoch, double err, bool is_test) {
    // No tree id, which later binds as NULL and marks the error as epoch-level.
    pending_.training_errors.push_back({epoch, std::nullopt, err, is_test});
}

void SqliteLogger::push_tree_training_error(std::uint64_t epoch, std::uint64_t tree_id, double err, bool is_test) {
    pending_.training_errors.push_back({epoch, tree_id, err, is_test});
}

void SqliteLogger::push_combination_choice(std::uint64_t epoch, std::string_view method,
                                           std::optional<std::uint64_t> best_index, std::vector<Candidate>&& candidates) {
    pending_.combination_choices.push_back({epoch, std::string(method), best_index, std::move(candidates)});
}

void SqliteLogger::push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                          const ComponentStats& f_plus, const ComponentStats& f_minus) {
    pending_.f_component_stats.push_back({f_plus, f_minus, epoch, tree_id, iter_no});
}

std::optional<FlushError> SqliteLogger::flush() {
    // An empty flush succeeds even before start_run or without a connection.
    if (pending_.empty()) return std::nullopt;
    if (!connection_) return FlushError{"logger connection not initialized"};
    try {
        // A failed BEGIN needs no rollback, since no transaction was opened.
        connection_->exec("BEGIN DEFERRED");
    } catch (const std::exception& e) {
        return FlushError{e.what()};
    }
    try {
        // Checked inside the transaction, so an unset run id reaches the rollback path like any
        // write error.
        if (!run_id_) throw std::runtime_error("run_id not set; call start_run before flush");
        write_sections();
        connection_->exec("COMMIT");
    } catch (const std::exception& e) {
        try {
            connection_->exec("ROLLBACK");
        } catch (const db::DbError&) {
            // The failed statement may already have ended the transaction.
        }
        return FlushError{e.what()};
    }
    // The buffers are cleared only after COMMIT; every earlier return keeps them for a retry.
    pending_ = PendingRows{};
    return std::nullopt;
}

void SqliteLogger::write_sections() {
    db::Connection& conn = *connection_;
    // Rows are written section by section in this fixed order. Within each section they follow
    // arrival order, so an error aborts the whole flush at the first bad row.
    const std::int64_t run = *run_id_;
    {
        // One timestamp per section per flush, so every row written in one batch shares its
        // created_at.
        const std::string t = clock::now_rfc3339_utc();
        auto st = conn.prepare_cached(kInsertEvent);
        for (const auto& [r, epoch, tree_id] : pending_.events) {
            bind_place(st, run, epoch, tree_id, r.iter_no)
                .bind_text(5, action_text(r.action))
                .bind_u64(6, r.col)
                .bind_u64(7, r.left_interval_idx)
                .bind_optional(8, r.split_value)
                .bind_optional(9, r.update_a)
                .bind_optional(10, r.update_b)
                .bind_optional(11, r.left_count)
                .bind_optional(12, r.right_count)
                .bind_optional(13, r.gain)
                .bind_optional(14, r.err_before)
                .bind_optional(15, r.err_after)
                .bind_u64(16, r.n_cells_after)
                .bind_text(17, t);
            st.execute();
        }
    }
    // Residual rows are taken from the events buffer and written right after the event rows.
    if (log_residuals_) write_residuals();
    if (!pending_.combined_grids.empty()) {
        auto st = conn.prepare_cached(kInsertCombinedGrid);
        for (const auto& g : pending_.combined_grids) {
            st.bind_i64(1, run)
                .bind_u64(2, g.epoch)
                .bind_optional(3, g.energy)
                .bind_optional(4, g.scaling)
                .bind_optional(5, g.scaling_plus)
                .bind_optional(6, g.scaling_minus)
                .bind_text(7, g.grid_json);
            // The optional value lists are stored as JSON text from reals_json, or as NULL when
            // absent.
            if (g.f_plus) st.bind_text(8, reals_json(*g.f_plus)); else st.bind_null(8);
            if (g.f_minus) st.bind_text(9, reals_json(*g.f_minus)); else st.bind_null(9);
            st.execute();
        }
    }
    if (!pending_.epoch_scalings.empty()) {
        auto st = conn.prepare_cached(kInsertEpochScaling);
        for (const auto& s : pending_.epoch_scalings) {
            // Written with INSERT OR REPLACE, so a repeated scaling for an epoch overwrites the
            // earlier row.
            st.bind_i64(1, run).bind_u64(2, s.epoch).bind_real(3, s.scaling).bind_u64(4, s.optimization_epoch);
            st.execute();
        }
    }
    if (!pending_.component_states.empty()) {
        const std::string t = clock::now_rfc3339_utc();
        auto st = conn.prepare_cached(kInsertComponentState);
        for (const auto& [c, epoch, tree_id] : pending_.component_states) {
            // ?6 is always a blob; an empty data vector is stored as a zero-length blob, not NULL.
            bind_place(st, run, epoch, tree_id, c.iter_no)
                .bind_u64(5, c.col)
                .bind_blob(6, c.data)
                .bind_u64(7, c.intervals_count)
                .bind_text(8, t)
                .bind_optional(9, c.backbone_data)
                .bind_optional(10, c.tilt_data)
                .bind_optional(11, c.lambda_plus)
                .bind_optional(12, c.lambda_minus);
            st.execute();
        }
    }
    if (!pending_.f_component_stats.empty()) {
        auto st = conn.prepare_cached(kInsertFStats);
        for (const auto& row : pending_.f_component_stats) {
            // Each stats record becomes two rows, one per component name. Example: 3 records write
            // 6 rows, with ?5 set to "f_plus" and then "f_minus".
            for (const auto& [component, stats] : {std::pair<const char*, const ComponentStats*>{"f_plus", &row.f_plus},
                                                   {"f_minus", &row.f_minus}}) {
                bind_place(st, run, row.epoch, row.tree_id, row.iter_no).bind_text(5, component);
                bind_stats(st, 6, *stats);
                st.execute();
            }
        }
    }
    if (!pending_.combination_choices.empty()) write_combination_choices();
    if (!pending_.training_errors.empty()) {
        const std::string t = clock::now_rfc3339_utc();
        auto st = conn.prepare_cached(kInsertTrainingError);
        for (const auto& e : pending_.training_errors) {
            st.bind_i64(1, run)
                .bind_u64(2, e.epoch)
                .bind_optional(3, e.tree_id)
                .bind_real(4, e.err)
                .bind_text(5, t)
                .bind_text(6, e.is_test ? "test" : "train");
            st.execute();
        }
    }
}

void SqliteLogger::write_residuals() {
    db::Connection& conn = *connection_;
    const std::int64_t run = *run_id_;
    // Blob mode writes one row per event that has residuals, with all of its updates as one JSON
    // text from residual_blob_json. Row mode writes one row per update.
    if (residuals_as_blobs_) {
        auto st = conn.prepare_cached(kInsertResidualBlob);
        for (const auto& [r, epoch, tree_id] : pending_.events) {
            // Events without residuals write no blob row.
            if (r.residuals.empty()) continue;
            bind_place(st, run, epoch, tree_id, r.iter_no).bind_text(5, residual_blob_json(r.residuals));
            st.execute();
        }
        return;
    }
    auto st = conn.prepare_cached(kInsertResidual);
    for (const auto& [r, epoch, tree_id] : pending_.events) {
        for (const auto& u : r.residuals) {
            bind_place(st, run, epoch, tree_id, r.iter_no)
                .bind_u64(5, std::uint64_t{u.sample_id})
                .bind_real(6, static_cast<double>(u.residual));
            // A missing prediction is stored as NULL, not as zero.
            if (u.y_hat) st.bind_real(7, static_cast<double>(*u.y_hat)); else st.bind_null(7);
            st.execute();
        }
    }
}

void SqliteLogger::write_combination_choices() {
    db::Connection& conn = *connection_;
    const std::int64_t run = *run_id_;
    const std::string t = clock::now_rfc3339_utc();
    // All three statements stay borrowed for the whole loop, which needs cache room for three at
    // once.
    auto choice_st = conn.prepare_cached(kInsertChoice);
    auto delete_st = conn.prepare_cached(kDeleteCandidates);
    auto candidate_st = conn.prepare_cached(kInsertCandidate);
    for (const auto& c : pending_.combination_choices) {
        choice_st.bind_i64(1, run)
            .bind_u64(2, c.epoch)
            .bind_text(3, c.method)
            .bind_optional(4, c.best_index)
            .bind_text(5, candidates_to_json(c.candidates))
            .bind_text(6, t);
        choice_st.execute();
        delete_st.bind_i64(1, run).bind_u64(2, c.epoch);
        delete_st.execute();
        for (const auto& [tree_id, score] : c.candidates) {
            // best_index is compared with each candidate's tree id, not its position. Example:
            // best_index 3 with candidates for trees 1 and 3 marks only tree 3.
            const bool is_best = c.best_index && *c.best_index == tree_id;
            candidate_st.bind_i64(1, run)
                .bind_u64(2, c.epoch)
                .bind_u64(3, tree_id)
                .bind_real(4, score)
                .bind_i64(5, is_best ? 1 : 0)
                .bind_text(6, t);
            candidate_st.execute();
        }
    }
}

std::unique_ptr<EventLogger> create_event_logger(SqliteLoggerConfig config) {
    // Without a database path every event goes to a NullLogger, and the remaining options are
    // ignored.
    if (!config.db_path) return std::make_unique<NullLogger>();
    return std::make_unique<SqliteLogger>(std::move(*config.db_path), std::move(config.label), config.log_residuals,
                                          config.residuals_as_blobs);
}

}  // namespace vrn::logging
