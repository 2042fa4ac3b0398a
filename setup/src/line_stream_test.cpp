#include "line_stream.hpp"
#include "wtf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace setup {
namespace {

// Hands out the chunks one per read (an empty chunk is a read of no bytes, as Windows reports a
// writer's write of no bytes), then the end of the stream or a read error.
class ChunkReader : public ByteReader {
public:
    ChunkReader(std::vector<std::string> chunks, bool fail_at_end) : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}
    ReadResult read(std::span<char> buffer) override {
        ++reads_after_end_;
        if (next_ == chunks_.size()) return {fail_at_end_ ? ReadResult::Status::Failed : ReadResult::Status::End};
        std::string& chunk = chunks_[next_];
        std::size_t n = std::min(chunk.size(), buffer.size());
        std::copy_n(chunk.begin(), n, buffer.begin());
        chunk.erase(0, n);
        if (chunk.empty()) ++next_;
        reads_after_end_ = 0;
        return {ReadResult::Status::Bytes, n};
    }
    int reads_after_end_ = 0;

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    bool fail_at_end_;
};

// The Output events forwarded from the chunks, each as its list of lines.
std::vector<std::vector<std::string>> blocks_of(std::vector<std::string> chunks, bool fail_at_end = false) {
    auto [sender, receiver] = make_event_channel();
    ChunkReader reader(std::move(chunks), fail_at_end);
    forward_lines(reader, sender);
    EXPECT_EQ(reader.reads_after_end_, 1) << "reading must stop at the end or the first error";
    { EventSender gone = std::move(sender); }
    std::vector<std::vector<std::string>> blocks;
    while (auto event = receiver.receive()) {
        const LineBlock& lines = std::get<Output>(*event).lines;
        EXPECT_FALSE(lines.empty()) << "an Output carries at least one line";
        blocks.emplace_back(lines.begin(), lines.end());
    }
    return blocks;
}

std::vector<std::string> lines_of(std::vector<std::string> chunks, bool fail_at_end = false) {
    std::vector<std::string> lines;
    for (const auto& block : blocks_of(std::move(chunks), fail_at_end)) lines.insert(lines.end(), block.begin(), block.end());
    return lines;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> chunks;
    bool fail_at_end;
    std::vector<std::string> lines;
};

const std::string long_line(3 * line_read_buffer_size + 17, 'x');
const std::string fffd = "\xEF\xBF\xBD";

TEST(ForwardLines, SplitsStreamsIntoLines) {
    const StreamCase cases[] = {
        {"crlf, lf, empty line, no final lf", {"a\r\nb\n\nc"}, false, {"a", "b", "", "c"}},
        {"lone cr stays inside a line", {"a\rb\r\n\r\rc\n"}, false, {"a\rb", "\r\rc"}},
        {"only the cr right before lf goes", {"x\r\r\n"}, false, {"x\r"}},
        {"empty stream", {}, false, {}},
        {"lines split across reads", {"ab", "c\r", "\nd", "e\n"}, false, {"abc", "de"}},
        {"line longer than the buffer", {long_line + "\nafter\n"}, false, {long_line, "after"}},
        {"invalid utf-8 is repaired and reading goes on",
         {"ok\n", "bad \xFF\xC3(\xE2\x82 end\n", "later\n"}, false, {"ok", "bad " + fffd + fffd + "(" + fffd + " end", "later"}},
        {"valid utf-8 passes unchanged", {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"}, false,
         {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}},
        {"read error ends the stream and drops its partial line", {"one\ntw"}, true, {"one"}},
        {"read error after whole lines", {"one\ntwo\n"}, true, {"one", "two"}},
        {"a read of no bytes is not the end", {"one\n", "", "two\n", "", "three"}, false, {"one", "two", "three"}},
        {"a read of no bytes inside a line", {"on", "", "e\n"}, false, {"one"}},
    };
    for (const StreamCase& c : cases) EXPECT_EQ(lines_of(c.chunks, c.fail_at_end), c.lines) << c.name;
}

// Every complete line of one read leaves at once, in one Output; nothing waits for later reads.
TEST(ForwardLines, SendsTheCompleteLinesOfEachReadAsOneBlock) {
    using Blocks = std::vector<std::vector<std::string>>;
    EXPECT_EQ(blocks_of({"a\nb\nc", "d\ne\n", "f"}), (Blocks{{"a", "b"}, {"cd", "e"}, {"f"}}));
    EXPECT_EQ(blocks_of({"x", "y", "\n"}), (Blocks{{"xy"}}));
    EXPECT_EQ(blocks_of({"ok\n\xFF\n", "fine\n"}), (Blocks{{"ok", fffd}, {"fine"}}));
}

TEST(RepairUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC0\xAF", fffd + fffd},                    // overlong lead bytes are never valid
        {"\xE0\x80\x80", fffd + fffd + fffd},         // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82", fffd},                           // truncated at the end: one replacement
        {"\xF0\x9F\x98", fffd},
        {"\xF0\x9F\x98x", fffd + "x"},
        {"\x80\xBF", fffd + fffd},                    // stray continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace setup
