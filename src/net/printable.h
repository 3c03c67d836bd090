#pragma once

#include <string>
#include <string_view>

namespace net {

// Text that came from the network (a header, a reason phrase, a library
// message quoting a server, a document's value) as it may be printed on a
// terminal: every C0 control character, DEL, C1 control (U+0080 to U+009F)
// and byte that is not part of valid UTF-8 becomes \xNN, so a hostile server
// cannot move the cursor, retitle the window or forge a line. Everything else,
// also non-ASCII letters, stays as it is.
std::string printable(std::string_view text);

}  // namespace net
