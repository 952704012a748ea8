// The runtime directory: where a local server and its clients meet.
//
// The directory is, in this order:
//   1. $CALVEX_RUNTIME_DIR when set and not empty;
//   2. $XDG_RUNTIME_DIR/calvex when XDG_RUNTIME_DIR is set and not empty;
//   3. /tmp/calvex-<effective uid>.
// It holds, per server AppID in registry form ("{8A1DB1E0-11CD-416F-B147-D01D337A08ED}"):
//   {AppID}.lock  the lock a serving server holds (flock, exclusive), so one serves at a time;
//   {AppID}.sock  the Unix stream socket the server listens on.
// Only the user may look into it: a directory of someone else, or one that group or others may
// enter, could carry a socket planted by another user, so it is refused.
#pragma once

#include <string>

#include "common/hresult.h"

// The directory the environment names, by the rules above (trailing slashes removed); neither
// creates nor checks it.
std::string runtime_directory_path();

// Creates `path` (its last component only) with mode 0700 when missing, then checks it without
// following a symbolic link: a directory, owned by the effective uid, mode & 077 == 0.
// S_OK when it passes; E_ACCESSDENIED when the checks fail; E_FAIL when a system call fails
// otherwise (a missing parent among them).
CALVEX_NODISCARD HRESULT ensure_private_directory(const std::string& path);

// runtime_directory_path() made sure of by ensure_private_directory. On success *path is the
// directory; on failure it is left unchanged. E_POINTER for no output. Server and clients both
// call this.
CALVEX_NODISCARD HRESULT runtime_directory(std::string* path);
