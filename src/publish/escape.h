#pragma once

// Text that came from the network (a Location header, a reason phrase, a
// library message holding a URL, a manifest's strings), made safe to print:
// a hostile server must not be able to move the cursor, set the terminal's
// title or clear the screen.

#include <string>
#include <string_view>

// The text with every C0 control (0x00-0x1F), DEL (0x7F), C1 control
// (U+0080-U+009F, both bytes of its UTF-8) and byte that is not part of valid
// UTF-8 (overlong forms, surrogates, beyond U+10FFFF, cut sequences) written
// as \xNN in upper-case hex. Everything else, other UTF-8 included, is kept.
[[nodiscard]] std::string escaped_for_terminal(std::string_view text);
