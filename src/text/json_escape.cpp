#include "text/json_escape.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gatrix::text {

namespace {

// Escape needed for each byte: 0 none, 'u' for \u00XX, otherwise the letter after the backslash.
constexpr auto ESCAPES = [] {
    struct Table {
        char e[256] = {};
    } t;
    for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
    t.e['\b'] = 'b';
    t.e['\t'] = 't';
    t.e['\n'] = 'n';
    t.e['\f'] = 'f';
    t.e['\r'] = 'r';
    t.e['"'] = '"';
    t.e['\\'] = '\\';
    return t;
}();

// Flags the bytes of a little-endian word that need an escape (below 0x20, '"' or '\\'). The
// lowest flag is exact (borrows only run upwards), which is all the caller uses.
std::uint64_t escape_flags(std::uint64_t w) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
    const auto zero_bytes = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const std::uint64_t below_space = (w - 0x20 * ONES) & ~w & HIGHS;
    return below_space | zero_bytes(w ^ (0x22 * ONES)) | zero_bytes(w ^ (0x5C * ONES));
}

// Writes the escape of `c`, a byte that needs one.
inline char* put_escape(unsigned char c, char* d) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char esc = ESCAPES.e[c];
    *d++ = '\\';
    if (esc != 'u') {
        *d++ = esc;
        return d;
    }
    *d++ = 'u';
    *d++ = '0';
    *d++ = '0';
    *d++ = HEX[c >> 4];
    *d++ = HEX[c & 0xF];
    return d;
}

// Escapes [p, end) into `d`, which has room for six bytes per input byte; returns the new end.
// Words are stored whole before the search, so a run between escapes costs no call; what lands
// past an escape is overwritten afterwards. Code is dense in escapes (a line feed or a quote
// every few dozen bytes), so an escape is handled in line and the scan goes straight on.
char* escape_into_words(const char* p, const char* const end, char* d) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the target has them (every x86-64 does).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        const __m128i special =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const auto flags = static_cast<unsigned>(_mm_movemask_epi8(special))) {
            const auto k = static_cast<std::size_t>(std::countr_zero(flags));
            d = put_escape(static_cast<unsigned char>(p[k]), d + k);
            p += k + 1;
            continue;
        }
        p += 16;
        d += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            std::memcpy(d, &w, sizeof w);
            if (const std::uint64_t flags = escape_flags(w)) {
                const auto k = static_cast<std::size_t>(std::countr_zero(flags)) >> 3;
                d = put_escape(static_cast<unsigned char>(p[k]), d + k);
                p += k + 1;
                continue;
            }
            p += 8;
            d += 8;
        }
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (ESCAPES.e[c] == 0)
            *d++ = *p;
        else
            d = put_escape(c, d);
    }
    return d;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    // In slices, so that the room kept for the worst case (six bytes out per byte in) stays small.
    constexpr std::size_t SLICE = 4096;
    out.push_back('"');
    while (!text.empty()) {
        const std::size_t take = text.size() < SLICE ? text.size() : SLICE;
        const std::size_t used = out.size();
        out.resize_and_overwrite(used + 6 * take, [&](char* buf, std::size_t) {
            return static_cast<std::size_t>(escape_into_words(text.data(), text.data() + take, buf + used) -
                                            buf);
        });
        text.remove_prefix(take);
    }
    out.push_back('"');
}

}  // namespace gatrix::text
