// The process-wide log. Lines go to standard error as
//   2026-12-14 10:00:00,123 - name - INFO - message
// once configure() has run (level INFO). Before that only warnings and errors
// are written, as the bare message. Of identical warnings or errors of one
// logger, three a minute are written and the rest held back; the next one
// after the minute says how many were. The level can be changed, standard
// error can be kept to a higher level than the rest, and a log file can take
// every line as well. Safe to use from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brivet::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

// A named logger ("brivet_core.config", ...). Cheap to copy and to keep as a
// static; every logger writes through the same process-wide sink.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(std::string_view message) const { write(Level::debug, message); }
  void info(std::string_view message) const { write(Level::info, message); }
  void warning(std::string_view message) const { write(Level::warning, message); }
  void error(std::string_view message) const { write(Level::error, message); }
  void write(Level level, std::string_view message) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Applies the standard layout at level INFO. Only the first call has effect.
void configure();
bool is_configured();

// "DEBUG", "INFO", "WARNING" (or "WARN"), "ERROR" and "CRITICAL" in any
// case (CRITICAL is ERROR); nullopt for anything else.
std::optional<Level> parse_level(std::string_view name);

// The lowest level written anywhere (INFO once configured).
void set_level(Level level);
Level level();

// Standard error shows no line below `floor` (the log file still does).
void set_stderr_floor(Level floor);

// Appends every line, in the full layout, to `path` as well (rotated to
// "{path}.1" at 5 MiB; missing parent directories are made). Replaces an
// earlier file. False, with nothing changed, when it cannot be opened.
bool add_file(const std::filesystem::path& path);

// Copies every log line written between begin and end into a string (tests).
void begin_capture();
std::string end_capture();

}  // namespace brivet::log
