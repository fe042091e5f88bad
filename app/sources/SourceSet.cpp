#include "sources/SourceSet.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

namespace batsift {
namespace {

namespace fs = std::filesystem;

bool walkedExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".wav" || ext == ".flac" || ext == ".w64" || ext == ".raw";
}

struct Listed {
    std::string path, relative;
    uint64_t size_bytes = 0;
};

void listFolder(const fs::path& dir, const std::string& relativeDir, std::vector<Listed>& listed, SourceSet& set) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        set.problems.push_back("cannot list " + dir.string() + ": " + ec.message());
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            set.problems.push_back("cannot list " + dir.string() + ": " + ec.message());
            return;
        }
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (name.rfind('.', 0) == 0) continue;
        const std::string relative = relativeDir.empty() ? name : relativeDir + "/" + name;
        std::error_code sec;
        if (fs::is_directory(it->symlink_status(sec))) {
            listFolder(p, relative, listed, set);
        } else if (walkedExtension(p) && fs::is_regular_file(it->status(sec))) {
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

void forEachSource(size_t count, unsigned parallel, const std::function<bool()>& stop,
                   const std::function<void(size_t)>& walk) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            if (stop && stop()) return;
            const size_t i = next.fetch_add(1);
            if (i >= count) return;
            walk(i);
        }
    };
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max(parallel, 1u), count));
    if (threads <= 1) {
        worker();
        return;
    }
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
}

OrderedText::OrderedText(size_t sources, std::function<bool(const std::string&)> sink, std::string preamble)
    : sink_(std::move(sink)), preamble_(std::move(preamble)), waiting_(sources), finished_(sources, false) {}

void OrderedText::write(const std::string& text) {
    if (broken_ || text.empty()) return;
    if (!preambleWritten_) {
        preambleWritten_ = true;
        if (!preamble_.empty() && !sink_(preamble_)) {
            broken_ = true;
            return;
        }
    }
    if (!sink_(text)) broken_ = true;
}

void OrderedText::append(size_t source, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source == head_) {
        write(text);
    } else {
        waiting_[source] += text;
    }
}

void OrderedText::finish(size_t source) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_[source] = true;
    while (head_ < finished_.size() && finished_[head_]) {
        ++head_;
        if (head_ < waiting_.size()) {
            write(waiting_[head_]);
            std::string().swap(waiting_[head_]);
        }
    }
}

void OrderedText::flushPreamble() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (preambleWritten_ || broken_) return;
    preambleWritten_ = true;
    if (!preamble_.empty() && !sink_(preamble_)) broken_ = true;
}

bool OrderedText::broken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

}  // namespace batsift
