// Whole files read and written in one call; writes never leave a half-written
// file under the final name.
//
// Both writes write the data to a temporary file beside path (".NAME.XXXXXX", same
// folder and so the same file system), fsync it, put it in place and fsync
// the folder. A reader sees either no file or the whole file. On failure the
// temporary file is removed and error (when given) holds the reason.
//
// Plain functions; any thread may call them for different paths.
#pragma once

#include <string>
#include <string_view>

namespace batsift {

// Puts the file in place with rename(2): an existing file of that name is
// replaced in one step. For a file its writer rewrites, such as a manifest.
bool writeFileReplacing(const std::string& path, std::string_view data, std::string* error);

// Puts the file in place with link(2), which fails when the name exists, so
// a file already there is never replaced, also against a writer on another
// machine of a shared file system; the refusal's error says the file exists.
bool writeNewFile(const std::string& path, std::string_view data, std::string* error);

// Reads the whole file into data; on failure false and "PATH: reason" in error.
bool readWholeFile(const std::string& path, std::string* data, std::string* error);

}  // namespace batsift
