// Trace lines of one local query:
//   "{emoji} [YYYY-MM-DD HH:MM:SS] TRACE-{id} | {EVENT} | {details}"
// written to the log (info unless given) and to standard output. Without a
// trace id the "TRACE-{id} |" part is left out.
#pragma once

#include <string>
#include <string_view>

#include "util/log.h"

namespace brivet {

std::string format_trace_line(std::string_view emoji, double epoch, std::string_view trace_id,
                              std::string_view event, std::string_view details);

void emit_trace(const log::Logger& logger, std::string_view emoji, double epoch,
                std::string_view trace_id, std::string_view event, std::string_view details,
                log::Level level = log::Level::info);

}  // namespace brivet
