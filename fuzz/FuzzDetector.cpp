// The detector's measuring entry on arbitrary bytes under arbitrary settings.
//
// The SIMD kernels (on each instruction set of the machine in turn) and the
// scalar reference must agree bit for bit.
//
// Input: 15 setting selectors (one byte each, with 4 value bytes each after
// them), then the block's bytes (any length, odd included).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "detector/QVFindCalls.h"

using namespace batsift;

namespace {

bool sameValue(const CallValue& a, const CallValue& b) {
    if (a.index() != b.index()) return false;
    if (auto f = std::get_if<float>(&a)) {
        return std::memcmp(f, std::get_if<float>(&b), sizeof(float)) == 0;
    }
    return a == b;
}

bool sameRecords(const CallListPtr& a, const CallListPtr& b) {
    if (!a || !b) return !a && !b;
    if (a->size() != b->size()) return false;
    for (size_t r = 0; r < a->size(); ++r) {
        const auto& ea = (*a)[r].entries();
        const auto& eb = (*b)[r].entries();
        if (ea.size() != eb.size()) return false;
        for (size_t k = 0; k < ea.size(); ++k) {
            if (ea[k].first != eb[k].first || !sameValue(ea[k].second, eb[k].second)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySettingsStore store;
    size_t pos = 0;
    for (const char* key : kDetectorSettingKeys) {
        if (pos + 5 > size) break;
        const uint8_t sel = data[pos];
        int32_t raw;
        std::memcpy(&raw, data + pos + 1, 4);
        pos += 5;
        char buf[64];
        switch (sel % 9) {
            case 0: continue;  // absent
            case 1: store.setObject(key, "0"); break;
            case 2: store.setObject(key, "-1"); break;
            case 3: store.setObject(key, "1e30"); break;
            case 4: store.setObject(key, "-1e30"); break;
            case 5: store.setObject(key, "bats"); break;
            case 6: std::snprintf(buf, sizeof buf, "%d", raw); store.setObject(key, buf); break;
            case 7: std::snprintf(buf, sizeof buf, "%g", static_cast<double>(raw) / 1000.0); store.setObject(key, buf); break;
            default: std::snprintf(buf, sizeof buf, "%d", raw % 1000); store.setObject(key, buf); break;
        }
    }
    // Every instruction set in turn, chosen by the input's length.
    static const std::vector<int64_t> targets = kernels::availableTargets();
    kernels::forceTargetForTesting(targets[size % targets.size()]);
    QVFindCalls det(store);
    det.kernelPath = KernelPath::Simd;
    SampleBlock block = SampleBlock::fromBytes(data + pos, size - pos);
    CallListPtr calls = det.getMeasuresFromData(block);
    if (calls) {
        for (const CallRecord& r : *calls) {
            if (!r.has("Startsample") || !r.has("Call")) __builtin_trap();
        }
    }
    // The scalar reference must give the same block and the same records, bit for bit.
    QVFindCalls reference(store);
    reference.kernelPath = KernelPath::Scalar;
    SampleBlock referenceBlock = SampleBlock::fromBytes(data + pos, size - pos);
    CallListPtr referenceCalls = reference.getMeasuresFromData(referenceBlock);
    if (!(block == referenceBlock) || !sameRecords(calls, referenceCalls)) __builtin_trap();
    return 0;
}
