#pragma once
// The event writer's interface: buffer a run's training events in memory, write them at the end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/records.hpp"

namespace vrn::logging {

struct SqliteLoggerConfig {
    std::optional<std::string> db_path;  // absent selects NullLogger
    std::optional<std::string> label;
    bool log_residuals = false;
    bool residuals_as_blobs = false;
};

// Why a flush failed, as displayable text.
struct FlushError {
    std::string message;
};

class EventLogger {
public:
    virtual ~EventLogger() = default;
    // Stops with an internal error when the database cannot be opened, set up or written.
    virtual std::int64_t start_run(std::string_view params_json, std::uint64_t n_rows, std::uint64_t n_cols) = 0;
    virtual void push_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEventRecord&& record) = 0;
    virtual void push_combined_grid(CombinedGridRecord&& record) = 0;
    virtual void push_epoch_scaling(EpochScalingRecord record) = 0;
    virtual void push_component_state(std::uint64_t epoch, std::uint64_t tree_id, ComponentStateRecord&& record) = 0;
    virtual void push_epoch_training_error(std::uint64_t epoch, double err, bool is_test) = 0;
    virtual void push_tree_training_error(std::uint64_t epoch, std::uint64_t tree_id, double err, bool is_test) = 0;
    virtual void push_combination_choice(std::uint64_t epoch, std::string_view method, std::optional<std::uint64_t> best_index,
                                         std::vector<Candidate>&& candidates) = 0;
    virtual void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                        const ComponentStats& f_plus, const ComponentStats& f_minus) = 0;
    // No value on success; the buffers are kept when it fails.
    virtual std::optional<FlushError> flush() = 0;
    // Whether a flush stores the residual lists of split events; fits build them only then.
    virtual bool writes_residuals() const { return false; }
};

// Stores nothing.
class NullLogger final : public EventLogger {
public:
    std::int64_t start_run(std::string_view, std::uint64_t, std::uint64_t) override { return 0; }
    void push_event(std::uint64_t, std::uint64_t, SplitEventRecord&&) override {}
    void push_combined_grid(CombinedGridRecord&&) override {}
    void push_epoch_scaling(EpochScalingRecord) override {}
    void push_component_state(std::uint64_t, std::uint64_t, ComponentStateRecord&&) override {}
    void push_epoch_training_error(std::uint64_t, double, bool) override {}
    void push_tree_training_error(std::uint64_t, std::uint64_t, double, bool) override {}
    void push_combination_choice(std::uint64_t, std::string_view, std::optional<std::uint64_t>, std::vector<Candidate>&&) override {}
    void push_f_component_stats(std::uint64_t, std::uint64_t, std::uint64_t, const ComponentStats&, const ComponentStats&) override {}
    std::optional<FlushError> flush() override { return std::nullopt; }
};

// NullLogger without a path, else a SqliteLogger; touches no file (start_run opens it).
std::unique_ptr<EventLogger> create_event_logger(SqliteLoggerConfig config);

}  // namespace vrn::logging
