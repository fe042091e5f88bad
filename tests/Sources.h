// Synthetic sources of whole blocks, some with a detectable call.
#pragma once

#include <set>

#include "BlockSource.h"
#include "Signals.h"
#include "TempDir.h"

namespace batsift::test {

// Samples of one block of blockBytes bytes; a block with a call holds a 50 kHz
// tone of 2 ms on a DC level of dc (so that offset removal shows in its bytes).
inline std::vector<int16_t> blockSamples(uint64_t blockBytes, bool withCall, int16_t dc = 0) {
    std::vector<int16_t> s(blockBytes / 2, dc);
    if (withCall) addTone(s, 50000, 1000, 10.0, 5000.0);
    return s;
}

// Writes blocks 0..count-1 of blockBytes each; those in `calls` hold a call.
inline std::vector<int16_t> writeSource(const std::string& path, uint64_t blockBytes, int count,
                                        const std::set<int>& calls, int16_t dc = 0) {
    std::vector<int16_t> all;
    for (int b = 0; b < count; ++b) {
        std::vector<int16_t> s = blockSamples(blockBytes, calls.count(b) > 0, calls.count(b) ? dc : 0);
        all.insert(all.end(), s.begin(), s.end());
    }
    writeFile(path, all.data(), all.size() * 2);
    return all;
}

// A source that fails to read the block starting at failOffset, once or always.
class FaultySource : public BlockSource {
public:
    FaultySource(std::unique_ptr<BlockSource> inner, uint64_t failOffset) : inner_(std::move(inner)), fail_(failOffset) {}
    uint64_t seekToEndOfFile() override { return inner_->seekToEndOfFile(); }
    void seekToFileOffset(uint64_t o) override { inner_->seekToFileOffset(o); }
    uint64_t offsetInFile() const override { return inner_->offsetInFile(); }
    ReadResult readDataOfLength(uint64_t n) override {
        if (inner_->offsetInFile() == fail_) {
            ReadResult r;
            r.failed = true;
            r.error = "Input/output error";
            return r;
        }
        return inner_->readDataOfLength(n);
    }
    void closeFile() override { inner_->closeFile(); }
    bool isClosed() const override { return inner_->isClosed(); }

private:
    std::unique_ptr<BlockSource> inner_;
    uint64_t fail_;
};

}  // namespace batsift::test
