// The event detector in the window's run: blocks kept with calls or events by
// default, as scan keeps them, or with calls only, as before the event
// detector, by the "Keep blocks with" choice.
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "tests/CommandRun.h"
#include "tests/SyntheticCalls.h"
#include "tests/WindowFixture.h"

using namespace batsift;
using namespace batsift::test;

namespace {

constexpr int64_t kRate = 500000;
constexpr double kBlockMs = 462.848;  // block size index 0 at 500 kHz

std::vector<int16_t> sixBlocks() { return sixBlocksOfCalls(kRate, kBlockMs); }

// The files of a folder, by name, with their bytes.
std::map<std::string, std::vector<uint8_t>> filesOf(const TempDir& d, const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : d.list(folder)) files[name] = readFile(d.file(folder + "/" + name));
    return files;
}

}  // namespace

// The window writes the same files as scan: with calls or events (the
// default) the block with the faint call and the blocks of the CF call are
// kept beside the loud call's; with calls only the loud call's block alone,
// the event detector not run (the summary as before). A block kept for events
// alone has a frame of its own colour.
TEST(WindowEvents, KeepsTheBlocksScanKeeps) {
    struct Case {
        int keepIndex;
        std::vector<std::string> scanOptions;
        size_t files;
        std::string summary;  // what the run's summary says after the calls
        std::vector<QColor> frames;  // the frame of each block as the run measured it
    };
    const std::vector<Case> cases = {
        {0, {}, 2, "1 call, 3 events (4 blocks with events, 3 kept for events alone); 2 files written",
         {red, black, orange, orange, orange, black}},
        {1, {"--keep", "calls", "--detector", "zc"}, 1, "1 call; 1 file written", {red, black, black, black, black, black}},
    };
    for (const Case& c : cases) {
        Window w;
        const std::vector<int16_t> s = sixBlocks();
        w.d.inputFileName = w.dir.file("src.raw");
        writeFile(w.d.inputFileName, s.data(), s.size() * 2);
        EXPECT_EQ(w.d.keepBlocks->currentIndex(), 0) << "calls or events unless chosen";
        w.d.keepBlocks->setCurrentIndex(c.keepIndex);
        w.d.saveOutputFiles->setChecked(true);
        w.d.showSonaPreview->setChecked(true);
        w.start();
        EXPECT_FALSE(w.d.keepBlocks->isEnabled()) << "fixed while the run goes on";
        ASSERT_TRUE(w.waitEnd());
        EXPECT_TRUE(w.d.keepBlocks->isEnabled());
        // The last block's picture has the event detector's events (none in
        // it) when it ran, none when it did not.
        EXPECT_EQ(w.d.sonaPreview->events() != nullptr, c.keepIndex == 0);
        EXPECT_EQ(w.colors, c.frames) << c.keepIndex;
        const std::string m = w.d.lastMessage().toStdString();
        EXPECT_NE(m.find("6 blocks read, 1 with calls, " + c.summary), std::string::npos) << c.keepIndex << ": " << m;

        ::mkdir(w.dir.file("scan").c_str(), 0755);
        std::vector<std::string> args = {"scan", w.d.inputFileName, "-o", w.dir.file("scan"), "--block-size",
                                         std::to_string(B)};
        args.insert(args.end(), c.scanOptions.begin(), c.scanOptions.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto written = filesOf(w.dir, "out");
        EXPECT_EQ(written.size(), c.files) << c.keepIndex;
        EXPECT_TRUE(written == filesOf(w.dir, "scan")) << c.keepIndex << ": the window's files differ from scan's";
    }
}
