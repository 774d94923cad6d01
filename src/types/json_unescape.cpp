// Undoing the escapes of JSON strings.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "types/json_syntax.hpp"

namespace gatrix::types::detail {

namespace {

bool read_hex4(std::string_view s, std::size_t at, unsigned& unit) {
    if (at + 4 > s.size()) return false;
    unit = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return false;
        unit = unit * 16 + static_cast<unsigned>(h);
    }
    return true;
}

// What each one-letter escape stands for; 0 for the rest.
constexpr auto SIMPLE_ESCAPES = [] {
    struct Table {
        char c[256] = {};
    } t;
    t.c['"'] = '"';
    t.c['\\'] = '\\';
    t.c['/'] = '/';
    t.c['b'] = '\b';
    t.c['f'] = '\f';
    t.c['n'] = '\n';
    t.c['r'] = '\r';
    t.c['t'] = '\t';
    return t;
}();

// Copies `raw` up to its first backslash to `d` (advanced past what it wrote); returns how many
// bytes it took. Runs between escapes are short in code-heavy text, so blocks are copied and
// searched sixteen bytes at a time (words of eight without SSE2) rather than through a library
// call per run. A block is copied whole even when it holds the backslash: `d` never runs ahead
// of the source position, so the bytes past the backslash land inside the buffer and are
// overwritten afterwards.
std::size_t copy_to_backslash(std::string_view raw, char*& d) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    while (raw.size() - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw.data() + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        if (const auto flags = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)))) {
            const auto k = static_cast<std::size_t>(std::countr_zero(flags));
            d += k;
            return i + k;
        }
        i += 16;
        d += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ONES = 0x0101010101010101ull;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
        while (raw.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, raw.data() + i, sizeof w);
            std::memcpy(d, &w, sizeof w);
            const std::uint64_t v = w ^ (0x5C * ONES);
            if (const std::uint64_t flags = (v - ONES) & ~v & HIGHS) {
                const std::size_t k = static_cast<std::size_t>(std::countr_zero(flags)) >> 3;
                d += k;
                return i + k;
            }
            i += 8;
            d += 8;
        }
    }
    while (i < raw.size() && raw[i] != '\\') *d++ = raw[i++];
    return i;
}

char* put_utf8(char* d, unsigned cp) {
    if (cp < 0x80) {
        *d++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *d++ = static_cast<char>(0xC0 | (cp >> 6));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = static_cast<char>(0xE0 | (cp >> 12));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *d++ = static_cast<char>(0xF0 | (cp >> 18));
        *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return d;
}

}  // namespace

bool unescape_string(std::string_view raw, std::string& out) {
    // Every escape is at least as long as what it stands for, so the raw size bounds the result.
    bool ok = true;
    out.resize_and_overwrite(raw.size(), [&](char* const buf, std::size_t) -> std::size_t {
        char* d = buf;
        std::size_t i = 0;
        for (;;) {
            i += copy_to_backslash(raw.substr(i), d);
            if (i >= raw.size()) break;
            if (i + 1 >= raw.size()) return ok = false, 0;
            const char e = raw[i + 1];
            i += 2;
            if (const char simple = SIMPLE_ESCAPES.c[static_cast<unsigned char>(e)]) {
                *d++ = simple;  // a lookup, not a switch: escapes are frequent and their letters vary
                continue;
            }
            if (e != 'u') return ok = false, 0;
            unsigned unit = 0;
            if (!read_hex4(raw, i, unit)) return ok = false, 0;
            i += 4;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return ok = false, 0;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                unsigned low = 0;
                if (i + 2 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' ||
                    !read_hex4(raw, i + 2, low) || low < 0xDC00 || low > 0xDFFF) {
                    return ok = false, 0;
                }
                i += 6;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            d = put_utf8(d, unit);
        }
        return static_cast<std::size_t>(d - buf);
    });
    return ok;
}

}  // namespace gatrix::types::detail
