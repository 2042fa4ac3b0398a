// brindlewave-tag: prepares installers (writes a profile into the tag block of an unsigned or a
// signed template, emits the certificate extension a signing step carries it in, locates the block
// and makes its bytes for download servers) and shows what a prepared installer holds.
// Exit codes: 0 done; 1 the installer, the profile or a file was refused; 2 command-line error.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/tag.hpp"
#include "mapped_file.hpp"
#include "output_file.hpp"
#include "tag_commands.hpp"

namespace {

// Command-line arguments pass through parse, which only separates options from positionals, and
// then through dispatch, which checks each command's argument count and option combination against
// a table before calling that command's run function. Each run function maps its input under the
// installer size limit, calls the installer library, and turns any library or file error into a
// Failure that carries an exit code and a message. main prints that message, adds the usage text
// only for command-line errors, and returns the code. Standard output is set up by
// use_binary_standard_output before anything runs, because emit can write raw block bytes to it.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage_text =
    "usage:\n"
    "  brindlewave-tag write (--profile PROFILE.json | --template) TEMPLATE.exe OUT.exe\n"
    "      write the profile (--template: an empty block) into the tag block of a template; an\n"
    "      earlier profile is replaced; a signed template without a tag certificate gets one, and\n"
    "      its signature stays valid; OUT.exe may be TEMPLATE.exe\n"
    "  brindlewave-tag extension (--profile PROFILE.json | --template) [--section NAME] [--block BLOCK.bin] OUT.cnf\n"
    "      write an OpenSSL extension section (default name brindlewave_tag) that puts the tag block\n"
    "      into a certificate (--template: an empty block, for a template signed once and tagged later);\n"
    "      OUT.cnf may be - for standard output\n"
    "  brindlewave-tag locate INSTALLER.exe\n"
    "      print where a profile is written, as one JSON object: form, block_offset, block_size, file_size\n"
    "  brindlewave-tag block (--profile PROFILE.json | --template) OUT.bin\n"
    "      write the 16,384-byte tag block that replaces that range; OUT.bin may be - for standard output\n"
    "  brindlewave-tag read INSTALLER.exe\n"
    "      print the installer's profile as JSON (enrollment token masked), or the setup's error text\n"
    "  brindlewave-tag strip INSTALLER.exe OUT.exe\n"
    "      write a copy whose tag block no longer carries a profile\n"
    "exit codes: 0 done, 1 refused (installer, profile or file), 2 command-line error\n";

// Carries exit_failure or exit_usage together with the message that main prints. main prefixes the
// message with the tool name, except for `read` failures with exit_failure.
struct Failure {
    int code;
    std::string text;
};

// Views the characters without copying them, so the span is valid only while the viewed string
// lives. For example, bytes_of(*profile) is used within the same statement that holds the profile.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Refuses anything larger than an installer image may be, before reading any of it.
std::expected<void, Failure> check_size(const std::string& path) {
    std::error_code ec;
    // The non-throwing overload turns a missing file, or a path that has no size, into exit 1 with
    // the system's text instead of an exception.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(Failure{exit_failure, "cannot read " + path + ": " + tag_tool::os_error_text(ec.value())});
    if (size > installer::max_image_size) {
        return std::unexpected(Failure{exit_failure, "cannot read " + path + ": larger than 64 MiB"});
    }
    return {};
}

// An installer, mapped: the tag library reads only the headers and the table or slot of it.
std::expected<tag_tool::MappedFile, Failure> map_installer(const std::string& path) {
    // The size is checked before mapping, so an oversized file is refused without ever being
    // mapped.
    if (auto ok = check_size(path); !ok) return std::unexpected(ok.error());
    auto file = tag_tool::MappedFile::open(path);
    if (!file) return std::unexpected(Failure{exit_failure, file.error()});
    return std::move(*file);
}

// Converts the string error from write_output into a Failure with exit code 1, and passes success
// through unchanged.
std::expected<void, Failure> failed_write(std::expected<void, std::string> written) {
    if (!written) return std::unexpected(Failure{exit_failure, written.error()});
    return {};
}

struct Arguments {
    std::string command;
    std::optional<std::string> profile, section, block;
    bool template_block = false;
    std::vector<std::string> positional;
};

// Options may appear anywhere after the command and in any order. If a value option is repeated,
// the last value wins. A lone "-" is kept as a positional because the option test needs more than
// one character. For example, `block --template -` gives the positional list ["-"].
std::optional<Arguments> parse(int argc, char** argv, std::string& error) {
    Arguments args;
    if (argc < 2) {
        error = "missing command";
        return std::nullopt;
    }
    args.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Selects which optional field receives the next argument. Null means the argument is not
        // a value option.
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
        } else if (arg == "--template") {
            args.template_block = true;
        } else if (arg.size() > 1 && arg.starts_with("-")) {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        } else {
            args.positional.emplace_back(arg);
        }
    }
    return args;
}

