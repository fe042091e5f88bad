// batsift activity: the nights table and plot of a constructed two-night
// survey, and the files it must never write over.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "results/Activity.h"
#include "results/ActivityPlot.h"
#include "tests/CommandRun.h"
#include "tests/SurveyTables.h"
#include "tests/TempDir.h"

#ifdef BATSIFT_PNG_PLOT
#include <QByteArray>
#include <QImage>
#include <QSvgRenderer>
#endif

namespace batsift {
namespace {

using test::run;

// Copies the bytes one for one, so comparisons with it are exact down to the line ends and the
// final newline.
std::string fileText(const std::string& path) {
    const std::vector<uint8_t> bytes = test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeText(const std::string& path, const std::string& text) { test::writeFile(path, text.data(), text.size()); }

// Each test starts in a fresh folder that holds just calls.csv and recordings.csv. The tests
// compare the folder's full listing, so adding a file in SetUp means changing the expected lists
// as well.
class ActivityCommand : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(dir.file("calls.csv"), test::surveyCallTable());
        writeText(dir.file("recordings.csv"), test::surveyRecordingTable());
    }
    // Works out the picture's size from the same two tables without going through the command, so
    // a test can hold the written file against it. It matches only runs that read both tables and
    // leave the pass options at their defaults, and it needs tables that computeActivity accepts,
    // since the result is used directly.
    PlotSize expectedPlotSize() const {
        std::string error;
        const auto r = computeActivity({{"c", test::surveyCallTable()}}, {{"r", test::surveyRecordingTable()}},
                                       ActivityOptions{}, &error);
        return activityPlotSize(*r, PlotOptions{});
    }
    test::TempDir dir;
};

TEST_F(ActivityCommand, NightsTableProvenanceAndSvgPlot) {
    const test::Outcome o = run({"activity", dir.file("calls.csv"), "--recordings", dir.file("recordings.csv"), "-o",
                                 dir.file("nights.csv"), "--plot", dir.file("nights.svg")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fileText(dir.file("nights.csv")), test::surveyNights());
    // The call without a time is reported on standard error while the status stays 0: it is a
    // note, not a failure.
    EXPECT_NE(o.err.find("batsift: note: 1 call has no time"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find(dir.file("nights.csv") + " written"), std::string::npos) << o.out;

    // The provenance file is named after the whole table name, nights.csv plus .json. Inside it
    // the table goes by its bare name, while the inputs keep the paths as they were given, call
    // tables before recording tables.
    const nlohmann::json p = nlohmann::json::parse(fileText(dir.file("nights.csv.json")));
    EXPECT_EQ(p["table"], "nights.csv");
    EXPECT_EQ(p["command_line"][0], "batsift");
    EXPECT_EQ(p["command_line"][1], "activity");
    // No --pass-gap was given, so this is the default gap.
    EXPECT_EQ(p["passes"]["gap_s"], 1.0);
    EXPECT_EQ(p["inputs"], nlohmann::json({dir.file("calls.csv"), dir.file("recordings.csv")}));

    const std::string svg = fileText(dir.file("nights.svg"));
    const PlotSize size = expectedPlotSize();
    EXPECT_NE(svg.find("width=\"" + std::to_string(size.widthPx) + "\" height=\"" + std::to_string(size.heightPx)),
              std::string::npos);
    // rfind with position 0 can match only at the very start, which makes it a "starts with" test;
    // the XML declaration has to be the first thing in the file.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    // The closing tag and its newline are 7 characters, so this also shows that the file was
    // written to its end.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
#ifdef BATSIFT_PNG_PLOT
    // Qt has to parse the SVG and arrive at the same size, which the text search above cannot
    // show.
    QSvgRenderer renderer(QByteArray::fromStdString(svg));
    ASSERT_TRUE(renderer.isValid());
    EXPECT_EQ(renderer.defaultSize(), QSize(size.widthPx, size.heightPx));
#endif
    // The exact list also proves that no temporary file stays behind.
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"calls.csv", "nights.csv", "nights.csv.json", "nights.svg", "recordings.csv"}));
}

