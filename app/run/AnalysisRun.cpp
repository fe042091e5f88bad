/*
 * Walks a sound source block by block, gathers the blocks worth keeping into groups and writes a
 * group as one output file. After start() a caller reads a block, has it measured and passes both
 * to collect(), which hands back a FileJob when a group is closed; write() makes the file.
 * finishPending() hands out the last group and noteEnd() settles where the run ended. The pending
 * members describe the open group and change together, stats_ adds up the run, and _fileCounter
 * carries the next file number from one write to the next.
 */
#include "run/AnalysisRun.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "detector/DetectorGate.h"
#include "run/ExtractGuano.h"
#include "files/OutputFiles.h"
#include "files/WavWriter.h"
#include "sources/OpenSource.h"

namespace batsift {

// Each size is twice the one before. An index outside 0 to 3, negative ones included, gives the
// size of index 1.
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
                        const std::string& outputPath, const std::string& homeFolder, std::string* error,
                        const SourceOptions& options) {
    std::unique_ptr<BlockSource> source = openBlockSource(inputFileName, error, options);
    if (!source) return false;
    return start(std::move(source), newBlockSize, skipBlocks, outputPath, homeFolder, error);
}

// The refusals come before any member is assigned, so a start refused there leaves the object as
// it was. From then on everything belonging to the previous run is replaced or cleared, including
// the map of written files, so useWrittenMap must be called after this.
bool AnalysisRun::start(std::unique_ptr<BlockSource> source, uint64_t newBlockSize, int64_t skipBlocks,
                        const std::string& outputPath, const std::string& homeFolder, std::string* error) {
    // A negative skip counts as none.
    const uint64_t skip = static_cast<uint64_t>(std::max<int64_t>(skipBlocks, 0));
    // The zero test comes first because the division needs it; the division finds out whether
    // blockSize * skip would overflow without doing the multiplication.
    if (newBlockSize == 0 || skip > UINT64_MAX / newBlockSize) {
        if (error) *error = "skipping " + std::to_string(skip) + " blocks of " + std::to_string(newBlockSize) +
                            " bytes reaches beyond any source";
        return false;
    }
    try {
        // A block size whose buffers cannot be had (a block, and the pending
        // output of 15) is refused here, not in the middle of the run.
        SampleBlock probe;
        probe.resizeForOverwrite(newBlockSize);
        SampleBlock pending;
        pending.reserve(kBlocksPerFile * newBlockSize);
    } catch (const std::bad_alloc&) {
        if (error) *error = "cannot allocate the buffers for blocks of " + std::to_string(newBlockSize) + " bytes";
        return false;
    } catch (const std::length_error&) {
        if (error) *error = "cannot allocate the buffers for blocks of " + std::to_string(newBlockSize) + " bytes";
        return false;
    }
    const SourceInfo& info = source->info();
    sourceInfo_ = info;
    sourcePath_ = info.path;
    blockSize = newBlockSize;
    soundAnalysator = makeDetector(store_, info.sampleRate);
    // The length at which collect() closes a group: 15 blocks of 925696 bytes are 13885440 bytes.
    maxSize = kBlocksPerFile * blockSize;
    dataStream = std::move(source);
    _fileCounter = 0;
    const uint64_t end = dataStream->seekToEndOfFile();
    sourceEnd_ = end;
    startOffset_ = blockSize * skip;
    _fileSize = end - startOffset_;  // unsigned: wraps when the skip passes the end
    // A skip beyond the end leaves the stream at the end, so the first read finds nothing instead
    // of starting over at the front.
    if (!dataStream->seekToFileOffset(startOffset_)) dataStream->seekToEndOfFile();
    setOutputPath(outputPath.empty() ? defaultOutputPath(sourcePath_, homeFolder) : outputPath);
    outputData.clear();
    pendingRange_ = {};
    pendingOffsets_.clear();
    pendingCalls_ = 0;
    pendingKnown_.reset();
    failedJobs_.clear();
    // Built for one sample rate, so it goes with the old source and measureEventsAt makes a new
    // one when first needed.
    stepEvents_.reset();
    aheadDamage_.reset();
    writtenMap_.reset();
    writtenSource_.reset();
    stats_ = RunStats{};
    shrankReported_ = false;
    stats_.expectedEnd = end;
    // Nothing is read yet; the minimum keeps a skip past the end from counting as progress beyond
    // the source.
    stats_.endedAt = std::min(startOffset_, end);
    return true;
}

