// Detectors of several rates in one process.
//
// The detector keeps two fit parameters process-wide (zcWindowSize, zcMse):
// every detector writes them at its creation (at 500 kHz) and at the start of
// every block, with the window length scaled by its own samples per
// millisecond, and reads them while it traces. Detectors at work side by side
// must therefore share one scale, or each would trace some blocks with
// another's window (results would depend on timing). The gate lets any number
// of detectors of one scale work at once and makes those of another scale wait
// until they are done, block by block, in turns (no scale waits for ever).
//
// Every creation and measuring call of the run's detectors goes through the
// two functions below. Any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "detector/QVFindCalls.h"
#include "base/SampleBlock.h"
#include "base/SettingsStore.h"

namespace batsift {

// A detector at rateHz (delay factor 1), its settings read from store.
std::unique_ptr<QVFindCalls> makeDetector(SettingsStore& store, int64_t rateHz);

// detector.getMeasuresFromData(block) while no detector of another scale works.
CallListPtr measureGated(QVFindCalls& detector, SampleBlock& block);

}  // namespace batsift
