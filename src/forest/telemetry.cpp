/*
 * Connects a boosted fit to the event database. open_logging_session creates the writer, starts a
 * run with the parameters as JSON, and installs the sending end of an event channel in
 * LoggingManager; it returns the receiver together with the writer. log_combined_grid sends one
 * record per stage, using grid_json to serialise the stage's tensor. flush_logging_session writes
 * out what was buffered and logs the outcome. fit_boosted calls them in the order open, per-epoch
 * sends, then drain, clear and flush.
 */
#include "forest/telemetry.hpp"

#include <utility>

#include "logging/buffers.hpp"
#include "logging/event_logger.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"

namespace vrn::forest {
namespace {

using logging::Level;

// Each row becomes one JSON array inside an outer array.
void write_tables(json::Writer& w, const std::vector<std::vector<double>>& table) {
    w.begin_array();
    for (const auto& row : table) w.reals(row);
    w.end_array();
}

}  // namespace

// Keys are written in alphabetical order, and each interval becomes a [lower, upper] pair.
std::string grid_json(const grid_tensor::GridTensor& t) {
    json::Writer w;
    w.begin_object();
    w.key("backbone_values");
    write_tables(w, t.backbone_values);
    w.key("grid_values");
    write_tables(w, t.grid_values());
    w.key("intervals").begin_array();
    for (const auto& feature : t.intervals) {
        w.begin_array();
        for (const auto& [lower, upper] : feature) w.begin_array().real(lower).real(upper).end_array();
        w.end_array();
    }
    w.end_array();
    w.key("lambda_minus").real(t.lambda_minus);
    w.key("lambda_plus").real(t.lambda_plus);
    w.key("splits");
    write_tables(w, t.splits);
    w.key("tilt_values");
    write_tables(w, t.tilt_values);
    w.end_object();
    return w.take();
}

std::optional<logging::LoggingSession> open_logging_session(const std::optional<std::string>& db_path,
                                                            const grid_tensor::VRNBoostedParams& params,
                                                            std::uint64_t n_rows, std::uint64_t n_cols) {
    // Without a path, no writer is created and no sender is installed.
    if (!db_path) return std::nullopt;
    VRN_LOG(Level::Info, kFitterTarget, fmt::format("Will save split events to database: {}", *db_path));
    logging::SqliteLoggerConfig config;
    config.db_path = *db_path;
    logging::WriterHandle writer(logging::create_event_logger(std::move(config)));
    const std::string params_json = params.to_json();
    bool residuals = false;
    {
        auto w = writer.borrow_mut();
        w->start_run(params_json, n_rows, n_cols);
        residuals = w->writes_residuals();
    }
    auto [sender, receiver] = logging::make_event_channel();
    // The writer's residuals setting is passed on to the manager along with the sender.
    logging::LoggingManager::install(std::move(sender), residuals);
    return logging::LoggingSession{std::move(receiver), std::move(writer)};
}

void flush_logging_session(const logging::WriterHandle& writer) {
    std::optional<logging::FlushError> error = writer.borrow_mut()->flush();
    if (error) {
        VRN_LOG(Level::Warn, kFitterTarget, fmt::format("Failed to flush events to database: {}", error->message));
    } else {
        VRN_LOG(Level::Info, kFitterTarget, std::string("Successfully saved split events to database"));
    }
}

void log_combined_grid(const logging::WriterHandle* writer, const stage_predictor::StagePredictor& stage,
                       std::uint64_t epoch, const std::vector<double>* f_plus, const std::vector<double>* f_minus) {
    // The writer only gates sending: the record goes out through send_combined_grid, not through
    // this handle.
    if (writer == nullptr) return;
    logging::CombinedGridRecord record;
    record.epoch = epoch;
    record.energy = stage.energy;
    // scaling repeats scaling_plus.
    record.scaling = stage.scaling_plus;
    record.scaling_plus = stage.scaling_plus;
    record.scaling_minus = stage.scaling_minus;
    record.grid_json = grid_json(stage.primary_grid_tensor);
    // f+ and f- values are copied into the record only when their pointers are given.
    if (f_plus) record.f_plus = *f_plus;
    if (f_minus) record.f_minus = *f_minus;
    logging::send_combined_grid(std::move(record));
}

}  // namespace vrn::forest