AnalysisRun::Read AnalysisRun::readNextBlock(RunReporter& reporter) { return readBlock(reporter, true); }

// For looking at a block out of turn: what it finds is told to the reporter but left out of
// stats_. A failed seek comes back as Gone without a report.
AnalysisRun::Read AnalysisRun::readBlockAt(uint64_t offset, RunReporter& reporter) {
    if (hasSource() && !dataStream->seekToFileOffset(offset)) {
        Read r;
        r.kind = Read::Kind::Gone;
        r.offset = offset;
        r.error = "cannot seek there";
        return r;
    }
    return readBlock(reporter, false);
}

// The one place where blocks are read for the run or for display. counted is true for the run's
// own reads, which enter gaps and damage into stats_. Without a source, or when nothing is left to
// read, the Read comes back without a block and its kind is left as constructed.
AnalysisRun::Read AnalysisRun::readBlock(RunReporter& reporter, bool counted) {
    Read r;
    if (!hasSource()) return r;
    r.offset = dataStream->offsetInFile();
    BlockSource::ReadResult got = dataStream->readDataOfLength(blockSize);
    r.positionAfter = dataStream->offsetInFile();
    if (got.failed) {
        r.kind = Read::Kind::Gone;
        r.error = got.error;
        if (!counted) return r;
        stats_.endedAt = r.offset;
        stats_.gone = true;
        // Nothing after the failure will be read, so the rest up to the end seen at the start is
        // entered as unreadable.
        if (r.offset < sourceEnd_) stats_.unreadable.push_back({r.offset, sourceEnd_});
        reporter.sourceGone(r.offset, got.error);
        return r;
    }
    r.stopped = got.stopped;
    r.error = got.error;
    r.unreadable = std::move(got.unreadable);
    for (const ByteRange& bad : r.unreadable) {
        if (counted) stats_.unreadable.push_back(bad);
        std::string why = got.error;
        for (const ByteRange& s : got.skipped) {
            // A skipped stretch is told with the unreadable range that encloses it, not with the
            // others of the same read.
            if (s.start < bad.start || s.end > bad.end) continue;
            why += "; " + runMessages::range(s.start, s.end, blockSize) +
                   " skipped, not read sector by sector, after reads had failed in a row for too long";
        }
        reporter.unreadable(bad, why);
    }
    // Damage met by peek() waits until the run itself gets there: either its position reaches the
    // start of the missing part, or the block comes back short. Telling it earlier would report
    // damage ahead of blocks still to come, and clearing it here keeps it from being told twice.
    if (counted && got.damage.empty() && aheadDamage_ &&
        (got.block.length() < blockSize || r.positionAfter >= aheadDamage_->missing.start)) {
        // The read ahead found it first: told now that the run reads there.
        got.damage = std::move(aheadDamage_->damage);
        got.missing = aheadDamage_->missing;
        aheadDamage_.reset();
    }
    if (!got.damage.empty()) {
        if (counted) {
            stats_.damage = got.damage;
            if (got.missing.start < got.missing.end) stats_.unreadable.push_back(got.missing);
        }
        reporter.sourceDamaged(got.missing, got.damage);
    }
    // Checked last, so that gaps and damage are reported even when the read brought no bytes.
    if (got.block.empty()) return r;
    r.kind = Read::Kind::Block;
    r.block = std::move(got.block);
    return r;
}

