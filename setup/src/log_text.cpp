#include "log_text.hpp"

#include <algorithm>

#include "wtf8.hpp"

namespace setup {

void append_log_text(const LineBlock& lines, std::u16string& text) {
    std::size_t from = text.size();
    for (std::string_view line : lines) {
        append_utf16(line, text);
        text += u"\r\n";
    }
    std::replace(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), u'\0', u'\xFFFD');
}

}  // namespace setup
