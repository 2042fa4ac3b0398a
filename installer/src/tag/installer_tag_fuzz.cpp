// libFuzzer target: read_installer_profile and strip_installer_profile on whole images. A strip
// must keep the length and change nothing outside the block after its first 17 bytes.
// BW_FUZZ_WRITE_SEEDS=<dir> writes seed images (templates, prepared and signed-shaped installers)
// into <dir> and exits.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "installer/tag.hpp"
#include "testing/fuzz_seeds.hpp"  // beside this file

namespace {

std::vector<installer::testing::Bytes> seeds() {
    using namespace installer::testing;
    const Bytes profile = tag_block(sample_profile_json());
    const Bytes tagged_certificate = certificate({basic_constraints(), tag_extension(profile)});
    return {
        concat({make_pe(), unsigned_slot(template_block())}),
        concat({make_pe({.pe32_plus = false}), unsigned_slot(profile)}),
        with_certificates(make_pe(), {{.content = signed_data({certificate({basic_constraints()}), tagged_certificate}),
                                       .inner_padding = 5}}),
        with_certificates(make_pe(), {{.content = Bytes(12, 1), .type = 1},
                                      {.content = signed_data({tagged_certificate})}}),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installer::testing::write_seeds_if_asked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    (void)installer::read_installer_profile(image);
    auto block = installer::find_tag_block(image);
    auto stripped = installer::strip_installer_profile(image);
    if (block.has_value() != stripped.has_value()) std::abort();
    if (!stripped) return 0;
    if (stripped->size() != size || block->end - block->start != installer::tag_block_size || block->end > size) {
        std::abort();
    }
    for (std::size_t i = 0; i < size; ++i) {
        const bool cleared = i >= block->start + installer::tag_length_offset && i < block->end;
        if ((*stripped)[i] != (cleared ? 0 : data[i])) std::abort();
    }
    return 0;
}
