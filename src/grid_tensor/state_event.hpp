#pragma once
// One change to a fitting state. The search builds only Split and Resplit; the reducer accepts
// every kind. Copies are deep (the reason text and the sub-event list are owned).
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace vrn::grid_tensor {

// Offsets of the two multipliers of one interval: f+ is scaled by 1 + plus, f- by 1 + minus.
struct UpdatePair {
    double plus = std::numeric_limits<double>::quiet_NaN();
    double minus = std::numeric_limits<double>::quiet_NaN();
};

struct Split {
    UpdatePair left_update{};
    UpdatePair right_update{};
    std::uint64_t column = 0;
    double gain = 0.0;
    std::uint64_t index = 0;  // candidate range holding the position
    std::uint64_t position = 0;
};

struct Merge {
    std::uint64_t column = 0;
    double gain = 0.0;
    std::uint64_t index = 0;  // split point J
    std::uint64_t position = 0;
};

struct Resplit {
    UpdatePair left_update{};
    UpdatePair right_update{};
    std::uint64_t column = 0;
    double gain = 0.0;
    std::uint64_t index = 0;  // split point J
    std::uint64_t position = 0;
};

struct Scale {
    double factor = 1.0;
};

struct Terminate {
    std::string reason;
};

struct StateEvent;

struct Batch {
    std::vector<StateEvent> events;  // applied in order
};

struct StateEvent {
    // Kinds numbered 0 to 5 in this order (kind.index()).
    using Kind = std::variant<Split, Merge, Resplit, Scale, Terminate, Batch>;
    Kind kind;

    StateEvent() = default;
    StateEvent(Split e) : kind(std::move(e)) {}
    StateEvent(Merge e) : kind(std::move(e)) {}
    StateEvent(Resplit e) : kind(std::move(e)) {}
    StateEvent(Scale e) : kind(std::move(e)) {}
    StateEvent(Terminate e) : kind(std::move(e)) {}
    StateEvent(Batch e) : kind(std::move(e)) {}
};

}  // namespace vrn::grid_tensor
