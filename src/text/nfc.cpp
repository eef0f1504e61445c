#include "text/nfc.h"

#include "text/utf8.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace cedar::text {

std::string normalize_nfc(std::string_view text) {
    // The one validator decides what is UTF-8, so that a name accepted here is accepted by
    // every other check; the library only composes.
    if (!is_valid_utf8(text)) {
        throw std::invalid_argument("Text is not valid UTF-8");
    }
    utf8proc_uint8_t* out = nullptr;
    const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                     static_cast<utf8proc_ssize_t>(text.size()), &out,
                                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (length < 0) {
        throw std::invalid_argument("Text is not valid UTF-8");
    }
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

}  // namespace cedar::text
