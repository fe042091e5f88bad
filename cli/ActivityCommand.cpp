// batsift activity: nightly activity from call tables (and recording tables)
// as a table per night and site, with a plot of the nights.
//
// Every output is a new file (never one given as input, never replacing one:
// a file holding exactly the same bytes counts as written). Status 0 all
// written; 1 an output could not be written (each named); 2 bad usage or a
// table that cannot be read (nothing written).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "results/Activity.h"
#include "results/ActivityPlot.h"
#include "cli/Command.h"
#include "cli/WalkOptions.h"
#include "files/OutputFiles.h"
#include "results/Provenance.h"

#ifdef BATSIFT_PNG_PLOT
#include "cli/ActivityPng.h"
#endif

namespace batsift {
namespace {

// Gives the extension with its dot, in lower case, or an empty string when the last dot belongs to
// a folder or there is none: "a/Plot.SVG" gives ".svg", "runs.d/plot" gives "".
std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    // tolower is undefined for negative values, so each byte goes in as unsigned char; a UTF-8
    // byte in a name would otherwise be negative where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The same file: the same name, or the same inode of an existing file.
bool sameFile(const std::string& a, const std::string& b) {
    // Equal names count even when no such file exists yet; stat fails then and the inode test
    // below could only say no.
    if (a == b) return true;
    struct stat sa {
    }, sb{};
    // stat follows symbolic links, so a link or a hard link to an input is recognised too. The
    // device is compared because inode numbers are unique only within one file system.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// define() binds the options to the fields and run() reads them after parsing, so the object must
// outlive the parse. An empty string or list means the option was not given.
class ActivityCommand : public Command {
public:
    const char* name() const override { return "activity"; }
    const char* summary() const override {
        return "nightly activity from call tables: a table per night and site, and a plot";
    }
    void define(CLI::App& sub) override {
        sub.add_option("TABLE", tables_, "call tables (batsift calls --csv, scan --calls)")
            ->option_text("TABLE.csv...");
        sub.add_option("-o", output_, "the nights table, a new file")->option_text("NIGHTS.csv");
        sub.add_option("--plot", plot_, "a plot of the nights, a new file (.svg, or .png)")
            ->option_text("FILE.svg|FILE.png");
        sub.add_option("--recordings", recordings_, "recording tables (calls/scan --recordings): the recording effort")
            ->option_text("REC.csv...");
        sub.add_option("--site-from", siteFrom_, "the column that names the site (default: the recording's folder)")
            ->option_text("FIELD");
        // Taken as text, as is the next option, so that run() can tell "not given" from a value
        // and word the error itself.
        sub.add_option("--pass-gap", gapText_, "largest gap in seconds between the calls of a pass (default 1)")
            ->option_text("S");
        sub.add_option("--pass-min-calls", minCallsText_, "calls that make a bat pass (default 3)")->option_text("N");
    }

    // Everything that ends in a UsageError or status 2 comes before the first write; from there on
    // a failure gives status 1. A new check that refuses the input belongs above that write.
    int run(CommandIO& io) override {
        if (tables_.empty()) throw UsageError{"activity needs at least one TABLE.csv"};
        if (output_.empty()) throw UsageError{"activity needs -o NIGHTS.csv"};
        ActivityOptions options;
        options.siteFrom = siteFrom_;
        if (!gapText_.empty()) {
            double g = NAN;
            const auto [end, ec] = std::from_chars(gapText_.data(), gapText_.data() + gapText_.size(), g);
            // The whole text must be the number: "1.5s" stops at the "s" and is refused. Written
            // as !(g > 0), the test also catches "nan", which from_chars accepts; "inf" fails the
            // upper limit.
            if (ec != std::errc{} || end != gapText_.data() + gapText_.size() || !(g > 0) || g > 3600) {
                throw UsageError{"--pass-gap takes seconds above 0 (at most 3600), not '" + gapText_ + "'"};
            }
            options.passes.gapSeconds = g;
        }
        if (!minCallsText_.empty()) {
            options.passes.minCalls =
                static_cast<int>(wholeNumberOption("--pass-min-calls", minCallsText_, 1, 1000000, "a number of calls"));
        }
        // Without --plot this is empty, so the PNG test below cannot fire.
        const std::string ext = lowerExtension(plot_);
        if (!plot_.empty() && ext != ".svg" && ext != ".png") {
            throw UsageError{"--plot takes FILE.svg or FILE.png, not '" + plot_ + "'"};
        }
#ifndef BATSIFT_PNG_PLOT
        if (ext == ".png") {
            throw UsageError{"this build draws no PNG (it has no Qt Gui): give --plot FILE.svg"};
        }
#endif
        std::vector<std::string> inputs = tables_;
        inputs.insert(inputs.end(), recordings_.begin(), recordings_.end());
        for (const std::string& in : inputs) {
            for (const std::string* out : {&output_, &plot_}) {
                // An empty output is an option not given, so it is not compared.
                if (!out->empty() && sameFile(in, *out)) {
                    throw UsageError{displayPath(*out) + " is one of the tables read: choose a new file"};
                }
            }
        }
        if (!plot_.empty() && sameFile(plot_, output_)) throw UsageError{"-o and --plot name the same file"};
        for (const std::string* out : {&output_, &plot_}) {
            if (out->empty()) continue;
            const size_t slash = out->find_last_of('/');
            // "n.csv" gives ".", "/n.csv" gives "/" (the one case where the slash is kept),
            // "out/n.csv" gives "out".
            const std::string folder = slash == std::string::npos ? "." : out->substr(0, slash == 0 ? 1 : slash);
            std::string why;
            // Asked before any table is read, so a folder that is refused does not cost the
            // reading of large inputs first.
            if (!checkOutputFolder(folder, &why)) {
                io.err << "batsift: cannot write " << displayPath(*out) << " into " << folder << ": " << why << "\n";
                return 2;
            }
        }

        std::vector<TableText> calls, recs;
        // One loop for both kinds of table: the pairs hold pointers, so the texts land in calls
        // and recs themselves, in the order given on the command line.
        for (auto [names, texts] : {std::pair{&tables_, &calls}, std::pair{&recordings_, &recs}}) {
            for (const std::string& path : *names) {
                TableText t{displayPath(path), {}};
                // Read into room for the whole file at once: tables of a season run to gigabytes.
                struct stat st {};
                // Only a regular file has a size worth reserving; a pipe is read without it. A
                // failing stat is passed over here, since the read below reports the error.
                if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    t.text.reserve(static_cast<size_t>(st.st_size));
                std::string error;
                if (!readWholeFile(path, &t.text, &error)) {
                    io.err << "batsift: cannot read " << displayPath(path) << ": " << error << "\n";
                    return 2;
                }
                // Moved, so that a large text is not held twice.
                texts->push_back(std::move(t));
            }
        }
        std::string error;
        std::optional<ActivityResult> result = computeActivity(calls, recs, options, &error);
        if (!result) {
            io.err << "batsift: " << error << "\n";
            return 2;
        }
        // Notes go to the error stream and leave the standard output to the results.
        for (const std::string& note : result->notes) io.err << "batsift: note: " << note << "\n";

        int status = 0;
        // Reports one output. It only ever raises status to 1, so a later success cannot hide an
        // earlier failure.
        auto written = [&](const std::string& path, bool ok, bool already, const std::string& why) {
            if (!ok) {
                // Compares the message text itself, so the hint in brackets depends on this exact
                // wording of the error.
                io.err << "batsift: " << displayPath(path) << " not written: " << why
                       << (why == "File exists" ? " (holding other bytes; batsift never replaces a file)" : "") << "\n";
                status = 1;
            } else {
                io.out << displayPath(path) << (already ? " holds exactly this already" : " written") << "\n";
            }
        };
        bool already = false;
        const std::string table = activityTableCsv(*result);
        const bool tableOk = writeNewFileAt(output_, table, &already, &error);
        written(output_, tableOk, already, error);
        // The provenance describes a table that is in place, including one that already held the
        // same bytes; with no table none is written.
        if (tableOk) {
            Provenance p;
            p.table = output_;
            p.commandLine = io.commandLine;
            // The pass settings in force, defaults included, whereas site_from below is recorded
            // only when given.
            p.passes = options.passes;
            p.inputs = tables_;
            p.inputs.insert(p.inputs.end(), recordings_.begin(), recordings_.end());
            if (!siteFrom_.empty()) p.extra.emplace_back("site_from", siteFrom_);
            std::string path;
            if (!writeProvenance(p, false, &path, &error)) {
                io.err << "batsift: " << displayPath(path) << " not written: " << error << "\n";
                // No return here: the plot is still attempted.
                status = 1;
            }
        }
        // Drawn from the result in memory, not from the table file, so it is made even when the
        // table could not be written.
        if (!plot_.empty()) {
            const std::string svg = activityPlotSvg(*result, PlotOptions{});
            std::string bytes = svg;
#ifdef BATSIFT_PNG_PLOT
            // On success bytes holds the PNG in place of the SVG text. On failure there is nothing
            // to write to plot_, and the run ends; the table written above stays.
            if (ext == ".png" && !renderSvgAsPng(svg, &bytes, &error)) {
                io.err << "batsift: " << displayPath(plot_) << " not written: " << error << "\n";
                return 1;
            }
#endif
            const bool ok = writeNewFileAt(plot_, bytes, &already, &error);
            written(plot_, ok, already, error);
        }
        size_t nights = 0;
        // Rows without a nightDay are left out of this count, but their calls are in the sum
        // below: rows of 10 and 5 calls, the second without one, print "15 calls in 1
        // night-and-site row".
        for (const NightRow& r : result->rows) nights += r.nightDay ? 1 : 0;
        uint64_t n = 0;
        for (const NightRow& r : result->rows) n += r.calls;
        io.out << n << (n == 1 ? " call in " : " calls in ") << nights
               << (nights == 1 ? " night-and-site row" : " night-and-site rows") << "\n";
        return status;
    }

private:
    std::vector<std::string> tables_, recordings_;
    std::string output_, plot_, siteFrom_, gapText_, minCallsText_;
};

}  // namespace

// The class is local to this file, so this is the way to get one; the caller owns it.
std::unique_ptr<Command> makeActivityCommand() { return std::make_unique<ActivityCommand>(); }

}  // namespace batsift
