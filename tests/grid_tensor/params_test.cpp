/*
 * Tests the parameter tree of the boosted model: its defaults, the setters with_log_level and
 * with_visualdb_path, accessors shared by the split-strategy variants, and two text forms. to_json
 * writes one compact line in which non-finite reals and empty optionals become null and the split
 * variant is an object keyed by its name. debug_string writes a nested, indented block that spells
 * out None, Some(...), inf and NaN. Expected texts are built from the two default strings by
 * replacing one exact substring at a time, so each test states only what differs from the
 * defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <string>

#include "grid_tensor/params.hpp"

namespace vrn::grid_tensor {
namespace {

// JSON of the defaults with only visualdb_path set to "run.db"; the infinite default update_clamp
// is written as null.
const std::string kDefaultJsonWithPath =
    R"({"epochs":5,"decay":1.0,"sp_params":{"n_trees":100,"tg_params":{"n_iter":25,"split_strategy_params":)"
    R"({"RandomSplit":{"split_try":10,"colsample_bytree":1.0,"min_interval_samples":1,"min_split_loss":0.0,)"
    R"("complexity_penalty":0.0}},"refinement_strategy_params":{"kind":"L2","alpha":0.0,"tilt_tau":0.01,)"
    R"("tilt_rho":0.0,"prior_sample_size":0.0,"update_clamp":null},"max_bins":null},"similarity_threshold":0.0,)"
    R"("aggregation_method":"Combined"},"seed":42,"log_level":"info","visualdb_path":"run.db"})";

// Debug text of the untouched defaults, 31 lines; unlike the JSON, the infinite update_clamp shows
// as inf and the unset path as None.
const std::string kDefaultDebug =
    "VRNBoostedParams {\n"
    "    epochs: 5,\n"
    "    decay: 1.0,\n"
    "    sp_params: StagePredictorParams {\n"
    "        n_trees: 100,\n"
    "        tg_params: GridTensorParams {\n"
    "            n_iter: 25,\n"
    "            split_strategy_params: RandomSplit {\n"
    "                split_try: 10,\n"
    "                colsample_bytree: 1.0,\n"
    "                min_interval_samples: 1,\n"
    "                min_split_loss: 0.0,\n"
    "                complexity_penalty: 0.0,\n"
    "            },\n"
    "            refinement_strategy_params: RefinementStrategyParams {\n"
    "                kind: L2,\n"
    "                alpha: 0.0,\n"
    "                tilt_tau: 0.01,\n"
    "                tilt_rho: 0.0,\n"
    "                prior_sample_size: 0.0,\n"
    "                update_clamp: inf,\n"
    "            },\n"
    "            max_bins: None,\n"
    "        },\n"
    "        similarity_threshold: 0.0,\n"
    "        aggregation_method: Combined,\n"
    "    },\n"
    "    seed: 42,\n"
    "    log_level: \"info\",\n"
    "    visualdb_path: None,\n"
    "}";

// Replaces only the first occurrence and records a test failure when the pattern is absent, so a
// stale pattern cannot pass by leaving the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

TEST(Params, DefaultsAndSetters) {
    const VRNBoostedParams d = VRNBoostedParams::defaults();
    EXPECT_EQ(d.epochs, 5u);
    EXPECT_EQ(d.sp_params.n_trees, 100u);
    EXPECT_EQ(d.sp_params.tg_params.n_iter, 25u);
    // Index 0 of the split variant is RandomSplit, the kind the default JSON names.
    EXPECT_EQ(d.sp_params.tg_params.split_strategy_params.index(), 0u);
    EXPECT_TRUE(std::isinf(d.sp_params.tg_params.refinement_strategy_params.update_clamp));
    EXPECT_FALSE(d.visualdb_path.has_value());

    // d is const, so each setter returns a new parameter value instead of changing its argument.
    const VRNBoostedParams p = with_visualdb_path(with_log_level(d, "debug"), "run.db");
    EXPECT_EQ(p.log_level, "debug");
    EXPECT_EQ(p.visualdb_path, std::optional<std::string>("run.db"));
    // Every other field stays at its default.
    EXPECT_EQ(with_log_level(with_visualdb_path(p, "run.db"), "info").to_json(), kDefaultJsonWithPath);
    // A later path replaces an earlier one.
    EXPECT_EQ(with_visualdb_path(p, "other.db").visualdb_path, std::optional<std::string>("other.db"));
}

TEST(Params, SharedSplitFieldsAndNames) {
    // The aggregates are filled by position in the order their JSON keys appear: 7 is
    // RandomSplit's third field, 3 is BestSplit's first and 1.5 is TopKSplits' fourth.
    EXPECT_EQ(min_interval_samples(RandomSplit{10, 1.0, 7, 0.5, 0.0}), 7u);
    EXPECT_EQ(min_interval_samples(BestSplit{3, 0.25, 0.0}), 3u);
    EXPECT_EQ(min_split_loss(TopKSplits{2, true, 4, 1.5, 0.0}), 1.5);
    EXPECT_STREQ(loss_kind_name(LossKind::L2), "L2");
    EXPECT_STREQ(loss_kind_name(LossKind::Huber), "Huber");
    EXPECT_STREQ(aggregation_name(Aggregation::Mean), "Mean");
    EXPECT_STREQ(aggregation_name(Aggregation::GeometricMean), "GeometricMean");
    EXPECT_STREQ(aggregation_name(Aggregation::Combined), "Combined");
}

TEST(ParamsJson, DefaultLine) {
    const VRNBoostedParams d = VRNBoostedParams::defaults();
    EXPECT_EQ(with_visualdb_path(d, "run.db").to_json(), kDefaultJsonWithPath);
    // Without a path the key is still written, with the value null.
    EXPECT_EQ(d.to_json(), replaced(kDefaultJsonWithPath, R"("visualdb_path":"run.db")", R"("visualdb_path":null)"));
}

TEST(ParamsJson, VariantsOptionalsAndReals) {
    VRNBoostedParams p = with_visualdb_path(VRNBoostedParams::defaults(), "run.db");
    const std::string random_part =
        R"({"RandomSplit":{"split_try":10,"colsample_bytree":1.0,"min_interval_samples":1,"min_split_loss":0.0,)"
        R"("complexity_penalty":0.0}})";

    // JSON reals take a short form: 1e-5 becomes 0.00001, 1e16 becomes 1e+16 and negative zero
    // keeps its sign as -0.0, while 1e-7 further down stays in exponent form.
    p.sp_params.tg_params.split_strategy_params = BestSplit{2, 0.5, 1e-5};
    EXPECT_EQ(p.to_json(), replaced(kDefaultJsonWithPath, random_part,
                                    R"({"BestSplit":{"min_interval_samples":2,"min_split_loss":0.5,)"
                                    R"("complexity_penalty":0.00001}})"));
    p.sp_params.tg_params.split_strategy_params = TopKSplits{3, true, 1, 1e16, -0.0};
    EXPECT_EQ(p.to_json(), replaced(kDefaultJsonWithPath, random_part,
                                    R"({"TopKSplits":{"top_k":3,"must_fill_all_k":true,"min_interval_samples":1,)"
                                    R"("min_split_loss":1e+16,"complexity_penalty":-0.0}})"));

    // Back to the defaults, so the split variant is RandomSplit again and the expected text keeps
    // random_part.
    p = with_visualdb_path(VRNBoostedParams::defaults(), "run.db");
    p.sp_params.tg_params.max_bins = 64;
    p.sp_params.tg_params.refinement_strategy_params.kind = LossKind::Huber;
    p.sp_params.tg_params.refinement_strategy_params.alpha = 1e-7;
    p.sp_params.tg_params.refinement_strategy_params.update_clamp = 2.5;
    p.sp_params.aggregation_method = Aggregation::GeometricMean;
    // A NaN decay is written as null, like the infinite default clamp, while the finite clamp 2.5
    // is written as a number.
    p.decay = std::nan("");
    std::string want = replaced(kDefaultJsonWithPath, R"("max_bins":null)", R"("max_bins":64)");
    want = replaced(want, R"("kind":"L2","alpha":0.0)", R"("kind":"Huber","alpha":1e-7)");
    want = replaced(want, R"("update_clamp":null)", R"("update_clamp":2.5)");
    // The first "Combined" in the text is the aggregation method's value, so only that field
    // changes.
    want = replaced(want, R"("Combined")", R"("GeometricMean")");
    want = replaced(want, R"("decay":1.0)", R"("decay":null)");
    EXPECT_EQ(p.to_json(), want);
}

TEST(ParamsJson, TextIsEscaped) {
    // The path is given an explicit length of five characters: a, backslash, b, newline and the
    // control byte 0x01.
    const VRNBoostedParams p = with_visualdb_path(with_log_level(VRNBoostedParams::defaults(), "in\"fo"),
                                                  std::string("a\\b\n\x01", 5));
    const std::string j = p.to_json();
    EXPECT_NE(j.find(R"("log_level":"in\"fo")"), std::string::npos) << j;
    EXPECT_NE(j.find(R"("visualdb_path":"a\\b\n\u0001"})"), std::string::npos) << j;
}

TEST(ParamsDebug, DefaultText) {
    const std::string text = VRNBoostedParams::defaults().debug_string();
    EXPECT_EQ(text, kDefaultDebug);
    // One more line than there are newlines, since the text does not end with one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 31);
}

TEST(ParamsDebug, SomeFormsAndReals) {
    VRNBoostedParams p = with_visualdb_path(VRNBoostedParams::defaults(), "run.db");
    p.sp_params.tg_params.max_bins = 64;
    p.sp_params.tg_params.refinement_strategy_params.alpha = 1e-7;
    p.sp_params.tg_params.refinement_strategy_params.tilt_rho = 1e16;
    p.sp_params.tg_params.refinement_strategy_params.prior_sample_size = 1e-5;
    p.sp_params.tg_params.refinement_strategy_params.update_clamp = -std::numeric_limits<double>::infinity();
    p.sp_params.similarity_threshold = std::nan("");
    p.decay = -0.0;
    // An optional holding a value spreads over three lines: Some( at the field, the value indented
    // four spaces deeper, and ), back at the field's indent.
    std::string want = replaced(kDefaultDebug, "    visualdb_path: None,\n",
                                "    visualdb_path: Some(\n        \"run.db\",\n    ),\n");
    want = replaced(want, "            max_bins: None,\n",
                    "            max_bins: Some(\n                64,\n            ),\n");
    // Debug reals differ from the JSON forms: 1e16 has no plus sign and 1e-5 stays in exponent
    // form, NaN is written NaN and -inf keeps its sign.
    want = replaced(want, "alpha: 0.0,", "alpha: 1e-7,");
    want = replaced(want, "tilt_rho: 0.0,", "tilt_rho: 1e16,");
    want = replaced(want, "prior_sample_size: 0.0,", "prior_sample_size: 1e-5,");
    want = replaced(want, "update_clamp: inf,", "update_clamp: -inf,");
    want = replaced(want, "similarity_threshold: 0.0,", "similarity_threshold: NaN,");
    want = replaced(want, "decay: 1.0,", "decay: -0.0,");
    EXPECT_EQ(p.debug_string(), want);
}

TEST(ParamsDebug, StrategyVariants) {
    VRNBoostedParams p = VRNBoostedParams::defaults();
    // The RandomSplit lines of the default text, replaced by each other variant's lines.
    const auto from = kDefaultDebug.find("            split_strategy_params");
    // Runs from the split_strategy_params line up to the refinement_strategy_params line, so it is
    // the whole RandomSplit block including its closing brace.
    const std::string random_block =
        kDefaultDebug.substr(from, kDefaultDebug.find("            refinement_strategy_params") - from);
    p.sp_params.tg_params.split_strategy_params = TopKSplits{3, false, 2, 0.5, 0.25};
    EXPECT_EQ(p.debug_string(), replaced(kDefaultDebug, random_block,
                                         "            split_strategy_params: TopKSplits {\n"
                                         "                top_k: 3,\n"
                                         "                must_fill_all_k: false,\n"
                                         "                min_interval_samples: 2,\n"
                                         "                min_split_loss: 0.5,\n"
                                         "                complexity_penalty: 0.25,\n"
                                         "            },\n"));
    p.sp_params.tg_params.split_strategy_params = BestSplit{1, 0.0, 0.0};
    EXPECT_EQ(p.debug_string(), replaced(kDefaultDebug, random_block,
                                         "            split_strategy_params: BestSplit {\n"
                                         "                min_interval_samples: 1,\n"
                                         "                min_split_loss: 0.0,\n"
                                         "                complexity_penalty: 0.0,\n"
                                         "            },\n"));
}

TEST(ParamsDebug, TextIsEscaped) {
    struct Case {
        std::string level;
        const char* shown;
    };
    const Case cases[] = {
        {"in\"fo", R"("in\"fo")"},
        {"a\\b", R"("a\\b")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},       // a C1 control
        {"\xc3\xa9", "\"\xc3\xa9\""},      // a printable letter stays as it is
        {"'", R"("'")"},
    };
    for (const auto& c : cases) {
        const std::string text = with_log_level(VRNBoostedParams::defaults(), c.level).debug_string();
        // Each level must appear quoted, on its own field line, with the trailing comma.
        EXPECT_NE(text.find(std::string("    log_level: ") + c.shown + ",\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vrn::grid_tensor
