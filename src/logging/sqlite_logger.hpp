#pragma once
// The event writer that stores a run in a SQLite database: everything is buffered in memory and
// written by one flush in one transaction; a failed flush rolls back and keeps the buffers.
#include <memory>

#include "logging/event_logger.hpp"

namespace vrn::logging {

namespace db {
class Connection;
}

struct TrainingErrorEntry {
    std::uint64_t epoch = 0;
    std::optional<std::uint64_t> tree_id;  // none for an epoch-level error
    double err = 0.0;
    bool is_test = false;
};

// The seven buffers, each in arrival order; a record is kept with its stamp as the channel
// carried it.
struct PendingRows {
    std::vector<SplitEvent> events;
    std::vector<CombinedGridRecord> combined_grids;
    std::vector<EpochScalingRecord> epoch_scalings;
    std::vector<ComponentState> component_states;
    std::vector<FComponentStats> f_component_stats;
    std::vector<TrainingErrorEntry> training_errors;
    std::vector<CombinationChoiceRecord> combination_choices;

    bool empty() const;
};

class SqliteLogger final : public EventLogger {
public:
    SqliteLogger(std::string db_path, std::optional<std::string> label, bool log_residuals, bool residuals_as_blobs);
    ~SqliteLogger() override;

    std::int64_t start_run(std::string_view params_json, std::uint64_t n_rows, std::uint64_t n_cols) override;
    void push_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEventRecord&& record) override;
    void push_combined_grid(CombinedGridRecord&& record) override;
    void push_epoch_scaling(EpochScalingRecord record) override;
    void push_component_state(std::uint64_t epoch, std::uint64_t tree_id, ComponentStateRecord&& record) override;
    void push_epoch_training_error(std::uint64_t epoch, double err, bool is_test) override;
    void push_tree_training_error(std::uint64_t epoch, std::uint64_t tree_id, double err, bool is_test) override;
    void push_combination_choice(std::uint64_t epoch, std::string_view method, std::optional<std::uint64_t> best_index,
                                 std::vector<Candidate>&& candidates) override;
    void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                const ComponentStats& f_plus, const ComponentStats& f_minus) override;
    std::optional<FlushError> flush() override;
    bool writes_residuals() const override { return log_residuals_; }

    const PendingRows& pending() const { return pending_; }
    std::optional<std::int64_t> run_id() const { return run_id_; }
    // Statements prepared so far on the connection (cache misses); 0 without a connection.
    std::size_t statements_prepared() const;

private:
    void open_connection();
    void write_sections();
    void write_residuals();
    void write_combination_choices();

    std::optional<std::int64_t> run_id_;
    std::string db_path_;
    std::optional<std::string> label_;
    bool log_residuals_;
    bool residuals_as_blobs_;
    std::string params_json_;
    std::uint64_t n_rows_ = 0;
    std::uint64_t n_cols_ = 0;
    PendingRows pending_;
    std::unique_ptr<db::Connection> connection_;
};

}  // namespace vrn::logging
