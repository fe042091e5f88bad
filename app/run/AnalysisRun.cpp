#include "AnalysisRun.h"

#include <algorithm>

#include "OutputFiles.h"

namespace batsift {

uint64_t AnalysisRun::blockSizeForIndex(int64_t index) {
    switch (static_cast<uint64_t>(index)) {
        case 0: return 462848;   // 0x71000
        case 1: return 925696;   // 0xE2000
        case 2: return 1851392;  // 0x1C4000
        case 3: return 3702784;  // 0x388000
        default: return 925696;
    }
}

AnalysisRun::AnalysisRun(SettingsStore& store) : store_(store) {}

bool AnalysisRun::start(const std::string& inputFileName, uint64_t newBlockSize, int64_t skipBlocks,
                        const std::string& outputPath, const std::string& homeFolder, std::string* error) {
    std::unique_ptr<BlockSource> source = openBlockSource(inputFileName, error);
    if (!source) return false;
    blockSize = newBlockSize;
    soundAnalysator = std::make_unique<QVFindCalls>(store_);
    soundAnalysator->setSamplerate(500000);
    soundAnalysator->setDelayFactor(1);
    maxSize = kBlocksPerFile * blockSize;
    dataStream = std::move(source);
    _fileCounter = 0;
    const uint64_t end = dataStream->seekToEndOfFile();
    sourceEnd_ = end;
    const uint64_t skip = static_cast<uint64_t>(std::max<int64_t>(skipBlocks, 0));
    _fileSize = end - blockSize * skip;  // unsigned: wraps when the skip passes the end
    dataStream->seekToFileOffset(blockSize * skip);
    outputPath_ = outputPath.empty() ? defaultOutputPath(inputFileName, homeFolder) : outputPath;
    outputData = SampleBlock();
    pendingStart_ = pendingEnd_ = 0;
    return true;
}

AnalysisRun::Read AnalysisRun::readNextBlock() {
    Read r;
    if (!dataStream) return r;
    r.offset = dataStream->offsetInFile();
    BlockSource::ReadResult got = dataStream->readDataOfLength(blockSize);
    if (got.failed) {
        r.kind = Read::Kind::Error;
        r.error = got.error;
        dataStream->seekToFileOffset(r.offset + blockSize);
        return r;
    }
    if (got.block.empty()) return r;
    r.kind = Read::Kind::Block;
    r.block = std::move(got.block);
    return r;
}

CallListPtr AnalysisRun::measure(SampleBlock& block) {
    if (!soundAnalysator) return nullptr;
    return soundAnalysator->getMeasuresFromData(block);
}

std::optional<WriteReport> AnalysisRun::collect(SampleBlock& block, bool hasCalls, bool saveOutputFiles,
                                                uint64_t blockOffset, uint64_t positionAfter) {
    if (hasCalls) {
        if (!saveOutputFiles) return std::nullopt;
        if (outputData.empty()) {
            pendingStart_ = blockOffset;
            outputData.reserve(maxSize);
        }
        pendingStart_ = std::min(pendingStart_, blockOffset);
        pendingEnd_ = std::max(pendingEnd_, blockOffset + block.length());
        outputData.append(block);
        if (outputData.length() >= maxSize) return writeOut(positionAfter);
        return std::nullopt;
    }
    if (!outputData.empty()) return writeOut(positionAfter);
    return std::nullopt;
}

std::optional<WriteReport> AnalysisRun::finishAtEnd() {
    if (outputData.empty()) return std::nullopt;
    return writeOut(readPosition());
}

void AnalysisRun::dropPending() {
    outputData.clear();
    pendingStart_ = pendingEnd_ = 0;
}

std::optional<WriteReport> AnalysisRun::writeOut(uint64_t position) {
    if (outputData.empty()) return std::nullopt;
    WriteReport report = writeFile(outputData, position, pendingStart_, pendingEnd_);
    // A failed write keeps the pending blocks, so that they are not lost.
    if (report.ok) dropPending();
    return report;
}

WriteReport AnalysisRun::writeFile(const SampleBlock& data, uint64_t position, uint64_t srcStart, uint64_t srcEnd) {
    WriteReport report;
    const uint64_t n = _fileCounter++;
    const std::string pre = prefix();
    report.path = joinPath(outputPath_, outputFileName(pre, position, _fileSize, n));
    report.bytes = data.length();
    report.sourceStart = srcStart;
    report.sourceEnd = srcEnd;
    if (pre.find('/') != std::string::npos) {
        report.error = "the file-name prefix contains a path separator";
        return report;
    }
    report.ok = writeFileAtomically(report.path, data.bytes(), data.length(), &report.error);
    return report;
}

WriteReport AnalysisRun::saveSelectedBlock() {
    if (!hasSource()) {
        WriteReport report;
        report.error = "no block on display";
        return report;
    }
    const uint64_t p = dataStream->offsetInFile();
    // Less than a block before the position: the bytes from the start of the source.
    const uint64_t start = p >= blockSize ? p - blockSize : 0;
    dataStream->seekToFileOffset(start);
    BlockSource::ReadResult got = dataStream->readDataOfLength(p - start);
    if (got.failed) {
        dataStream->seekToFileOffset(p);
        WriteReport report;
        report.error = "cannot read the block again: " + got.error;
        return report;
    }
    return writeFile(got.block, dataStream->offsetInFile(), start, start + got.block.length());
}

void AnalysisRun::setPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(prefixLock_);
    prefix_ = prefix;
}

std::string AnalysisRun::prefix() const {
    std::lock_guard<std::mutex> lock(prefixLock_);
    return prefix_;
}

}  // namespace batsift
