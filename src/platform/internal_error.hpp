#pragma once
// The one exception type for an internal stop: a broken invariant or an input outside the
// stated limits. It carries the fixed message; the Python boundary turns it into InternalError.
#include <stdexcept>
#include <string>

namespace vrn {

class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void internal_stop(const std::string& message) { throw InternalError(message); }

}  // namespace vrn
