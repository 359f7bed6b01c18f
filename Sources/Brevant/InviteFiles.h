#pragma once

// Calendar invites handed to the calendar application: each one a new file
// "Brevant-<UUID>.ics" that only the user can read, in a private folder of the
// user's own. Plain functions without Qt, tested on the real file system.

#include "Platform/UUID.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevant::invites {

// $XDG_RUNTIME_DIR/brevant-invites when the runtime folder is set, else a
// folder "brevant-invites-<uid>" in the temporary folder.
std::filesystem::path defaultFolder();

// "Brevant-" + the UUID in upper case + ".ics".
std::string fileName(const UUID& id);

// Makes sure `folder` is a private folder of the user: creates it (0700) when
// missing; an existing one must be a real folder (not a link) owned by the
// user, and is made 0700. Throws std::system_error otherwise.
void preparePrivateFolder(const std::filesystem::path& folder);

// Writes the invite as a new file of that name in the private folder:
// created exclusively (an existing file or link of the name fails the
// write), never through a link, mode 0600. Returns its path. Throws
// std::system_error; a failed write leaves no file behind.
std::filesystem::path write(const std::filesystem::path& folder, std::string_view name, std::string_view ics);

// The moment from which invites count as this run's: now by the clock the
// file system stamps files with, less a second, so that a clock set back a
// little never makes a new invite look old.
std::chrono::system_clock::time_point startOfRun();

// Removes the "Brevant-*.ics" files of earlier runs from the folder: only
// regular files of the user last written before `runStarted` (an invite this
// run has handed to the calendar stays, whenever the sweep gets to it);
// links and anything else stay. Never throws.
void sweep(const std::filesystem::path& folder, std::chrono::system_clock::time_point runStarted);

} // namespace brevant::invites
