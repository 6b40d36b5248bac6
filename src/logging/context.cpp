/*
 * Holds the epoch and tree context in thread_local optionals, so each thread reads only what its
 * own scopes set; both start as none.
 */
#include "logging/context.hpp"

namespace vrn::logging {

namespace {
thread_local std::optional<std::uint64_t> epoch_context;
thread_local std::optional<std::uint64_t> tree_context;
}  // namespace

std::optional<std::uint64_t> current_epoch() { return epoch_context; }
std::optional<std::uint64_t> current_tree_id() { return tree_context; }

namespace detail {
void set_epoch_context(std::optional<std::uint64_t> epoch) { epoch_context = epoch; }
void set_tree_context(std::optional<std::uint64_t> tree_id) { tree_context = tree_id; }
}  // namespace detail

}  // namespace vrn::logging
