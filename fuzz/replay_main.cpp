// Replay driver of the fuzz targets (built with any compiler, without libFuzzer).
//   dfe_fuzz_replay --list                 names of the targets
//   dfe_fuzz_replay --write-seeds DIR      writes DIR/<target>/seed-NNN for every target
//   dfe_fuzz_replay TARGET [PATH...]       runs TARGET on the files and folders given, or on
//                                          its own seeds when no path is given
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "FuzzTarget.h"

namespace fs = std::filesystem;
using dfe::fuzz::Bytes;
using dfe::fuzz::Target;

namespace {

Bytes readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one input in a heap block of exactly its size, so that reads past the end are caught
// by the address sanitizer.
void runOne(const Target& t, const Bytes& input) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
    std::copy(input.begin(), input.end(), exact.get());
    t.run(exact.get(), input.size());
}

const Target* find(const std::string& name) {
    for (const Target& t : dfe::fuzz::targets())
        if (name == t.name) return &t;
    return nullptr;
}

int writeSeeds(const fs::path& dir) {
    for (const Target& t : dfe::fuzz::targets()) {
        const fs::path sub = dir / t.name;
        fs::create_directories(sub);
        for (const auto& old : fs::directory_iterator(sub))
            if (old.path().filename().string().rfind("seed-", 0) == 0) fs::remove(old.path());
        const std::vector<Bytes> seeds = t.seeds();
        for (size_t k = 0; k < seeds.size(); ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "seed-%03zu", k);
            std::ofstream out(sub / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[k].data()),
                      static_cast<std::streamsize>(seeds[k].size()));
        }
        std::cerr << t.name << ": " << seeds.size() << " seeds\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::sort(dfe::fuzz::targets().begin(), dfe::fuzz::targets().end(),
              [](const Target& a, const Target& b) { return std::string(a.name) < b.name; });
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: dfe_fuzz_replay --list | --write-seeds DIR | TARGET [PATH...]\n";
        return 2;
    }
    if (args[0] == "--list") {
        for (const Target& t : dfe::fuzz::targets()) std::cout << t.name << '\n';
        return 0;
    }
    if (args[0] == "--write-seeds" && args.size() == 2) return writeSeeds(args[1]);

    const Target* t = find(args[0]);
    if (!t) {
        std::cerr << "no fuzz target named " << args[0] << '\n';
        return 2;
    }
    dfe::fuzz::silenceStdout();
    size_t count = 0;
    if (args.size() == 1) {
        for (const Bytes& seed : t->seeds()) runOne(*t, seed), ++count;
    }
    for (size_t k = 1; k < args.size(); ++k) {
        const fs::path p = args[k];
        std::vector<fs::path> files;
        if (fs::is_directory(p)) {
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(p);
        }
        for (const fs::path& f : files) {
            std::cerr << "  " << f.string() << '\n';
            runOne(*t, readFile(f));
            ++count;
        }
    }
    std::cerr << t->name << ": " << count << " inputs ran clean\n";
    return count > 0 ? 0 : 1;
}
