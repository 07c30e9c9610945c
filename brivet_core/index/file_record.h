// The compact file record of the multi-language index (one per indexed file,
// shared between the build, the refresher's scan cache and the lookups), and
// the records of one index in document order.
#pragma once

#include <memory>
#include <vector>

#include "brivet_core/index/scanners/scan_result.h"

namespace brivet {

using FileRecord = scanners::ScanResult;
using FileRecords = std::vector<std::shared_ptr<const FileRecord>>;

}  // namespace brivet