// A sample takes two bytes.
uint64_t AnalysisRun::eventContextBytes() const {
    return 2 * static_cast<uint64_t>(EventDetector::contextSamples(sourceInfo_.sampleRate));
}

SampleBlock AnalysisRun::readAhead(uint64_t length) {
    return hasSource() ? peek(dataStream->offsetInFile(), length) : SampleBlock();
}

// Reads elsewhere and puts the position back, so the run's next block is not disturbed. Failure
// gives an empty block, not an error. Damage found on the way is kept for readBlock() to tell, the
// first find alone.
SampleBlock AnalysisRun::peek(uint64_t at, uint64_t length) {
    if (!hasSource() || length == 0) return {};
    const uint64_t back = dataStream->offsetInFile();
    if (!dataStream->seekToFileOffset(at)) return {};
    BlockSource::ReadResult got = dataStream->readAhead(length);
    dataStream->seekToFileOffset(back);
    if (!got.damage.empty() && !aheadDamage_) {
        aheadDamage_.emplace();
        aheadDamage_->damage = std::move(got.damage);
        aheadDamage_->missing = got.missing;
    }
    if (got.failed) return {};
    return std::move(got.block);
}

// Call it right after the block was read: the context after it is taken from the stream's current
// position, which must be the block's end. Gives nothing when calls alone decide what is kept,
// which saves the extra reads.
std::shared_ptr<const BlockEvents> AnalysisRun::measureEventsAt(uint64_t offset, const SampleBlock& block) {
    if (keepRule_ == KeepRule::Calls || !hasSource()) return nullptr;
    if (!stepEvents_) stepEvents_ = std::make_unique<StepEvents>(store_, sourceInfo_.sampleRate);
    const uint64_t context = eventContextBytes();
    // Near the start there is less context in front: with 1000 bytes wanted, a block at 600 gets
    // the 600 bytes from 0, and the first block gets none.
    const uint64_t from = offset > context ? offset - context : 0;
    const SampleBlock before = peek(from, offset - from);
    const SampleBlock after = readAhead(context);
    return stepEvents_->measure(offset, block, after, &before);
}

CallListPtr AnalysisRun::measure(SampleBlock& block) {
    if (!soundAnalysator) return nullptr;
    return measureGated(*soundAnalysator, block);
}

