// The detector's creation, destruction and measuring entry.
#include "detector/QVFindCalls.h"

#include <fstream>
#include <iterator>

#include "detector/DetectorStorage.h"

namespace batsift {
namespace {

// Sets up a detector with its trace arrays and takes each block through conditioning, the scan for
// calls and the list clean-up, in that order and under one lock. The stages pass their results
// through members, so soundData and sampleCount are set before they run. A file is read into a
// block and then takes the same path.
std::atomic<QVFindCalls::ReallocFn> allocator{nullptr};

}  // namespace

void* reallocate(void* p, size_t bytes) {
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // it.
    QVFindCalls::ReallocFn fn = allocator.load();
    return fn ? fn(p, bytes) : std::realloc(p, bytes);
}

void QVFindCalls::setAllocatorForTesting(ReallocFn fn) { allocator.store(fn); }

QVFindCalls::QVFindCalls(SettingsStore& store) : store_(store) {
    setSamplerate(500000);
    setDelayFactor(1);
    tdaten = std::make_shared<CallList>();
    zcDataSize = kTraceCapacity;
    zcTimeData = static_cast<float*>(reallocate(nullptr, sizeof(float) * kTraceCapacity));
    zcFreqData = static_cast<double*>(reallocate(nullptr, sizeof(double) * kTraceCapacity));
    // A detector whose trace arrays could not be made measures no calls.
    if (zcTimeData) zcTimeData[0] = 0.0f;
    setDefaults();
}

QVFindCalls::~QVFindCalls() {
    std::free(zcTimeData);
    std::free(zcFreqData);
}

CallListPtr QVFindCalls::getMeasuresFromData(SampleBlock& block) {
    std::shared_ptr<CallList> result;
    {
        std::lock_guard<std::mutex> lock(measureLock);
        // A fresh list per call leaves the lists already handed out unchanged.
        tdaten = std::make_shared<CallList>();
        setDefaults();
        soundData = &block;
        sampleCount = block.sampleCount();
        if (kernelPath == KernelPath::Simd) {
            conditionBlock(block);
        } else {
            // The offset comes off the samples first, so the hysteresis level is derived from
            // corrected ones.
            offset = getIntOffset(block);
            getHysterese();
        }
        findCalls();
        cleanUpTDaten();
        // Taken under the lock, as the next measuring call replaces tdaten.
        result = tdaten;
    }
    if (result->empty()) return nullptr;
    return result;
}

CallListPtr QVFindCalls::getMeasuresFromFile(const std::string& path) {
    auto block = std::make_unique<SampleBlock>();
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) bytes.clear();
        *block = SampleBlock::fromBytes(bytes.data(), bytes.size());
    }
    // The member keeps the block alive after the return, while soundData still points to it.
    ownBlock_ = std::move(block);
    return getMeasuresFromData(*ownBlock_);
}

}  // namespace batsift
