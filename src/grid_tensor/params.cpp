/*
 * Turns a VRNBoostedParams into text in two ways. to_json walks the nested records through
 * json::Writer into one compact object, and debug_string walks them through DebugText into
 * indented lines. Both follow the same nesting: VRNBoostedParams, then StagePredictorParams, then
 * GridTensorParams, then the split and refinement records. Each record has its own overloaded
 * writer, and fields come out in declaration order. The split strategy variant is written through
 * std::visit under the name of its active alternative: its own fields first, then the three fields
 * every alternative shares.
 */
#include "grid_tensor/params.hpp"

#include <cstdio>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/format.hpp"
#include "platform/json.hpp"

namespace vrn::grid_tensor {
namespace {

// ---- JSON text: one object per record, keys in field order ----

void write_json(json::Writer& w, const SplitStrategyParams& s) {
    // Output shape:
    // {"RandomSplit":{"split_try":…,"colsample_bytree":…,"min_interval_samples":…,"min_split_loss":…,"complexity_penalty":…}}.
    // The outer object has a single key, and that key alone names the alternative.
    w.begin_object();
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                w.key("RandomSplit").begin_object();
                w.key("split_try").u64(v.split_try).key("colsample_bytree").real(v.colsample_bytree);
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                // BestSplit declares no fields of its own, so only the three shared fields follow
                // its name.
                w.key("BestSplit").begin_object();
            } else {
                // Any alternative that is neither RandomSplit nor BestSplit lands here, and in the
                // three-member variant that is TopKSplits.
                w.key("TopKSplits").begin_object();
                w.key("top_k").u64(v.top_k).key("must_fill_all_k").boolean(v.must_fill_all_k);
            }
            // Written for every alternative, since each of the three structs declares these fields
            // under the same names.
            w.key("min_interval_samples").u64(v.min_interval_samples);
            w.key("min_split_loss").real(v.min_split_loss);
            w.key("complexity_penalty").real(v.complexity_penalty);
            w.end_object();
        },
        s);
    w.end_object();
}

void write_json(json::Writer& w, const RefinementStrategyParams& r) {
    w.begin_object();
    // The enum is written by name, "L2" or "Huber", not as its number.
    w.key("kind").string(loss_kind_name(r.kind));
    w.key("alpha").real(r.alpha);
    w.key("tilt_tau").real(r.tilt_tau);
    w.key("tilt_rho").real(r.tilt_rho);
    w.key("prior_sample_size").real(r.prior_sample_size);
    w.key("update_clamp").real(r.update_clamp);
    w.end_object();
}

void write_json(json::Writer& w, const GridTensorParams& g) {
    w.begin_object();
    w.key("n_iter").u64(g.n_iter);
    w.key("split_strategy_params");
    write_json(w, g.split_strategy_params);
    w.key("refinement_strategy_params");
    write_json(w, g.refinement_strategy_params);
    w.key("max_bins");
    // An absent max_bins is written as null rather than left out, so the object always has the
    // same four keys.
    if (g.max_bins) {
        w.u64(*g.max_bins);
    } else {
        w.null();
    }
    w.end_object();
}

void write_json(json::Writer& w, const StagePredictorParams& s) {
    w.begin_object();
    w.key("n_trees").u64(s.n_trees);
    w.key("tg_params");
    write_json(w, s.tg_params);
    w.key("similarity_threshold").real(s.similarity_threshold);
    w.key("aggregation_method").string(aggregation_name(s.aggregation_method));
    w.end_object();
}

// ---- Debug text: "Type {", one "name: value," line per field four blanks deeper, "}" ----

// Text in double quotes; the quote, the backslash, tab, CR, LF and NUL get backslash escapes,
// other control characters (C0, DEL, C1) are written \u{hex}.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        std::size_t len = 1;
        // A C1 control arrives as the two UTF-8 bytes C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                // The second byte equals the C1 code point itself. Setting len to 2 makes the step
                // at the end of the loop skip over it.
                code = next;
                len = 2;
            }
        }
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                // C0, DEL and C1 codes are escaped in lowercase hex without padding. Every other
                // byte, including the rest of multi-byte UTF-8, is copied as it is.
                if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
                    out += buf;
                } else {
                    out.append(text.substr(i, len));
                }
        }
        // The loop's own ++i adds the last step, so a two-byte C1 sequence advances by two.
        i += len - 1;
    }
    out += "\"";
    return out;
}

// Builds the debug text line by line. indent_ starts at 4 because the "Type {" line sits at column
// 0 and its fields one level deeper. begin_record and end_record calls must pair.
class DebugText {
public:
    explicit DebugText(std::string_view type) { out_ = std::string(type) + " {\n"; }

    void field(std::string_view name, std::string_view value) {
        line(indent_, name, ": ", value, ",");
    }
    void begin_record(std::string_view name, std::string_view type) {
        line(indent_, name, ": ", type, " {");
        indent_ += 4;
    }
    void end_record() {
        indent_ -= 4;
        line(indent_, "},");
    }
    // An absent value prints as "name: None,". A present one prints "name: Some(", then the value
    // alone on a line four blanks deeper with a trailing comma, then "),".
    void optional(std::string_view name, const std::optional<std::string>& value) {
        if (!value) {
            field(name, "None");
            return;
        }
        line(indent_, name, ": Some(");
        line(indent_ + 4, *value, ",");
        line(indent_, "),");
    }
    // The closing brace gets no newline after it. out_ is moved from here, so finish must be the
    // last call and made only once.
    std::string finish() { return std::move(out_) + "}"; }

private:
    template <class... Parts>
    void line(int indent, const Parts&... parts) {
        out_.append(static_cast<std::size_t>(indent), ' ');
        (out_.append(std::string_view(parts)), ...);
        out_.push_back('\n');
    }
    std::string out_;
    int indent_ = 4;
};