// Counts a measured block and either adds it to the open group or closes that group. A job comes
// back when a block is not kept, when the group reaches maxSize, or when the block belongs to a
// different file than the group does. Its position is the one after the block that closed it, and
// that position goes into the file name.
std::optional<FileJob> AnalysisRun::collect(Read& read, const CallListPtr& calls, bool saveOutputFiles,
                                            RunReporter& reporter) {
    const bool hasCalls = calls && !calls->empty();
    const bool hasEvents = read.events && read.events->overlapsBlock();
    const bool keep = keepBlock(keepRule_, hasCalls, hasEvents);
    ++stats_.blocksRead;
    stats_.bytesRead += read.block.length();
    // The maximum keeps the mark from moving back when a block further forward in the source is
    // collected later.
    stats_.endedAt = std::max(stats_.endedAt, read.positionAfter);
    if (hasCalls) {
        ++stats_.blocksWithCalls;
        stats_.calls += calls->size();
    }
    if (read.events) {
        stats_.eventsMeasured = true;
        stats_.events += read.events->events.size();
        if (hasEvents) ++stats_.blocksWithEvents;
        if (keep && !hasCalls) ++stats_.blocksKeptForEvents;
    }
    // The reporter hears of blocks that are not kept too. It gets a pointer to the read's block,
    // whose buffer may be moved into the group below, so the pointer must not be used after the
    // call.
    reporter.blockMeasured(MeasuredBlock{read.offset, read.positionAfter, &read.block, calls, read.events, keep});
    if (keep) {
        // With saving off the block has been counted and reported, but joins no group.
        if (!saveOutputFiles) return std::nullopt;
        std::optional<WrittenFile> known;
        if (const std::optional<WrittenKey> key = writtenKey(outputFormat())) {
            known = writtenMap_->fileHolding(*key, read.offset);
        }
        // A group is either new blocks or blocks that one file holds already.
        std::optional<FileJob> due;
        // New blocks have an empty name, so two of them stay together, while a new block after
        // blocks of an existing file, or a block of another file, cuts the group.
        const auto nameOf = [](const std::optional<WrittenFile>& f) { return f ? f->name : std::string(); };
        if (!pendingOffsets_.empty() && nameOf(known) != nameOf(pendingKnown_)) due = takePending(read.positionAfter);
        if (pendingOffsets_.empty()) {
            pendingRange_ = {read.offset, read.offset};
            pendingKnown_ = known;
        }
        // The range spans from the lowest start to the highest end of the group's blocks.
        pendingRange_.start = std::min(pendingRange_.start, read.offset);
        pendingRange_.end = std::max(pendingRange_.end, read.offset + read.block.length());
        pendingOffsets_.push_back(read.offset);
        pendingCalls_ += calls ? calls->size() : 0;
        outputData.append(std::move(read.block));  // the read's buffer joins the group as it is
        // After a group was cut here the pending output is this one block, far below 15.
        if (!due && outputData.length() >= maxSize) return takePending(read.positionAfter);
        return due;
    }
    // A block that is not kept ends the group in front of it, so blocks on both sides of a gap do
    // not end up in one file.
    if (!outputData.empty()) return takePending(read.positionAfter);
    return std::nullopt;
}

// For the end of a walk, when no further block comes to close the last group.
std::optional<FileJob> AnalysisRun::finishPending() {
    if (outputData.empty()) return std::nullopt;
    return takePending(readPosition());
}

// Hands the group over and leaves the pending members empty. The resets after the moves are
// needed: a moved-from optional still counts as holding a value, and the next block would be
// compared with a stale file.
FileJob AnalysisRun::takePending(uint64_t position) {
    FileJob job;
    job.data = std::move(outputData);
    outputData.clear();
    job.position = position;
    job.source = pendingRange_;
    job.blockOffsets = std::move(pendingOffsets_);
    job.calls = pendingCalls_;
    job.known = std::move(pendingKnown_);
    pendingRange_ = {};
    pendingOffsets_.clear();
    pendingCalls_ = 0;
    pendingKnown_.reset();
    return job;
}

// Forgets the open group and the jobs waiting for another try, sample data included, without
// writing them.
void AnalysisRun::dropPending() {
    outputData.clear();
    pendingRange_ = {};
    pendingOffsets_.clear();
    pendingCalls_ = 0;
    pendingKnown_.reset();
    failedJobs_.clear();
}

void AnalysisRun::useWrittenMap(std::shared_ptr<WrittenMap> map, std::optional<SourceIdentity> source) {
    writtenMap_ = std::move(map);
    writtenSource_ = std::move(source);
}

// No key means that earlier files are neither looked up nor recorded: without a map or a source
// identity, or when the map is for another folder than the present output folder. Block size and
// extension are part of the key, so blocks written in another size or format do not count as
// written.
std::optional<WrittenKey> AnalysisRun::writtenKey(OutputFormat format) const {
    if (!writtenMap_ || !writtenSource_ || writtenMap_->folder() != outputPath()) return std::nullopt;
    return WrittenKey{*writtenSource_, blockSize, extensionOf(format)};
}

// Oldest first. The job leaves the queue here; if it fails again, noteWrite() with retried set
// puts it back at the front, so the order holds.
std::optional<FileJob> AnalysisRun::takeFailedJob() {
    if (failedJobs_.empty()) return std::nullopt;
    std::optional<FileJob> job = std::move(failedJobs_.front());
    failedJobs_.pop_front();
    return job;
}