// Reuses map_installer, so the profile file is refused beyond the same size limit as an installer.
// canonical_profile's error is prefixed with the path.
std::expected<std::string, Failure> profile_from(const std::string& path) {
    auto file = map_installer(path);  // a small file, under the same size limit
    if (!file) return std::unexpected(file.error());
    auto profile = tag_tool::canonical_profile(file->bytes());
    if (!profile) return std::unexpected(Failure{exit_failure, path + ": " + profile.error()});
    return *profile;
}

// The block for --profile (checked by setup's rules) or --template.
std::expected<installer::TagBlockBytes, Failure> block_from(const Arguments& args) {
    // dispatch lets these commands through only with exactly one of --template or --profile.
    // Therefore, when template_block is false, *args.profile is set.
    if (args.template_block) return installer::template_tag_block();
    auto profile = profile_from(*args.profile);
    if (!profile) return std::unexpected(profile.error());
    auto block = installer::make_tag_block(bytes_of(*profile));
    if (!block) return std::unexpected(Failure{exit_failure, *args.profile + ": " + block.error().display()});
    return *block;
}

// Outputs made from a profile carry its enrollment token: a new file is private to its owner.
tag_tool::NewFile new_file_for(const Arguments& args) {
    // Commands that take neither option, such as strip, never reach this function.
    return args.profile ? tag_tool::NewFile::Private : tag_tool::NewFile::Shared;
}

// Returns the writable location, or a Failure whose text starts with the path.
std::expected<installer::TagLocation, Failure> locate(const std::string& path, std::span<const std::uint8_t> image) {
    auto location = installer::locate_writable_tag(image);
    if (location) return *location;
    std::string text = path + ": " + location.error().display();
    // An untagged signed image is the one case that the `write --template` hint can help with.
    if (location.error().reason == installer::InstallerError::Reason::UntaggedSignature) {
        text += " (`write --template` adds an empty tag certificate to a signed template)";
    }
    return std::unexpected(Failure{exit_failure, text});
}

// The library's rewrite of the template: the same ranges a download server sends, with the block
// (and for a signature without a tag certificate, the certificate) in place, so the tool never
// holds a second copy of the installer.
std::expected<void, Failure> run_write(const Arguments& args) {
    // dispatch guarantees two positionals here: the template first, then the output path.
    auto image = map_installer(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    // Set by exactly one of the two branches below. The --profile branch returns early if the
    // profile file cannot be read.
    std::expected<installer::ImageRewrite, installer::InstallerError> rewrite;
    if (args.profile) {
        auto profile = profile_from(*args.profile);
        if (!profile) return std::unexpected(profile.error());
        rewrite = installer::write_installer_profile(image->bytes(), bytes_of(*profile));
    } else {
        rewrite = installer::write_tag_block(image->bytes(), installer::template_tag_block());
    }
    if (!rewrite) return std::unexpected(Failure{exit_failure, args.positional[0] + ": " + rewrite.error().display()});
    return failed_write(tag_tool::write_output(args.positional[1], *rewrite, *image, new_file_for(args)));
}

// Bytes to the file, or to standard output for "-".
std::expected<void, Failure> emit(const std::string& out, std::span<const std::uint8_t> bytes, tag_tool::NewFile new_file) {
    // For "-", the fflush result is also checked, so a failed write to a closed pipe is reported
    // here with exit 1.
    if (out != "-") return failed_write(tag_tool::write_output(out, bytes, new_file));
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
        return std::unexpected(Failure{exit_failure, "cannot write standard output"});
    }
    return {};
}

std::expected<void, Failure> run_extension(const Arguments& args) {
    auto block = block_from(args);
    if (!block) return std::unexpected(block.error());
    // The block file is written before the section. If writing the block fails, the section is not
    // written at all.
    if (args.block) {
        if (auto written = emit(*args.block, *block, new_file_for(args)); !written) return written;
    }
    // Uses the default name brindlewave_tag when --section is absent.
    const std::string section = tag_tool::openssl_extension_section(*block, args.section.value_or("brindlewave_tag"));
    return emit(args.positional[0], bytes_of(section), new_file_for(args));
}

std::expected<void, Failure> run_block(const Arguments& args) {
    auto block = block_from(args);
    if (!block) return std::unexpected(block.error());
    return emit(args.positional[0], *block, new_file_for(args));
}

