#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "installer/tag.hpp"
#include "tag/testing/signing_kit.hpp"

namespace {

using namespace installer::testing;

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

class TagTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (under_wine() && !fs::exists(std::getenv("BW_TAG_TOOL_WINE"))) {
            GTEST_SKIP() << "the Windows build has no brindlewave-tag.exe";
        }
        char pattern[] = "/tmp/bw-tag-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // The native tool, or with BW_TAG_TOOL_WINE set (the Windows build's brindlewave-tag.exe) that
    // one under Wine; paths given as /tmp/... name the same files there (drive Z:).
    static std::string tool_command() {
        const char* windows_tool = std::getenv("BW_TAG_TOOL_WINE");
        if (!windows_tool) return std::string("'") + BW_TAG_TOOL + "'";
        return std::string("wine '") + windows_tool + "'";
    }
    static bool under_wine() { return std::getenv("BW_TAG_TOOL_WINE") != nullptr; }

    ToolRun tool(const std::string& arguments) const {
        const std::string command = tool_command() + " " + arguments + " </dev/null >'" + path("out.txt").string() +
                                    "' 2>'" + path("err.txt").string() + "'";
        const int status = std::system(command.c_str());
        const Bytes out = read_file(path("out.txt"));
        Bytes err = read_file(path("err.txt"));
        // Standard error is a text stream on Windows: its lines end in CR LF.
        if (under_wine()) std::erase(err, std::uint8_t{'\r'});
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end()),
                std::string(err.begin(), err.end())};
    }

    // A profile file as a person writes it: whitespace, keys in another order, mode left out.
    fs::path profile_file(const std::string& token = "bwe_0123456789abcdefXYZ") const {
        const fs::path file = path("profile.json");
        write_text(file, "{\n  \"enrollment_token\": \"" + token +
                             "\",\n  \"agent\": \"vector\",\n  \"agent_url\": \"https://bw.example.test:8443/agent/\",\n"
                             "  \"format\": 1\n}\n");
        return file;
    }

    // Under Wine, WinVerifyTrust's verdict (the check of `signtool verify /pa`): Wine's checks the
    // signature and the image digest, not the chain to a trusted root.
    static bool windows_verifies(const fs::path& file) {
        const std::string command = "wine '" + std::string(BW_WINDOWS_BUILD_DIR) + "/tools/tag/bw-verify-trust.exe' '" +
                                    file.string() + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    fs::path template_file() const {
        const fs::path file = path("template.exe");
        write_file(file, concat({make_pe(), unsigned_slot(template_block())}));
        return file;
    }

    fs::path dir_;
};

TEST_F(TagTool, WriteThenReadShowsTheProfileWithTheTokenMasked) {
    const fs::path out = path("installer.exe");
    const ToolRun write = tool("write --profile '" + profile_file().string() + "' '" + template_file().string() + "' '" +
                           out.string() + "'");
    ASSERT_EQ(write.code, 0) << write.err;

    const Bytes installer_bytes = read_file(out);
    EXPECT_EQ(installer_bytes.size(), read_file(template_file()).size());
    auto profile = installer::read_installer_profile(installer_bytes);
    ASSERT_TRUE(profile.has_value()) << profile.error().display();
    EXPECT_EQ(profile->agent, installer::AgentKind::Vector);
    EXPECT_EQ(profile->agent_url, "https://bw.example.test:8443/agent/");

    const ToolRun read = tool("read '" + out.string() + "'");
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out,
              "{\n  \"format\": 1,\n  \"agent\": \"vector\",\n  \"mode\": \"enroll\",\n"
              "  \"agent_url\": \"https://bw.example.test:8443/agent/\",\n"
              "  \"enrollment_token\": {\n    \"prefix\": \"bwe_\",\n    \"length\": 23\n  }\n}\n");
    EXPECT_EQ(read.out.find("0123456789"), std::string::npos) << "the token never appears";
}

