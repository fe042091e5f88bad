// Where the commands' tables go, and how a failed write there is noticed.
//
// FdOutBuf is the stream buffer of standard output: it keeps the errno of a
// failed write, so that a full disk (an error, exit 1) can be told from a
// closed pipe (`| head`: the walk ends quietly). TableFile is the call table of
// a scan, written as the walk goes: created new (or, when forced, emptied) and
// appended to block by block, so that an interruption keeps the rows so far.
#pragma once

#include <streambuf>
#include <string>
#include <vector>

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
    // Appends text; false with the reason once a write fails.
    bool append(const std::string& text, std::string* error);
    // Makes the rows durable and closes; false with the reason.
    bool close(std::string* error);
    ~TableFile();
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Checks a call table's path before a walk: its folder can be written, it is
// not the source, and it does not exist unless replace. False with the reason.
bool checkTablePath(const std::string& path, const std::string& source, bool replace, std::string* error);

}  // namespace batsift
