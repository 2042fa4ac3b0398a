#pragma once
// BW_FUZZ_WRITE_SEEDS=<dir>: a fuzz target writes its seed inputs into <dir> and exits.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture_images.hpp"

namespace installer::testing {

inline void write_seeds_if_asked(const std::function<std::vector<Bytes>()>& seeds) {
    const char* dir = std::getenv("BW_FUZZ_WRITE_SEEDS");
    if (!dir) return;
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const Bytes& seed : seeds()) {
        std::ofstream out(std::filesystem::path(dir) / ("seed-" + std::to_string(n++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::exit(0);
}

}  // namespace installer::testing
