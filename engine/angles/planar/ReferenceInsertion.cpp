// Planar reference insertion: the reference each array slot would have received, estimated
// from the reference groups around it, and the normalised snapshots of both polarisations.
#include <cmath>

#include "angles/planar/PlanarDetail.h"

namespace dfe {
namespace detail {

void insertReferences(const iq::ArrayGroups& a, const iq::ReferenceGroups& b, RefMatrix& r) {
    for (int i = 0; i < 24; ++i)
        for (int c = 0; c < 4; ++c) {
            r(2 * i, c) = a(i, c);
            r(2 * i, 4 + c) = a(24 + i, c);
        }
    for (int p = 0; p < 2; ++p) {
        double rateSum = 0;
        for (int k = 7; k >= 0; --k) {
            const int m = 8 * p + k;
            double theta;
            if (k >= 1) {
                double args = 0;
                for (int s = 0; s < 4; ++s) args += std::arg(b(m - 1, s) * std::conj(b(m, s)));
                theta = 0.25 * 0.25 * args;
                rateSum += theta;
            } else {
                theta = rateSum / 7;
            }
            const cd phi(std::cos(theta), std::sin(theta));
            for (int s = 0; s < 4; ++s) {
                const int col = 4 * p + s;
                r(6 * k + 5, col) = -b(m, s) * phi;
                r(6 * k + 3, col) = -r(6 * k + 5, col) * phi;
                r(6 * k + 1, col) = -r(6 * k + 3, col) * phi;
            }
        }
    }
}

double planarStepDeg(const RefMatrix& r, int c0) {
    return iq::meanPhaseStepDeg(r.middleCols<4>(c0));
}

SnapshotMatrix normalisedSnapshots(const RefMatrix& r, int c0) {
    SnapshotMatrix n;
    for (int i = 0; i < 24; ++i)
        for (int s = 0; s < 4; ++s) n(i, s) = quotient(r(2 * i, c0 + s), r(2 * i + 1, c0 + s));
    return n;
}

}  // namespace detail
}  // namespace dfe
