#pragma once
// The runner payload, placed in read-only data by runner_payload.S (.incbin).

#include <cstdint>
#include <span>

extern "C" const std::uint8_t bw_runner_payload_begin[];
extern "C" const std::uint8_t bw_runner_payload_end[];

namespace setup {

inline std::span<const std::uint8_t> runner_payload_bytes() {
    return {bw_runner_payload_begin, static_cast<std::size_t>(bw_runner_payload_end - bw_runner_payload_begin)};
}

}  // namespace setup
