// Every outcome of the planar estimator over many random reports, bit for bit, one line per
// report: the refusal's message, or theta, phi, rssi and weight as the hexadecimal bits of
// their doubles, followed by a digest of both coarse spectra. Two builds of the engine give
// the same file exactly when they give the same results, so a change meant to keep every bit
// is checked by comparing the files of the builds before and after it (cmp).
//
//   dfe_planar_outcomes [reports per seed] [seeds...]   (defaults 20000; 2021 7)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "simulation/PlanarCases.h"
#include "simulation/ReportGenerator.h"

namespace {

using dfe::synth::PlanarSpec;
using dfe::synth::ReportGenerator;

std::uint64_t bitsOf(double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// FNV-1a over the bytes of an object.
std::uint64_t digest(const void* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void printOutcome(const dfe::Algorithm& engine, const dfe::synth::Report& r) {
    dfe::SpectrumGrids grids{};
    try {
        const dfe::ThetaPhiRssi v = engine.calcAoaPlane(r.data(), grids);
        std::printf("%016llx %016llx %016llx %016llx %016llx\n",
                    static_cast<unsigned long long>(bitsOf(std::get<0>(v))),
                    static_cast<unsigned long long>(bitsOf(std::get<1>(v))),
                    static_cast<unsigned long long>(bitsOf(std::get<2>(v))),
                    static_cast<unsigned long long>(bitsOf(std::get<3>(v))),
                    static_cast<unsigned long long>(digest(&grids, sizeof grids)));
    } catch (const std::runtime_error& e) {
        std::printf("! %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int perSeed = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::vector<unsigned> seeds;
    for (int i = 2; i < argc; ++i) seeds.push_back(static_cast<unsigned>(std::atol(argv[i])));
    if (seeds.empty()) seeds = {2021, 7};

    dfe::Gateway g("gw", "map", 0, 0, 3);
    g.modelName = "RV-TERN-X";
    const dfe::Algorithm engine({g}, 1.2f);

    for (unsigned seed : seeds) {
        ReportGenerator gen(seed);
        for (int i = 0; i < perSeed; ++i) printOutcome(engine, dfe::synth::randomPlanarReport(gen));
        // Clean and noisy single paths over the field of view, azimuths next to 0/360.
        for (double az : {0.0, 0.05, 11.95, 90.0, 179.9, 300.3, 359.95})
            for (double el : {0.0, 0.4, 7.0, 33.3, 61.0, 75.0, 79.9})
                for (double noise : {0.0, 10.0, 80.0})
                    printOutcome(engine, gen.planar(PlanarSpec::uniform(az, el, 1500, noise)));
    }
    return 0;
}
