// Mean-variance normalisation over trailing axes, the rows kernel behind MVN's evaluate, against the
// double-accumulating reference over a table of row counts, lengths, offsets and eps modes.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quorvix/kernels/normalization.hpp"
#include "quorvix/reference/normalize.hpp"
#include "quorvix/runtime/tensor.hpp"

using namespace qx;

namespace {

struct RowsCase {
    size_t rows, length;
    double offset;  // added to every value: the variance must not cancel away
    bool normalize_variance, inside_sqrt;
};

class MvnRows : public ::testing::TestWithParam<RowsCase> {};

template <class T>
void expect_rows_match_reference(const RowsCase& c, double tolerance) {
    Tensor in(element::from<T>(), Shape{c.rows, c.length});
    std::mt19937 rng(5);
    std::normal_distribution<double> dist(0.0, 1.0);
    T* x = in.data<T>();
    for (size_t i = 0; i < in.get_size(); ++i)
        x[i] = static_cast<T>(c.offset + dist(rng));
    Tensor expected(in.get_element_type(), in.get_shape()), got(in.get_element_type(), in.get_shape());
    reference::mvn<T>(in, expected, AxisSet{1}, c.normalize_variance, 1e-5, c.inside_sqrt);
    kernels::mvn_rows(x, got.data<T>(), c.rows, c.length, c.normalize_variance, 1e-5, c.inside_sqrt);
    for (size_t i = 0; i < in.get_size(); ++i)
        ASSERT_NEAR(got.data<T>()[i], expected.data<T>()[i], tolerance) << "element " << i;
}

TEST_P(MvnRows, MatchesTheReference) {
    expect_rows_match_reference<float>(GetParam(), 2e-5);
    expect_rows_match_reference<double>(GetParam(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MvnRows,
                         ::testing::Values(RowsCase{1, 1, 0.0, true, true},        // one value: zero
                                           RowsCase{3, 7, 0.0, true, true},        // tails shorter than a vector
                                           RowsCase{64, 4096, 0.0, true, false},   // rows split over threads
                                           RowsCase{5, 1000, 1e4, true, true},     // far from zero
                                           RowsCase{9, 33, 3.0, false, true}));    // centring only

}  // namespace
