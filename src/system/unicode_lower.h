// Lower-casing by the Unicode simple mapping: one code point to one code point, no context (so a
// capital sigma always gives U+03C3 and the final sigma U+03C2 stays itself; the Kelvin sign gives k).
#pragma once

namespace korvel::system {

char32_t SimpleLower(char32_t c);

}  // namespace korvel::system
