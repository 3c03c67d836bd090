#pragma once

#include <string>
#include <string_view>

namespace net {

// Text that came from the network (a header, a reason phrase, a library
// message quoting a server, a document's value) as it may be printed on a
// terminal: every C0 control character, DEL, C1 control (U+0080 to U+009F)
// and byte that is not part of valid UTF-8 becomes \xNN, so a hostile server
// cannot move the cursor, retitle the window or forge a line; the
// bidirectional and invisible format controls (U+200B to U+200F, U+2028 to
// U+202E, U+2066 to U+2069, U+FEFF) become \u{XXXX}, so a name cannot show
// reordered ("evil\u{202E}exe.txt" as "eviltxt.exe"). Everything else, also
// non-ASCII letters, stays as it is.
std::string printable(std::string_view text);

}  // namespace net
