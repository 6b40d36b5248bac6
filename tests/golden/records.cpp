/*
 * Reads the shared record file into a map from variant name to its libm digests and its output
 * records, and writes reals in the byte form those records hash. A small recursive-descent Reader
 * walks nested JSON objects. read_records nests lambdas that take each member's value in place,
 * and rejects any key other than the few the format allows. Any deviation throws
 * std::runtime_error with the byte offset where parsing stopped.
 */
#include "golden/records.hpp"

#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vrn::golden {

namespace {

// Just enough JSON for the record file: objects, strings without escapes and whole numbers.
class Reader {
public:
    // at_ is the byte offset of the next unread character, and every step of the parse advances
    // it.
    explicit Reader(std::string text) : text_(std::move(text)) {}

    // Calls member(key) for each member of the object that starts here.
    template <class F>
    void object(F&& member) {
        expect('{');
        // An empty object calls member zero times.
        if (peek() == '}') {
            ++at_;
            return;
        }
        for (;;) {
            const std::string key = string();
            expect(':');
            // member must read exactly one value. After it returns, the next non-blank character
            // must be ',' or '}', or expect fails.
            member(key);
            if (peek() == '}') {
                ++at_;
                return;
            }
            expect(',');
        }
    }

    std::string string() {
        expect('"');
        // The first quote or backslash ends the scan. A backslash means an escape, which this
        // reader rejects.
        const std::size_t end = text_.find_first_of("\"\\", at_);
        if (end == std::string::npos || text_[end] != '"') fail("a string without escapes");
        std::string s = text_.substr(at_, end - at_);
        at_ = end + 1;
        return s;
    }

    // Digits only: no sign, fraction or exponent. Leading blanks are skipped by peek.
    std::uint64_t number() {
        peek();
        std::uint64_t n = 0;
        const std::size_t start = at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
            n = n * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
        }
        // No digit at the current position, as with "-1" or "\"12\"", fails.
        if (at_ == start) fail("a whole number");
        return n;
    }

    void end() {
        skip_blanks();
        if (at_ != text_.size()) fail("the end of the file");
    }

    // The reported offset is where the reader stood when it failed, so an unknown key is reported
    // just after its ':'.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("record file: expected " + what + " at offset " + std::to_string(at_));
    }

private:
    void skip_blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    char peek() {
        skip_blanks();
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("'") + c + "'");
        ++at_;
    }

    std::string text_;
    std::size_t at_ = 0;
};

}  // namespace

void append_reals(std::vector<std::uint8_t>& out, const std::vector<double>& values) {
    // The bytes are copied straight from memory, so the result matches the records only on a
    // little-endian machine; other machines fail to compile.
    static_assert(std::endian::native == std::endian::little, "the records keep little-endian reals");
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(double));
    // Nothing is copied when values is empty, and out is left unchanged.
    if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(double));
}

// The expected shape is {variant: {"libm": {fn: hex}, "outputs": {name: {"bytes": n, "sha256":
// hex}}}}. A key repeated at any level reaches the same map entry, and the later value overwrites
// the earlier one.
std::map<std::string, VariantRecord> read_records(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("record file: cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    Reader r(text.str());
    std::map<std::string, VariantRecord> variants;
    r.object([&](const std::string& name) {
        VariantRecord& variant = variants[name];
        r.object([&](const std::string& part) {
            if (part == "libm") {
                r.object([&](const std::string& fn) { variant.libm[fn] = r.string(); });
            } else if (part == "outputs") {
                r.object([&](const std::string& output) {
                    OutputRecord& rec = variant.outputs[output];
                    r.object([&](const std::string& field) {
                        if (field == "bytes") {
                            rec.bytes = r.number();
                        } else if (field == "sha256") {
                            rec.sha256 = r.string();
                        } else {
                            r.fail("\"bytes\" or \"sha256\", not \"" + field + "\"");
                        }
                    });
                });
            } else {
                r.fail("\"libm\" or \"outputs\", not \"" + part + "\"");
            }
        });
    });
    // Anything other than blanks after the outer object fails.
    r.end();
    return variants;
}

}  // namespace vrn::golden
