// Stand-in for a build whose core has no boosted fit yet: VRN.fit raises InternalError.
#include "forest/fitter.hpp"
#include "platform/internal_error.hpp"

namespace vrn::forest {

std::pair<stage_predictor::Model, grid_tensor::FitOutput> fit_boosted(const MatrixView&, const VectorView&,
                                                                      const grid_tensor::VRNBoostedParams&) {
    internal_stop("this build has no boosted fit");
}

}  // namespace vrn::forest
