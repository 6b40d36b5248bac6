/*
 * Builds each column text with json::Writer as one array and returns it through take().
 */
#include "logging/json_columns.hpp"

#include "platform/json.hpp"

namespace vrn::logging {

std::string candidates_to_json(const std::vector<Candidate>& candidates) {
    json::Writer w;
    w.begin_array();
    // Keys are written score first, then tree_id.
    for (const auto& [tree_id, score] : candidates) w.begin_object().key("score").real(score).key("tree_id").u64(tree_id).end_object();
    w.end_array();
    return w.take();
}

std::string residual_blob_json(const std::vector<ResidualUpdate>& residuals) {
    json::Writer w;
    w.begin_array();
    for (const auto& r : residuals) {
        w.begin_object().key("sample_id").u64(r.sample_id).key("residual").real(static_cast<double>(r.residual)).key("y_hat");
        // An absent y_hat still writes its key, with null, so every object has all three keys.
        if (r.y_hat) {
            w.real(static_cast<double>(*r.y_hat));
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string reals_json(const std::vector<double>& values) {
    json::Writer w;
    w.reals(values);
    return w.take();
}

}  // namespace vrn::logging