TEST_F(ActivityCommand, PassRuleAndSiteOptions) {
    // The pass options are valid here, as the second run shows by using them again; the unknown
    // site column alone causes the refusal.
    const test::Outcome o = run({"activity", dir.file("calls.csv"), "-o", dir.file("n.csv"), "--pass-gap", "2",
                                 "--pass-min-calls", "2", "--site-from", "Site"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("no table has a column 'Site' (--site-from)"), std::string::npos) << o.err;
    const test::Outcome ok =
        run({"activity", dir.file("calls.csv"), "-o", dir.file("n.csv"), "--pass-gap", "2", "--pass-min-calls", "2"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    // Without recording tables the effort columns are empty; 2 s and 2 calls
    // join the pond's second night into one bat pass.
    const std::string nights = fileText(dir.file("n.csv"));
    // The leading newline ties the match to the start of a row. The empty fields after the site
    // are effort columns, empty because no --recordings was given.
    EXPECT_NE(nights.find("\n2024-06-13,survey/pond,,,2,1,1,1,1,,"), std::string::npos) << nights;
    EXPECT_EQ(nlohmann::json::parse(fileText(dir.file("n.csv.json")))["passes"]["min_calls"], 2);
}

#ifdef BATSIFT_PNG_PLOT
TEST_F(ActivityCommand, PngPlotDecodesAtThePicturesSize) {
    const test::Outcome o = run({"activity", dir.file("calls.csv"), "--recordings", dir.file("recordings.csv"), "-o",
                                 dir.file("nights.csv"), "--plot", dir.file("nights.png")});
    ASSERT_EQ(o.status, 0) << o.err;
    QImage image;
    // Naming the format makes Qt decode the file as PNG instead of working out the type itself.
    ASSERT_TRUE(image.load(QString::fromStdString(dir.file("nights.png")), "PNG"));
    const PlotSize size = expectedPlotSize();
    EXPECT_EQ(image.width(), size.widthPx);
    EXPECT_EQ(image.height(), size.heightPx);
    // Drawn, not blank: the title's dark pixels and the call ticks.
    int dark = 0;
    // Counts pixels with a grey level below 100 of 255. A blank white picture would give 0, so
    // more than 500 means that something was really drawn.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
    }
    EXPECT_GT(dark, 500);
}
#else
TEST_F(ActivityCommand, HeadlessBuildRefusesPngAndNamesSvg) {
    const test::Outcome o =
        run({"activity", dir.file("calls.csv"), "-o", dir.file("n.csv"), "--plot", dir.file("n.png")});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("give --plot FILE.svg"), std::string::npos) << o.err;
    // The refusal comes before the table is written: n.csv is missing too, not just the picture.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"calls.csv", "recordings.csv"}));
}
#endif

// The refused command lines share one folder, so each has to leave it exactly as it was; a file
// left by one would fail the listing of those after it as well. The second half then covers an
// output that already exists.
TEST_F(ActivityCommand, NeverWritesOverAFile) {
    // An input named as an output, by its name or another path to it: refused, nothing written.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string calls = dir.file("calls.csv");
    // Names the same file with a different string, so comparing the paths as text would miss it.
    const std::string other = dir.path() + "/./calls.csv";
    // Some rows could be refused for two reasons, and the message fixes which one is given. A plot
    // named recordings.csv or n.csv is refused for its ending, so the "same file" message needs
    // n.svg for both outputs.
    const Case cases[] = {
        {{"activity", calls, "-o", calls}, "is one of the tables read"},
        {{"activity", calls, "-o", other}, "is one of the tables read"},
        {{"activity", calls, "--recordings", dir.file("recordings.csv"), "-o", dir.file("n.csv"), "--plot",
          dir.file("recordings.csv")},
         "--plot takes FILE.svg or FILE.png"},
        {{"activity", calls, "--recordings", dir.file("recordings.csv"), "-o", dir.file("recordings.csv")},
         "is one of the tables read"},
        {{"activity", calls, "-o", dir.file("n.csv"), "--plot", dir.file("n.csv")}, "--plot takes FILE.svg"},
        {{"activity", calls, "-o", dir.file("n.svg"), "--plot", dir.file("n.svg")}, "-o and --plot name the same file"},
        {{"activity", calls}, "activity needs -o NIGHTS.csv"},
        {{"activity", "-o", dir.file("n.csv")}, "at least one TABLE.csv"},
        {{"activity", calls, "-o", dir.file("n.csv"), "--pass-gap", "0"}, "--pass-gap takes seconds above 0"},
        {{"activity", calls, "-o", dir.file("n.csv"), "--pass-min-calls", "0"}, "--pass-min-calls takes"},
        {{"activity", dir.file("missing.csv"), "-o", dir.file("n.csv")}, "cannot read"},
        {{"activity", dir.file("recordings.csv"), "-o", dir.file("n.csv")}, "no 'source' and 'time_s' columns"},
        {{"activity", calls, "-o", dir.file("no-such-folder/n.csv")}, "cannot write"},
        {{"activity", calls, "-o", dir.file("n.csv"), "--plot", dir.file("calls.csv/n.svg")}, "Not a directory"},
    };
    for (const Case& c : cases) {
        // Adds the expected message to a failure's output, which tells the rows of the loop apart.
        SCOPED_TRACE(c.message);
        const test::Outcome o = run(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"calls.csv", "recordings.csv"}));
        // The listing compares names only; this proves that the input's contents are untouched
        // too.
        EXPECT_EQ(fileText(calls), test::surveyCallTable());
    }

    // A table that exists with other bytes is kept and the failure named; the
    // plot is still written. The same table again counts as written.
    writeText(dir.file("n.csv"), "mine\n");
    test::Outcome o = run({"activity", calls, "-o", dir.file("n.csv"), "--plot", dir.file("n.svg")});
    // Status 1, not 2: the command line was fine and the work was done, but one output could not
    // be stored.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(dir.file("n.csv") + " not written: File exists"), std::string::npos) << o.err;
    EXPECT_EQ(fileText(dir.file("n.csv")), "mine\n");
    // There is no n.csv.json: a table that was not written gets no provenance file either.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"calls.csv", "n.csv", "n.svg", "recordings.csv"}));
    o = run({"activity", calls, "-o", dir.file("m.csv")});
    ASSERT_EQ(o.status, 0) << o.err;
    // The second run finds its own output. Identical bytes count as success, so repeating a
    // command is no error, unlike the foreign n.csv above.
    o = run({"activity", calls, "-o", dir.file("m.csv")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(dir.file("m.csv") + " holds exactly this already"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace batsift
