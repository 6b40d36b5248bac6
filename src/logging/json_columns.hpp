#pragma once
// Compact JSON texts stored in the training-event database's JSON columns.
#include <vector>
#include <string>

#include "logging/records.hpp"

namespace vrn::logging {

// [{"score":0.5,"tree_id":3},...]; a non-finite score is null.
std::string candidates_to_json(const std::vector<Candidate>& candidates);
// [{"sample_id":1,"residual":0.5,"y_hat":null},...]; the f32 values are widened to f64 first.
std::string residual_blob_json(const std::vector<ResidualUpdate>& residuals);
// [1.0,2.5,null,...]
std::string reals_json(const std::vector<double>& values);

}  // namespace vrn::logging
