// Text made from bytes that need not be UTF-8: file names on Linux are bytes,
// and a recorder's metadata may hold any. JSON and GUANO must be valid UTF-8;
// a terminal must not be handed control characters from a name (an escape
// sequence in a file name could rewrite the screen).
//
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace batsift {

// Whether s is valid UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// s with each byte that does not belong to a valid UTF-8 sequence replaced by
// U+FFFD (the replacement character); valid text comes back unchanged.
std::string validUtf8(std::string_view s);

// s for a message on a terminal: control characters (U+0000-U+001F,
// U+007F-U+009F) and bytes outside valid UTF-8 written as \xNN, one per byte
// ("\x1b"); every other character as it is.
std::string escapeControls(std::string_view s);

}  // namespace batsift
