#include "stage_predictor/worker_pool.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "logging/log.hpp"
#include "platform/json.hpp"

namespace vrn::stage_predictor {
namespace {

std::size_t logical_processors() {
    const int n = tbb::info::default_concurrency();
    if (n > 0) return static_cast<std::size_t>(n);
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? h : 1;
}

std::unique_ptr<tbb::task_arena> make_pool(std::size_t threads) {
    // The scheduler caps its threads at the processor count; a larger setting lifts the cap.
    static std::unique_ptr<tbb::global_control> cap;
    if (threads > logical_processors() &&
        threads > tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) {
        cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    }
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    arena->initialize();
    return arena;
}

// Created on first use; the static's initialisation is thread-safe, so no lock is needed.
std::unique_ptr<tbb::task_arena>& pool_slot() {
    static std::unique_ptr<tbb::task_arena> pool = make_pool(configured_worker_count());
    return pool;
}

// The setting's warning waits until the log lets a warning through (the level is off until the
// first boosted fit), then is said once per process.
struct SettingWarning {
    std::mutex mutex;
    std::string pending;
    bool said = false;
};

SettingWarning& setting_warning() {
    static SettingWarning w;
    return w;
}

// The setting as the warning shows it: quoted on one line, and cut (between UTF-8 characters)
// when it is long.
std::string shown_setting(std::string_view text) {
    constexpr std::size_t kShown = 40;
    if (text.size() <= kShown) return json::quote(text);
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return json::quote(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::size_t worker_ceiling(std::size_t logical) { return std::max(kWorkerCeiling, logical); }

WorkerSetting read_worker_setting(const char* text, std::size_t logical) {
    if (text == nullptr) return {logical, {}};
    const std::string_view s(text);
    const bool digits = !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos;
    const std::size_t asked = digits ? std::stoul(std::string(s)) : 0;
    if (asked == 0) {
        return {logical, "VRN_NUM_THREADS=" + shown_setting(s) + " is not a positive integer of at most 9 digits; using all " +
                             std::to_string(logical) + " logical processors"};
    }
    const std::size_t ceiling = worker_ceiling(logical);
    if (asked > ceiling) {
        return {ceiling, "VRN_NUM_THREADS=" + shown_setting(s) + " is more worker threads than the " + std::to_string(ceiling) +
                             " allowed; using " + std::to_string(ceiling)};
    }
    return {asked, {}};
}

std::size_t configured_worker_count() {
    WorkerSetting setting = read_worker_setting(std::getenv("VRN_NUM_THREADS"), logical_processors());
    if (!setting.warning.empty()) {
        SettingWarning& w = setting_warning();
        {
            const std::lock_guard<std::mutex> lock(w.mutex);
            if (!w.said) w.pending = std::move(setting.warning);
        }
        report_worker_setting();
    }
    return setting.count;
}

void report_worker_setting() {
    if (!logging::enabled(logging::Level::Warn)) return;
    SettingWarning& w = setting_warning();
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(w.mutex);
        if (w.said || w.pending.empty()) return;
        w.said = true;
        line = std::move(w.pending);
    }
    // Not VRN_LOG: the level was checked above, and a second check could drop the only chance.
    logging::log(logging::Level::Warn, kWorkerPoolTarget, line);
}

tbb::task_arena& worker_arena() { return *pool_slot(); }

std::size_t worker_count() { return static_cast<std::size_t>(worker_arena().max_concurrency()); }

void resize_worker_pool(std::size_t threads) {
    pool_slot() = make_pool(threads == 0 ? configured_worker_count() : threads);
}

}  // namespace vrn::stage_predictor
