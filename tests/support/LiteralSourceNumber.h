// Reference for the planar source count: the Gerschgorin-disc count over 24 accumulated
// rotations, computed step by step as written, with full 24 x 24 products and the
// eigenvectors exactly as Eigen's general complex eigen-solver delivers them. Slow and, for the
// 19-fold zero eigenvalue of the leading block, dependent on the solver's choice of basis (the
// last bits of C decide it): for comparisons with the engine's count, never for the engine.
#pragma once

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "angles/planar/PlanarArray.h"

namespace dfe {
namespace test_support {

using LiteralMatrix24 = Eigen::Matrix<std::complex<double>, 24, 24>;
using LiteralMatrix23 = Eigen::Matrix<std::complex<double>, 23, 23>;

// Count of one pass from C's last column: r_i = |C(i, 23)|, i = 0..22, t = 0.7 mean(r); 1
// plus the number of consecutive indices 21, 20, ..., 0 with r_i - t > 0.
inline int literalDiscCount(const LiteralMatrix24& c) {
    std::array<double, 23> r;
    double sum = 0;
    for (int i = 0; i < 23; ++i) {
        r[static_cast<std::size_t>(i)] = std::abs(c(i, 23));
        sum += r[static_cast<std::size_t>(i)];
    }
    const double t = 0.7 * sum / 23;
    int count = 1;
    for (int i = 21; i >= 0; --i) {
        if (!(r[static_cast<std::size_t>(i)] - t > 0)) break;
        ++count;
    }
    return count;
}

// The 24 passes from a chosen 23 x 23 eigenvector matrix u (columns in ascending order of
// |lambda|): T = diag(u, 1); C <- T^H C T, then 23 times T <- P T (row i of P T is row i + 1
// of T, row 23 is row 0) and C <- T^H C T on the C of the previous pass. The rounded mean of
// the counts, halves up. `passes` below 24 stops early (1: the first pass alone, which does not
// depend on the choice of eigenvectors), for comparisons.
inline int literalPasses(const SnapshotMatrix& n, const LiteralMatrix23& u, int passes = 24) {
    LiteralMatrix24 c = 0.25 * n * n.adjoint();
    LiteralMatrix24 t = LiteralMatrix24::Zero();
    t.topLeftCorner<23, 23>() = u;
    t(23, 23) = 1;
    int total = 0;
    for (int pass = 0; pass < passes; ++pass) {
        if (pass > 0) {
            LiteralMatrix24 shifted;
            for (int i = 0; i < 23; ++i) shifted.row(i) = t.row(i + 1);
            shifted.row(23) = t.row(0);
            t = shifted;
        }
        c = (t.adjoint() * c * t).eval();
        total += literalDiscCount(c);
    }
    return static_cast<int>(std::floor(total / static_cast<double>(passes) + 0.5));
}

// The eigenvectors of C's leading 23 x 23 block as the general complex eigen-solver gives
// them, in ascending order of |lambda| (ties keep the solver's order). Throws
// "[calcSourceNum]zero IQ in UDP packet!" when the decomposition fails.
inline LiteralMatrix23 literalEigenvectors(const SnapshotMatrix& n) {
    if (!n.allFinite()) throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
    const LiteralMatrix24 c = 0.25 * n * n.adjoint();
    const Eigen::ComplexEigenSolver<LiteralMatrix23> es(c.topLeftCorner<23, 23>());
    if (es.info() != Eigen::Success)
        throw std::runtime_error("[calcSourceNum]zero IQ in UDP packet!");
    std::array<int, 23> order;
    for (int i = 0; i < 23; ++i) order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return std::abs(es.eigenvalues()(x)) < std::abs(es.eigenvalues()(y));
    });
    LiteralMatrix23 u;
    for (int i = 0; i < 23; ++i)
        u.col(i) = es.eigenvectors().col(order[static_cast<std::size_t>(i)]);
    return u;
}

// The source count of the snapshots n (24 x 4) as written, 1-23.
inline int literalSourceNumber(const SnapshotMatrix& n) {
    return literalPasses(n, literalEigenvectors(n));
}

// The count of the first pass alone (1-4 for snapshots of rank 4 or less).
inline int firstPassSourceNumber(const SnapshotMatrix& n) {
    return literalPasses(n, literalEigenvectors(n), 1);
}

}  // namespace test_support
}  // namespace dfe
