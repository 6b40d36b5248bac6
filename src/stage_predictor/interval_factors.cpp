#include "stage_predictor/interval_factors.hpp"

#include <string>

#include "platform/internal_error.hpp"

namespace vrn::stage_predictor {

void missing_feature(std::size_t feature) {
    internal_stop("index out of range: the grid tensor has no feature " + std::to_string(feature));
}

void empty_backbone(std::size_t feature) {
    internal_stop("index out of range: empty backbone list of feature " + std::to_string(feature));
}

void missing_tilt(std::size_t feature, std::size_t k) {
    internal_stop("index out of range: tilt list of feature " + std::to_string(feature) + " has no entry " +
                  std::to_string(k));
}

// Only features a lookup can reach get factors; the lookup itself stops on a damaged tensor
// before it reads them.
FactorTable::FactorTable(const grid_tensor::GridTensor& tensor)
    : tensor_(&tensor), factors_(grid_tensor::interval_factors(tensor)) {}

}  // namespace vrn::stage_predictor
