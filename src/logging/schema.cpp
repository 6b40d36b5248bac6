/*
 * Creates the training-event schema on a connection. It switches the journal to WAL, then runs the
 * first tables, the component_states column migrations, the remaining tables and the indexes, in
 * that order. Every CREATE uses IF NOT EXISTS, so running init_schema again on a database that
 * already has the schema changes nothing. The ALTER TABLE migrations have no such guard, so their
 * db::DbError is caught. Any other statement that fails throws db::DbError out of conn.exec, and
 * the statements after it do not run.
 */
#include "logging/schema.hpp"

#include "logging/sqlite_db.hpp"

namespace vrn::logging {

namespace {

// runs comes first because every other table references runs(id), and component_states must exist
// before its migrations run. run_type defaults to single_grid_tensor and accepts only the two
// listed values. events.action accepts exactly the three texts that action_text produces.
const char* const kFirstTables[] = {
    "CREATE TABLE IF NOT EXISTS runs ("
    "id INTEGER PRIMARY KEY, "
    "created_at TEXT NOT NULL, "
    "label TEXT, "
    "params_json TEXT NOT NULL, "
    "n_rows INTEGER NOT NULL, "
    "n_cols INTEGER NOT NULL, "
    "epochs INTEGER, "
    "n_trees_per_epoch INTEGER, "
    "run_type TEXT DEFAULT 'single_grid_tensor' CHECK(run_type IN ('single_grid_tensor', 'vrn_boosted')), "
    "notes TEXT)",

    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY, "
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, "
    "tree_id INTEGER, "
    "iter_no INTEGER NOT NULL, "
    "action TEXT NOT NULL CHECK(action IN ('split','resplit','merge')), "
    "col INTEGER NOT NULL, "
    "left_interval_idx INTEGER NOT NULL, "
    "split_value REAL, "
    "update_a REAL, "
    "update_b REAL, "
    "left_count INTEGER, "
    "right_count INTEGER, "
    "gain REAL, "
    "err_before REAL, "
    "err_after REAL, "
    "n_cells_after INTEGER NOT NULL, "
    "created_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS residual_updates ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, "
    "tree_id INTEGER, "
    "iter_no INTEGER NOT NULL, "
    "sample_id INTEGER NOT NULL, "
    "residual REAL NOT NULL, "
    "y_hat REAL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, sample_id))",

    "CREATE TABLE IF NOT EXISTS residual_update_blobs ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, "
    "tree_id INTEGER, "
    "iter_no INTEGER NOT NULL, "
    "data TEXT NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no))",

    "CREATE TABLE IF NOT EXISTS error_reduction_summaries ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, "
    "tree_id INTEGER, "
    "iter_no INTEGER NOT NULL, "
    "col INTEGER NOT NULL, "
    "min_val REAL NOT NULL, "
    "max_val REAL NOT NULL, "
    "mean_val REAL NOT NULL, "
    "nan_count INTEGER NOT NULL, "
    "total_count INTEGER NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, col))",

    "CREATE TABLE IF NOT EXISTS combined_grids ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, "
    "energy REAL, "
    "scaling REAL, "
    "scaling_plus REAL, "
    "scaling_minus REAL, "
    "grid_json TEXT NOT NULL, "
    "f_plus_json TEXT, "
    "f_minus_json TEXT, "
    "PRIMARY KEY (run_id, epoch))",

    "CREATE TABLE IF NOT EXISTS epoch_scalings ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, "
    "scaling REAL NOT NULL, "
    "optimization_epoch INTEGER NOT NULL, "
    "PRIMARY KEY (run_id, epoch, optimization_epoch))",

    "CREATE TABLE IF NOT EXISTS component_states ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, "
    "tree_id INTEGER NOT NULL, "
    "iter_no INTEGER NOT NULL, "
    "col INTEGER NOT NULL, "
    "data BLOB NOT NULL, "
    "intervals_count INTEGER NOT NULL, "
    "created_at TEXT NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, col))",
};

// Each statement adds one optional column for the backbone, tilt and lambda fields of
// ComponentStateRecord; a database that already has the column makes that ALTER fail.
const char* const kMigrations[] = {
    "ALTER TABLE component_states ADD COLUMN backbone_data BLOB",
    "ALTER TABLE component_states ADD COLUMN tilt_data BLOB",
    "ALTER TABLE component_states ADD COLUMN lambda_plus REAL",
    "ALTER TABLE component_states ADD COLUMN lambda_minus REAL",
};

// In f_component_stats the component column is limited to f_plus or f_minus and is part of the
// key, so each epoch, tree and iteration holds one row of each. training_errors keys on variant,
// so a train and a test error for the same epoch and tree coexist. combination_candidates keys on
// run, epoch and tree_id, giving one row per candidate bag of an epoch.
const char* const kLaterTables[] = {
    "CREATE TABLE IF NOT EXISTS f_component_stats ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, "
    "tree_id INTEGER NOT NULL, "
    "iter_no INTEGER NOT NULL, "
    "component TEXT NOT NULL CHECK(component IN ('f_plus', 'f_minus')), "
    "min_val REAL NOT NULL, "
    "max_val REAL NOT NULL, "
    "mean_val REAL NOT NULL, "
    "std_val REAL, "
    "p25 REAL, "
    "p50 REAL, "
    "p75 REAL, "
    "p95 REAL, "
    "p99 REAL, "
    "n_samples INTEGER NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id, iter_no, component))",

    "CREATE TABLE IF NOT EXISTS training_errors ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER, "
    "tree_id INTEGER, "
    "err REAL NOT NULL, "
    "created_at TEXT NOT NULL, "
    "variant TEXT NOT NULL DEFAULT 'train' CHECK(variant IN ('train','test')), "
    "PRIMARY KEY (run_id, epoch, tree_id, variant))",

    "CREATE TABLE IF NOT EXISTS combination_choices ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, "
    "method TEXT NOT NULL, "
    "best_index INTEGER, "
    "candidates_json TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "PRIMARY KEY (run_id, epoch, method))",

