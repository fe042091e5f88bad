/*
 * Turns a SlurmRun into the text of three bash scripts and writes them to disk. writeSlurmScripts
 * asks slurmScripts for the text first, and that refuses an unfit run, so a refusal leaves no
 * folder behind. The quoting helpers split by reader: shellQuoted serves bash, while sbatchQuoted
 * and literalInPattern serve #SBATCH lines. The part paths spelled out in the shell text must stay
 * equal to those of partTablePath and partManifestPath, because shardsToRun looks there to decide
 * what a later submission repeats.
 */
#include "archive/SlurmScripts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "archive/ShardManifest.h"
#include "files/OutputFiles.h"

namespace batsift {
namespace {

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A pattern of sbatch's --output: '%' starts a substitution unless doubled.
std::string literalInPattern(const std::string& path) {
    // A folder named "50%j" becomes "50%%j", so that sbatch does not put a job id into it. The
    // caller appends its real patterns, such as %A_%a, after this step; passing them through here
    // would turn them into plain text.
    std::string t;
    for (char c : path) t += c == '%' ? std::string("%%") : std::string(1, c);
    return t;
}

}  // namespace

// Bash takes everything within single quotes as it is, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens the string again. "it's" becomes 'it'\''s',
// and empty text becomes '', which is still one word.
std::string shellQuoted(std::string_view text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::optional<std::string> sbatchQuoted(std::string_view text) {
    // sbatch reads an #SBATCH line's words itself: a blank ends a word unless
    // within quotes (a backslash does not keep it), a backslash takes the next
    // character as it is, also within quotes, and '#' outside quotes starts a
    // comment. So a word with any of these goes in double quotes, with a
    // backslash before each '"' and '\\'.
    if (text.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    // A word with none of these characters stays bare: --mem=4G is written as it stands.
    if (text.find_first_of(" \t\"'\\#") == std::string_view::npos) return std::string(text);
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Compares the word with the table by long name or by letter. A word that does not start with a
// dash, or a bare "-" or "--", matches nothing.
std::optional<std::string> sbatchOptionOwned(std::string_view word) {
    static const struct {
        const char* name;
        char letter;
    } owned[] = {{"array", 'a'}, {"dependency", 'd'}, {"output", 'o'}, {"error", 'e'}, {"job-name", 'J'}};
    if (word.size() >= 3 && word.substr(0, 2) == "--") {
        // sbatch takes any unambiguous start of a long option's name.
        const std::string_view name = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                             : word.find('=') - 2);
        // The typed name has to be a start of the owned name, not the reverse: "--arr=2" has its
        // '=' at 5, which leaves "arr", a start of "array". The first match in table order wins.
        // The check for an empty name matters because an empty string is a start of every name.
        for (const auto& o : owned) {
            if (!name.empty() && std::string_view(o.name).substr(0, name.size()) == name) return "--" + std::string(o.name);
        }
    } else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
        for (const auto& o : owned) {
            // Looking at the one letter covers both "-a" and "-a5", where the value is joined to
            // it.
            if (word[1] == o.letter) return "--" + std::string(o.name);
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> maxArraySizeOf(std::string_view config) {
    for (size_t at = 0; at < config.size();) {
        size_t end = config.find('\n', at);
        if (end == std::string_view::npos) end = config.size();
        std::string_view line = config.substr(at, end - at);
        // Moved on before the tests below, so that each "continue" goes to the next line instead
        // of reading this one again.
        at = end + 1;
        if (line.substr(0, 12) != "MaxArraySize") continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        size_t i = line.find_first_not_of(' ', eq + 1);
        uint64_t n = 0;
        bool digits = false;
        // The bound on n ends the loop before the sum can overflow: n is below 2^31 when it is
        // multiplied, so the result fits easily in 64 bits. A number that reaches 2^31 is then not
        // accepted below, and the search goes on with the next line.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && n < (1u << 31); ++i, digits = true) {
            n = n * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (digits && n < (1u << 31)) return static_cast<uint32_t>(n);
    }
    return std::nullopt;
}

std::string arrayRanges(const std::vector<uint32_t>& shards) {
    std::string ranges;
    for (size_t i = 0; i < shards.size();) {
        // j runs to the last number of an unbroken run. For 1,2,3,7 it goes from 1 to 3 and gives
        // "1-3", then stays on 7 and gives "1-3,7".
        size_t j = i;
        while (j + 1 < shards.size() && shards[j + 1] == shards[j] + 1) ++j;
        if (!ranges.empty()) ranges += ',';
        ranges += std::to_string(shards[i]);
        if (j > i) ranges += "-" + std::to_string(shards[j]);
        i = j + 1;
    }
    return ranges;
}

std::string partTablePath(const std::string& out, uint32_t shard) {
    return out + "/parts/part-" + std::to_string(shard) + ".csv";
}

std::string partManifestPath(const std::string& out, uint32_t shard) {
    return out + "/parts/part-" + std::to_string(shard) + ".manifest";
}

std::string mergedTablePath(const std::string& out) { return out + "/calls.csv"; }

std::string nextScriptsFolder(const std::string& out) {
    struct stat st {};
    for (uint32_t s = 1;; ++s) {
        const std::string folder = out + "/jobs/" + std::to_string(s);
        // lstat does not follow links, so a dangling link also counts as taken. A missing jobs
        // folder gives 1. The number is not reserved: two callers may get the same one, and the
        // mkdir in writeSlurmScripts then lets just one of them have it.
        if (::lstat(folder.c_str(), &st) != 0) return folder;
    }
}

std::vector<uint32_t> shardsToRun(const std::string& out, uint32_t count) {
    std::vector<uint32_t> run;
    for (uint32_t k = 1; k <= count; ++k) {
        const std::optional<ShardManifest> m = readManifest(partManifestPath(out, k), nullptr);
        // The shard comparison includes the count, so a manifest of 2/8 left in the same output
        // folder does not stand for 2/4. The test of m comes first because the others read through
        // it.
        if (!m || !completeWithTable(partManifestPath(out, k), *m) || !(m->shard == Shard{k, count})) run.push_back(k);
    }
    return run;
}

std::optional<SlurmScripts> slurmScripts(const SlurmRun& run, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<SlurmScripts> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (run.command != "calls" && run.command != "scan") return fail("command '" + run.command + "' is not calls or scan");
    if (run.tasks < 1) return fail("at least 1 task");
    if (!isAbsolute(run.folder) || !isAbsolute(run.out) || !isAbsolute(run.scripts)) {
        return fail("the folder, the output folder and the scripts' folder must be absolute paths: the jobs run elsewhere");
    }
    // A bare name is found through the node's PATH, but a relative path with a slash would depend
    // on the directory the job starts in.
    if (run.batsift.empty() || (!isAbsolute(run.batsift) && run.batsift.find('/') != std::string::npos)) {
        return fail("batsift '" + run.batsift + "' must be an absolute path or a name to look up in PATH");
    }
    std::vector<uint32_t> shards = run.shards;
    if (shards.empty()) {
        for (uint32_t k = 1; k <= run.tasks; ++k) shards.push_back(k);
    }
    for (size_t i = 0; i < shards.size(); ++i) {
        // Strictly ascending also rules out duplicates, which would run one shard as two tasks
        // writing the same part.
        if (shards[i] < 1 || shards[i] > run.tasks || (i > 0 && shards[i] <= shards[i - 1])) {
            return fail("shards to run must ascend within 1.." + std::to_string(run.tasks));
        }
    }

    const std::string n = std::to_string(run.tasks);
    const std::string name = "batsift-" + run.command;
    // %A is the array's job id and %a the task number, so each task logs to its own file. Only the
    // folder passes through literalInPattern.
    const std::optional<std::string> taskLog = sbatchQuoted(literalInPattern(run.out) + "/logs/" + name + "-%A_%a.out");
    const std::optional<std::string> mergeLog = sbatchQuoted(literalInPattern(run.out) + "/logs/" + name + "-merge-%j.out");
    if (!taskLog || !mergeLog) return fail("the output folder's path holds a line break, which an #SBATCH line cannot");
    std::string extra;
    for (const std::string& a : run.sbatch_args) {
        if (const std::optional<std::string> owned = sbatchOptionOwned(a)) {
            return fail("sbatch option '" + a + "' would set " + *owned + ", which batsift sets itself");
        }
        const std::optional<std::string> q = sbatchQuoted(a);
        if (!q) return fail("sbatch option '" + a + "' holds a line break");
        extra += "#SBATCH " + *q + "\n";
    }
    // The node's own setup goes first, before batsift's "set -u" (module
    // scripts often read variables that are not set).
    std::string setup;
    for (size_t at = 0; at < run.node_setup.size(); at = run.node_setup.find('\n', at) + 1) {
        // Such a line would get into the script without passing sbatchOptionOwned. compare stops
        // at the end of the text, so a short last line is no problem.
        if (run.node_setup.compare(at, 7, "#SBATCH") == 0) {
            return fail("the node setup holds an #SBATCH line; give sbatch options with --sbatch");
        }
        // Needed to end the loop: without a further line break, find gives npos, and npos + 1
        // wraps to 0, which would start again at the first line.
        if (run.node_setup.find('\n', at) == std::string::npos) break;
    }
    if (!run.node_setup.empty()) {
        // The added line break keeps "# batsift" off the end of the setup's last command.
        setup = "# --node-setup\n" + run.node_setup + (run.node_setup.back() == '\n' ? "" : "\n") + "# batsift\n";
    }
    const std::string throttle = run.max_running > 0 ? "%" + std::to_string(run.max_running) : "";
    std::string walkArgs;
    bool jobs = false;
    for (const std::string& a : run.walk_args) {
        walkArgs += " " + shellQuoted(a);
        // rfind from position 0 tests for a prefix. A caller's own --jobs, in either spelling,
        // suppresses the default below, which stays outside shellQuoted so that bash expands it on
        // the node.
        jobs = jobs || a == "--jobs" || a.rfind("--jobs=", 0) == 0;
    }
    // A task has the CPUs Slurm gave it, not all of the node's.
    if (!jobs) walkArgs += " --jobs \"${SLURM_CPUS_PER_TASK:-1}\"";
    std::string paths = "folder=" + shellQuoted(run.folder) + "\nout=" + shellQuoted(run.out) +
                        "\nbatsift=" + shellQuoted(run.batsift) + "\n";
    // The test is left out for a bare name, since -x would look for it in the current directory
    // and not in PATH.
    if (run.batsift_or_installed && isAbsolute(run.batsift)) {
        paths += "# The batsift that submitted, where this node has it; else the one installed here.\n"
                 "if [ ! -x \"$batsift\" ]; then batsift=batsift; fi\n";
    }

    SlurmScripts s;
    // sbatch stops reading options at the first command, so the #SBATCH lines, including the extra
    // ones, go before the setup. The array's task ids are the shard numbers themselves, which is
    // why k needs no lookup. There is no "set -e", because the status of batsift has to be
    // examined after it fails.
    s.array = "#!/bin/bash\n"
              "#SBATCH --job-name=" + name + "\n"
              "#SBATCH --array=" + arrayRanges(shards) + throttle + "\n"
              "#SBATCH --output=" + *taskLog + "\n" +
              extra + setup +
              "# Shard K of " + n + " of the folder: its table part and manifest under $out/parts.\n"
              "set -u\n" +
              paths +
              "k=$SLURM_ARRAY_TASK_ID\n"
              "\"$batsift\" " + run.command + " \"$folder\" --shard \"$k/" + n + "\"" +
              (run.command == "scan" ? " -o \"$out/files\"" : "") +
              " --calls \"$out/parts/part-$k.csv\" --manifest \"$out/parts/part-$k.manifest\"" + walkArgs + "\n"
              "status=$?\n"
              "# 1: walked to the end with something not read or not saved, as the\n"
              "# manifest says; merge judges the parts. Other failures fail the task.\n"
              "if [ \"$status\" -eq 1 ]; then exit 0; fi\n"
              "exit \"$status\"\n";

    // Without kill-on-invalid-dep, a merge whose array failed could stay queued for good. The loop
    // names all parts from 1 to N, whichever shards this submission runs. "there" is taken before
    // the merge: a table that already existed does not prove that this merge wrote one, so status
    // 1 then fails the job.
    s.merge = "#!/bin/bash\n"
              "#SBATCH --job-name=" + name + "-merge\n"
              "#SBATCH --output=" + *mergeLog + "\n"
              "#SBATCH --kill-on-invalid-dep=yes\n" +
              extra + setup +
              "# All " + n + " parts, also those of earlier submissions, into one table.\n"
              "set -u\n" +
              paths +
              "parts=()\n"
              "for ((k = 1; k <= " + n + "; k++)); do parts+=(\"$out/parts/part-$k.manifest\"); done\n"
              "there=0; [ -e \"$out/calls.csv\" ] && there=1\n"
              "\"$batsift\" merge \"${parts[@]}\" -o \"$out/calls.csv\"\n"
              "status=$?\n"
              "# 1 with the table written: merged, and the recordings not read whole\n"
              "# are listed above (\"batsift: not read: ...\"); the job has done its work.\n"
              "# 1 without a table: the merge was refused, and the job fails.\n"
              "if [ \"$status\" -eq 1 ] && [ \"$there\" -eq 0 ] && [ -e \"$out/calls.csv\" ]; then exit 0; fi\n"
              "exit \"$status\"\n";

    // The log folder has to exist before submission, since Slurm does not create it. With "set -e"
    // a failed mkdir or sbatch ends the script, so no merge is submitted after a failed array.
    // Both users of head cut off its first line to put their own comment after "#!/bin/bash".
    const std::string head = "#!/bin/bash\n"
                             "set -euo pipefail\n"
                             "out=" + shellQuoted(run.out) + "\n"
                             "scripts=" + shellQuoted(run.scripts) + "\n"
                             "mkdir -p \"$out/parts\" \"$out/logs\"" + (run.command == "scan" ? " \"$out/files\"" : "") + "\n";
    if (run.merge_only) {
        // The empty text tells writeSlurmScripts to leave out array.sh.
        s.array.clear();
        s.submit = "#!/bin/bash\n# Every shard of " + run.command + " is complete: submits the merge of all " + n +
                   " parts.\n" + head.substr(head.find('\n') + 1) +
                   "merge=$(sbatch --parsable \"$scripts/merge.sh\")\n"
                   "merge=${merge%%;*}\n"
                   "echo \"merge $merge\"\n";
        return s;
    }
    // With --parsable sbatch prints the job id, followed by ";cluster" where a cluster is named;
    // the %%;* cut leaves the id. afterok on the array's id waits for all of its tasks.
    s.submit = "#!/bin/bash\n"
               "# Submits " + run.command + " of the folder as a job array (shards " + arrayRanges(shards) + " of " + n +
               ")\n# and the merge of all parts once every task has succeeded.\n" + head.substr(head.find('\n') + 1) +
               "array=$(sbatch --parsable \"$scripts/array.sh\")\n"
               "array=${array%%;*}\n"
               "merge=$(sbatch --parsable --dependency=\"afterok:$array\" \"$scripts/merge.sh\")\n"
               "merge=${merge%%;*}\n"
               "echo \"array $array merge $merge\"\n";
    return s;
}

bool writeSlurmScripts(const SlurmRun& run, std::string* error) {
    const std::optional<SlurmScripts> s = slurmScripts(run, error);
    if (!s) return false;
    // The folders above it are made as needed; the folder itself must be new.
    for (size_t slash = run.scripts.find('/', 1); slash != std::string::npos; slash = run.scripts.find('/', slash + 1)) {
        ::mkdir(run.scripts.substr(0, slash).c_str(), 0755);
    }
    // An existing folder fails here too, so scripts of an earlier submission are not mixed with
    // these. The results of the mkdir calls above are ignored because those folders often exist; a
    // real failure there shows up here.
    if (::mkdir(run.scripts.c_str(), 0755) != 0) {
        if (error) *error = run.scripts + ": " + std::strerror(errno);
        return false;
    }
    // submit.sh comes last, so a write that fails part way leaves no script that would submit an
    // incomplete set. Files already written stay.
    for (const auto& [name, text] : {std::pair{"/array.sh", &s->array}, {"/merge.sh", &s->merge}, {"/submit.sh", &s->submit}}) {
        if (text->empty()) continue;
        std::string why;
        bool alreadyThere = false;
        if (!writeNewFileAt(run.scripts + name, *text, &alreadyThere, &why)) {
            if (error) *error = run.scripts + name + ": " + why;
            return false;
        }
    }
    ::chmod((run.scripts + "/submit.sh").c_str(), 0755);
    return true;
}

}  // namespace batsift
