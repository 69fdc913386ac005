// Exim's message IDs: the only outside-chosen text ever passed to Exim as an argument.
#pragma once

#include <string_view>

namespace mw {

// True for an Exim message ID: 6-6-2 (up to Exim 4.96) or 6-11-4 (from 4.97) letters
// and digits.
bool IsEximMessageId(std::string_view text);

}  // namespace mw
