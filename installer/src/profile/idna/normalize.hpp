#pragma once
// Unicode Normalization Form C.

#include <string>
#include <string_view>

namespace installer::idna {

std::u32string to_nfc(std::u32string_view text);

}  // namespace installer::idna
