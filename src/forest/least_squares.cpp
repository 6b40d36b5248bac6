/*
 * Solves least squares through a thin Jacobi SVD of A, copied into an Eigen matrix. The answer is
 * built as V diag(1/sigma) U^T b with small singular values left out. array_debug renders a vector
 * in a fixed text layout for the log.
 */
#include "forest/least_squares.hpp"

#include <algorithm>
#include <string>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::forest {

std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b) {
    const std::size_t n = a.rows;
    const std::size_t k = a.cols;
    if (b.size != n) {
        internal_stop("least squares: right-hand side has " + std::to_string(b.size) + " values for " +
                      std::to_string(n) + " rows");
    }
    // Copies element by element through a(i, j), so the view's row and column strides are
    // honoured.
    Eigen::MatrixXd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a(i, j);
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;

    const Eigen::VectorXd& sigma = svd.singularValues();
    const double sigma_max = sigma.size() > 0 ? sigma.maxCoeff() : 0.0;
    // 2.220446049250313e-16 is double machine epsilon. E.g. n = 1000, k = 4 and sigma_max = 10
    // give tol = 1000 * 10 * 2.22e-16, about 2.2e-12.
    const double tol = static_cast<double>(std::max(n, k)) * sigma_max * 2.220446049250313e-16;
    const Eigen::MatrixXd& u = svd.matrixU();
    const Eigen::MatrixXd& v = svd.matrixV();

    // Coefficients of b on the kept left singular vectors, divided by their singular values.
    std::vector<double> c(static_cast<std::size_t>(sigma.size()), 0.0);
    for (Eigen::Index s = 0; s < sigma.size(); ++s) {
        // Written as !(sigma > tol) so that a NaN singular value is also dropped. Its entry of c
        // stays 0 and adds nothing to w.
        if (!(sigma[s] > tol)) continue;
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot = dot + u(static_cast<Eigen::Index>(i), s) * b[i];
        c[static_cast<std::size_t>(s)] = dot / sigma[s];
    }
    std::vector<double> w(k, 0.0);
    // w = V c summed over every singular value; the dropped ones contribute zero.
    for (std::size_t j = 0; j < k; ++j) {
        double acc = 0.0;
        for (Eigen::Index s = 0; s < sigma.size(); ++s) acc = acc + v(static_cast<Eigen::Index>(j), s) * c[static_cast<std::size_t>(s)];
        w[j] = acc;
    }
    return w;
}

std::string array_debug(const std::vector<double>& v) {
    std::string out = "[";
    auto append = [&](std::size_t i) {
        // out.size() > 1 means something already follows "[", so no separator goes before the
        // first element.
        if (out.size() > 1) out += ", ";
        out += fmt::debug(v[i]);
    };
    // Past 500 elements only indices 0-4 and the last five are shown, e.g. 600 elements print
    // 0..4, "...", then 595..599.
    if (v.size() > 500) {
        for (std::size_t i = 0; i < 5; ++i) append(i);
        out += ", ...";
        for (std::size_t i = v.size() - 5; i < v.size(); ++i) append(i);
    } else {
        for (std::size_t i = 0; i < v.size(); ++i) append(i);
    }
    out += "], shape=[" + std::to_string(v.size()) + "], strides=[1], layout=CFcf (0xf), const ndim=1";
    return out;
}

}  // namespace vrn::forest