std::expected<void, Failure> run_locate(const Arguments& args) {
    auto image = map_installer(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    auto location = locate(args.positional[0], image->bytes());
    if (!location) return std::unexpected(location.error());
    // The file size reported is the length of the mapped bytes.
    std::cout << tag_tool::location_json(*location, image->bytes().size()) << '\n';
    return {};
}

// As the setup program would: the tag's profile, encoded and decoded once more, or its error text.
std::expected<void, Failure> run_read(const Arguments& args) {
    auto image = map_installer(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    // Each of the three stages (read, encode, decode) can fail on its own. Its display text is
    // returned unprefixed, and main prints it as it stands for `read`.
    auto profile = installer::read_installer_profile(image->bytes());
    if (!profile) return std::unexpected(Failure{exit_failure, profile.error().display()});
    auto encoded = installer::encode_profile(*profile);
    if (!encoded) return std::unexpected(Failure{exit_failure, encoded.error().display()});
    auto again = installer::decode_profile(bytes_of(*encoded));
    if (!again) return std::unexpected(Failure{exit_failure, again.error().display()});
    std::cout << tag_tool::masked_profile_json(*again) << '\n';
    return {};
}

std::expected<void, Failure> run_strip(const Arguments& args) {
    auto image = map_installer(args.positional[0]);
    if (!image) return std::unexpected(image.error());
    // The output no longer carries a profile, so it is created Shared even when the input held a
    // token.
    auto stripped = installer::clear_installer_profile(image->bytes());
    if (!stripped) return std::unexpected(Failure{exit_failure, stripped.error().display()});
    return failed_write(tag_tool::write_output(args.positional[1], *stripped, *image, tag_tool::NewFile::Shared));
}

std::expected<void, Failure> dispatch(const Arguments& args) {
    // Each entry gives the exact positional count, whether one of --profile or --template is
    // required, and whether --section and --block are allowed.
    enum class Block { None, ProfileOrTemplate };
    struct Command {
        std::string_view name;
        std::size_t positional;
        Block block;
        bool extension_options;
        std::expected<void, Failure> (*run)(const Arguments&);
    };
    static constexpr Command commands[] = {{"write", 2, Block::ProfileOrTemplate, false, run_write},
                                           {"extension", 1, Block::ProfileOrTemplate, true, run_extension},
                                           {"block", 1, Block::ProfileOrTemplate, false, run_block},
                                           {"locate", 1, Block::None, false, run_locate},
                                           {"read", 1, Block::None, false, run_read},
                                           {"strip", 2, Block::None, false, run_strip}};
    for (const Command& command : commands) {
        if (command.name != args.command) continue;
        // The count is checked before the options. For example, `locate a b --profile p` reports
        // the wrong number of arguments, not the option.
        if (args.positional.size() != command.positional) {
            return std::unexpected(Failure{exit_usage, args.command + ": wrong number of arguments"});
        }
        // For ProfileOrTemplate, exactly one of the two must be given: both set yields true !=
        // true, so false, and neither yields false != false, so false. For None, both must be
        // absent.
        const bool block_ok = command.block == Block::None ? !args.profile && !args.template_block
                                                           : args.profile.has_value() != args.template_block;
        // --section and --block are accepted only by extension.
        if (!block_ok || ((args.section || args.block) && !command.extension_options)) {
            return std::unexpected(Failure{exit_usage, args.command + ": unexpected or missing option"});
        }
        return command.run(args);
    }
    // Reached only when no table entry matches, for example for a misspelled command. The usage
    // text follows, because the code is exit_usage.
    return std::unexpected(Failure{exit_usage, "unknown command " + args.command});
}

}  // namespace

int main(int argc, char** argv) {
    tag_tool::use_binary_standard_output();
    // Help is shown only when it is the sole argument. `write --help` is rejected by parse as an
    // unknown option, with exit 2.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage_text;
        return 0;
    }
    std::string error;
    auto args = parse(argc, argv, error);
    if (!args) {
        // Parse errors always print the usage text, because every one of them is a command-line
        // error.
        std::cerr << "brindlewave-tag: " << error << '\n' << usage_text;
        return exit_usage;
    }
    auto result = dispatch(*args);
    if (!result) {
        // `read` prints the setup program's own failure text, unchanged, for comparison.
        if (args->command == "read" && result.error().code == exit_failure) {
            std::cerr << result.error().text << '\n';
        } else {
            // Library and file failures from other commands, and all usage errors, get the
            // tool-name prefix.
            std::cerr << "brindlewave-tag: " << result.error().text << '\n';
            if (result.error().code == exit_usage) std::cerr << usage_text;
        }
        // Returns 1 or 2 according to the Failure, matching the exit codes listed in the usage
        // text.
        return result.error().code;
    }
    return 0;
}
