// batsift slurm calls|scan FOLDER -o OUT: runs a folder of recordings on a
// Slurm cluster as a job array, one task per shard, and merges the table
// parts once every task has succeeded (SlurmScripts.h says what goes where).
//
// FOLDER and OUT are made absolute: the tasks run on other machines, and the
// merged table names the recordings under FOLDER as `batsift calls FOLDER`
// does when given the same absolute path. A resubmission into the same OUT
// runs only the shards whose manifest is missing or incomplete; it is refused
// while a job of an earlier submission into OUT is still queued (so no shard
// runs twice at once), and when OUT's parts are of another walk (another
// command, folder or number of tasks) or of a folder that has changed since.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "cli/Command.h"
#include "cli/FileOptions.h"
#include "cli/SurveyOptions.h"
#include "cli/WalkOptions.h"
#include "files/OutputFiles.h"
#include "archive/ShardManifest.h"
#include "archive/SlurmScripts.h"

// Turns one command line into at most one submission. run() checks the options, fills a SlurmRun,
// holds the manifests under OUT against the folder as it is listed now, and picks the shards still
// to run from what is left. Only then does it ask the queue, write the scripts and start
// submit.sh, so a refusal before that point leaves OUT as it was. runProgram starts scontrol,
// squeue and bash, and hands back their output and exit status as text and number for the callers
// to judge.
extern char** environ;

