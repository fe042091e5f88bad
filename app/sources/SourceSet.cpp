#include "sources/SourceSet.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "sources/BlockSource.h"
#include "sources/RecordingExtensions.h"

namespace batsift {
namespace {

namespace fs = std::filesystem;

struct Listed {
    std::string path, relative;
    uint64_t size_bytes = 0;
};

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
        std::error_code sec;
        if (fs::is_directory(it->symlink_status(sec))) {
            listFolder(p, relative, listed, set);
        } else if (walkedInFolders(name) && fs::is_regular_file(it->status(sec))) {
            const uintmax_t size = it->file_size(sec);
            listed.push_back({p.string(), relative, sec ? 0 : static_cast<uint64_t>(size)});
        }
    }
}

std::string normalised(const std::string& path) {
    std::error_code ec;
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
    auto part = [&](const auto& v) { return std::decay_t<decltype(v)>(v.begin() + begin, v.begin() + end); };
    s.paths = part(paths);
    if (!relative.empty()) s.relative = part(relative);
    if (!sizes_bytes.empty()) s.sizes_bytes = part(sizes_bytes);
    return s;
}

bool pathInside(const std::string& path, const std::string& folder) {
    const std::string p = normalised(path), f = normalised(folder);
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/'));
}

}  // namespace batsift
