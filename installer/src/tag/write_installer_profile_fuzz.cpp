// libFuzzer target: write_installer_profile, the tag tool's write, on any image with any profile
// bytes. The input is a 16-bit little-endian profile length, the profile bytes, then the image. A
// write succeeds when the block can be made and located, or the image is signed without a tag
// certificate (one is added); the output reads back as the profile and locates again with exactly
// make_tag_block's bytes; in place, nothing outside the block changes; with a certificate added,
// nothing before the certificate table changes but the CheckSum and the table's size.
// BW_FUZZ_WRITE_SEEDS=<dir> writes seed inputs (templates, signed-shaped installers) into <dir> and exits.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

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
        // Signed without a tag certificate: the write adds one.
        with_certificates(make_pe(), {{.content = signed_data({signer}, {signer_info("CA", 1)}), .inner_padding = 3}}),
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
    using installer::testing::Bytes;
    if (size < 2) return 0;
    const std::size_t profile_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::span<const std::uint8_t> profile(data + 2, profile_size);
    const std::span<const std::uint8_t> image(data + 2 + profile_size, size - 2 - profile_size);

    auto rewrite = installer::write_installer_profile(image, profile);
    auto block = installer::make_tag_block(profile);
    auto location = installer::locate_writable_tag(image);
    const bool untagged_signature =
        !location && location.error().reason == installer::InstallerError::Reason::UntaggedSignature;
    if (rewrite.has_value() && !(block && (location || untagged_signature))) std::abort();
    if (!rewrite) {
        if (block && location) std::abort();  // a located block is always writable
        return 0;
    }

    const Bytes written = rewrite->apply(image);
    if (written.size() != rewrite->size()) std::abort();
    auto again = installer::locate_writable_tag(written);
    if (!again || again->block.end - again->block.start != installer::tag_block_size || again->block.end > written.size()) {
        std::abort();
    }
    if (!std::equal(block->begin(), block->end(), written.begin() + static_cast<std::ptrdiff_t>(again->block.start))) {
        std::abort();
    }
    auto read = installer::read_installer_profile(written);
    if (!read || *read != installer::decode_profile(profile).value()) std::abort();

    if (location) {  // in place: nothing outside the block after its magic changes
        if (written.size() != image.size() || *again != *location) std::abort();
        for (std::size_t i = 0; i < image.size(); ++i) {
            const bool inside = i >= location->block.start + installer::tag_length_offset && i < location->block.end;
            if (!inside && written[i] != image[i]) std::abort();
        }
        return 0;
    }
    // A tag certificate added: the file up to the certificate table changes only in its CheckSum
    // and the table's size.
    const auto directory = installer::read_certificate_directory(image).value();
    if (again->form != installer::TagForm::Signed || written.size() <= image.size()) std::abort();
    for (std::uint64_t i = 0; i < directory.table.start; ++i) {
        const bool checksum = i >= directory.checksum && i < directory.checksum + 4;
        const bool table_size = i >= directory.security_entry + 4 && i < directory.security_entry + 8;
        if (!checksum && !table_size && written[i] != image[i]) std::abort();
    }
    return 0;
}
