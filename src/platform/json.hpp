#pragma once
// Compact JSON text: no blanks or line breaks, object keys in the order they are written, reals in
// the JSON real form of fmt::json_real (non-finite values become null). Commas are placed by the
// writer, so callers only say what comes next:
//   json::Writer w;
//   w.begin_object().key("score").real(0.5).key("tree_id").u64(3).end_object();
//   w.str() == R"({"score":0.5,"tree_id":3})"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrn::json {

// `text` as a JSON string, quotes included: the quote and the backslash get a backslash,
// control characters below 0x20 are written \b \f \n \r \t or \u00 and two lowercase hex digits.
std::string quote(std::string_view text);

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // Key of the next member of the open object.
    Writer& key(std::string_view name);

    Writer& u64(std::uint64_t v);
    Writer& i64(std::int64_t v);
    Writer& boolean(bool v);
    Writer& null();
    Writer& real(double v);
    Writer& string(std::string_view text);
    // Already rendered JSON text placed as one value.
    Writer& raw(std::string_view json_text);

    Writer& optional_u64(const std::optional<std::uint64_t>& v) { return v ? u64(*v) : null(); }
    Writer& optional_real(const std::optional<double>& v) { return v ? real(*v) : null(); }
    Writer& optional_string(const std::optional<std::string>& v) { return v ? string(*v) : null(); }
    // An array of reals.
    Writer& reals(const std::vector<double>& vs);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    Writer& open(char bracket);
    Writer& close(char bracket);
    std::string out_;
    std::vector<bool> has_items_;  // per open container: whether a member was written
    bool after_key_ = false;
};

}  // namespace vrn::json
