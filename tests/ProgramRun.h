// Running the real program in a test, and reading back what it wrote: for the
// tests of what the commands do to the researcher's data (reruns, signals,
// full disks), where standard output and signals must be the real ones.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/CommandRun.h"
#include "tests/Sources.h"

namespace batsift::test {

// The block size of these tests, in bytes.
constexpr uint64_t B = 462848;

// Runs the program with args; stdout goes to outFd (or a pipe that is read).
// How the program is started, besides its arguments.
struct ProgramStart {
    // The program takes every file system as one without O_TMPFILE (FAT,
    // NFS), through its test seam.
    bool namedTemporaries = false;
    // A signal the program starts with ignored (as under nohup).
    int ignored = 0;
};
inline Outcome runProgram(const std::vector<std::string>& args, int outFd = -1, std::function<void(pid_t)> whileRunning = {},
                   ProgramStart start = {}) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(::pipe(outPipe), 0);
    EXPECT_EQ(::pipe(errPipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (start.namedTemporaries) ::setenv("BATSIFT_TEST_NO_O_TMPFILE", "1", 1);
        ::dup2(outFd >= 0 ? outFd : outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        if (start.ignored) ::signal(start.ignored, SIG_IGN);
        std::vector<char*> argv{const_cast<char*>(BATSIFT_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(BATSIFT_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (whileRunning) whileRunning(pid);
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return s;
    };
    Outcome o;
    o.out = drain(outPipe[0]);
    o.err = drain(errPipe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

// The blocks of every file in folder, each as its bytes (the files are blocks back to back).
inline std::multiset<std::vector<uint8_t>> blocksIn(const TempDir& d, const std::string& folder) {
    std::multiset<std::vector<uint8_t>> blocks;
    for (const std::string& name : d.list(folder)) {
        std::vector<uint8_t> bytes = readFile(d.file(folder + "/" + name));
        EXPECT_EQ(bytes.size() % B, 0u) << name << " is not whole blocks";
        for (size_t i = 0; i + B <= bytes.size(); i += B) blocks.emplace(bytes.begin() + i, bytes.begin() + i + B);
    }
    return blocks;
}

// A source like writeSource's whose blocks with calls differ from those of
// other seeds (a DC level would not do: the detector removes it).
inline void writeMarkedSource(const std::string& path, int blocks, const std::set<int>& calls, int16_t seed) {
    std::vector<int16_t> all;
    for (int b = 0; b < blocks; ++b) {
        std::vector<int16_t> s = blockSamples(B, calls.count(b) > 0);
        s[100] = static_cast<int16_t>(s[100] + seed + b);
        all.insert(all.end(), s.begin(), s.end());
    }
    writeFile(path, all.data(), all.size() * 2);
}

inline std::map<std::string, std::vector<uint8_t>> filesIn(const TempDir& d, const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : d.list(folder)) files[name] = readFile(d.file(folder + "/" + name));
    return files;
}

}  // namespace batsift::test
