// Lines per second from a pipe into Output events (forward_lines and the channel, with a receiver
// touching every line), against a plain read of the same bytes from the same kind of pipe. The goal:
// at least half the speed of the plain read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "line_stream.hpp"

namespace {

const std::string& million_short_lines() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 1'000'000; ++i) out += "step " + std::to_string(i) + " of the setup run\r\n";
        return out;
    }();
    return text;
}

class FdReader : public setup::ByteReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    setup::ReadResult read(std::span<char> buffer) override {
        ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0) return {setup::ReadResult::Status::Failed};
        if (got == 0) return {setup::ReadResult::Status::End};
        return {setup::ReadResult::Status::Bytes, static_cast<std::size_t>(got)};
    }

private:
    int fd_;
};

// Writes the text into a fresh pipe from another thread and hands the reading end to `consume`.
template <typename Consume>
void through_pipe(const std::string& text, Consume consume) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::jthread writer([&] {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    consume(fds[0]);
    close(fds[0]);
}

void BM_PlainRead(benchmark::State& state) {
    const std::string& text = million_short_lines();
    for (auto _ : state) {
        std::size_t total = 0;
        through_pipe(text, [&](int fd) {
            char buffer[setup::line_read_buffer_size];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
        });
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 1'000'000);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ForwardLinesThroughChannel(benchmark::State& state) {
    const std::string& text = million_short_lines();
    for (auto _ : state) {
        auto [sender, receiver] = setup::make_event_channel();
        std::size_t lines = 0, bytes = 0;
        // The consumer touches every line, as the window and console mode do, and hands each
        // block back for reuse.
        std::jthread consumer([&receiver, &lines, &bytes] {
            while (auto event = receiver.receive()) {
                auto* output = std::get_if<setup::Output>(&*event);
                if (!output) continue;
                for (std::string_view line : output->lines) {
                    ++lines;
                    bytes += line.size();
                }
                receiver.recycle(std::move(output->lines));
            }
        });
        through_pipe(text, [&, s = std::move(sender)](int fd) mutable {
            FdReader reader(fd);
            setup::forward_lines(reader, s);
            setup::EventSender gone = std::move(s);
        });
        consumer.join();
        benchmark::DoNotOptimize(bytes);
        if (lines != 1'000'000) state.SkipWithError("lines lost");
    }
    state.SetItemsProcessed(state.iterations() * 1'000'000);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForwardLinesThroughChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
