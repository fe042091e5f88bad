// Text forms of a block's calls: one JSON object per block (JSON Lines) and
// CSV rows per call. Integers print as integers, 32-bit floats with %.9g
// (enough to read back the same float), a value that is not a number as null
// (JSON) or empty (CSV).
#pragma once

#include <cstdint>
#include <string>

#include "QVFindCalls.h"

namespace batsift {

std::string callsJsonLine(uint64_t blockNumber, uint64_t offset, const CallListPtr& calls);
std::string callsCsvHeader();
std::string callsCsvRows(uint64_t blockNumber, uint64_t offset, const CallListPtr& calls);

}  // namespace batsift
