// The Slurm job scripts of an archive run: a job array with one task per
// shard, and a merge job that runs once every task has succeeded.
//
// Everything a run writes goes under its output folder OUT, on the cluster's
// shared file system:
//   OUT/parts/part-K.csv        shard K's table part
//   OUT/parts/part-K.manifest   shard K's manifest (ShardManifest.h)
//   OUT/files/                  the files a scan writes, all shards together
//   OUT/logs/                   the jobs' standard output and error
//   OUT/calls.csv               the merged table
//   OUT/jobs/S/                 the scripts of submission S (1, 2, ...):
//     array.sh   (--max-running M: "--array=RANGE%M", at most M tasks at once)
//                task K runs "batsift calls|scan FOLDER --shard K/N
//                --calls OUT/parts/part-K.csv --manifest OUT/parts/part-K.manifest"
//                (scan also "-o OUT/files"; without --jobs among the walk's
//                options, --jobs is the CPUs Slurm gave the task, else 1); a walk that ended with status 1
//                (something not read or not saved, as its manifest tells) is a
//                success for Slurm, so that merge gets to judge the parts;
//     merge.sh   "batsift merge OUT/parts/part-1.manifest ... part-N.manifest
//                -o OUT/calls.csv", cancelled by Slurm if a task fails;
//     submit.sh  creates the folders, submits array.sh and then merge.sh with
//                --dependency=afterok:ARRAYJOB, prints both job ids.
// The lines of --node-setup (module loads, environment) open both scripts'
// work, before anything else runs on the node.
// The job's name, array, dependency and log files are batsift's: an
// --sbatch option that would set them (sbatchOptionOwned) is refused.
// A resubmission runs only the shards whose manifest is missing or
// incomplete (shardsToRun), e.g. "--array=2,4"; its merge takes all N parts.
// When every shard is complete, submit.sh submits the merge job alone.
//
// Paths go into the scripts quoted for bash ('...') and, on #SBATCH lines,
// quoted for sbatch's own reader ("...", a backslash before '"' and '\'; '%'
// doubled in file patterns). A path with a line break cannot be put on an
// #SBATCH line and is refused.
//
// Plain functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batsift {

struct SlurmRun {
    std::string command;                  // "calls" or "scan"
    std::string folder;                   // the folder of recordings; absolute
    std::string out;                      // OUT; absolute
    uint32_t tasks = 1;                   // N, the number of shards
    std::vector<std::string> sbatch_args; // options for both jobs, one per #SBATCH line
    uint32_t max_running = 0;             // the array's tasks at once (its %M); 0: as Slurm pleases
    std::string node_setup;               // lines run first in every script (module load ...), or none
    std::vector<std::string> walk_args;   // options for every task's batsift, e.g. --set K=V
    std::string batsift = "batsift";      // the program on the nodes: absolute, or a name looked up in PATH
    bool batsift_or_installed = false;    // batsift is the submitting program, not one named: a node
                                          // without it at that path runs "batsift" from its PATH
    std::vector<uint32_t> shards;         // the shards to run, ascending; empty: all of 1..N
    bool merge_only = false;              // every shard is complete: the merge job alone, no array.sh
    std::string scripts;                  // the folder of this submission's scripts; absolute
};

struct SlurmScripts {
    std::string array;   // array.sh; empty for a merge alone
    std::string merge;   // merge.sh
    std::string submit;  // submit.sh
};

// The three scripts' text; nothing, and the reason in error, for a run that
// cannot be put into scripts (see above).
std::optional<SlurmScripts> slurmScripts(const SlurmRun& run, std::string* error);

// Writes array.sh (unless empty), merge.sh and submit.sh into run.scripts
// (created; never replacing a file), submit.sh executable.
bool writeSlurmScripts(const SlurmRun& run, std::string* error);

// OUT/jobs/S for the first S from 1 whose folder does not exist yet.
std::string nextScriptsFolder(const std::string& out);

std::string partTablePath(const std::string& out, uint32_t shard);
std::string partManifestPath(const std::string& out, uint32_t shard);
std::string mergedTablePath(const std::string& out);

// The shards of N to run again: those whose manifest is missing, cannot be
// read, is incomplete, is of another shard than its name says, or whose
// table part is gone.
std::vector<uint32_t> shardsToRun(const std::string& out, uint32_t count);

// The option of the scripts' own #SBATCH lines that an sbatch word would set
// ("--array" for "--array=1-3", "-a5", "--arr=2"; also --dependency,
// --output, --error, --job-name and their short forms -d -o -e -J, and the
// abbreviations sbatch accepts), or none.
std::optional<std::string> sbatchOptionOwned(std::string_view word);

// Slurm's default MaxArraySize: array task ids below it.
constexpr uint32_t kDefaultMaxArraySize = 1001;
// MaxArraySize from the text of `scontrol show config` ("MaxArraySize = 1001"), or none.
std::optional<uint32_t> maxArraySizeOf(std::string_view scontrolConfig);

// Slurm's --array value for ascending shard numbers: runs joined, "1-4", "2,4", "1-3,7".
std::string arrayRanges(const std::vector<uint32_t>& shards);

// text as one bash word in single quotes.
std::string shellQuoted(std::string_view text);

// text as one word of an #SBATCH line; nothing when it holds a line break.
std::optional<std::string> sbatchQuoted(std::string_view text);

}  // namespace batsift