    "CREATE TABLE IF NOT EXISTS combination_candidates ("
    "run_id INTEGER NOT NULL REFERENCES runs(id), "
    "epoch INTEGER NOT NULL, "
    "tree_id INTEGER NOT NULL, "
    "candidate_score REAL NOT NULL, "
    "is_best INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "PRIMARY KEY (run_id, epoch, tree_id))",
};

// Every index here leads with run_id except idx_f_stats_component, which indexes component alone.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_events_run_iter ON events(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_events_run_action_col ON events(run_id, action, col)",
    "CREATE INDEX IF NOT EXISTS idx_residual_updates_run_iter ON residual_updates(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_residual_updates_run_sample ON residual_updates(run_id, sample_id)",
    "CREATE INDEX IF NOT EXISTS idx_error_summaries_run_iter ON error_reduction_summaries(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_component_states_loc ON component_states(run_id, epoch, tree_id, col, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_f_stats_run_iter ON f_component_stats(run_id, epoch, tree_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_f_stats_component ON f_component_stats(component)",
    "CREATE INDEX IF NOT EXISTS idx_combination_candidates_run_epoch ON combination_candidates(run_id, epoch)",
};

// Taking the array by reference lets N be deduced, so the loop covers every statement; the first
// exec that throws stops the rest.
template <std::size_t N>
void exec_all(db::Connection& conn, const char* const (&statements)[N]) {
    for (const char* sql : statements) conn.exec(sql);
}

}  // namespace

void init_schema(db::Connection& conn) {
    // WAL journal mode lets readers query the database while a write is in progress.
    conn.exec("PRAGMA journal_mode=WAL");
    exec_all(conn, kFirstTables);
    // Each ALTER runs in its own try, so a column that already exists skips only that statement
    // and the other columns are still added.
    for (const char* sql : kMigrations) {
        try {
            conn.exec(sql);
        } catch (const db::DbError&) {
            // The column is already there.
        }
    }
    // The indexes run last because some of them are on tables created in this step.
    exec_all(conn, kLaterTables);
    exec_all(conn, kIndexes);
}

}  // namespace vrn::logging
