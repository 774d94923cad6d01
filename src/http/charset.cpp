#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/client_charset.hpp"
#include "http/headers.hpp"
#include "text/ascii.hpp"
#include "text/icu.hpp"
#include "text/utf8.hpp"

namespace gatrix::http::client_detail {

namespace {

constexpr UChar REPLACEMENT_CHARACTER = 0xFFFD;
// ICU counts in int32_t. Larger bodies are not converted: UTF-8 ones pass through unchecked.
constexpr std::size_t MAX_CONVERTIBLE_BYTES = 512u * 1024 * 1024;

// ICU's stock substitution writes U+001A for legacy code pages; a reader expects U+FFFD.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to substitute
    *err = U_ZERO_ERROR;
    text::icu::functions()->callback_write_uchars(args, &REPLACEMENT_CHARACTER, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { text::icu::functions()->converter_close(c); }
};

// Whether two charset names mean the same, as ICU compares them: letter case and everything
// but letters and digits ignored ("utf8", "UTF-8" and "Utf_8" are one).
bool same_charset(std::string_view a, std::string_view b) {
    auto next = [](std::string_view s, std::size_t& i) -> int {
        while (i < s.size() && !std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
        return i < s.size() ? std::tolower(static_cast<unsigned char>(s[i++])) : -1;
    };
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        const int x = next(a, i);
        const int y = next(b, j);
        if (x != y) return false;
        if (x < 0) return true;
    }
}

// Decodes with ICU's converter for `charset`; std::nullopt when ICU does not know the name.
std::optional<std::string> convert(std::string_view bytes, const char* charset) {
    if (bytes.size() > MAX_CONVERTIBLE_BYTES) return std::nullopt;
    const text::icu::Functions* icu = text::icu::functions();
    if (!icu) return std::nullopt;
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(icu->converter_open(charset, &err));
    if (U_FAILURE(err) || !converter) return std::nullopt;
    icu->set_to_unicode_callback(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;

    const auto length = static_cast<int32_t>(bytes.size());
    std::u16string utf16(bytes.size() + 16, u'\0');
    int32_t units = icu->to_uchars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                                   bytes.data(), length, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        err = U_ZERO_ERROR;
        icu->reset_to_unicode(converter.get());
        utf16.resize(static_cast<std::size_t>(units) + 1);
        units = icu->to_uchars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                               bytes.data(), length, &err);
    }
    if (U_FAILURE(err)) return std::nullopt;

    int32_t needed = 0;
    err = U_ZERO_ERROR;
    icu->str_to_utf8_with_sub(nullptr, 0, &needed, utf16.data(), units, REPLACEMENT_CHARACTER, nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed), '\0');
    err = U_ZERO_ERROR;
    icu->str_to_utf8_with_sub(out.data(), needed, &needed, utf16.data(), units, REPLACEMENT_CHARACTER,
                              nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;
    return out;
}

std::string decode_utf8(std::string_view bytes) {
    if (bytes.size() > MAX_CONVERTIBLE_BYTES || text::is_valid_utf8(bytes)) return std::string(bytes);
    auto converted = convert(bytes, "UTF-8");
    return converted ? std::move(*converted) : std::string(bytes);
}

}  // namespace

std::string charset_of(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        auto parameter = text::trim(content_type.substr(0, semicolon));
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos || !iequals(text::trim(parameter.substr(0, equals)), "charset"))
            continue;
        auto value = text::trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE").value_or(std::string());
    if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE").value_or(std::string());

    std::string charset = charset_of(content_type);
    if (charset.empty() || same_charset(charset, "UTF-8")) return decode_utf8(body);
    auto converted = convert(body, charset.c_str());
    return converted ? std::move(*converted) : decode_utf8(body);
}

}  // namespace gatrix::http::client_detail
