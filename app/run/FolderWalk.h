// One walk of a command over its sources: a lone source, or every recording
// of a folder (or of one shard of it). The commands `calls` and `scan` are
// thin clients of it: they parse their options, give it what to walk and a
// WalkClient that makes their output of each source, and return its status.
//
// The walk, in order:
//   0. the call table is checked against the sources: never one of them, nor
//      a file the walk of a folder takes for a recording, nor (replacing a
//      file) any recording; each recording of a folder gets its files' name
//      from the whole listing (RecordingNames.h); --exclude drops recordings;
//   1. the shard hooks narrow the folder's list to their shard (or end the
//      command: the shard is done already, or its manifest refuses);
//   2. a lone source is started first, so that a source that cannot be used
//      leaves nothing behind (status 2); then the output folder is checked
//      and the call table opened (status 2 when either cannot be used); the
//      unfinished files of killed runs are removed from the folders written
//      to; a scan's blocks that the folder's files hold already (its map of
//      written blocks, files/WrittenMap.h) are not written again;
//   3. the sources are walked, several recordings of a folder at once
//      (JobSplit), each started on its turn (an unreadable recording is said
//      and passed over); their table text goes out in source order;
//   4. the table is closed (a shard's part only when the shard is walked
//      whole), the recording table is written whole (also after an
//      interruption or a failed write: it says how far each recording got),
//      each table written to a file gets its provenance file beside it
//      (WalkTables.h), the client prints its summary, the messages say what
//      was not done and where to continue, and the shard hooks write the
//      manifest.
// Each source's reporter gets the time rules of its calls (CallTimeRules).
// The table is written row by row as the walk goes. When a row cannot be
// written (a full disk) the walk stops as for a failed file write: the
// messages say from which block on each source's rows are missing and which
// --skip-blocks value continues, and the table, which ends with a whole row,
// is set aside as TABLE.incomplete (TableFile::abandon).
// Exit status: 0 all well; 1 something was not read, not saved or not
// walked, or an output failed; 2 nothing was done; 128 + the signal when a
// signal stopped it (InterruptGuard), 128 + SIGPIPE for a closed pipe.
//
// runFolderWalk runs on the command's thread; the walks of a folder's
// recordings run on threads of their own and call the client's reporters there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run/AnalysisRun.h"
#include "run/BlockWalk.h"
#include "run/Interruption.h"
#include "run/ParallelWalks.h"
#include "run/SourceWalkReporter.h"
#include "run/WalkConsole.h"
#include "results/CallTimes.h"
#include "results/Passes.h"
#include "results/RecordingTable.h"
#include "sources/SourceSet.h"

