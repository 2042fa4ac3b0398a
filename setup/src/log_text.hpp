#pragma once
// Lines in the form the progress window's log takes them: UTF-16, each line followed by CR LF.

#include <string>

#include "line_block.hpp"

namespace setup {

// Appends the lines of the block, decoded once for the whole block. A NUL would end the text that
// the log takes from EM_REPLACESEL, and with it the rest of the batch, so it shows as U+FFFD.
void append_log_text(const LineBlock& lines, std::u16string& text);

}  // namespace setup
