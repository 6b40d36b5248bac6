/*
 * Checks the streaming JSON writer. Chained calls open and close containers and place keys and
 * values with commas only between siblings. Reals are written in the json_real form, with null for
 * non-finite values, and keys and strings are escaped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/json.hpp"

namespace {

using vrn::json::quote;
using vrn::json::Writer;

TEST(Json, NestedContainersGetCommasOnlyBetweenMembers) {
    Writer w;
    // Each call returns the writer, so one chain builds the whole text; empty containers and
    // nested arrays get no stray commas.
    w.begin_object()
        .key("a")
        .u64(1)
        .key("b")
        .begin_array()
        .begin_array()
        .end_array()
        .begin_array()
        .real(-1e-7)
        .null()
        .end_array()
        .end_array()
        .key("c")
        .begin_object()
        .end_object()
        .key("d")
        .boolean(true)
        .key("e")
        .i64(-5)
        .key("f")
        .optional_string(std::nullopt)
        .key("g")
        .optional_u64(64)
        .end_object();
    EXPECT_EQ(w.str(), R"({"a":1,"b":[[],[-1e-7,null]],"c":{},"d":true,"e":-5,"f":null,"g":64})");
}

TEST(Json, RealsUseJsonRealFormAndNullForNonFinite) {
    Writer w;
    w.reals({1.0, 0.00001, 1e16, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity(), 0.25});
    EXPECT_EQ(w.str(), "[1.0,0.00001,1e+16,-0.0,null,null,null,0.25]");
    EXPECT_EQ(Writer().reals({}).str(), "[]");
}

TEST(Json, CandidateObjectKeepsKeyOrder) {
    Writer w;
    w.begin_array();
    // A NaN score is written as null, and the key order stays score, then tree_id.
    for (const auto& [score, tree] : {std::pair{0.5, 3ull}, std::pair{std::nan(""), 4ull}}) {
        w.begin_object().key("score").real(score).key("tree_id").u64(tree).end_object();
    }
    w.end_array();
    EXPECT_EQ(w.take(), R"([{"score":0.5,"tree_id":3},{"score":null,"tree_id":4}])");
}

TEST(Json, StringEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"info", R"("info")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/\xc3\xa9", "\"\x7f/\xc3\xa9\""},  // DEL, slash and UTF-8 bytes pass unchanged
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in), c.out);
    }
    // Keys go through the same escaping as string values.
    EXPECT_EQ(Writer().begin_object().key("k\"").string("v\n").end_object().str(), R"({"k\"":"v\n"})");
}

}  // namespace
