// UTF-8 text helpers over ICU's character properties.
//
// Every text that reaches these helpers from outside (arguments, file lines,
// path segments) may be ill-formed, so decoding never trusts its input: an
// ill-formed sequence decodes as a negative code point and is never mistaken
// for a character.
#pragma once

#include <string_view>

namespace tolvarine {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tolvarine
