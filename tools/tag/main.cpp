// brindlewave-tag: prepares installers (writes the profile into an unsigned template, or emits the
// certificate extension a signing step carries it in) and shows what a prepared installer holds.
// Exit codes: 0 done; 1 the installer, the profile or a file was refused; 2 command-line error.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/tag.hpp"
#include "tag_commands.hpp"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage_text =
    "usage:\n"
    "  brindlewave-tag write --profile PROFILE.json TEMPLATE.exe OUT.exe\n"
    "      write the profile into the unsigned tag slot of an unsigned template\n"
    "  brindlewave-tag extension --profile PROFILE.json [--section NAME] [--block BLOCK.bin] OUT.cnf\n"
    "      write an OpenSSL extension section (default name brindlewave_tag) that puts the tag block\n"
    "      into a certificate; OUT.cnf may be - for standard output\n"
    "  brindlewave-tag read INSTALLER.exe\n"
    "      print the installer's profile as JSON (enrollment token masked), or the setup's error text\n"
    "  brindlewave-tag strip INSTALLER.exe OUT.exe\n"
    "      write a copy whose tag block no longer carries a profile\n"
    "exit codes: 0 done, 1 refused (installer, profile or file), 2 command-line error\n";

struct Failure {
    int code;
    std::string text;
};

// A whole file, refusing anything larger than an installer image may be.
std::optional<std::vector<std::uint8_t>> read_whole(const std::string& path, std::string& error) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        error = "cannot read " + path + ": " + ec.message();
        return std::nullopt;
    }
    if (size > installer::max_image_size) {
        error = "cannot read " + path + ": larger than 64 MiB";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

bool write_whole(const std::string& path, std::span<const std::uint8_t> bytes, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) error = "cannot write " + path;
    return static_cast<bool>(out);
}

struct Arguments {
    std::string command;
    std::optional<std::string> profile, section, block;
    std::vector<std::string> positional;
};

std::optional<Arguments> parse(int argc, char** argv, std::string& error) {
    Arguments args;
    if (argc < 2) {
        error = "missing command";
        return std::nullopt;
    }
    args.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string>* option = arg == "--profile" ? &args.profile
                                             : arg == "--section" ? &args.section
                                             : arg == "--block"   ? &args.block
                                                                  : nullptr;
        if (option) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return std::nullopt;
            }
            *option = argv[++i];
        } else if (arg.size() > 1 && arg.starts_with("-")) {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        } else {
            args.positional.emplace_back(arg);
        }
    }
    return args;
}

std::expected<std::vector<std::uint8_t>, Failure> load(const std::string& path) {
    std::string error;
    auto bytes = read_whole(path, error);
    if (!bytes) return std::unexpected(Failure{exit_failure, error});
    return std::move(*bytes);
}

std::expected<std::string, Failure> profile_from(const std::string& path) {
    auto bytes = load(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto profile = tag_tool::canonical_profile(*bytes);
    if (!profile) return std::unexpected(Failure{exit_failure, path + ": " + profile.error()});
    return *profile;
}

std::expected<void, Failure> run_write(const Arguments& args) {
    auto profile = profile_from(*args.profile);
    if (!profile) return std::unexpected(profile.error());
    auto image = load(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    std::string error;
    auto written = tag_tool::write_unsigned_tag(*image, *profile);
    if (!written) return std::unexpected(Failure{exit_failure, args.positional[0] + ": " + written.error()});
    if (!write_whole(args.positional[1], *written, error)) return std::unexpected(Failure{exit_failure, error});
    return {};
}

std::expected<void, Failure> run_extension(const Arguments& args) {
    auto profile = profile_from(*args.profile);
    if (!profile) return std::unexpected(profile.error());
    const auto block = tag_tool::make_tag_block(*profile);
    std::string error;
    if (args.block && !write_whole(*args.block, block, error)) return std::unexpected(Failure{exit_failure, error});
    const std::string section = tag_tool::openssl_extension_section(block, args.section.value_or("brindlewave_tag"));
    const std::string& out = args.positional[0];
    if (out == "-") {
        std::cout << section;
        return {};
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(section.data()), section.size());
    if (!write_whole(out, bytes, error)) return std::unexpected(Failure{exit_failure, error});
    return {};
}

// As the setup program would: the tag's profile, encoded and decoded once more, or its error text.
std::expected<void, Failure> run_read(const Arguments& args) {
    auto image = load(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    auto profile = installer::read_installer_profile(*image);
    if (!profile) return std::unexpected(Failure{exit_failure, profile.error().display()});
    auto encoded = installer::encode_profile(*profile);
    if (!encoded) return std::unexpected(Failure{exit_failure, encoded.error().display()});
    auto again = installer::decode_profile(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()));
    if (!again) return std::unexpected(Failure{exit_failure, again.error().display()});
    std::cout << tag_tool::masked_profile_json(*again) << '\n';
    return {};
}

std::expected<void, Failure> run_strip(const Arguments& args) {
    auto image = load(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    auto stripped = installer::strip_installer_profile(*image);
    if (!stripped) return std::unexpected(Failure{exit_failure, stripped.error().display()});
    std::string error;
    if (!write_whole(args.positional[1], *stripped, error)) return std::unexpected(Failure{exit_failure, error});
    return {};
}

std::expected<void, Failure> dispatch(const Arguments& args) {
    struct Command {
        std::string_view name;
        std::size_t positional;
        bool needs_profile;
        std::expected<void, Failure> (*run)(const Arguments&);
    };
    static constexpr Command commands[] = {{"write", 2, true, run_write},
                                           {"extension", 1, true, run_extension},
                                           {"read", 1, false, run_read},
                                           {"strip", 2, false, run_strip}};
    for (const Command& command : commands) {
        if (command.name != args.command) continue;
        if (args.positional.size() != command.positional) {
            return std::unexpected(Failure{exit_usage, args.command + ": wrong number of arguments"});
        }
        if (command.needs_profile != args.profile.has_value() ||
            ((args.section || args.block) && command.name != "extension")) {
            return std::unexpected(Failure{exit_usage, args.command + ": unexpected or missing option"});
        }
        return command.run(args);
    }
    return std::unexpected(Failure{exit_usage, "unknown command " + args.command});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage_text;
        return 0;
    }
    std::string error;
    auto args = parse(argc, argv, error);
    if (!args) {
        std::cerr << "brindlewave-tag: " << error << '\n' << usage_text;
        return exit_usage;
    }
    auto result = dispatch(*args);
    if (!result) {
        // `read` prints the setup program's own failure text, unchanged, for comparison.
        if (args->command == "read" && result.error().code == exit_failure) {
            std::cerr << result.error().text << '\n';
        } else {
            std::cerr << "brindlewave-tag: " << result.error().text << '\n';
            if (result.error().code == exit_usage) std::cerr << usage_text;
        }
        return result.error().code;
    }
    return 0;
}
