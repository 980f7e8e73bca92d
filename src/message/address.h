// The addresses of the envelope, as they may go out.
#pragma once

#include <string_view>

// Why address cannot go between the brackets of MAIL FROM:<...> or
// RCPT TO:<...>, where a '>' and what follows would pass for parameters:
// "contains '>'" and the like; null when it may. '<', '>' and control
// characters are refused anywhere, a blank outside a quoted local part
// ("john doe"@example.org).
const char *addressfault(std::string_view address);
