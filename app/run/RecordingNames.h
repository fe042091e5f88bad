// The names a folder's recordings give their files, depending only on the
// folder's listing (never on which walk writes first, how many jobs run, or
// which shard of a cluster walk holds a recording).
//
// A recording's name is its file name without the extension, the first time
// that name comes up in the listing (compared without regard to case: an
// output folder on a card's file system cannot tell "A" from "a"). A later
// recording whose name is taken is named by its path relative to the folder,
// extension included, with '/' written as '_' ("a.w64" beside "a.flac",
// "night 2_a.wav" beside "night 1/a.wav"), and if that is taken too, with
// "~2", "~3", ... after it. So the names of a folder walked twice, or in
// shards on several machines, are the same, and a rerun finds its files.
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "sources/SourceSet.h"

namespace batsift {

// Each recording's name, in the order of set.relative (a folder's listing).
std::vector<std::string> recordingNames(const SourceSet& set);

// The name of a source given on its own: its file name without the extension.
std::string sourceName(const std::string& path);

// The prefix of a source's file names, from the prefix given and the
// recording's name: in a folder, every file's name after the prefix; a
// recording given on its own without a prefix, its name; otherwise (a raw
// source or a card, or a prefix given) the prefix alone, as always. The same
// for scan and the window.
std::string filesPrefix(const std::string& given, const std::string& name, bool isRecording, bool inFolder);

}  // namespace batsift
