// The quoted form of a text inside a message.
//
// Between double quotes; a double quote and a backslash get a backslash
// before them; tab, line feed, carriage return and NUL are written \t, \n, \r
// and \0; every other control character, unprintable character (general
// category Other or Separator, the ASCII space excepted) and combining mark
// (Grapheme_Extend) is written \u{hex} with its code point in lower-case
// hexadecimal; everything else stands as it is. An operator can then see
// exactly which bytes a refused value held, even a value that is empty, ends
// in blanks or carries invisible characters.
#pragma once

#include <string>
#include <string_view>

namespace tolvarine {

// `text` is expected to be UTF-8; a byte that is not part of a well-formed
// sequence is shown as the replacement character U+FFFD.
std::string quoted_form(std::string_view text);

}  // namespace tolvarine
