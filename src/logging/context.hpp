#pragma once
// Per-thread training context: the epoch and the tree (bag) the current thread works on.
// Scopes of one kind are never nested on a thread, so leaving a scope resets to none.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vrn::logging {

std::optional<std::uint64_t> current_epoch();
std::optional<std::uint64_t> current_tree_id();

namespace detail {
void set_epoch_context(std::optional<std::uint64_t> epoch);
void set_tree_context(std::optional<std::uint64_t> tree_id);

// Resets one context value to none on scope exit, also when the operation throws.
template <void (*Set)(std::optional<std::uint64_t>)>
struct ContextScope {
    explicit ContextScope(std::uint64_t value) { Set(value); }
    ~ContextScope() { Set(std::nullopt); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};
}  // namespace detail

template <class F>
decltype(auto) with_epoch(std::uint64_t epoch, F&& op) {
    detail::ContextScope<&detail::set_epoch_context> scope(epoch);
    return std::forward<F>(op)();
}

template <class F>
decltype(auto) with_tree_id(std::uint64_t tree_id, F&& op) {
    detail::ContextScope<&detail::set_tree_context> scope(tree_id);
    return std::forward<F>(op)();
}

}  // namespace vrn::logging
