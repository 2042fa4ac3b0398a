#include <gtest/gtest.h>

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
        char pattern[] = "/tmp/bw-tag-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    ToolRun tool(const std::string& arguments) const {
        const std::string command = std::string("'") + BW_TAG_TOOL + "' " + arguments + " >'" +
                                    path("out.txt").string() + "' 2>'" + path("err.txt").string() + "'";
        const int status = std::system(command.c_str());
        const Bytes out = read_file(path("out.txt"));
        const Bytes err = read_file(path("err.txt"));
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

TEST_F(TagTool, WriteRefusesAnInvalidProfileAndASignedTemplateWithoutATagCertificate) {
    const fs::path out = path("never.exe");
    const ToolRun bad_token = tool("write --profile '" + profile_file("bwe_short").string() + "' '" +
                               template_file().string() + "' '" + out.string() + "'");
    EXPECT_EQ(bad_token.code, 1);
    EXPECT_NE(bad_token.err.find("invalid enrollment token"), std::string::npos) << bad_token.err;

    auto& kit = SigningKit::get();
    ASSERT_TRUE(kit.ready()) << kit.problem();
    auto signed_template = kit.sign(read_file(template_file()));
    ASSERT_TRUE(signed_template.has_value()) << "see " << kit.log();
    write_file(path("signed.exe"), *signed_template);
    const ToolRun signed_write = tool("write --profile '" + profile_file().string() + "' '" + path("signed.exe").string() +
                                  "' '" + out.string() + "'");
    EXPECT_EQ(signed_write.code, 1);
    EXPECT_EQ(signed_write.err, "brindlewave-tag: " + path("signed.exe").string() +
                                    ": installer template: no Brindlewave tag; use a prepared installer template (a "
                                    "signed template carries an empty tag certificate: see `extension --template`)\n");
    EXPECT_FALSE(fs::exists(out));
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
        auto library = installer::write_installer_profile(image, std::span<const std::uint8_t>(block_bytes).subspan(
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

TEST_F(TagTool, CommandLineErrorsExitWithTwo) {
    for (const std::string arguments :
         {"", "frobnicate x", "read", "read a b", "write a b", "strip --profile p a b", "extension out.cnf",
          "read --colour x", "locate", "locate --template a", "block out.bin", "block --profile p --template out.bin",
          "extension --profile p --template out.cnf", "write --template a b", "block --template --section s out.bin"}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.code, 2) << arguments;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << arguments;
    }
    EXPECT_EQ(tool("--help").code, 0);
}

}  // namespace
