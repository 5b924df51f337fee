#include "internal/platform/browser.h"

namespace picori::platform {

bool is_web_url(const std::string& url) {
    // A file path or an option-looking text must never reach the opener.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace picori::platform
