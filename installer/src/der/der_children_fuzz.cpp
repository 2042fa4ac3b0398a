// libFuzzer target: read_der_children over arbitrary bytes, and over the content of each
// constructed element it returns. A list that comes back must tile its range exactly with
// elements inside the image. BW_FUZZ_WRITE_SEEDS=<dir> writes PKCS#7-shaped seeds and exits.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include "der/der.hpp"
#include "../tag/testing/fixture_images.hpp"

namespace {

void check_tiling(std::span<const std::uint8_t> image, std::uint64_t start, std::uint64_t end,
                  const std::vector<installer::DerElement>& children) {
    if (children.size() > installer::max_der_children) std::abort();
    std::uint64_t cursor = start;
    for (const auto& e : children) {
        if (e.start != cursor || e.content_start <= e.start || e.content_start > e.end || e.end != e.content_end ||
            e.end > end || image[e.start] != e.tag) {
            std::abort();
        }
        cursor = e.end;
    }
    if (cursor != end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("BW_FUZZ_WRITE_SEEDS")) {
        using namespace installer::testing;
        const Bytes seeds[] = {
            signed_data({certificate({basic_constraints(), tag_extension(tag_block(sample_profile_json()))})}),
            der_seq({der(0x04, Bytes(200, 7)), der(0x05, {}), der(0xA3, der_seq({der(0x02, {1})}))}),
        };
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const Bytes& seed : seeds) {
            std::ofstream out(std::filesystem::path(dir) / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        }
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    auto children = installer::read_der_children(image, 0, size);
    if (!children) return 0;
    check_tiling(image, 0, size, *children);
    for (const auto& element : *children) {
        if ((element.tag & 0x20) == 0) continue;
        auto inner = installer::read_der_children(image, element.content_start, element.content_end);
        if (inner) check_tiling(image, element.content_start, element.content_end, *inner);
    }
    return 0;
}
