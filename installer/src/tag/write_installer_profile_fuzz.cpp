// libFuzzer target: write_installer_profile on any image with any profile bytes. The input is a
// 16-bit little-endian profile length, the profile bytes, then the image. A write must keep the
// length, change nothing outside the located block, put exactly make_tag_block's bytes there, and
// read back as the profile; it succeeds exactly when the block can be made and located.
// BW_FUZZ_WRITE_SEEDS=<dir> writes seed inputs (templates, signed-shaped installers) into <dir> and exits.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "installer/tag.hpp"
#include "testing/fuzz_seeds.hpp"  // beside this file

namespace {

std::vector<installer::testing::Bytes> seeds() {
    using namespace installer::testing;
    const Bytes profile = bytes_of(sample_profile_json());
    const Bytes length{static_cast<std::uint8_t>(profile.size() & 0xFF), static_cast<std::uint8_t>(profile.size() >> 8)};
    const Bytes signer = certificate({basic_constraints()}, {.serial = 1, .issuer = "CA", .subject = "Signer"});
    const Bytes tag = certificate({tag_extension(template_block())}, {.serial = 2, .issuer = "Tag", .subject = "Tag"});
    const Bytes images[] = {
        concat({make_pe(), unsigned_slot(template_block())}),
        concat({make_pe({.pe32_plus = false}), unsigned_slot(tag_block(sample_profile_json()))}),
        with_certificates(make_pe(), {{.content = signed_data({signer, tag}, {signer_info("CA", 1)}), .inner_padding = 5}}),
        with_certificates(make_pe(), {{.content = signed_data({tag, signer}, {signer_info("Tag", 2)})}}),
    };
    std::vector<Bytes> inputs;
    for (const Bytes& image : images) inputs.push_back(concat({length, profile, image}));
    return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    installer::testing::write_seeds_if_asked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t profile_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::span<const std::uint8_t> profile(data + 2, profile_size);
    const std::span<const std::uint8_t> image(data + 2 + profile_size, size - 2 - profile_size);

    auto written = installer::write_installer_profile(image, profile);
    auto block = installer::make_tag_block(profile);
    auto location = installer::locate_writable_tag(image);
    if (written.has_value() != (block.has_value() && location.has_value())) std::abort();
    if (!written) return 0;

    const installer::TagBlock at = location->block;
    if (written->size() != image.size() || at.end - at.start != installer::tag_block_size || at.end > image.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < image.size(); ++i) {
        const bool inside = i >= at.start && i < at.end;
        if ((*written)[i] != (inside ? (*block)[i - at.start] : image[i])) std::abort();
        if (inside && i < at.start + installer::tag_length_offset && (*written)[i] != image[i]) std::abort();
    }
    auto read = installer::read_installer_profile(*written);
    if (!read || *read != installer::decode_profile(profile).value()) std::abort();
    return 0;
}