// writeFile() leaves the job untouched, so that noteWrite() can still queue it whole when the
// write failed.
WriteReport AnalysisRun::write(FileJob job, RunReporter& reporter) {
    WriteReport report = writeFile(job);
    noteWrite(report, std::move(job), reporter);
    return report;
}

// Tries in turn: a file known to hold these blocks, the two refusals that need no disk, then the
// write itself. The refusals leave _fileCounter alone. A known file that has gone falls through
// and is written anew.
WriteReport AnalysisRun::writeFile(const FileJob& job) {
    WriteReport report(job);
    report.bytes = job.data.length();
    const std::string pre = prefix();
    const std::string folder = outputPath();
    // Taken once, so the bytes and the extension agree even if the setting changes meanwhile.
    const OutputFormat format = outputFormat();
    const char* ext = extensionOf(format);
    std::vector<ConstBytes> pieces;
    std::vector<uint8_t> storage;
    // A block saved by hand gets no key, so it is never taken for part of a run's output.
    const std::optional<WrittenKey> key = job.savedBlock ? std::nullopt : writtenKey(format);
    if (job.known && key && writtenMap_->stillThere(*job.known)) {
        // An earlier run wrote these blocks whole into this file: it counts as written.
        report.ok = report.alreadyThere = true;
        report.path = joinPath(folder, job.known->name);
        report.bytes = job.known->bytes;
        // Moves past the file found, never back: a counter at 0 and a known file numbered 4 give
        // 5.
        _fileCounter = std::max(_fileCounter, job.known->counter + 1);
    } else if (pre.find('/') != std::string::npos) {
        report.path = joinPath(folder, outputFileName(pre, job.position, _fileSize, _fileCounter, ext));
        report.error = "the file-name prefix contains a path separator";
    } else if (!filePieces(job, format, &pieces, &storage, &report.error)) {
        report.path = joinPath(folder, outputFileName(pre, job.position, _fileSize, _fileCounter, ext));
    } else {
        // Counted from the pieces, since a WAV file is longer than its samples.
        report.bytes = 0;
        for (const ConstBytes& p : pieces) report.bytes += p.size;
        NewFileResult res = writeNewFile(
            folder, [&](uint64_t c) { return outputFileName(pre, job.position, _fileSize, c, ext); }, _fileCounter,
            pieces);
        report.ok = res.ok;
        report.alreadyThere = res.alreadyThere;
        report.path = res.path;
        report.error = res.error;
        // The counter moves past the name used; a failed write uses up its number too.
        _fileCounter = res.counter + 1;
        // The file is durable: the map may say so now.
        if (res.ok && key) {
            writtenMap_->record(*key, WrittenFile{outputFileName(pre, job.position, _fileSize, res.counter, ext),
                                                  report.bytes, res.counter},
                                job.blockOffsets);
        }
    }
    return report;
}

// The pieces point at bytes they do not own: the job's blocks for raw output, *storage for WAV.
// Both must stay unchanged until the file is written. Raw blocks go out without being joined; WAV
// needs one joined copy for the encoder.
bool AnalysisRun::filePieces(const FileJob& job, OutputFormat format, std::vector<ConstBytes>* pieces,
                             std::vector<uint8_t>* storage, std::string* error) const {
    if (format == OutputFormat::Raw) {
        for (const SampleBlock& b : job.data.blocks()) pieces->push_back(ConstBytes{b.bytes(), b.length()});
        return true;
    }
    ExtractDescription extract;
    extract.samples = job.data.length() / 2;
    extract.firstOffsetBytes = job.blockOffsets.empty() ? job.source.start : job.blockOffsets.front();
    extract.blocks = job.blockOffsets.size();
    // A block saved by hand was not counted; its calls are not known here.
    if (!job.savedBlock) extract.calls = job.calls;
    const std::string guano = formatGuano(extractGuano(sourceInfo_, extract));
    const SampleBlock samples = job.data.joined();
    if (!encodeWav(samples.bytes(), samples.length(), sourceInfo_.sampleRate, guano, storage, error)) return false;
    pieces->push_back(ConstBytes{storage->data(), storage->size()});
    return true;
}

