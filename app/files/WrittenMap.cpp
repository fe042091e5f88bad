/*
 * Remembers which blocks of a source were already written to which file, in a text file kept in
 * the output folder. load() reads the lines whose checksum holds into memory; fileHolding() looks
 * an offset up there and then checks the file on disk; record() appends a line and only afterwards
 * updates memory. A block is found by the key text of its source, block size and format, and then
 * by its offset. The lookups, record() and problem() share one mutex. A map that cannot be read or
 * is not ours turns unusable, while a failed append only ends further additions.
 */
#include "files/WrittenMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "files/FileHelpers.h"
#include "files/OutputFiles.h"

namespace batsift {
namespace {

constexpr char kHeader[] = "batsift written blocks 1\n";
// Only the first MiB is hashed, so identifying a large source stays cheap; the size is compared as
// well.
constexpr size_t kHeadBytes = 1 << 20;

uint64_t fnv1a64(const uint8_t* p, size_t n, uint64_t h = 14695981039346656037ull) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

uint32_t fnv1a32(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string hex(uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

// A path as a field: tab, newline, carriage return and '%' as %XX.
std::string escapeField(const std::string& s) {
    std::string out;
    for (char c : s) {
        // '%' is escaped too, so that the way back is unambiguous: "a%b" becomes "a%25b".
        if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
            out += '%';
            out += hex(static_cast<unsigned char>(c), 2);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescapeField(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // An escape needs two more characters; one cut off at the end makes the whole field
        // invalid.
        if (i + 2 >= s.size()) return std::nullopt;
        unsigned v = 0;
        if (std::sscanf(s.substr(i + 1, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

std::optional<uint64_t> number(const std::string& s) {
    // Up to 19 digits fit in 64 bits, so stoull cannot throw.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(s);
}

// Keeps empty parts: "1,,2" gives three, and an empty text gives one empty part. number() refuses
// those, so load() drops a line with a gap in its offsets or with none.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

std::optional<SourceIdentity> identifySource(const std::string& path, int channel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    SourceIdentity id;
    // The end position serves as the size; a source that cannot be seeked gives no identity.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> head(kHeadBytes);
    size_t got = 0;
    bool ok = end >= 0;
    while (ok && got < head.size() && got < static_cast<uint64_t>(end)) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended earlier than its size said, which is accepted with the bytes
        // read so far; a negative result is a real error.
        if (n <= 0) ok = n == 0;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // Made absolute and normalized as text, so "a/../b.wav" and "b.wav" give the same key from the
    // same working folder. Links are not resolved.
    id.path = ec ? path : absolute.lexically_normal().string();
    id.sizeBytes = static_cast<uint64_t>(end);
    id.head = hex(fnv1a64(head.data(), got), 16);
    id.channel = channel;
    return id;
}

std::shared_ptr<WrittenMap> WrittenMap::load(const std::string& folder) {
    std::shared_ptr<WrittenMap> map(new WrittenMap(folder));
    struct stat st {};
    if (::lstat(map->path().c_str(), &st) != 0) {
        // No map yet is the normal first run and gives an empty, usable map.
        if (errno != ENOENT) map->fail(std::string("cannot read it: ") + std::strerror(errno));
        return map;
    }
    std::string text, why;
    if (!S_ISREG(st.st_mode) || !readWholeFile(map->path(), &text, &why) ||
        text.compare(0, sizeof kHeader - 1, kHeader) != 0) {
        map->fail(why.empty() ? "it is not batsift's map of written blocks; it is left alone" : "cannot read it: " + why);
        return map;
    }
    std::istringstream lines(text.substr(sizeof kHeader - 1));
    std::string line;
    while (std::getline(lines, line)) {
        if (lines.eof()) break;  // no newline after it: cut short
        const size_t lastTab = line.rfind('\t');
        if (lastTab == std::string::npos) continue;
        const std::string body = line.substr(0, lastTab);
        // The checksum covers all before the last tab, so a damaged line is skipped and the rest
        // still count.
        if (hex(fnv1a32(body), 8) != line.substr(lastTab + 1)) continue;
        const std::vector<std::string> f = split(body, '\t');
        // Eleven fields: the mark F, name, bytes, counter, six for the key, and the offsets.
        if (f.size() != 11 || f[0] != "F") continue;
        const std::optional<std::string> name = unescapeField(f[1]);
        const std::optional<uint64_t> bytes = number(f[2]), counter = number(f[3]);
        std::vector<uint64_t> offsets;
        // A name with a slash could point outside the folder, so it is refused.
        bool good = name && bytes && counter && !name->empty() && name->find('/') == std::string::npos;
        for (const std::string& o : split(f[10], ',')) {
            const std::optional<uint64_t> v = number(o);
            good = good && v.has_value();
            if (v) offsets.push_back(*v);
        }
        if (!good) continue;
        // Joined again still escaped, exactly as keyText() writes it, so lookups match without
        // decoding.
        const std::string key = f[4] + "\t" + f[5] + "\t" + f[6] + "\t" + f[7] + "\t" + f[8] + "\t" + f[9];
        map->lines_.insert(body);
        map->add(key, WrittenFile{*name, *bytes, *counter}, offsets);
    }
    return map;
}

std::string WrittenMap::path() const { return joinPath(folder_, kFileName); }

std::string WrittenMap::keyText(const WrittenKey& key) {
    return escapeField(key.source.path) + "\t" + std::to_string(key.source.sizeBytes) + "\t" + key.source.head + "\t" +
           std::to_string(key.source.channel) + "\t" + std::to_string(key.blockSize) + "\t" + key.format;
}

// A later file replaces an earlier one for the same offset. Blocks hold an index, not a pointer,
// because files_ may move as it grows. The caller holds mutex_, except in load(), where the map is
// not shared yet.
void WrittenMap::add(const std::string& key, const WrittenFile& file, const std::vector<uint64_t>& offsets) {
    files_.push_back(file);
    std::map<uint64_t, size_t>& blocks = blocks_[key];
    for (uint64_t o : offsets) blocks[o] = files_.size() - 1;
}

std::optional<WrittenFile> WrittenMap::fileHolding(const WrittenKey& key, uint64_t offset) const {
    std::optional<WrittenFile> file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!usable_) return std::nullopt;
        const auto it = blocks_.find(keyText(key));
        if (it == blocks_.end()) return std::nullopt;
        const auto block = it->second.find(offset);
        if (block == it->second.end()) return std::nullopt;
        // Copied out, so that the check on disk below runs without the lock.
        file = files_[block->second];
    }
    if (!stillThere(*file)) return std::nullopt;
    return file;
}

bool WrittenMap::stillThere(const WrittenFile& file) const {
    struct stat st {};
    // A file removed, replaced by a link or of another size no longer counts as holding the block,
    // which then has to be written again.
    return ::lstat(joinPath(folder_, file.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == file.bytes;
}

bool WrittenMap::record(const WrittenKey& key, const WrittenFile& file, const std::vector<uint64_t>& offsets) {
    if (offsets.empty() || file.name.empty()) return true;
    std::string list;
    // Offsets 0 and 4096 become "0,4096".
    for (uint64_t o : offsets) list += (list.empty() ? "" : ",") + std::to_string(o);
    const std::string keyLine = keyText(key);
    const std::string body = "F\t" + escapeField(file.name) + "\t" + std::to_string(file.bytes) + "\t" +
                             std::to_string(file.counter) + "\t" + keyLine + "\t" + list;
    std::lock_guard<std::mutex> lock(mutex_);
    // The same line again is a success without a write, even when the map can no longer be added
    // to.
    if (lines_.count(body)) return true;
    if (!usable_ || !writable_) return false;
    // Disk first: a line that could not be appended is not remembered as recorded either.
    if (!appendLine(body + "\t" + hex(fnv1a32(body), 8) + "\n")) return false;
    lines_.insert(body);
    add(keyLine, file, offsets);
    return true;
}

bool WrittenMap::appendLine(const std::string& line) {
    const std::string file = path();
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // The first line, as a new file: never over another file of that name.
        bool alreadyThere = false;
        std::string why;
        // "File exists" is no failure here: another writer made the map in the meantime, and the
        // open below uses it.
        if (!writeNewFileAt(file, kHeader, &alreadyThere, &why) && why != std::strerror(EEXIST)) {
            fail("cannot make it: " + why);
            return false;
        }
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
        fail(std::string("cannot open it: ") + std::strerror(errno));
        return false;
    }
    // Only batsift's own map is added to; a line cut short before is ended first.
    char head[sizeof kHeader - 1] = {};
    struct stat st {};
    // fd is open for writing only, so the header and the last byte are read through a second
    // descriptor.
    const int rd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool ours = rd >= 0 && ::pread(rd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                      std::memcmp(head, kHeader, sizeof head) == 0;
    char last = '\n';
    if (ours && ::fstat(rd, &st) == 0 && st.st_size > 0) ::pread(rd, &last, 1, st.st_size - 1);
    if (rd >= 0) ::close(rd);
    if (!ours) {
        ::close(fd);
        fail("it is not batsift's map of written blocks; it is left alone");
        return false;
    }
    // Without the newline the new line would join the broken one, and load() would drop both.
    const std::string text = last == '\n' ? line : "\n" + line;
    int err = 0;
    // EINVAL from fsync means that this kind of file cannot be synced, and is not taken as a
    // failed write.
    if (writeFully(fd, text.data(), text.size(), &err) && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    ::close(fd);
    if (err != 0) {
        // The files are written; only the map lacks them. Nothing more is added.
        writable_ = false;
        if (problem_.empty()) problem_ = std::string("cannot add to it: ") + std::strerror(err);
        return false;
    }
    return true;
}

// Keeps the first reason and ends both lookups and additions. Takes no lock, since appendLine()
// calls it while record() already holds mutex_.
void WrittenMap::fail(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    usable_ = false;
}

std::string WrittenMap::problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

}  // namespace batsift