// Standard output carries the block's bytes unchanged (on Windows too, where it starts as a text stream).
TEST_F(TagTool, BlockGoesToStandardOutputByteForByte) {
    // A compact profile of 266 bytes: its length field is 0A 01 00 00.
    const std::string token = "bwe_" + std::string(145, 'x');
    const ToolRun block = tool("block --profile '" + profile_file(token).string() + "' -");
    ASSERT_EQ(block.code, 0) << block.err;
    const auto expected = installer::make_tag_block(bytes_of(R"({"format":1,"agent":"vector","mode":"enroll",)"
                                                             R"("agent_url":"https://bw.example.test:8443/agent/",)"
                                                             R"("enrollment_token":")" + token + "\"}"));
    ASSERT_TRUE(expected.has_value());
    ASSERT_NE(std::find(expected->begin(), expected->end(), '\n'), expected->end()) << "the block holds a line feed";
    EXPECT_EQ(bytes_of(block.out), Bytes(expected->begin(), expected->end()));
}

TEST_F(TagTool, ReadPrintsTheSetupFailureText) {
    struct Case {
        std::string name;
        Bytes image;
        std::string text;
    };
    const Case cases[] = {
        {"template", concat({make_pe(), unsigned_slot(template_block())}),
         "installer template: installer is not configured; download it from the enrollment dialog"},
        {"plain", make_pe(), "installer template: missing unsigned installer tag"},
        {"text", bytes_of("hello"), "installer template: not a Windows executable"},
        {"bad-profile", concat({make_pe(), unsigned_slot(tag_block(R"({"format":1})"))}), "invalid installer profile"},
    };
    for (const Case& c : cases) {
        write_file(path(c.name), c.image);
        const ToolRun read = tool("read '" + path(c.name).string() + "'");
        EXPECT_EQ(read.code, 1) << c.name;
        EXPECT_EQ(read.err, c.text + "\n") << c.name;
        EXPECT_EQ(read.out, "") << c.name;
    }
}

TEST_F(TagTool, WriteRefusesAnInvalidProfileAndLocateNamesTheWayToATagCertificate) {
    const fs::path out = path("never.exe");
    const ToolRun bad_token = tool("write --profile '" + profile_file("bwe_short").string() + "' '" +
                               template_file().string() + "' '" + out.string() + "'");
    EXPECT_EQ(bad_token.code, 1);
    EXPECT_NE(bad_token.err.find("invalid enrollment token"), std::string::npos) << bad_token.err;
    EXPECT_FALSE(fs::exists(out));

    auto& kit = SigningKit::get();
    ASSERT_TRUE(kit.ready()) << kit.problem();
    auto signed_template = kit.sign(read_file(template_file()));
    ASSERT_TRUE(signed_template.has_value()) << "see " << kit.log();
    write_file(path("signed.exe"), *signed_template);
    const ToolRun locate = tool("locate '" + path("signed.exe").string() + "'");
    EXPECT_EQ(locate.code, 1);
    EXPECT_EQ(locate.err, "brindlewave-tag: " + path("signed.exe").string() +
                              ": installer template: no Brindlewave tag; use a prepared installer template "
                              "(`write --template` adds an empty tag certificate to a signed template)\n");
}