// A failed job is kept for another try, at the back the first time and at the front when it was a
// retry. A block saved by hand is reported but not queued.
void AnalysisRun::noteWrite(const WriteReport& report, FileJob&& job, RunReporter& reporter, bool retried) {
    if (report.ok) {
        ++stats_.filesWritten;
        if (report.alreadyThere) ++stats_.filesAlreadyThere;
        reporter.fileWritten(report);
    } else {
        if (!job.savedBlock) {
            if (retried) {
                failedJobs_.push_front(std::move(job));
            } else {
                failedJobs_.push_back(std::move(job));
            }
        }
        reporter.writeFailed(report);
    }
}

// Saves the block that ends at the present position by reading it again. The read goes straight to
// the source, so the run's reading counts do not change, though the file written is counted. After
// a full read the position is back at p by itself.
WriteReport AnalysisRun::saveSelectedBlock(RunReporter& reporter) {
    WriteReport report;
    if (!hasSource()) {
        report.error = "no block on display";
        reporter.writeFailed(report);
        return report;
    }
    const uint64_t p = dataStream->offsetInFile();
    // Less than a block before the position: the bytes from the start of the source.
    const uint64_t start = p >= blockSize ? p - blockSize : 0;
    BlockSource::ReadResult got;
    if (dataStream->seekToFileOffset(start)) got = dataStream->readDataOfLength(p - start);
    // A block with a gap is refused too, and so is a short read, which stops before p. The
    // position is put back before the error is reported.
    if (got.failed || !got.unreadable.empty() || dataStream->offsetInFile() != p) {
        dataStream->seekToFileOffset(p);
        report.error = "cannot read the block again: " + (got.error.empty() ? std::string("the source ended") : got.error);
        report.sourceStart = start;
        report.sourceEnd = p;
        reporter.writeFailed(report);
        return report;
    }
    FileJob job;
    job.data.append(std::move(got.block));
    job.position = p;
    job.source = {start, p};
    job.blockOffsets = {start};
    job.savedBlock = true;
    return write(std::move(job), reporter);
}

// May be called more than once: the shrinking is reported a single time per run, until start()
// clears the mark.
void AnalysisRun::noteEnd(RunReporter& reporter) {
    stats_.endedAt = std::max(stats_.endedAt, readPosition());
    if (stats_.shrank() && !shrankReported_) {
        shrankReported_ = true;
        reporter.sourceShrank(stats_.endedAt, stats_.expectedEnd);
    }
}

// namesLock_ guards the prefix, the output folder and the format, so they can be set from one
// thread while another writes files. The getters return copies, which stay valid after the lock is
// released.
void AnalysisRun::setPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(namesLock_);
    prefix_ = prefix;
}

std::string AnalysisRun::prefix() const {
    std::lock_guard<std::mutex> lock(namesLock_);
    return prefix_;
}

void AnalysisRun::setOutputPath(const std::string& folder) {
    std::lock_guard<std::mutex> lock(namesLock_);
    outputPath_ = folder;
}

std::string AnalysisRun::outputPath() const {
    std::lock_guard<std::mutex> lock(namesLock_);
    return outputPath_;
}

void AnalysisRun::setOutputFormat(std::optional<OutputFormat> format) {
    std::lock_guard<std::mutex> lock(namesLock_);
    format_ = format;
}

// Without a chosen format the source's own default applies, so the answer can change with the next
// start().
OutputFormat AnalysisRun::outputFormat() const {
    std::lock_guard<std::mutex> lock(namesLock_);
    return format_ ? *format_ : defaultOutputFormat(sourceInfo_);
}

}  // namespace batsift
