// The detector's measuring entry on arbitrary bytes under arbitrary settings.
//
// Input: 15 setting selectors (one byte each, with 4 value bytes each after
// them), then the block's bytes (any length, odd included).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "QVFindCalls.h"

using namespace batsift;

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
    QVFindCalls det(store);
    SampleBlock block = SampleBlock::fromBytes(data + pos, size - pos);
    CallListPtr calls = det.getMeasuresFromData(block);
    if (calls) {
        for (const CallRecord& r : *calls) {
            if (!r.has("Startsample") || !r.has("Call")) __builtin_trap();
        }
    }
    return 0;
}
