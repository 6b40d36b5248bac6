/*
 * Serialises values into compact JSON text. quote escapes a string, and Writer appends tokens to
 * one growing string while a stack of per-container flags decides where commas go. Every scalar
 * method goes through raw, so before_value is the one place that writes commas. key sets a flag so
 * that the value right after it gets no comma. Each end call needs a matching begin call before
 * it.
 */
#include "platform/json.hpp"

#include "platform/format.hpp"

namespace vrn::json {

std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Two extra bytes for the quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        // Bytes are read as unsigned, so bytes at or above 0x80 (for example UTF-8 sequences) fall
        // to the default branch and are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Runs before every value and key. A value right after a key is already placed, so only the flag
// is cleared. Otherwise a comma goes in when the innermost container already has a member. At top
// level, with no open container, nothing is written.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_.push_back(',');
        has_items_.back() = true;
    }
}

// The comma check runs against the parent container before the bracket, and the new container
// starts with no members.
Writer& Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    has_items_.push_back(false);
    return *this;
}

// Closing writes no comma and pops the innermost flag without checking that the stack is
// non-empty.
Writer& Writer::close(char bracket) {
    out_.push_back(bracket);
    has_items_.pop_back();
    return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

// The key takes the comma check itself, which marks the object as having a member; the value that
// follows then skips the check through after_key_.
Writer& Writer::key(std::string_view name) {
    before_value();
    out_ += quote(name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

Writer& Writer::u64(std::uint64_t v) { return raw(std::to_string(v)); }
Writer& Writer::i64(std::int64_t v) { return raw(std::to_string(v)); }
Writer& Writer::boolean(bool v) { return raw(v ? "true" : "false"); }
Writer& Writer::null() { return raw("null"); }
Writer& Writer::real(double v) { return raw(fmt::json_real(v)); }
Writer& Writer::string(std::string_view text) { return raw(quote(text)); }

// An empty list gives [].
Writer& Writer::reals(const std::vector<double>& vs) {
    begin_array();
    for (const double v : vs) real(v);
    return end_array();
}

}  // namespace vrn::json
