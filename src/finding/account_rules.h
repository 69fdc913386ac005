// Which account a sender's texts name: the rules the sender rules count by and the
// findings are filled from, so that a reader never has to work them out again.
#pragma once

#include <string>
#include <string_view>

namespace mw {

// The login of an A= text: without the authenticator's name before the first ':', and
// without the ":<address>" part that Exim adds for an AUTH= parameter. An A= text
// without ':' is its own login.
std::string_view LoginName(std::string_view auth);

// The local part of an envelope sender: the text before its last '@' (a quoted local
// part keeps its quotes).
std::string_view LocalPart(std::string_view sender);

// The key a local script counts under: its directory and its submitting account (U=),
// joined by a NUL byte, which neither a path nor an Exim user name can hold. A
// directory is where a script ran, never who ran it: two customers in one directory
// never share a counter. Written into `out`, whose storage is reused.
void LocalScriptKey(std::string_view directory, std::string_view submitter, std::string* out);

}  // namespace mw
