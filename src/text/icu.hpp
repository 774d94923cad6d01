#pragma once
// ICU's common library, loaded on first use. Most requests never need it (ASCII case mapping and
// UTF-8 bodies are handled without it), and mapping it in at start costs half a megabyte of
// memory that an idle process would hold for nothing.

#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

namespace gatrix::text::icu {

// The few ICU functions this program calls, under the types of the installed headers.
struct Functions {
    decltype(&ucasemap_open) casemap_open;
    decltype(&ucasemap_close) casemap_close;
    decltype(&ucasemap_utf8ToLower) utf8_to_lower;
    decltype(&ucasemap_utf8ToUpper) utf8_to_upper;
    decltype(&ucnv_open) converter_open;
    decltype(&ucnv_close) converter_close;
    decltype(&ucnv_setToUCallBack) set_to_unicode_callback;
    decltype(&ucnv_toUChars) to_uchars;
    decltype(&ucnv_resetToUnicode) reset_to_unicode;
    decltype(&ucnv_cbToUWriteUChars) callback_write_uchars;
    decltype(&u_strToUTF8WithSub) str_to_utf8_with_sub;
};

// The functions, loading the library on the first call (thread-safe); null when the library or
// one of its functions cannot be found, and then on every later call.
const Functions* functions() noexcept;

}  // namespace gatrix::text::icu
