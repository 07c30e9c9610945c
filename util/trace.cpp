/*
 * Builds one trace line from an emoji, a local timestamp, an optional trace id, an event and
 * details. It then sends the same text first to the logger at the given level and then to the
 * console.
 */
#include "util/trace.h"

#include <fmt/core.h>

#include "util/console.h"
#include "util/time_format.h"

namespace brivet {

std::string format_trace_line(std::string_view emoji, double epoch, std::string_view trace_id,
                              std::string_view event, std::string_view details) {
  if (trace_id.empty()) {
    return fmt::format("{} [{}] | {} | {}", emoji, timefmt::local_datetime(epoch), event, details);
  }
  return fmt::format("{} [{}] TRACE-{} | {} | {}", emoji, timefmt::local_datetime(epoch), trace_id,
                     event, details);
}

void emit_trace(const log::Logger& logger, std::string_view emoji, double epoch,
                std::string_view trace_id, std::string_view event, std::string_view details, log::Level level) {
  const std::string line = format_trace_line(emoji, epoch, trace_id, event, details);
  logger.write(level, line);
  console::print(line);
}

}  // namespace brivet
