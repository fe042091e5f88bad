// Small helpers over paths and file descriptors that the writers share.
//
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace batsift {

// The folder of path: what comes before its last '/'; "." for a bare name,
// "/" for a name in the root.
std::string folderOf(const std::string& path);

// Writes all size bytes of data to fd, going on after interrupted and short
// writes. False with the errno in *err once a write fails.
bool writeFully(int fd, const void* data, size_t size, int* err);

}  // namespace batsift
