// Writes synthetic gateway IQ reports with a known direction, for hosts and tests outside C++.
//
// Reads one request per line on standard input and writes, per request, one report of 1026
// bytes (the 1024 sample bytes, the spare byte and the strength byte) to standard output:
//
//   circular AZIMUTH ELEVATION AMPLITUDE NOISE SEED [STRENGTH_BYTE]
//
// AZIMUTH and ELEVATION in degrees (the direction in the array's own frame), AMPLITUDE and
// NOISE (standard deviation of I and of Q) in ADC counts, SEED a non-negative integer: the same
// line always gives the same bytes. Empty lines and lines starting with '#' are skipped. A line
// that cannot be read stops the tool with a message and exit status 1.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "ReportGenerator.h"

namespace {

bool writeCircular(std::istringstream& in) {
    double azimuth = 0, elevation = 0, amplitude = 0, noise = 0;
    unsigned long long seed = 0;
    if (!(in >> azimuth >> elevation >> amplitude >> noise >> seed)) return false;
    dfe::synth::CircularSpec spec =
        dfe::synth::CircularSpec::uniform(azimuth, elevation, amplitude, noise);
    int strength = spec.strengthByte;
    if (in >> strength) {
        if (strength < 0 || strength > 255) return false;
    } else if (!in.eof()) {
        return false;
    }
    spec.strengthByte = static_cast<uint8_t>(strength);
    dfe::synth::ReportGenerator generator(seed);
    const dfe::synth::Report report = generator.circular(spec);
    std::cout.write(reinterpret_cast<const char*>(report.data()),
                    static_cast<std::streamsize>(report.size()));
    return true;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    long lineNumber = 0;
    while (std::getline(std::cin, line)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        const bool ok = kind == "circular" && writeCircular(in);
        if (!ok) {
            std::cerr << "reportgen: line " << lineNumber << ": cannot read \"" << line << "\"\n";
            return 1;
        }
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