namespace batsift {
namespace {

namespace fs = std::filesystem;

// An absolute, lexically normal path without a trailing slash.
std::string absolutePath(const std::string& path) {
    // The path is tidied as text only, without following symlinks: /data/x/../bats/ becomes
    // /data/bats/, then /data/bats. Manifests and queue lines are later compared with these
    // strings, so two spellings of one folder have to end up alike. The size test keeps "/"
    // itself.
    std::string s = fs::absolute(path).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Runs argv[0] (looked up in PATH) with standard output and error into output;
// false with the reason when it cannot be started. Its exit status in status
// (128 + the signal when killed).
bool runProgram(const std::vector<std::string>& argv, std::string* output, int* status, std::string* error) {
    int pipeFds[2];
    // With O_CLOEXEC the child loses both pipe ends at exec and keeps just the copies made by dup2
    // below, which do not inherit the flag. Another program started meanwhile cannot hold the
    // write end open either, which would delay the end of the output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    // posix_spawnp wants pointers to non-const char, ended by a null pointer. They point into
    // argv's own strings, which live until this function returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, which is why the message
    // below is made from spawned. The child gets this process's environment through environ.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // This process has to close its own write end before it reads: while one is open, read() waits
    // for more instead of returning 0 after the child has ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        *error = argv[0] + ": " + std::strerror(spawned);
        return false;
    }
    output->clear();
    char buffer[4096];
    // The pipe is drained before waitpid. The other way round, a child with more output than the
    // pipe holds would block in write while this process waits for it to exit.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    // A signal may interrupt the wait, which is then taken up again. An exit with 2 gives status
    // 2, a death by SIGTERM (15) gives 143. The result true only says that the program was
    // started, so callers have to test status as well.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
}

// Trailing newlines go first, so "a\nb\n\n" gives "b" and not an empty line; an empty text stays
// empty. It serves both to quote a failed program's closing message and to pick the job ids from
// submit.sh's output.
std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t nl = text.find_last_of('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// CLI11 keeps references to the members bound in define() and fills them while parsing, so the
// object has to outlive the parse; run() then reads them. Options are kept as typed, because most
// of them are handed on to the tasks as text.
class SlurmCommand : public Command {
public:
    const char* name() const override { return "slurm"; }
    const char* summary() const override {
        return "run calls or scan of a folder on a Slurm cluster: a job array of shards and a merge after it";
    }
    // Numbers are bound as strings too: an empty one means the option was not given, and run()
    // words the error for a bad one itself.
    void define(CLI::App& sub) override {
        sub.add_option("COMMAND", command_, "calls or scan");
        sub.add_option("FOLDER", o_.source, "the folder of recordings, on the cluster's shared file system");
        sub.add_option("-o", out_, "the output folder on the shared file system: parts, logs, scripts, files and the "
                                   "merged table calls.csv")
            ->option_text("OUT");
        sub.add_option("--tasks", tasksText_, "array tasks, one shard each (default 1)")->option_text("N");
        sub.add_option("--sbatch", sbatchText_,
                       "sbatch options for every job, as --name=value words separated by blanks, e.g. "
                       "\"--partition=long --time=04:00:00 --cpus-per-task=4\"")
            ->option_text("ARGS");
        sub.add_option("--max-running", maxRunningText_, "at most M tasks of the array at once (the array's %M)")
            ->option_text("M");
        sub.add_option("--node-setup", nodeSetup_,
                       "a file of shell lines (module load ..., export ...) that every job runs first on its node")
            ->option_text("FILE");
        sub.add_flag("--dry-run", dryRun_, "print the scripts; write and submit nothing");
        sub.add_option("--batsift", program_,
                       "the batsift the tasks run (default: this one where a node has it, else batsift from the "
                       "node's PATH)")
            ->option_text("PATH");
        o_.defineBlockSize(sub);
        o_.defineSourceOptions(sub);
        // Without allow_extra_args(false) an option bound to a vector would also take the words
        // after its value, and so swallow COMMAND or FOLDER.
        sub.add_option("--set", o_.setTexts, "a detector setting for the walk (repeatable)")
            ->allow_extra_args(false)
            ->option_text("KEY=VALUE");
        o_.defineExclude(sub);
        o_.defineKeep(sub);
        o_.defineDetector(sub);
        sub.add_option("--jobs", jobsText_, "detector threads of each task (default: the CPUs Slurm gives it)")
            ->option_text("N");
        sub.add_option("--format", files_.formatText, "scan: the files, raw or wav (as scan --format)")
            ->option_text("raw|wav");
        sub.add_option("--prefix", files_.prefix, "scan: before each recording's name in its files' names")
            ->option_text("P");
        times_.defineTableRules(sub);
    }

    // Returns 0 when jobs were submitted, nothing was left to do or the scripts were just printed,
    // 1 when submit.sh fails, and 2 when earlier parts, the queue or the writing of files stand in
    // the way. Unusable options are thrown as UsageError.
    int run(CommandIO& io) override {
        if (command_ != "calls" && command_ != "scan") {
            throw UsageError{command_.empty() ? "slurm needs calls or scan and a FOLDER"
                                              : "slurm runs calls or scan, not '" + command_ + "'"};
        }
        if (o_.source.empty()) throw UsageError{"no FOLDER given"};
        if (out_.empty()) throw UsageError{"slurm needs -o OUT, a folder on the cluster's shared file system"};
        // The checks of the walk each task runs, before anything is submitted.
        o_.parse();
        // Called for its check; the number is not used here, since the tasks get the text as
        // typed.
        if (!jobsText_.empty()) jobsOption(jobsText_);
        if (command_ == "calls" && !files_.args().empty()) throw UsageError{"--format and --prefix apply to scan"};
        if (command_ == "calls" && !o_.keepText.empty()) throw UsageError{"--keep applies to scan"};
        files_.parse();
        times_.parse();

        SlurmRun run;
        run.command = command_;
        run.tasks = tasksText_.empty() ? 1
                                       : static_cast<uint32_t>(wholeNumberOption("--tasks", tasksText_, 1, 100000,
                                                                                 "a number of tasks from 1 to 100000"));
        checkArraySize(run.tasks);
        if (!maxRunningText_.empty()) {
            run.max_running = static_cast<uint32_t>(
                wholeNumberOption("--max-running", maxRunningText_, 1, 100000, "a number of tasks from 1"));
        }
        std::istringstream words(sbatchText_);
        // Words are split at blanks and quotes mean nothing, so a value cannot contain a blank.
        // "-p long" fails at "long", which has no leading dash; "--partition=long" passes.
        for (std::string w; words >> w;) {
            if (w[0] != '-') throw UsageError{"--sbatch takes options as --name=value words, not '" + w + "'"};
            if (const std::optional<std::string> owned = sbatchOptionOwned(w)) {
                throw UsageError{"--sbatch: '" + w + "' would set " + *owned +
                                 ", which batsift sets itself (--max-running limits the tasks at once)"};
            }
            run.sbatch_args.push_back(w);
        }
        if (!nodeSetup_.empty()) {
            std::string why;
            if (!readWholeFile(nodeSetup_, &run.node_setup, &why)) {
                throw UsageError{"--node-setup: cannot read " + displayPath(nodeSetup_) + ": " + why};
            }
            // The text becomes part of shell scripts, and a NUL byte shows that the file is
            // something else.
            if (run.node_setup.find('\0') != std::string::npos) {
                throw UsageError{"--node-setup: " + displayPath(nodeSetup_) + " is not a text of shell lines"};
            }
        }
        run.folder = absolutePath(o_.source);
        run.out = absolutePath(out_);
        // The listing starts from the absolute path, the same one that is compared with the
        // manifests. Changing a copy leaves o_.source as typed for the message below.
        WalkOptions absolute = o_;
        absolute.source = run.folder;
        const SourceSet set = listWalkSources(absolute);
        if (!set.folder) throw UsageError{displayPath(o_.source) + " is not a folder"};
        checkFolderOutput(run.out, run.folder);
        std::error_code ec;
        // On Linux /proc/self/exe links to the running program. If it cannot be read, the path
        // comes back empty and the next line asks for --batsift. A given path is made absolute, as
        // a relative one would depend on each task's working directory.
        run.batsift = program_.empty() ? fs::read_symlink("/proc/self/exe", ec).string() : absolutePath(program_);
        if (run.batsift.empty()) throw UsageError{"this program's path is not known here; give --batsift PATH"};
        // Only the default path may give way to the batsift found on a node; one named with
        // --batsift is meant literally.
        run.batsift_or_installed = program_.empty();
        // Only options that were given are passed on, each name and value as separate arguments,
        // so the tasks apply their own defaults for the rest. Two --set options become four
        // arguments, in the order typed.
        if (!o_.blockSizeText.empty()) run.walk_args.insert(run.walk_args.end(), {"--block-size", o_.blockSizeText});
        if (!o_.sampleRateText.empty()) run.walk_args.insert(run.walk_args.end(), {"--sample-rate", o_.sampleRateText});
        if (!o_.channelText.empty()) run.walk_args.insert(run.walk_args.end(), {"--channel", o_.channelText});
        for (const std::string& v : o_.setTexts) run.walk_args.insert(run.walk_args.end(), {"--set", v});
        for (const std::string& g : o_.excludes) run.walk_args.insert(run.walk_args.end(), {"--exclude", g});
        if (!o_.keepText.empty()) run.walk_args.insert(run.walk_args.end(), {"--keep", o_.keepText});
        if (!o_.detectorText.empty()) run.walk_args.insert(run.walk_args.end(), {"--detector", o_.detectorText});
        if (!jobsText_.empty()) run.walk_args.insert(run.walk_args.end(), {"--jobs", jobsText_});
        for (const std::string& a : files_.args()) run.walk_args.push_back(a);
        for (const std::string& a : times_.tableRuleArgs()) run.walk_args.push_back(a);

        std::string why;
        if (!checkEarlierParts(run, set, excludedBy(set, o_.excludes), &why)) {
            io.err << "batsift: " << why << "\n";
            return 2;
        }
        // shardsToRun is told just the folder and the number of tasks, so it relies on
        // checkEarlierParts having turned away the parts of another walk.
        run.shards = shardsToRun(run.out, run.tasks);
        // No shard left but no merged table either means that only the merge is still due, and it
        // is submitted alone. With the table in place there is nothing to do.
        run.merge_only = run.shards.empty();
        if (run.merge_only && fs::exists(mergedTablePath(run.out))) {
            io.out << "every shard is complete and merged into " << mergedTablePath(run.out) << "; nothing to submit\n";
            return 0;
        }
        run.scripts = nextScriptsFolder(run.out);
        const std::optional<SlurmScripts> scripts = slurmScripts(run, &why);
        if (!scripts) throw UsageError{why};
        // The dry run ends here, after the checks of the options and of earlier parts, but before
        // squeue is asked and before the first write.
        if (dryRun_) {
            if (!scripts->array.empty()) io.out << "# " << run.scripts << "/array.sh\n" << scripts->array << "\n";
            io.out << "# " << run.scripts << "/merge.sh\n" << scripts->merge << "\n";
            io.out << "# " << run.scripts << "/submit.sh\n" << scripts->submit;
            return 0;
        }
        // A result of true means the way is clear. The question comes right before writing and
        // submitting, which keeps short the time in which another submission could slip in.
        if (!stillQueued(run.out, &why)) {
            io.err << "batsift: " << why << "\n";
            return 2;
        }
        // A folder that already exists is no error here, as a resubmission needs.
        fs::create_directories(run.out, ec);
        if (ec) {
            io.err << "batsift: cannot make " << run.out << ": " << ec.message() << "\n";
            return 2;
        }
        if (!writeSlurmScripts(run, &why)) {
            io.err << "batsift: cannot write the job scripts: " << why << "\n";
            return 2;
        }
        std::string output;
        int status = 0;
        // When bash could not be started, why holds the reason; when it is empty, the script
        // itself failed and its last line of output is quoted instead.
        if (!runProgram({"bash", run.scripts + "/submit.sh"}, &output, &status, &why) || status != 0) {
            io.err << "batsift: submitting " << run.scripts << "/submit.sh failed: "
                   << (why.empty() ? lastLine(output) : why) << "\n";
            return 1;
        }
        // Whatever is printed before the last line is dropped, so submit.sh has to name its jobs
        // there.
        const std::string ids = lastLine(output);
        if (run.merge_only) {
            io.out << "every shard is complete; submitted the " << ids << "\n";
        } else {
            io.out << "submitted shards " << arrayRanges(run.shards) << " of " << run.tasks << " of " << run.folder
                   << ": " << ids << " (afterok)\n";
        }
        io.out << "scripts " << run.scripts << ", parts " << run.out << "/parts, logs " << run.out << "/logs"
               << (run.command == "scan" ? ", files " + run.out + "/files" : "") << "; the merged table will be "
               << mergedTablePath(run.out) << "\n";
        return 0;
    }

private:
    // An array's task ids stay below the cluster's MaxArraySize (scontrol
    // show config), else below Slurm's default: N tasks need N < MaxArraySize.
    static void checkArraySize(uint32_t tasks) {
        std::string output, why;
        int status = 0;
        std::optional<uint32_t> max;
        // A scontrol that cannot be started or that fails is no reason to refuse: max stays empty
        // and the default limit applies.
        if (runProgram({"scontrol", "show", "config"}, &output, &status, &why) && status == 0) {
            max = maxArraySizeOf(output);
        }
        const uint32_t limit = max.value_or(kDefaultMaxArraySize);
        // Task ids run below the limit, so with a MaxArraySize of 1001 a run of 1000 tasks passes
        // and one of 1001 is refused.
        if (tasks < limit) return;
        throw UsageError{"--tasks " + std::to_string(tasks) + " needs array task ids up to " + std::to_string(tasks) +
                         ", and this cluster's MaxArraySize is " + std::to_string(limit) +
                         (max ? "" : " (Slurm's default: scontrol show config did not tell)") +
                         "; at most " + std::to_string(limit - 1) + " tasks"};
    }

    // OUT's parts must be of this walk: the same command and folder, as
    // many tasks, and complete ones of the folder as it is listed now.
    static bool checkEarlierParts(const SlurmRun& run, const SourceSet& set, const std::vector<bool>& excluded,
                                  std::string* why) {
        std::error_code ec;
        std::vector<Recording> listing;
        // relative, sizes_bytes and excluded are parallel to paths, so excluded needs an entry for
        // every path. The order is kept, as the comparison below goes entry by entry.
        for (size_t i = 0; i < set.paths.size(); ++i) listing.push_back({set.relative[i], set.sizes_bytes[i], excluded[i]});
        // Before the first submission there is no parts folder; opening it then sets ec, the loop
        // is skipped and the check passes.
        for (fs::directory_iterator it(run.out + "/parts", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            if (it->path().extension() != ".manifest") continue;
            std::string error;
            // An unreadable manifest stops the submission, because it cannot be told which walk
            // its part belongs to.
            const std::optional<ShardManifest> m = readManifest(path, &error);
            if (!m) {
                *why = error + "; remove it, or use another output folder";
                return false;
            }
            // The number of tasks decides how the folder is cut into shards, so parts of 8 tasks
            // cannot be mixed with those of 16. The path test also refuses a manifest lying under
            // another shard's name; it compares strings and so needs run.out in the form
            // absolutePath gives.
            const bool ours = m->command == run.command && m->folder == run.folder && m->shard.count == run.tasks &&
                              path == partManifestPath(run.out, m->shard.index);
            if (!ours) {
                *why = run.out + " holds parts of " + m->command + " of " + m->folder + " in " +
                       std::to_string(m->shard.count) + " tasks (" + path + "), not of " + run.command + " of " +
                       run.folder + " in " + std::to_string(run.tasks) + "; use another output folder";
                return false;
            }
            // An incomplete manifest is not held against the listing, since its shard runs again
            // anyway.
            if (m->complete && m->folder_recordings != listing) {
                *why = run.folder + " has changed since " + path + " was written (" +
                       listingDifference(listing, m->folder_recordings) + "); walk it into another output folder";
                return false;
            }
        }
        return true;
    }

    // Whether no job of an earlier submission into out is pending or running:
    // squeue lists each job's script, and those of out are under out/jobs/.
    static bool stillQueued(const std::string& out, std::string* why) {
        std::string output;
        int status = 0;
        // A queue that cannot be read counts as a refusal, as a running job might go unnoticed.
        if (!runProgram({"squeue", "--noheader", "--format=%i %o"}, &output, &status, why) || status != 0) {
            *why = "cannot check the queue with squeue: " + (why->empty() ? lastLine(output) : *why);
            return false;
        }
        std::istringstream lines(output);
        const std::string scripts = out + "/jobs/";
        // Each line is a job id, a blank and the script's path. For "812 /srv/out/jobs/a.sh" the
        // blank is at 3 and the comparison starts at 4. Only the first blank splits, so paths may
        // contain others, and the slash that ends the prefix keeps out a sibling such as
        // /srv/out/jobs2.
        for (std::string line; std::getline(lines, line);) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos || line.compare(blank + 1, scripts.size(), scripts) != 0) continue;
            *why = "job " + line.substr(0, blank) + " of an earlier submission into " + out +
                   " is still queued (" + line.substr(blank + 1) +
                   "); resubmit once it has ended (or scancel it), so that no shard runs twice";
            return false;
        }
        return true;
    }

    WalkOptions o_;
    FileOptions files_;
    SurveyOptions times_;  // only the call table's rules (--start-time, --timezone, --pass-gap, --pass-min-calls)
    // Texts as typed; empty means not given.
    std::string command_, out_, tasksText_, sbatchText_, program_, jobsText_, maxRunningText_, nodeSetup_;
    bool dryRun_ = false;
};

}  // namespace

// The class is local to this file, so the rest of the program gets it through this function, as a
// Command.
std::unique_ptr<Command> makeSlurmCommand() { return std::make_unique<SlurmCommand>(); }

}  // namespace batsift