// Signed by a signing tool that cannot add a tag certificate (plain, with an RFC 3161 timestamp,
// with a nested second signature): `write` adds one, the signature still verifies, setup reads the
// profile, and a server serving the template made by `write --template` sends the same bytes.
TEST_F(TagTool, WriteAddsATagCertificateToASignatureWithoutOne) {
    auto& kit = SigningKit::get();
    ASSERT_TRUE(kit.ready()) << kit.problem();
    const Bytes unsigned_template = read_file(template_file());
    auto empty_tag = kit.issue_certificate("Brindlewave nested tag", extension_config(template_block()), std::nullopt, true);
    ASSERT_TRUE(empty_tag.has_value()) << "see " << kit.log();
    struct Case {
        std::string name;
        std::function<std::optional<Bytes>()> sign;
    };
    const Case cases[] = {
        {"plain", [&] { return kit.sign(unsigned_template); }},
        {"timestamped", [&] { return kit.sign_with(unsigned_template, {.timestamp = true}); }},
        // The nested signature's own tag certificate is not one setup reads: the outer one gets its own.
        {"nested", [&]() -> std::optional<Bytes> {
             auto outer = kit.sign_with(unsigned_template, {.timestamp = true});
             if (!outer) return std::nullopt;
             return kit.sign_with(*outer, {.extra = {empty_tag->pem}, .nest = true});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto signed_image = c.sign();
        ASSERT_TRUE(signed_image.has_value()) << "see " << kit.log();
        ASSERT_TRUE(kit.verifies(*signed_image)) << "see " << kit.log();
        write_file(path("signed.exe"), *signed_image);

        const ToolRun write = tool("write --profile '" + profile_file().string() + "' '" + path("signed.exe").string() +
                                   "' '" + path("tagged.exe").string() + "'");
        ASSERT_EQ(write.code, 0) << write.err;
        const Bytes tagged = read_file(path("tagged.exe"));
        EXPECT_TRUE(kit.verifies(tagged)) << "see " << kit.log();
        if (under_wine()) {
            EXPECT_TRUE(windows_verifies(path("signed.exe")));
            EXPECT_TRUE(windows_verifies(path("tagged.exe")));
            Bytes changed = tagged;  // a byte of the signed image: the digest no longer matches
            changed[0x200] ^= 1;
            write_file(path("changed.exe"), changed);
            EXPECT_FALSE(windows_verifies(path("changed.exe"))) << "WinVerifyTrust checks the digest";
        }
        auto profile = installer::read_installer_profile(tagged);
        ASSERT_TRUE(profile.has_value()) << profile.error().display();
        EXPECT_EQ(profile->agent, installer::AgentKind::Vector);
        EXPECT_EQ(tagged, installer::testing::written_installer(*signed_image, bytes_of(R"({"format":1,"agent":"vector",)"
                                                                                R"("mode":"enroll","agent_url":"https://bw.example.test:8443/agent/",)"
                                                                                R"("enrollment_token":"bwe_0123456789abcdefXYZ"})"))
                              .value());

        // The signed template for a server: located once, then any block in its place equals write.
        const ToolRun make_template = tool("write --template '" + path("signed.exe").string() + "' '" +
                                           path("signed-template.exe").string() + "'");
        ASSERT_EQ(make_template.code, 0) << make_template.err;
        EXPECT_TRUE(kit.verifies(read_file(path("signed-template.exe")))) << "see " << kit.log();
        const ToolRun locate = tool("locate '" + path("signed-template.exe").string() + "'");
        ASSERT_EQ(locate.code, 0) << locate.err;
        const ToolRun block = tool("block --profile '" + profile_file().string() + "' '" + path("block.bin").string() + "'");
        ASSERT_EQ(block.code, 0) << block.err;
        Bytes served = read_file(path("signed-template.exe"));
        const Bytes block_bytes = read_file(path("block.bin"));
        const std::size_t offset = nlohmann::json::parse(locate.out).at("block_offset");
        std::copy(block_bytes.begin(), block_bytes.end(), served.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_EQ(served, tagged);

        // Written again in place: the certificate is reused, not added twice.
        const ToolRun again = tool("write --profile '" + profile_file().string() + "' '" + path("tagged.exe").string() +
                                   "' '" + path("tagged.exe").string() + "'");
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(read_file(path("tagged.exe")), tagged);
    }
}

// A block in a certificate the signature is verified with: writing it would break the signature.
TEST_F(TagTool, WriteAndLocateRefuseATagInTheSignersCertificate) {
    const Bytes image = with_certificates(
        read_file(template_file()),
        {{.content = signed_data({certificate({tag_extension(template_block())}, {.serial = 1, .issuer = "CA", .subject = "Signer"})},
                                 {signer_info("CA", 1)})}});
    write_file(path("tagged-signer.exe"), image);
    const std::string text = "brindlewave-tag: " + path("tagged-signer.exe").string() +
                             ": installer template: the tag is in the signer's certificate; writing it would break the "
                             "signature\n";
    const ToolRun write = tool("write --profile '" + profile_file().string() + "' '" + path("tagged-signer.exe").string() +
                               "' '" + path("never.exe").string() + "'");
    EXPECT_EQ(write.code, 1);
    EXPECT_EQ(write.err, text);
    EXPECT_FALSE(fs::exists(path("never.exe")));
    const ToolRun locate = tool("locate '" + path("tagged-signer.exe").string() + "'");
    EXPECT_EQ(locate.code, 1);
    EXPECT_EQ(locate.err, text);
    EXPECT_EQ(locate.out, "");
}

// Sign once, tag many: a release signs the template with an empty, self-signed tag certificate;
// `write` then fills the block in place and the signature still verifies.
TEST_F(TagTool, SignedTemplateIsTaggedInPlaceAndStillVerifies) {
    auto& kit = SigningKit::get();
    ASSERT_TRUE(kit.ready()) << kit.problem();
    const ToolRun extension = tool("extension --template --block '" + path("empty.bin").string() + "' '" +
                               path("tag.cnf").string() + "'");
    ASSERT_EQ(extension.code, 0) << extension.err;
    EXPECT_EQ(read_file(path("empty.bin")), template_block());
    const Bytes config = read_file(path("tag.cnf"));
    auto tag_certificate = kit.issue_certificate("Brindlewave installer tag", std::string(config.begin(), config.end()),
                                                 std::nullopt, true);
    ASSERT_TRUE(tag_certificate.has_value()) << "see " << kit.log();
    auto signed_template = kit.sign(read_file(template_file()), {tag_certificate->pem});
    ASSERT_TRUE(signed_template.has_value()) << "see " << kit.log();
    ASSERT_TRUE(kit.verifies(*signed_template)) << "see " << kit.log();
    write_file(path("signed-template.exe"), *signed_template);

    const fs::path tagged = path("tagged.exe");
    const ToolRun write = tool("write --profile '" + profile_file().string() + "' '" +
                               path("signed-template.exe").string() + "' '" + tagged.string() + "'");
    ASSERT_EQ(write.code, 0) << write.err;
    const Bytes tagged_bytes = read_file(tagged);
    EXPECT_TRUE(kit.verifies(tagged_bytes)) << "see " << kit.log();
    const ToolRun read = tool("read '" + tagged.string() + "'");
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("\"agent\": \"vector\""), std::string::npos) << read.out;

    auto block = installer::find_tag_block(*signed_template);
    ASSERT_TRUE(block.has_value());
    ASSERT_EQ(tagged_bytes.size(), signed_template->size());
    for (std::size_t i = 0; i < tagged_bytes.size(); ++i) {
        if (i >= block->start + 17 && i < block->end) continue;
        ASSERT_EQ(tagged_bytes[i], (*signed_template)[i]) << "offset " << i << " lies outside the block";
    }
    const ToolRun strip = tool("strip '" + tagged.string() + "' '" + path("stripped.exe").string() + "'");
    ASSERT_EQ(strip.code, 0) << strip.err;
    EXPECT_EQ(read_file(path("stripped.exe")), *signed_template) << "stripping gives the template back";

    // Another tenant's profile over the first, written in place.
    const fs::path second = path("second.json");
    write_text(second, R"({"format":1,"agent":"alloy","agent_url":"https://other.example.test/",)"
                       R"("enrollment_token":"bwe_anotherTenant_0123456789"})");
    const ToolRun retag = tool("write --profile '" + second.string() + "' '" + tagged.string() + "' '" +
                               tagged.string() + "'");
    ASSERT_EQ(retag.code, 0) << retag.err;
    EXPECT_TRUE(kit.verifies(read_file(tagged))) << "see " << kit.log();
    const ToolRun reread = tool("read '" + tagged.string() + "'");
    EXPECT_NE(reread.out.find("\"agent\": \"alloy\""), std::string::npos) << reread.out;
}

// What a download server does: the template's bytes with the located range replaced by `block`.
TEST_F(TagTool, TemplateWithTheLocatedRangeReplacedByBlockEqualsWrite) {
    auto& kit = SigningKit::get();
    ASSERT_TRUE(kit.ready()) << kit.problem();
    auto tag_certificate = kit.issue_certificate("Brindlewave installer tag", extension_config(template_block()),
                                                 std::nullopt, true);
    ASSERT_TRUE(tag_certificate.has_value()) << "see " << kit.log();
    auto signed_template = kit.sign(read_file(template_file()), {tag_certificate->pem});
    ASSERT_TRUE(signed_template.has_value()) << "see " << kit.log();
    write_file(path("signed-template.exe"), *signed_template);

    const ToolRun block = tool("block --profile '" + profile_file().string() + "' '" + path("block.bin").string() + "'");
    ASSERT_EQ(block.code, 0) << block.err;
    const Bytes block_bytes = read_file(path("block.bin"));
    ASSERT_EQ(block_bytes.size(), installer::tag_block_size);

    for (const auto& [form, file] : {std::pair{"unsigned", template_file()}, {"signed", path("signed-template.exe")}}) {
        const ToolRun locate = tool("locate '" + file.string() + "'");
        ASSERT_EQ(locate.code, 0) << form << ": " << locate.err;
        const Bytes image = read_file(file);
        const auto location = nlohmann::json::parse(locate.out);
        EXPECT_EQ(location.size(), 4u) << locate.out;
        EXPECT_EQ(location.at("form"), form) << locate.out;
        EXPECT_EQ(location.at("block_size"), installer::tag_block_size) << locate.out;
        EXPECT_EQ(location.at("file_size"), image.size()) << locate.out;
        const std::size_t offset = location.at("block_offset");

        Bytes served(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        served.insert(served.end(), block_bytes.begin(), block_bytes.end());
        served.insert(served.end(), image.begin() + static_cast<std::ptrdiff_t>(offset + block_bytes.size()), image.end());

        const ToolRun write = tool("write --profile '" + profile_file().string() + "' '" + file.string() + "' '" +
                                   path("written.exe").string() + "'");
        ASSERT_EQ(write.code, 0) << form << ": " << write.err;
        EXPECT_EQ(served, read_file(path("written.exe"))) << form;
        auto library = installer::testing::written_installer(image, std::span<const std::uint8_t>(block_bytes).subspan(
                                                                     21, get_u32(block_bytes, 17)));
        ASSERT_TRUE(library.has_value()) << form << ": " << library.error().display();
        EXPECT_EQ(served, *library) << form << ": the library call writes the same bytes";
    }
}

TEST_F(TagTool, LocateRefusesWhatWriteRefuses) {
    const ToolRun plain = tool("locate '" + template_file().string() + "'");
    ASSERT_EQ(plain.code, 0) << plain.err;
    write_file(path("no-slot.exe"), make_pe());
    const ToolRun refused = tool("locate '" + path("no-slot.exe").string() + "'");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "brindlewave-tag: " + path("no-slot.exe").string() +
                               ": installer template: missing unsigned installer tag\n");
}

TEST_F(TagTool, ExtensionMakesASignedInstallerThatReadsVerifiesAndStrips) {
    auto& kit = SigningKit::get();
    ASSERT_TRUE(kit.ready()) << kit.problem();
    const ToolRun extension = tool("extension --profile '" + profile_file().string() + "' --block '" +
                               path("block.bin").string() + "' '" + path("tag.cnf").string() + "'");
    ASSERT_EQ(extension.code, 0) << extension.err;
    EXPECT_EQ(read_file(path("block.bin")).size(), installer::tag_block_size);
    const Bytes config = read_file(path("tag.cnf"));
    auto tag_certificate = kit.issue_tag_certificate("tool", std::string(config.begin(), config.end()));
    ASSERT_TRUE(tag_certificate.has_value()) << "see " << kit.log();
    auto signed_installer = kit.sign(read_file(template_file()), {*tag_certificate});
    ASSERT_TRUE(signed_installer.has_value()) << "see " << kit.log();
    EXPECT_TRUE(kit.verifies(*signed_installer)) << "see " << kit.log();
    write_file(path("signed.exe"), *signed_installer);

    const ToolRun read = tool("read '" + path("signed.exe").string() + "'");
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("\"agent\": \"vector\""), std::string::npos) << read.out;

    const ToolRun strip = tool("strip '" + path("signed.exe").string() + "' '" + path("stripped.exe").string() + "'");
    ASSERT_EQ(strip.code, 0) << strip.err;
    const Bytes stripped = read_file(path("stripped.exe"));
    auto block = installer::find_tag_block(*signed_installer);
    ASSERT_TRUE(block.has_value());
    ASSERT_EQ(stripped.size(), signed_installer->size());
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        const bool cleared = i >= block->start + 17 && i < block->end;
        ASSERT_EQ(stripped[i], cleared ? 0 : (*signed_installer)[i]) << "offset " << i;
    }
    const ToolRun reread = tool("read '" + path("stripped.exe").string() + "'");
    EXPECT_EQ(reread.code, 1);
    EXPECT_EQ(reread.err, "installer template: installer is not configured; download it from the enrollment dialog\n");
}

