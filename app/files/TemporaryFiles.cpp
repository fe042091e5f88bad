/*
 * Makes files under temporary names, keeps each name in a lock-free list of slots while its file
 * exists, and removes files whose writers are gone. TemporaryName::create() claims a slot, fills
 * it and marks it live before the file is opened; discard() and renamedAway() give the slot back,
 * discard() only after the unlink. removeTemporaryFilesNow() walks the same slots and touches just
 * the live ones. removeStaleTemporaryFiles() uses no slots: it reads machine, boot, process and
 * start time back out of the names in a folder and compares them with what the system reports now.
 */
#include "files/TemporaryFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>

namespace batsift {

// One registered name. A slot is claimed by one writer at a time; its folder
// and name are complete before it is marked live.
struct TempSlot {
    // Ownership: whoever flips this from false to true may write the other fields, until release()
    // clears it.
    std::atomic<bool> claimed{false};
    // Tells removeTemporaryFilesNow() that dirfd and name may be read. Cleared before claimed, so
    // the next owner never gets a slot still marked live.
    std::atomic<bool> live{false};
    int dirfd = -1;
    // The longest name fits: 4 characters for the prefix, 10 for machine and boot, 6 for the pid,
    // 13 each for start and count and 3 dashes make 49, and the NUL.
    char name[64] = {};
};

namespace {

constexpr char kPrefix[] = ".bs-";
constexpr size_t kPrefixSize = sizeof kPrefix - 1;
constexpr size_t kMachineDigits = 6, kBootDigits = 4;

struct SlotBlock {
    TempSlot slots[32];
    SlotBlock* next = nullptr;  // set before the block is published, never changed
};
std::atomic<SlotBlock*> slotBlocks{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<SlotBlock*>::is_always_lock_free,
              "walked by a signal handler");

// A free slot, from a new block when all are taken; null when none can be had.
TempSlot* claimSlot() {
    for (SlotBlock* b = slotBlocks.load(); b; b = b->next) {
        for (TempSlot& s : b->slots) {
            bool expected = false;
            // The exchange succeeds for one thread only, so two writers cannot get the same slot.
            if (s.claimed.compare_exchange_strong(expected, true)) return &s;
        }
    }
    SlotBlock* b = new (std::nothrow) SlotBlock;
    if (!b) return nullptr;
    // Claimed before the block is published, or another thread could take the very slot returned
    // below.
    b->slots[0].claimed.store(true);
    b->next = slotBlocks.load();
    // A failed exchange puts the current head into b->next, so the retry links to the newest block
    // and loses none that another thread added.
    while (!slotBlocks.compare_exchange_weak(b->next, b)) {
    }
    return &b->slots[0];
}

std::atomic<bool> namedOnly{false};
std::function<void(const std::string&)> fileHook;
std::atomic<uint64_t> nameCount{0};

// FNV-1a, 64 bits: a stable hash of a short text.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// With digits given, keeps that many of the lowest digits and pads with zeros: 1301 is "105" in
// base 36 and gives "05" for two digits.
std::string base36(uint64_t v, size_t digits = 0) {
    static const char d[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), d[v % 36]);
        v /= 36;
    } while (v != 0 && (digits == 0 || out.size() < digits));
    while (out.size() < digits) out.insert(out.begin(), '0');
    return out;
}

std::optional<uint64_t> fromBase36(const std::string& s) {
    // Twelve digits stay below 36^12, about 4.7e18, so v cannot overflow 64 bits.
    if (s.empty() || s.size() > 12) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        v = v * 36 + static_cast<uint64_t>(digit);
    }
    return v;
}

std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The machine's and the boot's part of every name made here.
const std::string& machineAndBoot() {
    static const std::string tag = [] {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        const std::string machine = std::string(host) + "\n" + firstLine("/etc/machine-id");
        return base36(fnv1a(machine), kMachineDigits).substr(0, kMachineDigits) +
               base36(fnv1a(firstLine("/proc/sys/kernel/random/boot_id")), kBootDigits).substr(0, kBootDigits);
    }();
    return tag;
}

// When process pid started, in clock ticks after boot (field 22 of
// /proc/PID/stat); nothing when it does not run (or /proc cannot tell).
std::optional<uint64_t> startOf(pid_t pid, bool* gone) {
    *gone = false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) {
        // No /proc entry: gone for sure only when the kernel says so too.
        *gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may hold anything.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Field 3 is the first one after the parenthesis, hence the count from 3.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i < 22) continue;
        // At most 19 digits stay below 2^64, so stoull cannot throw.
        if (field.empty() || field.size() > 19 || field.find_first_not_of("0123456789") != std::string::npos) break;
        return std::stoull(field);
    }
    return std::nullopt;
}

std::string nameFor(pid_t pid, uint64_t start, uint64_t n) {
    return kPrefix + machineAndBoot() + "-" + base36(static_cast<uint64_t>(pid)) + "-" + base36(start) + "-" +
           base36(n);
}