namespace batsift {

// How each source is started, as a run start does it.
struct WalkStartOptions {
    uint64_t blockSize = 925696;
    int64_t skipBlocks = 0;
    SourceOptions sourceOptions;  // the rate of raw sources, the channel
    bool sampleRateGiven = false;  // refused for a lone recording, which has its own rate
    std::string outputFolder;      // the files' folder; empty: beside the source (home for a device)
    std::string homeFolder;
};

// Opens one source as a run start does; false with the message when it cannot
// be used: unopenable, the skip count passes its end, or (a SOURCE given on its
// own, not found in a folder) --sample-rate given for a recording, which has
// its own rate.
bool startSource(AnalysisRun& run, const std::string& path, const WalkStartOptions& o, bool inFolder,
                 std::string* error);

// How --jobs is spread: `parallel` recordings of a folder at once (one for a
// lone source), each walk with `perWalk` detector threads.
struct JobSplit {
    unsigned parallel = 1;
    unsigned perWalk = 1;
};
JobSplit splitJobs(unsigned jobs, const SourceSet& set);

// How one source of a walk fared.
struct SourceOutcome {
    enum class State { NotWalked, Unreadable, Walked } state = State::NotWalked;
    WalkResult result;
    uint64_t blockSize = 0;
    uint64_t startOffset = 0;
    std::string outputPath;
    OutputFormat format = OutputFormat::Raw;
    std::optional<SourceInfo> info;  // the source as started (not for one that could not be)
};

// A source walked to where nothing more could be read of it (a damaged or
// cut recording), not stopped by a signal or a failed write.
inline bool endedDamaged(const WalkResult& r) { return r.gone && !r.interrupted && !r.writeFailed; }

// Whether the walks reached the end of every source: each walked to its end
// (in a folder: or to its damaged end) or passed over as unreadable, as a
// one-machine walk does.
bool walkedToTheEnd(const std::vector<SourceOutcome>& outcomes, bool inFolder);

// Which recordings of a folder's listing --exclude GLOB drops: those whose
// path relative to the folder matches one of the patterns (fnmatch(3), '*'
// also matching '/': "*.flac", "site 3/*").
std::vector<bool> excludedBy(const SourceSet& listing, const std::vector<std::string>& globs);

// What the walk of one source adds to a shard's manifest.
struct SourceTally {
    uint64_t calls = 0;  // also the rows of the CSV table: one a call
    std::vector<std::string> files;
    std::string error;  // why the recording could not be walked, or read to its end
};

// The call table of a walk: none, standard output (a closed pipe ends the
// walk quietly), a new file (or, with replace, an emptied one; its path
// checked first: checkTablePath), or a shard's table part, named only once
// the shard is walked whole. header goes first.
struct WalkTable {
    enum class Kind { None, StandardOutput, File, ShardPart } kind = Kind::None;
    std::string path;
    bool replace = false;
    std::string header;
};

// How the calls of a walk get their times and passes (results/CallTimes.h,
// results/Passes.h).
struct CallTimeRules {
    std::optional<RecordingTime> startTime;  // the first sample's time of a source without any other
    std::string startTimeText;               // as given, for the provenance files
    std::optional<TimeZoneRule> zone;        // for readings without an offset
    PassRule passes;
};

// What one source's reporter works with.
struct SourceContext {
    WalkConsole& console;
    const AnalysisRun& run;
    size_t index;        // in the walk's list
    bool inFolder;
    OrderedText* table;  // the table's text (append(index, ...)); null without a table
    SourceTally& tally;
    const CallTimeRules& times;
    const std::string& name;  // the source's name for files made from it (WalkClient::started)
};

// What the walks did, for a client's summary.
struct WalkSummary {
    std::ostream& out;  // standard output
    const SourceSet& set;
    const std::vector<SourceOutcome>& outcomes;
    size_t excluded = 0;  // recordings of the folder left out by --exclude
    std::string outputFolder;
    double seconds = 0;
    // One row per recording given (its recording table, walked or not): the
    // walk's sources, then the entries of a folder passed over.
    const std::vector<RecordingRow>& recordings;
};

// The command's part of a walk.
class WalkClient {
public:
    virtual ~WalkClient() = default;
    // A source has started, before its walk: the client sets its files' names
    // and format. name: the recording's name in a folder (RecordingNames.h),
    // a lone source's file name without its extension.
    virtual void started(AnalysisRun& /*run*/, const std::string& /*name*/, bool /*inFolder*/) {}
    // The sources are listed and the walk is about to begin: what the client
    // has to say of them goes out now, before any block's message.
    virtual void listed(WalkConsole& /*console*/, const SourceSet& /*set*/) {}
    // The reporter of one source's walk.
    virtual std::unique_ptr<SourceWalkReporter> reporter(const SourceContext& context) = 0;
    // After the walks, before the messages of what was not done.
    virtual void walked(const WalkSummary& /*summary*/) {}
};

// A walk of one shard of a folder (--shard, --manifest).
class ShardHooks {
public:
    virtual ~ShardHooks() = default;
    enum class Start { Walk, Done, Refused };
    // Narrows set (the folder's recordings to walk: listing less those
    // excluded) to the shard's recordings, [*begin, *end) of set. Done: the
    // shard is complete already; Refused: said why on err.
    virtual Start start(const SourceSet& listing, const std::vector<bool>& excluded, const SourceSet& set,
                        size_t* begin, size_t* end, std::ostream& err) = 0;
    // Writes what the shard walked; errors are problems of the shard as a
    // whole (the table part not saved). Returns the status to exit with.
    virtual int finish(const SourceSet& set, const std::vector<SourceOutcome>& outcomes,
                       const std::vector<SourceTally>& tallies, bool complete, int status,
                       const std::vector<std::string>& errors, WalkConsole& console) = 0;
};

// What the provenance files beside a walk's tables say besides the time
// rules: written only when commandLine is given.
struct WalkProvenance {
    std::vector<std::string> commandLine;
    std::vector<std::pair<std::string, std::string>> detectorSettings;  // key, value as used
    std::string keepRule;
    std::string standardOutputPath;  // the provenance of a table on standard output (calls --provenance)
};

struct FolderWalkRequest {
    std::string source;   // SOURCE as given (the table is checked against it)
    SourceSet set;        // what it names (listSources)
    std::vector<std::string> excludes;  // --exclude GLOB
    WalkStartOptions start;
    SettingsStore* store = nullptr;  // the walk's detector settings
    unsigned jobs = 1;
    bool saveOutputFiles = false;    // scan: the blocks kept (keep) go to files
    // Which blocks are kept (AnalysisRun::setKeepRule), and whether the table
    // lists events: the event detector runs when either needs it.
    KeepRule keep = KeepRule::Calls;
    bool eventsInTable = false;
    bool checkOutputFolder = false;  // the files' folder must be writable before the walk
    WalkTable table;
    bool progressLine = false;       // on a terminal
    // Folders of further files the walk writes (a shard's manifest): like the
    // files' and the table's folders, cleared of what killed runs left there
    // before the walk (StaleTemporaries.h).
    std::vector<std::string> alsoWritesTo;
    CallTimeRules times;
    // The recording table (results/RecordingTable.h), written whole after the
    // walk (Kind None or File; replace and path as for the call table), and
    // the provenance of each table written to a file (results/Provenance.h).
    WalkTable recordings;
    WalkProvenance provenance;
};

// What a program that runs a walk for its user (the window) follows of it.
// Both are called on the walk's threads.
struct WalkObserver {
    // Asked with the walk's own stop (a signal, a failed write): true stops
    // every walk as an interruption does, without the signal's messages.
    std::function<bool()> stopRequested;
    // One source's walk has ended (to its end or not): how it went; not
    // called for a recording that could not be started.
    std::function<void(const std::string& path, const WalkResult& result)> sourceWalked;
};

// Where the walk writes: standard output (the table, the client's summary)
// and standard error (messages, progress).
struct WalkStreams {
    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false;
    std::function<void(const RunStats&)> afterBlock;
    WalkObserver observer;
};

// Runs the walk (see above); returns the exit status.
int runFolderWalk(const FolderWalkRequest& request, WalkClient& client, ShardHooks* shard, WalkStreams& streams);

}  // namespace batsift
