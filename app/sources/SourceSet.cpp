/*
 * Works out which files a command goes through. A SOURCE that is not a folder becomes the one
 * entry of the list, even when it does not exist; a folder is walked recursively, and its entries
 * are listed, passed over with a reason or silently left out. The walk gathers entries in whatever
 * order the file system gives them; listSources then sorts them and splits them into parallel
 * vectors, where index i means the same file in each. The test for a path inside a folder stands
 * apart and compares normalised paths.
 */
#include "sources/SourceSet.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "sources/BlockSource.h"
#include "sources/RecordingExtensions.h"

namespace batsift {
namespace {

namespace fs = std::filesystem;

// Keeps a file's path, relative path and size together while sorting, so the parallel vectors
// filled from it stay aligned.
struct Listed {
    std::string path, relative;
    uint64_t size_bytes = 0;
};

const char* kindOf(const fs::file_status& st) {
    switch (st.type()) {
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block: return "a block device";
        case fs::file_type::character: return "a character device";
        default: return "something else";
    }
}

// Appends to listed and set, and calls itself for real subfolders. Failures become entries in set
// and are not thrown, so a subfolder that cannot be opened does not stop the walk of its siblings.
void listFolder(const fs::path& dir, const std::string& relativeDir, std::vector<Listed>& listed, SourceSet& set) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        set.problems.push_back("cannot list " + displayPath(dir.string()) + ": " + ec.message());
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            set.problems.push_back("cannot list " + displayPath(dir.string()) + ": " + ec.message());
            return;
        }
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (name.rfind('.', 0) == 0) continue;
        const std::string relative = relativeDir.empty() ? name : relativeDir + "/" + name;
        auto passOver = [&](const std::string& reason) { set.passedOver.push_back({p.string(), reason}); };
        const bool walked = walkedInFolders(name);
        std::error_code sec;
        // Looks at the entry itself, not at what a link leads to. A link to a folder therefore
        // does not count as a directory below, and the recursion cannot go round in a circle.
        const fs::file_status own = it->symlink_status(sec);
        if (sec) {
            if (walked) passOver("cannot be looked at: " + sec.message());
            continue;
        }
        // Tested before the name is considered, so a folder called "night.wav" is walked like any
        // other.
        if (fs::is_directory(own)) {
            listFolder(p, relative, listed, set);
            continue;
        }
        fs::file_status st = own;
        if (fs::is_symlink(own)) {
            std::error_code tec;
            st = fs::status(p, tec);
            if (tec) {
                std::error_code lec;
                // The target is read only for the message; when that fails too, the reason is
                // given without it.
                const fs::path target = fs::read_symlink(p, lec);
                const std::string to = lec ? "" : " (" + target.string() + ")";
                passOver(tec == std::errc::no_such_file_or_directory
                             ? "a symbolic link to nothing" + to
                             : "a symbolic link that cannot be followed" + to + ": " + tec.message());
                continue;
            }
            if (fs::is_directory(st)) {
                passOver("a symbolic link to a folder, not followed");
                continue;
            }
        }
        // Comes after the link checks, so that broken links and links to folders are reported
        // whatever their names, while ordinary files of other kinds drop out silently.
        if (!walked) continue;
        if (!fs::is_regular_file(st)) {
            passOver(std::string("not a regular file but ") + kindOf(st));
            continue;
        }
        const uintmax_t size = it->file_size(sec);
        // A file whose size cannot be read stays in the list with size 0.
        listed.push_back({p.string(), relative, sec ? 0 : static_cast<uint64_t>(size)});
    }
}

std::string normalised(const std::string& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and keeps the rest, so a file not yet
    // written can be compared too. On failure the path is only made absolute and tidied as text.
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec) p = fs::absolute(path, ec).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

SourceSet listSources(const std::string& source) {
    SourceSet set;
    struct stat st {};
    // stat follows links, so SOURCE itself may be a link to a folder, unlike the links met inside
    // one.
    const bool found = ::stat(source.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        set.paths.push_back(source);
        set.sizes_bytes.push_back(found ? static_cast<uint64_t>(st.st_size) : 0);
        return set;
    }
    set.folder = true;
    std::vector<Listed> listed;
    listFolder(source, "", listed, set);
    // Every path begins with the same SOURCE and separator, so this is the
    // byte order of the relative paths too.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.path < b.path; });
    std::sort(set.passedOver.begin(), set.passedOver.end(),
              [](const PassedOver& a, const PassedOver& b) { return a.path < b.path; });
    for (Listed& l : listed) {
        set.paths.push_back(std::move(l.path));
        set.relative.push_back(std::move(l.relative));
        set.sizes_bytes.push_back(l.size_bytes);
    }
    return set;
}

SourceSet SourceSet::slice(size_t begin, size_t end) const {
    SourceSet s;
    s.folder = folder;
    s.problems = problems;
    s.passedOver = passedOver;
    // Needs begin <= end <= paths.size(). The other two vectors are cut only when filled, because
    // relative stays empty for a single file.
    auto part = [&](const auto& v) { return std::decay_t<decltype(v)>(v.begin() + begin, v.begin() + end); };
    s.paths = part(paths);
    if (!relative.empty()) s.relative = part(relative);
    if (!sizes_bytes.empty()) s.sizes_bytes = part(sizes_bytes);
    return s;
}

bool pathInside(const std::string& path, const std::string& folder) {
    const std::string p = normalised(path), f = normalised(folder);
    // The character after the prefix must be a separator: "/a/bc" begins with "/a/b" but is not
    // inside it. The root is excepted, as its own "/" is already that separator.
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/'));
}

std::string passedOverText(const PassedOver& p) { return displayPath(p.path) + ": " + p.reason; }

}  // namespace batsift
