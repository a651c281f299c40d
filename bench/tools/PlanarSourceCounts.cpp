// The planar estimator with the engine's source count against the literal computation, over
// varied synthetic reports: accepted and refused reports of each, the refusals one makes where
// the other answers, and the angle error against the true direction. A third row ("1st pass")
// is the engine's first-pass count (PlanarSourceCount::firstPass): the sources from the first
// of the 24 passes alone, the one pass that does not depend on the choice of eigenvectors, so
// what the count is worth when the accumulated passes, which turn any data into a count near
// 3, are left out.
//
//   dfe_planar_sources [reports per seed] [seeds...]   (defaults 2000; 2026 77 555 9001)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "angles/CircularDetail.h"
#include "angles/planar/PlanarDetail.h"
#include "angles/planar/PlaneTable.h"
#include "core/Algorithm.h"
#include "simulation/ReportGenerator.h"
#include "tests/support/LiteralSourceNumber.h"

namespace {

using dfe::synth::PlanarSpec;
using dfe::synth::ReportGenerator;
using dfe::synth::Source;

constexpr double kPi = 3.14159265358979323846;

struct Case {
    double azimuth, elevation;  // true direction of the direct path, degrees
    double snrDb;               // direct path over the complex noise per sample
    bool secondPath;
    dfe::synth::Report report;
};

// Off-grid directions to 75 degrees from the normal, 6-60 dB, carrier offsets of up to +-3.4
// degrees per sample around the nominal 22.5, in two of five reports a second path 3-20 dB
// down, in one of five a weaker polarisation and in one of four some phase noise.
Case makeCase(ReportGenerator& gen) {
    Case c{};
    c.azimuth = 360 * gen.uniform();
    c.elevation = 75 * gen.uniform();
    c.snrDb = 6 + 54 * gen.uniform();
    const double amplitude = 100 * std::pow(30.0, gen.uniform());
    const double noise = amplitude / std::sqrt(2 * std::pow(10.0, c.snrDb / 10));
    const double carrier = 22.5 + 6.8 * (gen.uniform() - 0.5);
    PlanarSpec spec = PlanarSpec::uniform(c.azimuth, c.elevation, amplitude, noise, carrier);
    c.secondPath = gen.uniform() < 0.4;
    if (c.secondPath) {
        const Source echo{360 * gen.uniform(), 80 * gen.uniform(),
                          amplitude * std::pow(10.0, -(3 + 17 * gen.uniform()) / 20), carrier};
        for (auto& p : spec.polarisations) p.sources.push_back(echo);
    }
    if (gen.uniform() < 0.2)
        spec.polarisations[gen.uniform() < 0.5 ? 0 : 1].arrayGain = 0.3 + 0.7 * gen.uniform();
    if (gen.uniform() < 0.25)
        for (auto& p : spec.polarisations) p.phaseNoise = 3 * gen.uniform();
    c.report = gen.planar(spec);
    return c;
}

const dfe::PlaneTable& planarTable() {
    static const dfe::Algorithm* engine = [] {
        dfe::Gateway g("gw", "map", 0, 0, 3);
        g.modelName = "RV-TERN-X";
        return new dfe::Algorithm({g}, 1.2f);
    }();
    return *engine->planeTable;
}

struct Outcome {
    bool accepted = false;
    std::string error;
    double theta = 0, phi = 0;
    double errorDeg = 0;  // angle to the true direction when accepted
};

// Angle between two directions given as (azimuth, angle from the normal), degrees.
double separation(double az1, double el1, double az2, double el2) {
    auto unit = [](double az, double el) {
        const double a = az * kPi / 180, e = el * kPi / 180;
        return std::array<double, 3>{std::sin(e) * std::cos(a), std::sin(e) * std::sin(a),
                                     std::cos(e)};
    };
    const auto u = unit(az1, el1), v = unit(az2, el2);
    const double dot = std::clamp(u[0] * v[0] + u[1] * v[1] + u[2] * v[2], -1.0, 1.0);
    return std::acos(dot) * 180 / kPi;
}

Outcome estimate(const Case& c, dfe::SubspaceMethod method, dfe::detail::SourceCounter count) {
    Outcome o;
    try {
        dfe::SpectrumGrids grids;
        const dfe::ThetaPhiRssi r =
            dfe::detail::planarEstimate(c.report.data(), planarTable(), 2.0, grids, method, count);
        o.accepted = true;
        o.theta = std::get<0>(r);
        o.phi = std::get<1>(r);
        // Back to the array frame: azimuth = 180 - theta (mod 360), phi halved at 7 or below;
        // the truth capped at 61 as every answer is.
        const double az = std::fmod(540 - o.theta, 360.0);
        const double el = o.phi <= 3.5 ? 2 * o.phi : o.phi;
        o.errorDeg = separation(az, el, c.azimuth, std::min(c.elevation, 61.0));
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    return o;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

struct Tally {
    int accepted = 0, right = 0;
    std::map<std::string, int> refusals;
    std::vector<double> errors;
};

// An answer within this many degrees of the truth counts as right.
constexpr double kRightDeg = 5.0;

}  // namespace

namespace {

struct Figures {
    Tally engine, literal, firstPass;
    int engineOnly = 0, engineOnlyGood = 0;    // refused by the engine only (the literal right)
    int literalOnly = 0, literalOnlyGood = 0;  // refused by the literal only (the engine right)
    int bothAccepted = 0, otherDirection = 0;
    int refusedSplit = 0, refusedTotal = 0;  // literal refusals whose polarisations' counts differ
};

int countOf(const Case& c, int c0) {
    const dfe::iq::PlanarView y = dfe::iq::planarView(c.report.data());
    dfe::RefMatrix m;
    dfe::detail::insertReferences(dfe::iq::arrayGroups(y), dfe::iq::referenceGroups(y), m);
    const dfe::SnapshotMatrix n = dfe::detail::normalisedSnapshots(m, c0);
    return n.allFinite() ? dfe::test_support::literalSourceNumber(n) : 0;
}

void add(Tally& t, const Outcome& o) {
    if (o.accepted) {
        ++t.accepted;
        t.right += o.errorDeg <= kRightDeg;
        t.errors.push_back(o.errorDeg);
    } else {
        ++t.refusals[o.error];
    }
}

void measure(const Case& c, Figures& f) {
    const Outcome e = estimate(c, dfe::SubspaceMethod::hermitian, nullptr);
    const Outcome l =
        estimate(c, dfe::SubspaceMethod::general, dfe::test_support::literalSourceNumber);
    add(f.engine, e);
    add(f.literal, l);
    add(f.firstPass,
        estimate(c, dfe::SubspaceMethod::hermitian, dfe::detail::firstPassSourceNumber));
    if (!e.accepted && l.accepted) {
        ++f.engineOnly;
        f.engineOnlyGood += l.errorDeg <= kRightDeg;
    }
    if (e.accepted && !l.accepted) {
        ++f.literalOnly;
        f.literalOnlyGood += e.errorDeg <= kRightDeg;
    }
    if (e.accepted && l.accepted) {
        ++f.bothAccepted;
        f.otherDirection += e.theta != l.theta || e.phi != l.phi;
    }
    if (l.error == "packet discard --alpha too small") {
        ++f.refusedTotal;
        f.refusedSplit += countOf(c, 0) != countOf(c, 4);
    }
}

void print(const char* title, const Figures& f) {
    std::printf("%s\n", title);
    for (auto [name, t] : {std::pair<const char*, const Tally*>{"engine", &f.engine},
                           {"literal", &f.literal},
                           {"1st pass", &f.firstPass}}) {
        int refused = 0;
        for (const auto& [msg, n] : t->refusals) refused += n;
        std::printf(
            "  %-8s accepted %5d  right %5d  refused %4d  error median %5.2f° p90 %6.2f°"
            " p99 %6.2f°\n",
            name, t->accepted, t->right, refused, quantile(t->errors, 0.5),
            quantile(t->errors, 0.9), quantile(t->errors, 0.99));
    }
    std::printf(
        "  refused by the engine only %d (the literal right in %d), by the literal only "
        "%d (the engine right in %d)\n",
        f.engineOnly, f.engineOnlyGood, f.literalOnly, f.literalOnlyGood);
    std::printf(
        "  both accepted %d, other direction in %d; literal \"alpha too small\" "
        "refusals with differing counts of the two polarisations %d of %d\n",
        f.bothAccepted, f.otherDirection, f.refusedSplit, f.refusedTotal);
}

void merge(Figures& into, const Figures& f) {
    for (auto [a, b] : {std::pair<Tally*, const Tally*>{&into.engine, &f.engine},
                        {&into.literal, &f.literal},
                        {&into.firstPass, &f.firstPass}}) {
        a->accepted += b->accepted;
        a->right += b->right;
        for (const auto& [msg, n] : b->refusals) a->refusals[msg] += n;
        a->errors.insert(a->errors.end(), b->errors.begin(), b->errors.end());
    }
    into.engineOnly += f.engineOnly;
    into.engineOnlyGood += f.engineOnlyGood;
    into.literalOnly += f.literalOnly;
    into.literalOnlyGood += f.literalOnlyGood;
    into.bothAccepted += f.bothAccepted;
    into.otherDirection += f.otherDirection;
    into.refusedSplit += f.refusedSplit;
    into.refusedTotal += f.refusedTotal;
}

}  // namespace

// Arguments: reports per seed (2000), then the seeds (2026 77 555 9001).
int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<uint64_t> seeds;
    for (int i = 2; i < argc; ++i) seeds.push_back(std::strtoull(argv[i], nullptr, 10));
    if (seeds.empty()) seeds = {2026, 77, 555, 9001};
    std::printf(
        "planar estimator, engine source count against the literal one; right = within "
        "%.0f° of the true direction\n",
        kRightDeg);
    Figures all;
    for (uint64_t seed : seeds) {
        ReportGenerator gen(seed);
        Figures f;
        for (int i = 0; i < count; ++i) measure(makeCase(gen), f);
        const std::string title = std::to_string(count) + " reports, seed " + std::to_string(seed);
        print(title.c_str(), f);
        merge(all, f);
    }
    if (seeds.size() > 1) print("all seeds", all);
    for (auto [name, t] :
         {std::pair<const char*, const Tally*>{"engine", &all.engine}, {"literal", &all.literal}})
        for (const auto& [msg, n] : t->refusals)
            std::printf("  %-8s refuses %5d: %s\n", name, n, msg.c_str());
    return 0;
}
