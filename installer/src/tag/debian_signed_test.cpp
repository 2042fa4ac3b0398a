#include <gtest/gtest.h>

#include "installer/tag.hpp"
#include "tag/testing/signing_kit.hpp"

namespace installer {
namespace {

using namespace installer::testing;

// Authenticode-signed PE32+ files that someone else signed: Debian's signed shim and GRUB EFI
// binaries, taken from the packages without installing them. They carry no tag.
TEST(ForeignSignedImages, DebianSignedEfiBinariesCarryNoTag) {
    char pattern[] = "/tmp/bw-debian-signed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};

    const fs::path log = dir / "apt.log";
    // The download may not hang the suite: apt's own timeouts plus a hard limit.
    const std::string download = "cd '" + dir.string() +
                                 "' && timeout -k 5 90 apt-get download -o Acquire::Retries=0 "
                                 "-o Acquire::http::Timeout=20 shim-signed grub-efi-amd64-signed";
    if (run_logged(download, log) != 0) {
        const Bytes text = read_file(log);
        GTEST_SKIP() << "cannot download shim-signed and grub-efi-amd64-signed from the Debian archive: "
                     << std::string(text.begin(), text.end());
    }
    ASSERT_EQ(run_logged("cd '" + dir.string() + "' && for p in *.deb; do dpkg -x \"$p\" tree || exit 1; done", log), 0);

    std::size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "tree")) {
        if (!entry.is_regular_file() || !entry.path().string().ends_with(".efi.signed")) continue;
        const Bytes image = read_file(entry.path());
        auto directory = read_certificate_directory(image);
        ASSERT_TRUE(directory.has_value()) << entry.path() << ": " << directory.error().message;
        EXPECT_TRUE(directory->has_table()) << entry.path();
        auto profile = read_installer_profile(image);
        ASSERT_FALSE(profile.has_value()) << entry.path();
        EXPECT_EQ(profile.error(), untagged_signature_error)
            << entry.path() << ": " << profile.error().message;
        ++checked;
    }
    EXPECT_GE(checked, 2u) << "the packages should hold signed shim and GRUB images";
}

}  // namespace
}  // namespace installer
