#include "text/icu.hpp"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <mutex>

namespace gatrix::text::icu {

namespace {

// ICU's exported names carry its major version ("ucnv_open_72"); the headers' own renaming
// macros spell them, so the names always match the headers the program was built with.
#define GATRIX_ICU_QUOTE(x) #x
#define GATRIX_ICU_NAME(x) GATRIX_ICU_QUOTE(x)

constexpr const char* LIBRARY = "libicuuc.so." GATRIX_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

template <typename F>
bool find(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

Functions loaded;
const Functions* available = nullptr;

void load() noexcept {
    void* library = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    Functions f{};
    const bool all = find(library, GATRIX_ICU_NAME(ucasemap_open), f.casemap_open) &&
                     find(library, GATRIX_ICU_NAME(ucasemap_close), f.casemap_close) &&
                     find(library, GATRIX_ICU_NAME(ucasemap_utf8ToLower), f.utf8_to_lower) &&
                     find(library, GATRIX_ICU_NAME(ucasemap_utf8ToUpper), f.utf8_to_upper) &&
                     find(library, GATRIX_ICU_NAME(ucnv_open), f.converter_open) &&
                     find(library, GATRIX_ICU_NAME(ucnv_close), f.converter_close) &&
                     find(library, GATRIX_ICU_NAME(ucnv_setToUCallBack), f.set_to_unicode_callback) &&
                     find(library, GATRIX_ICU_NAME(ucnv_toUChars), f.to_uchars) &&
                     find(library, GATRIX_ICU_NAME(ucnv_resetToUnicode), f.reset_to_unicode) &&
                     find(library, GATRIX_ICU_NAME(ucnv_cbToUWriteUChars), f.callback_write_uchars) &&
                     find(library, GATRIX_ICU_NAME(u_strToUTF8WithSub), f.str_to_utf8_with_sub);
    if (!all) return;  // the library stays loaded: unloading buys nothing at this point
    loaded = f;
    available = &loaded;
}

}  // namespace

const Functions* functions() noexcept {
    static std::once_flag once;
    std::call_once(once, load);
    return available;
}

}  // namespace gatrix::text::icu
