#pragma once
// How a destination path becomes the path part of an smb:// URL, and how a
// name listed by the server becomes a destination name again.
//
// SMB names may not hold the characters " * : < > ? \ | (the server refuses
// most of them, reads "\" as a folder separator and ":" as the start of a
// stream name). Like the Mac's SMB client, each of them is sent as its
// character in the Unicode private range U+F020..U+F027; a server set up for
// Mac clients (vfs_fruit "fruit:encoding = native", or vfs_catia with these
// mappings) stores the original character, any other server stores the
// private-range character. Either way two different names stay two names,
// and a listing maps them back. A space or a period at the end of a name (the
// server would list such a name only by a mangled short name) goes as U+F028
// or U+F029, as the Mac sends it too. Every other character passes unchanged.
//
// libsmbclient takes paths as URLs: every byte outside the unreserved set
// [A-Za-z0-9-._~] is percent-encoded, so that "a?b.jpg" is a name and not a
// name followed by a query, and "%41" is a name and not "A".
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// One destination name as the server is sent it (before URL encoding).
std::string smbWireName(std::string_view name);
// A name read from the server as a destination name.
std::string smbNameFromWire(std::string_view wire);

// Percent-encodes every byte outside [A-Za-z0-9-._~].
std::string percentEncode(std::string_view text);

// "smb://<host>/<share>" followed by "/<encoded wire name>" for every
// component. The share is percent-encoded too. The port is set on the
// connection, not in the URL.
std::string smbURL(std::string_view host, std::string_view share, const std::vector<std::string>& components);

}  // namespace kv
