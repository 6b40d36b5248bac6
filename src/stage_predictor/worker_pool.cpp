#include "stage_predictor/worker_pool.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>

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

}  // namespace

std::size_t configured_worker_count() {
    if (const char* text = std::getenv("VRN_NUM_THREADS")) {
        const std::string s(text);
        if (!s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos) {
            const unsigned long v = std::stoul(s);
            if (v > 0) return static_cast<std::size_t>(v);
        }
    }
    return logical_processors();
}

tbb::task_arena& worker_arena() { return *pool_slot(); }

std::size_t worker_count() { return static_cast<std::size_t>(worker_arena().max_concurrency()); }

void resize_worker_pool(std::size_t threads) {
    pool_slot() = make_pool(threads == 0 ? configured_worker_count() : threads);
}

}  // namespace vrn::stage_predictor