TEST_F(TagTool, StrippingATemplateWritesAnIdenticalCopy) {
    const ToolRun strip = tool("strip '" + template_file().string() + "' '" + path("copy.exe").string() + "'");
    ASSERT_EQ(strip.code, 0) << strip.err;
    EXPECT_EQ(read_file(path("copy.exe")), read_file(template_file()));
}

// What an output path is before a command writes it (a mode, an owner, a link), and what must
// still hold afterwards: the command writes the file the path names, not a new one in its place.
struct OutputCase {
    std::string name;
    std::string command;  // {P} the profile, {T} the template, {O} the output path
    std::function<void(const fs::path& dir)> prepare;
    std::function<void(const fs::path& dir, const ToolRun& run)> check;
};

constexpr uid_t other_owner = 4321;

struct stat stat_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(TagTool, OutputsLandInTheFileTheOutputPathNames) {
    const auto is_tagged = [](const fs::path& file) {
        auto profile = installer::read_installer_profile(read_file(file));
        return profile.has_value() && profile->agent == installer::AgentKind::Vector;
    };
    const auto private_file = [](const fs::path& file, mode_t mode, uid_t owner) {
        write_file(file, bytes_of("old"));
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
    };
    const OutputCase cases[] = {
        {"existing file keeps its mode and owner", "write --profile {P} {T} {O}",
         [&](const fs::path& dir) { private_file(dir / "out.exe", 0600, other_owner); },
         [&](const fs::path& dir, const ToolRun&) {
             const struct stat after = stat_of(dir / "out.exe");
             EXPECT_EQ(after.st_mode & 07777, 0600u);
             EXPECT_EQ(after.st_uid, other_owner);
             EXPECT_TRUE(is_tagged(dir / "out.exe"));
         }},
        {"in place keeps the template's mode and owner", "write --profile {P} {T} {T}",
         [&](const fs::path& dir) {
             ASSERT_EQ(chmod((dir / "template.exe").c_str(), 0640), 0);
             ASSERT_EQ(chown((dir / "template.exe").c_str(), other_owner, other_owner), 0);
         },
         [&](const fs::path& dir, const ToolRun&) {
             const struct stat after = stat_of(dir / "template.exe");
             EXPECT_EQ(after.st_mode & 07777, 0640u);
             EXPECT_EQ(after.st_uid, other_owner);
             EXPECT_EQ(after.st_gid, other_owner);
             EXPECT_TRUE(is_tagged(dir / "template.exe"));
         }},
        {"a symbolic link stays and its target is written", "write --profile {P} {T} {O}",
         [&](const fs::path& dir) {
             write_file(dir / "target.exe", bytes_of("old"));
             fs::create_symlink("target.exe", dir / "out.exe");
         },
         [&](const fs::path& dir, const ToolRun&) {
             EXPECT_TRUE(fs::is_symlink(dir / "out.exe"));
             EXPECT_TRUE(is_tagged(dir / "target.exe"));
         }},
        {"in place through a symbolic link to the template", "write --profile {P} {O} {O}",
         [&](const fs::path& dir) { fs::create_symlink("template.exe", dir / "out.exe"); },
         [&](const fs::path& dir, const ToolRun&) {
             EXPECT_TRUE(fs::is_symlink(dir / "out.exe"));
             EXPECT_TRUE(is_tagged(dir / "template.exe"));
         }},
        {"a hard link stays one file", "write --profile {P} {T} {O}",
         [&](const fs::path& dir) {
             write_file(dir / "first.exe", bytes_of("old"));
             fs::create_hard_link(dir / "first.exe", dir / "out.exe");
         },
         [&](const fs::path& dir, const ToolRun&) {
             EXPECT_EQ(stat_of(dir / "out.exe").st_ino, stat_of(dir / "first.exe").st_ino);
             EXPECT_TRUE(is_tagged(dir / "first.exe"));
         }},
        {"standard output redirected to a file", "block --profile {P} /dev/fd/1", [](const fs::path&) {},
         [&](const fs::path&, const ToolRun& run) { EXPECT_EQ(run.out.size(), installer::tag_block_size); }},
        {"a new installer carrying a token is private", "write --profile {P} {T} {O}", [](const fs::path&) {},
         [&](const fs::path& dir, const ToolRun&) { EXPECT_EQ(stat_of(dir / "out.exe").st_mode & 07777, 0600u); }},
        {"a new block carrying a token is private", "block --profile {P} {O}", [](const fs::path&) {},
         [&](const fs::path& dir, const ToolRun&) { EXPECT_EQ(stat_of(dir / "out.exe").st_mode & 07777, 0600u); }},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        const fs::path profile = profile_file();
        const fs::path templ = template_file();
        c.prepare(dir_);
        std::string command = replace_all(c.command, "{P}", "'" + profile.string() + "'");
        command = replace_all(command, "{T}", "'" + templ.string() + "'");
        command = replace_all(command, "{O}", "'" + path("out.exe").string() + "'");
        const ToolRun run = tool(command);
        ASSERT_EQ(run.code, 0) << run.err;
        c.check(dir_, run);
        for (const auto& entry : fs::directory_iterator(dir_)) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(TagTool, AnOutputThatCannotBeWrittenSaysWhy) {
    const fs::path out = path("missing") / "out.exe";
    const ToolRun run = tool("write --profile '" + profile_file().string() + "' '" + template_file().string() + "' '" +
                             out.string() + "'");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "brindlewave-tag: cannot write " + out.string() + ": No such file or directory (os error 2)\n");
}

TEST_F(TagTool, CommandLineErrorsExitWithTwo) {
    for (const std::string arguments :
         {"", "frobnicate x", "read", "read a b", "write a b", "strip --profile p a b", "extension out.cnf",
          "read --colour x", "locate", "locate --template a", "block out.bin", "block --profile p --template out.bin",
          "extension --profile p --template out.cnf", "write --profile p --template a b", "block --template --section s out.bin"}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.code, 2) << arguments;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << arguments;
    }
    EXPECT_EQ(tool("--help").code, 0);
}

}  // namespace
