#include "stage_predictor/worker_pool.hpp"

#include <algorithm>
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

// Bytes in the UTF-8 character that starts at text[at], or 0 where no valid one starts there (a
// stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF, a cut one).
std::size_t utf8_length_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < second_min || byte(at + 1) > second_max) return 0;
    for (std::size_t i = at + 2; i < at + length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The text with each byte that is no part of valid UTF-8 written as \xNN, the rest as it is.
std::string escape_invalid_utf8(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_length_at(text, at);
        if (length == 0) {
            const auto c = static_cast<unsigned char>(text[at]);
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

// The setting as the warning shows it: quoted on one line in valid UTF-8, and cut between
// characters (an invalid byte counting as one) when it is long.
std::string shown_setting(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::size_t cut = 0;
    while (cut < text.size()) {
        const std::size_t next = cut + std::max<std::size_t>(utf8_length_at(text, cut), 1);
        if (next > kShown) break;
        cut = next;
    }
    // Escaped after quoting, so the quoting does not double the backslash of \xNN; it keeps the
    // bytes at or above 0x80 as they are, and with them which ones are valid.
    std::string shown = escape_invalid_utf8(json::quote(text.substr(0, cut)));
    if (cut < text.size()) shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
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
