// Reading, stripping and writing a ~30 MB installer, each beside a plain copy of the same buffer, so
// the ratios can be read off one run: reading a signed image's profile should cost under 1% of the
// copy, stripping and writing at most 1.3 times it.

#include <benchmark/benchmark.h>

#include <cstring>

#include "installer/tag.hpp"
#include "testing/fixture_images.hpp"

namespace {

using namespace installer::testing;

constexpr std::size_t body_size = 30u * 1024 * 1024;

Bytes large_pe() {
    Bytes image = make_pe();
    image.resize(image.size() + body_size, 0x5A);
    return image;
}

const Bytes& unsigned_image() {
    static const Bytes image = concat({large_pe(), unsigned_slot(tag_block(sample_profile_json()))});
    return image;
}

// Signed-shaped: a signer certificate, the tag certificate and an intermediate, as a signing step emits.
const Bytes& signed_image() {
    static const Bytes image = with_certificates(
        large_pe(),
        {{.content = signed_data({certificate({basic_constraints()}, {.serial = 1, .issuer = "CA", .subject = "Signer"}),
                                  certificate({basic_constraints(), tag_extension(tag_block(sample_profile_json()))},
                                              {.serial = 2, .issuer = "Tag", .subject = "Tag"}),
                                  certificate({basic_constraints()}, {.serial = 3, .issuer = "Root", .subject = "CA"})},
                                 {signer_info("CA", 1)}),
          .inner_padding = 3}});
    return image;
}

const Bytes& image_for(const benchmark::State& state) { return state.range(0) ? signed_image() : unsigned_image(); }
void label(benchmark::State& state) {
    state.SetLabel(state.range(0) ? "signed" : "unsigned");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_for(state).size()));
}

void BM_ReadInstallerProfile(benchmark::State& state) {
    const Bytes& image = image_for(state);
    for (auto _ : state) {
        auto profile = installer::read_installer_profile(image);
        if (!profile) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(profile);
    }
    label(state);
}

void BM_StripInstallerProfile(benchmark::State& state) {
    const Bytes& image = image_for(state);
    for (auto _ : state) {
        auto stripped = installer::strip_installer_profile(image);
        if (!stripped) state.SkipWithError("strip failed");
        benchmark::DoNotOptimize(stripped->data());
    }
    label(state);
}

void BM_WriteInstallerProfile(benchmark::State& state) {
    const Bytes& image = image_for(state);
    const Bytes profile = bytes_of(sample_profile_json());
    for (auto _ : state) {
        auto written = installer::write_installer_profile(image, profile);
        if (!written) state.SkipWithError("write failed");
        const Bytes bytes = written->apply(image);
        benchmark::DoNotOptimize(bytes.data());
    }
    label(state);
}

// The baseline: memcpy of the whole image into a buffer that already exists.
void BM_Memcpy(benchmark::State& state) {
    const Bytes& image = image_for(state);
    Bytes target(image.size());
    for (auto _ : state) {
        std::memcpy(target.data(), image.data(), image.size());
        benchmark::ClobberMemory();
    }
    label(state);
}

// A copy into a fresh buffer, as a strip must make one.
void BM_CopyToNewBuffer(benchmark::State& state) {
    const Bytes& image = image_for(state);
    for (auto _ : state) {
        Bytes copy(image.begin(), image.end());
        benchmark::DoNotOptimize(copy.data());
    }
    label(state);
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyToNewBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadInstallerProfile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripInstallerProfile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteInstallerProfile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
