#pragma once
// Where a label may hold ZERO WIDTH NON-JOINER and ZERO WIDTH JOINER (the CONTEXTJ rules of
// RFC 5892, Appendix A).

#include <string_view>

namespace installer::idna {

bool joiners_in_context(std::u32string_view label);

}  // namespace installer::idna
