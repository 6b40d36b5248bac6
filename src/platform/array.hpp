#pragma once
// Borrowed, read-only strided views of f64 vectors and matrices. Strides are in elements, so a
// view can sit on a C-ordered, Fortran-ordered or sliced buffer without copying it.
#include <cstddef>
#include <vector>

namespace vrn {

struct VectorView {
    const double* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 1;

    double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }

    static VectorView of(const std::vector<double>& v) { return {v.data(), v.size(), 1}; }
};

struct MatrixView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // elements between rows
    std::ptrdiff_t col_stride = 1;  // elements between columns

    double operator()(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    VectorView column(std::size_t j) const {
        return {data + static_cast<std::ptrdiff_t>(j) * col_stride, rows, row_stride};
    }
    VectorView row(std::size_t i) const {
        return {data + static_cast<std::ptrdiff_t>(i) * row_stride, cols, col_stride};
    }

    // Row-major view of a contiguous buffer of rows*cols values.
    static MatrixView row_major(const double* data, std::size_t rows, std::size_t cols) {
        return {data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }
};

}  // namespace vrn
