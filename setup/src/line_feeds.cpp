#include "line_feeds.hpp"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace setup {

LineFeeds find_line_feeds(std::string_view bytes, std::span<std::uint32_t> offsets) {
    const char* data = bytes.data();
    std::uint32_t* out = offsets.data();
    std::size_t size = bytes.size(), at = 0, count = 0;
    unsigned high_bits = 0;
    // One line ends every few dozen bytes: a compare of sixteen bytes and a walk over the bits of
    // its mask beats a memchr call per line. Nothing here calls out, so the vectors stay in
    // registers.
#if defined(__SSE2__)
    const __m128i line_feed = _mm_set1_epi8('\n');
    __m128i seen = _mm_setzero_si128();
    for (; at + 16 <= size; at += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        seen = _mm_or_si128(seen, chunk);
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feed)));
        for (; mask; mask &= mask - 1) out[count++] = static_cast<std::uint32_t>(at + std::countr_zero(mask));
    }
    high_bits = static_cast<unsigned>(_mm_movemask_epi8(seen));
#endif
    for (; at < size; ++at) {
        if (data[at] == '\n') out[count++] = static_cast<std::uint32_t>(at);
        high_bits |= static_cast<unsigned char>(data[at]) & 0x80u;
    }
    return {count, high_bits == 0};
}

}  // namespace setup
