// batsift sonagram: the preview's picture of one block as a greyscale PNG.
#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/Command.h"
#include "cli/WalkOptions.h"
#include "files/FileHelpers.h"
#include "files/OutputFiles.h"
#include "run/AnalysisRun.h"
#include "run/StaleTemporaries.h"
#include "sources/OpenSource.h"
#include "sources/RecordingExtensions.h"
#include "spectrogram/PreviewSonagram.h"

namespace batsift {
namespace {

// The PNG file of a picture of 8-bit grey levels, rows top to bottom, width
// bytes each (libpng: 8-bit greyscale, one IDAT stream, an sRGB chunk). False
// with libpng's message.
bool encodePng(const std::vector<uint8_t>& grey, uint32_t width, uint32_t height, std::string* png, std::string* error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // The first call measures, the second writes.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), static_cast<png_int_32>(width), nullptr)) {
        png->resize(size);
        if (png_image_write_to_memory(&image, png->data(), &size, 0, grey.data(), static_cast<png_int_32>(width),
                                      nullptr)) {
            png->resize(size);
            return true;
        }
    }
    *error = image.message;
    png_image_free(&image);
    return false;
}

// Whether the picture may go to path, checked before any work: never over the
// source (by any name: a symlink, a hard link, another path to it), never
// over an existing name unless replace, and then never over a recording or
// anything but a file. False with the reason; *exists tells whether path is taken.
bool checkPictureTarget(const std::string& path, const std::string& source, bool replace, bool* exists,
                        std::string* why) {
    auto fail = [&](const std::string& reason) {
        *why = reason;
        return false;
    };
    struct stat at {}, target {}, src {};
    *exists = ::lstat(path.c_str(), &at) == 0;
    if (!*exists) {
        if (errno != ENOENT) return fail(std::strerror(errno));
        return checkOutputFolder(folderOf(path), why);
    }
    const bool resolves = ::stat(path.c_str(), &target) == 0;
    if (resolves && ::stat(source.c_str(), &src) == 0 && target.st_dev == src.st_dev && target.st_ino == src.st_ino) {
        return fail("it is the source");
    }
    if (!replace) return fail("it exists (--force replaces it)");
    if (resolves && S_ISDIR(target.st_mode)) return fail(std::strerror(EISDIR));
    if (!S_ISREG(at.st_mode) && !S_ISLNK(at.st_mode)) return fail("it is not a regular file");
    std::string ignored;
    const std::optional<SourceInfo> info = resolves ? inspectSource(path, &ignored) : std::nullopt;
    if (hasRecordingExtension(path) || walkedInFolders(path) || (info && info->isRecording())) {
        return fail("it is a recording; a picture never replaces one");
    }
    return checkOutputFolder(folderOf(path), why);
}

class SonagramCommand : public Command {
public:
    const char* name() const override { return "sonagram"; }
    const char* summary() const override { return "write the sonagram of one block as a PNG"; }
    void define(CLI::App& sub) override {
        o_.defineSource(sub, false);
        o_.defineBlockSize(sub);
        o_.defineSourceOptions(sub);
        sub.add_option("--block", blockText_, "the block's number, from 0")->option_text("N");
        sub.add_option("--width", widthText_, "the preview's width in points (steers the overlap)")->option_text("W");
        sub.add_option("-o", png_, "the PNG file to write, a new file")->option_text("FILE.png");
        sub.add_flag("--force", force_, "let -o replace an existing file (never a source or a recording)");
    }
    int run(CommandIO& io) override {
        o_.parse();
        const int64_t block =
            blockText_.empty() ? 0 : static_cast<int64_t>(wholeNumberOption("--block", blockText_, 0, 1ull << 40, "a block number"));
        const double width = widthText_.empty() ? kDefaultPreviewWidth
                                                : static_cast<double>(wholeNumberOption("--width", widthText_, 1, 100000,
                                                                                        "a width in points"));
        if (png_.empty()) throw UsageError{"sonagram needs -o FILE.png"};
        std::string error;
        bool replace = false;
        if (!checkPictureTarget(png_, o_.source, force_, &replace, &error)) {
            io.err << "batsift: cannot write " << displayPath(png_) << ": " << error << "\n";
            return 2;
        }
        removeStaleTemporaries(io.err, {folderOf(png_)});
        std::unique_ptr<BlockSource> src = openBlockSource(o_.source, &error, o_.sourceOptions);
        if (!src) {
            io.err << "batsift: " << error << "\n";
            return 2;
        }
        uint64_t offset = static_cast<uint64_t>(block) * o_.blockSize;
        if (block != 0 && offset / static_cast<uint64_t>(block) != o_.blockSize) offset = UINT64_MAX;
        BlockSource::ReadResult r;
        if (src->seekToFileOffset(offset)) r = src->readDataOfLength(o_.blockSize);
        if (r.failed) {
            io.err << "batsift: " << runMessages::readFailed(o_.source, offset, r.error) << "\n";
            return 1;
        }
        if (r.block.empty()) {
            io.err << "batsift: block " << block << " lies past the end of " << displayPath(o_.source) << "\n";
            return 2;
        }
        for (const ByteRange& u : r.unreadable) {
            io.err << "batsift: " << runMessages::unreadable(o_.source, u, o_.blockSize, r.error) << "\n";
        }
        std::optional<std::vector<uint8_t>> image = previewSonagram(r.block, width);
        const int64_t cols = image ? previewColumns(image->size()) : 0;
        if (cols == 0) {
            io.err << "batsift: block " << block << " of " << displayPath(o_.source) << " yields no image ("
                   << r.block.length() << " bytes; a sonagram needs more than 1024)\n";
            return 2;
        }
        // A new file, never replacing one (a file that appeared meanwhile
        // holding the same picture counts as written); with --force the file
        // checked above is replaced in one step.
        std::string png, why;
        bool alreadyThere = false;
        if (!encodePng(*image, static_cast<uint32_t>(cols), 128, &png, &why) ||
            !(replace ? replaceOwnFile(png_, png, &why) : writeNewFileAt(png_, png, &alreadyThere, &why))) {
            io.err << "batsift: cannot write " << displayPath(png_) << ": " << why << "\n";
            return 1;
        }
        return 0;
    }

private:
    WalkOptions o_;
    std::string blockText_, widthText_, png_;
    bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> makeSonagramCommand() { return std::make_unique<SonagramCommand>(); }

}  // namespace batsift