// This process's start, found once per process (a forked child has its own).
std::optional<uint64_t> ownStart() {
    static std::mutex mutex;
    static pid_t known = 0;
    static std::optional<uint64_t> start;
    std::lock_guard<std::mutex> lock(mutex);
    // After a fork the pid differs from the one remembered, and the start is looked up again.
    if (known != ::getpid()) {
        known = ::getpid();
        bool gone = false;
        start = startOf(known, &gone);
    }
    return start;
}

// Whether the temporary file `name` was left by a writer that is gone.
bool leftByAGoneWriter(const std::string& name) {
    if (name.compare(0, kPrefixSize, kPrefix) != 0) return false;
    const std::string rest = name.substr(kPrefixSize);
    const std::string& ours = machineAndBoot();
    // The shortest tail is "-P-S-N" with one digit each, 6 characters.
    if (rest.size() < ours.size() + 6 || rest[ours.size()] != '-') return false;
    std::vector<std::string> parts;
    std::istringstream split(rest.substr(ours.size() + 1));
    for (std::string part; std::getline(split, part, '-');) parts.push_back(part);
    // getline yields no empty last part, so "1-2-3-" would split into three as well; the check of
    // the last character refuses it.
    if (parts.size() != 3 || rest.back() == '-') return false;
    const std::optional<uint64_t> pid = fromBase36(parts[0]), start = fromBase36(parts[1]), n = fromBase36(parts[2]);
    if (!pid || !start || !n || !fromBase36(rest.substr(0, ours.size())) || *pid == 0 || *pid > INT32_MAX) {
        return false;
    }
    if (rest.compare(0, kMachineDigits, ours, 0, kMachineDigits) != 0) return false;  // another machine's
    if (rest.compare(kMachineDigits, kBootDigits, ours, kMachineDigits, kBootDigits) != 0) return true;  // an earlier boot
    bool gone = false;
    const std::optional<uint64_t> running = startOf(static_cast<pid_t>(*pid), &gone);
    // A pid may have passed to a new process: a name with start 5000 whose pid now runs with start
    // 9000 was left behind. Equal starts mean the writer still runs, and when the start cannot be
    // read the file is kept.
    return gone || (running && *running != *start);
}

}  // namespace

int TemporaryName::create(int dirfd, int flags, mode_t mode) {
    discard();
    const std::optional<uint64_t> start = ownStart();
    // A name already taken (EEXIST) is retried with the next count, up to 100 times; another error
    // ends the loop at once.
    for (int tries = 0; tries < 100; ++tries) {
        slot_ = claimSlot();
        if (!slot_) {
            errno = ENOMEM;
            return -1;
        }
        name_ = nameFor(::getpid(), start.value_or(0), nameCount++);
        dirfd_ = dirfd;
        std::memcpy(slot_->name, name_.c_str(), name_.size() + 1);
        slot_->dirfd = dirfd;
        // Registered before the file exists: a signal at any point finds it.
        slot_->live.store(true);
        const int fd = ::openat(dirfd, name_.c_str(), O_CREAT | O_EXCL | flags, mode);
        // Saved at once, so that the clean-up below cannot change the errno the caller sees.
        const int err = errno;
        if (fd >= 0) {
            if (fileHook) fileHook(name_);
            return fd;
        }
        release();
        name_.clear();
        errno = err;
        if (err != EEXIST) return -1;
    }
    return -1;
}

void TemporaryName::renamedAway() {
    release();
    name_.clear();
}

void TemporaryName::discard() {
    // The file goes first and its slot after: a signal in between merely unlinks a name that is
    // gone, while the other order could leave a file that no slot names.
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
    renamedAway();
}

void TemporaryName::release() {
    if (!slot_) return;
    slot_->live.store(false);
    slot_->claimed.store(false);
    slot_ = nullptr;
}

void removeTemporaryFilesNow() {
    for (SlotBlock* b = slotBlocks.load(); b; b = b->next) {
        for (TempSlot& s : b->slots) {
            if (s.live.load()) ::unlinkat(s.dirfd, s.name, 0);
        }
    }
}

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
    std::vector<std::string> removed;
    const int dirfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return removed;
    // closedir() also closes the descriptor its stream was made from, so the stream gets a
    // duplicate and dirfd stays open for the unlinks.
    DIR* dir = ::fdopendir(::dup(dirfd));
    if (!dir) {
        ::close(dirfd);
        return removed;
    }
    // Collected first and removed after the reading ends, so that the removals do not disturb
    // readdir().
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
        if (leftByAGoneWriter(e->d_name)) stale.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(stale.begin(), stale.end());
    for (const std::string& name : stale) {
        struct stat st {};
        // A link or a folder with a fitting name is left where it is.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
            removed.push_back(folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name);
        }
    }
    ::close(dirfd);
    return removed;
}

std::string temporaryNameOf(pid_t pid, uint64_t n) {
    bool gone = false;
    const std::optional<uint64_t> start = startOf(pid, &gone);
    return start ? nameFor(pid, *start, n) : std::string();
}

void setNamedTemporariesOnly(bool on) { namedOnly.store(on); }
bool namedTemporariesOnly() { return namedOnly.load(); }
void setTemporaryFileHook(std::function<void(const std::string&)> hook) { fileHook = std::move(hook); }

}  // namespace batsift
