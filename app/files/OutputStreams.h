// Where the commands' tables go, and how a failed write there is noticed.
//
// FdOutBuf is the stream buffer of standard output: it keeps the errno of a
// failed write, so that a full disk (an error, exit 1) can be told from a
// closed pipe (`| head`: the walk ends quietly). TableFile is a call table
// written to a file as the walk goes: created new (or, when forced, emptied)
// and appended to block by block, so that an interruption keeps the rows so
// far (and scripts may read it as it grows); or, for a shard's table part,
// named only when whole. Each append is whole or not there: a write that
// fails half way (a full disk) is cut off again, so the table always ends
// with a whole row. A table that cannot be completed is set aside under
// another name (abandon()), so that nothing takes it for a whole table.
#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "files/OutputFiles.h"

namespace batsift {

class FdOutBuf : public std::streambuf {
public:
    explicit FdOutBuf(int fd) : fd_(fd), buf_(1 << 16) { setp(buf_.data(), buf_.data() + buf_.size()); }
    ~FdOutBuf() override { sync(); }
    // The errno of the first failed write, or 0.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool flushBuffer();
    int fd_;
    int error_ = 0;
    std::vector<char> buf_;
};

// The errno behind a failed stream: FdOutBuf's, else EIO.
int streamError(std::ostream& out);

class TableFile {
public:
    // Creates path (refused when it exists, unless replace); false with the reason.
    bool open(const std::string& path, bool replace, std::string* error);
    // A table named only once closed (PendingFile), for a shard's table part:
    // a walk that does not finish leaves none, and a file at path holding
    // exactly this table counts as written. False with the reason.
    bool openWhole(const std::string& path, std::string* error);
    // Appends text whole; false with the reason once a write fails (the
    // table then ends where it ended before this text).
    bool append(const std::string& text, std::string* error);
    // Makes the rows durable and closes, naming a whole table; false with the
    // reason ("File exists" for a whole table whose name holds other bytes).
    bool close(std::string* error);
    // A table that could not be completed: closed and named PATH.incomplete
    // (or PATH.incomplete-2, ... never replacing a file), so that PATH no
    // longer looks like a whole table; a new table that holds nothing is
    // removed instead. The path it is kept under, empty when removed; PATH
    // itself when it could not be renamed (or is no regular file).
    std::string abandon();
    // A whole table not closed is dropped: it never gets its name.
    ~TableFile();
    bool isOpen() const { return fd_ >= 0 || (whole_ && whole_->isOpen()); }

private:
    int fd_ = -1;
    std::string path_;
    bool created_ = false;  // a new file, not one emptied (--force)
    uint64_t written_ = 0;  // bytes of the whole appends
    std::unique_ptr<PendingFile> whole_;
};

// Checks a call table's path before a walk: its folder can be written, it is
// not the source, and it does not exist unless replace. False with the reason.
bool checkTablePath(const std::string& path, const std::string& source, bool replace, std::string* error);

}  // namespace batsift
