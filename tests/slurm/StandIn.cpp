// A stand-in for batsift's archive commands, for the cluster tests until the
// front end has them: it walks a folder with the shard, manifest, merge and
// Slurm script code of batsift_shards, but its "walk" only reads bytes.
//
//   standin calls FOLDER [--shard K/N --manifest FILE] [--calls FILE]
//   standin scan FOLDER -o DIR [--shard K/N --manifest FILE] [--calls FILE]
//   standin merge MANIFEST... -o TABLE
//   standin slurm calls|scan FOLDER -o OUT --tasks N --batsift PATH
//   standin shard FOLDER K/N          prints the shard's recordings, one a line
//
// A recording's rows ("recording,call,byte") are its first byte modulo 4,
// row c holding byte c; scan writes, for each recording with rows, a file of
// its first 64 bytes named after its path. Statuses: 0 done, 1 refused or
// failed, 2 bad use.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ShardManifest.h"
#include "ShardMerge.h"
#include "Shards.h"
#include "SlurmScripts.h"
#include "OutputFiles.h"

namespace fs = std::filesystem;
using namespace batsift;

namespace {

int usage(const std::string& why) {
    std::cerr << "standin: " << why << "\n";
    return 2;
}

// Regular files under folder by relative path, in byte order.
std::vector<Recording> listFolder(const std::string& folder) {
    std::vector<Recording> list;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) list.push_back({fs::relative(e.path(), folder).generic_string(), e.file_size()});
    }
    std::sort(list.begin(), list.end(), [](const Recording& a, const Recording& b) { return a.path < b.path; });
    return list;
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

struct Options {
    std::string command, folder, shard, manifest, calls, output, batsift;
    uint32_t tasks = 0;
    std::vector<std::string> rest;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) return false;
            *into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--shard") ok = value(&o.shard);
        else if (a == "--manifest") ok = value(&o.manifest);
        else if (a == "--calls") ok = value(&o.calls);
        else if (a == "-o") ok = value(&o.output);
        else if (a == "--batsift") ok = value(&o.batsift);
        else if (a == "--tasks") {
            std::string n;
            ok = value(&n);
            if (ok) o.tasks = static_cast<uint32_t>(std::stoul(n));
        } else if (o.command.empty()) o.command = a;
        else o.rest.push_back(a);
        if (!ok) return std::nullopt;
    }
    return o;
}

int walk(const Options& o) {
    if (o.rest.size() != 1) return usage("one folder");
    const std::string folder = o.rest[0];
    const std::vector<Recording> list = listFolder(folder);
    ShardManifest m;
    m.command = o.command;
    m.folder = folder;
    m.folder_recordings = list;
    IndexRange range{0, list.size()};
    if (!o.shard.empty()) {
        std::string error;
        const std::optional<Shard> shard = parseShard(o.shard, &error);
        if (!shard) return usage(error);
        if (o.manifest.empty()) return usage("--shard needs --manifest");
        // A shard already done is not walked again.
        if (const std::optional<ShardManifest> done = readManifest(o.manifest, nullptr); done && done->complete) return 0;
        m.shard = *shard;
        range = shardRange(list, *shard);
        m.table = fs::path(o.calls).filename();
    }
    std::string table = "recording,call,byte\n";
    for (size_t i = range.begin; i < range.end; ++i) {
        std::string bytes;
        std::string error;
        bool already = false;
        if (!readWholeFile(folder + "/" + list[i].path, &bytes, &error)) {
            std::cerr << error << "\n";
            return 1;
        }
        WalkedRecording r;
        r.path = list[i].path;
        r.size_bytes = list[i].size_bytes;
        r.rows = r.calls = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 4;
        for (uint64_t c = 1; c <= r.rows; ++c) {
            const int byte = c < bytes.size() ? static_cast<unsigned char>(bytes[c]) : -1;
            table += csvField(r.path) + "," + std::to_string(c) + "," + std::to_string(byte) + "\n";
        }
        if (o.command == "scan" && r.rows > 0) {
            std::string name = r.path;
            std::replace(name.begin(), name.end(), '/', '_');
            name += "-00001.raw";
            if (!writeNewFileAt(o.output + "/" + name, bytes.substr(0, 64), &already, &error)) {
                std::cerr << error << "\n";
                return 1;
            }
            r.files.push_back(name);
        }
        m.recordings.push_back(r);
    }
    std::string error;
    if (o.calls.empty()) {
        std::cout << table;
    } else if (bool already = false; !writeNewFileAt(o.calls, table, &already, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    if (!o.shard.empty()) {
        m.complete = true;
        if (!writeManifest(o.manifest, m, &error)) {
            std::cerr << error << "\n";
            return 1;
        }
    }
    return 0;
}

int merge(const Options& o) {
    if (o.rest.empty() || o.output.empty()) return usage("merge MANIFEST... -o TABLE");
    std::string error;
    if (!mergeShardFiles(o.rest, o.output, {"recording", ""}, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    return 0;
}

int slurm(const Options& o) {
    if (o.rest.size() != 2 || o.output.empty() || o.tasks == 0 || o.batsift.empty()) {
        return usage("slurm calls|scan FOLDER -o OUT --tasks N --batsift PATH");
    }
    SlurmRun run;
    run.command = o.rest[0];
    run.folder = fs::absolute(o.rest[1]);
    run.out = fs::absolute(o.output);
    run.tasks = o.tasks;
    run.batsift = fs::absolute(o.batsift);
    run.shards = shardsToRun(run.out, run.tasks);
    if (run.shards.empty()) return usage("every shard is complete");
    run.scripts = nextScriptsFolder(run.out);
    std::string error;
    if (!writeSlurmScripts(run, &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << run.scripts << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> o = parse(argc, argv);
    if (!o) return usage("an option lacks its value");
    if (o->command == "calls" || o->command == "scan") return walk(*o);
    if (o->command == "merge") return merge(*o);
    if (o->command == "slurm") return slurm(*o);
    if (o->command == "shard" && o->rest.size() == 2) {
        const std::vector<Recording> list = listFolder(o->rest[0]);
        const std::optional<Shard> shard = parseShard(o->rest[1], nullptr);
        if (!shard) return usage("bad shard");
        const IndexRange r = shardRange(list, *shard);
        for (size_t i = r.begin; i < r.end; ++i) std::cout << list[i].path << "\n";
        return 0;
    }
    return usage("calls, scan, merge, slurm or shard");
}