void write_debug(DebugText& d, const SplitStrategyParams& s) {
    std::visit(
        [&d](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                d.begin_record("split_strategy_params", "RandomSplit");
                d.field("split_try", fmt::plain(v.split_try));
                d.field("colsample_bytree", fmt::debug(v.colsample_bytree));
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                d.begin_record("split_strategy_params", "BestSplit");
            } else {
                d.begin_record("split_strategy_params", "TopKSplits");
                d.field("top_k", fmt::plain(v.top_k));
                // Booleans appear as bare true or false, with no quotes.
                d.field("must_fill_all_k", v.must_fill_all_k ? "true" : "false");
            }
            d.field("min_interval_samples", fmt::plain(v.min_interval_samples));
            d.field("min_split_loss", fmt::debug(v.min_split_loss));
            d.field("complexity_penalty", fmt::debug(v.complexity_penalty));
            d.end_record();
        },
        s);
}

void write_debug(DebugText& d, const RefinementStrategyParams& r) {
    d.begin_record("refinement_strategy_params", "RefinementStrategyParams");
    d.field("kind", loss_kind_name(r.kind));
    d.field("alpha", fmt::debug(r.alpha));
    d.field("tilt_tau", fmt::debug(r.tilt_tau));
    d.field("tilt_rho", fmt::debug(r.tilt_rho));
    d.field("prior_sample_size", fmt::debug(r.prior_sample_size));
    d.field("update_clamp", fmt::debug(r.update_clamp));
    d.end_record();
}

void write_debug(DebugText& d, const GridTensorParams& g) {
    d.begin_record("tg_params", "GridTensorParams");
    d.field("n_iter", fmt::plain(g.n_iter));
    write_debug(d, g.split_strategy_params);
    write_debug(d, g.refinement_strategy_params);
    // The uint16 is widened to unsigned before formatting and shown as Some(n) or None.
    d.optional("max_bins", g.max_bins ? std::optional<std::string>(fmt::plain(unsigned{*g.max_bins}))
                                      : std::nullopt);
    d.end_record();
}

void write_debug(DebugText& d, const StagePredictorParams& s) {
    d.begin_record("sp_params", "StagePredictorParams");
    d.field("n_trees", fmt::plain(s.n_trees));
    write_debug(d, s.tg_params);
    d.field("similarity_threshold", fmt::debug(s.similarity_threshold));
    d.field("aggregation_method", aggregation_name(s.aggregation_method));
    d.end_record();
}

}  // namespace

// Top-level keys in order: epochs, decay, sp_params, seed, log_level, visualdb_path. sp_params
// nests the full tree described above.
std::string VRNBoostedParams::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("epochs").u64(epochs);
    w.key("decay").real(decay);
    w.key("sp_params");
    write_json(w, sp_params);
    w.key("seed").u64(seed);
    w.key("log_level").string(log_level);
    w.key("visualdb_path").optional_string(visualdb_path);
    w.end_object();
    return w.take();
}

// Output starts with "VRNBoostedParams {" and then "    epochs: 5,". The sp_params line opens
// "StagePredictorParams {", whose fields sit eight blanks in. The text ends with "}" and no
// newline.
std::string VRNBoostedParams::debug_string() const {
    DebugText d("VRNBoostedParams");
    d.field("epochs", fmt::plain(epochs));
    d.field("decay", fmt::debug(decay));
    write_debug(d, sp_params);
    d.field("seed", fmt::plain(seed));
    // Strings go through debug_quote, so they appear in double quotes with control characters
    // escaped. Numbers are written without quotes.
    d.field("log_level", debug_quote(log_level));
    d.optional("visualdb_path", visualdb_path ? std::optional<std::string>(debug_quote(*visualdb_path))
                                              : std::nullopt);
    return d.finish();
}

// Takes the record by value and returns the changed copy, so the caller's record is untouched. The
// level is stored exactly as given.
VRNBoostedParams with_log_level(VRNBoostedParams params, const std::string& level) {
    params.log_level = level;
    return params;
}

VRNBoostedParams with_visualdb_path(VRNBoostedParams params, const std::string& path) {
    params.visualdb_path = path;
    return params;
}

// This visit compiles only because every alternative declares min_interval_samples; an added
// alternative without it breaks it.
std::uint64_t min_interval_samples(const SplitStrategyParams& s) {
    return std::visit([](const auto& v) { return v.min_interval_samples; }, s);
}

double min_split_loss(const SplitStrategyParams& s) {
    return std::visit([](const auto& v) { return v.min_split_loss; }, s);
}

// Every value other than Huber, including an out-of-range value cast to the enum, is named "L2".
const char* loss_kind_name(LossKind k) { return k == LossKind::Huber ? "Huber" : "L2"; }

const char* aggregation_name(Aggregation a) {
    switch (a) {
        case Aggregation::Mean: return "Mean";
        case Aggregation::GeometricMean: return "GeometricMean";
        // Combined, and any value outside the three enumerators, leaves the switch and gets
        // "Combined".
        case Aggregation::Combined: break;
    }
    return "Combined";
}

}  // namespace vrn::grid_tensor
