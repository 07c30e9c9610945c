/*
 * Keeps the log's process-wide state in a State that is never destroyed. That state holds one
 * distributing sink, feeding standard error and, once added, a rotating file and a capture stream,
 * and one spdlog logger per name, all writing into it. Logger::write drops lines below the atomic
 * min_level, passes warnings and errors through RepeatFilter, and hands the rest to the cached
 * logger. configure(), add_file() and begin_capture() swap formatters and sinks under State's
 * mutex, while level checks read atomics without it.
 */
#include "util/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace brivet::log {
namespace {

// Prints the level under the names the log readers expect.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  // Trace and debug both print DEBUG; critical and any other level fall to CRITICAL.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool full) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  if (full) {
    // '*' is the custom level-name flag; %e gives the milliseconds after a comma.
    f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  } else {
    f->set_pattern("%v");
  }
  return f;
}

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  // Starts at warning, so before configure() info and debug lines are dropped.
  std::atomic<int> min_level{static_cast<int>(Level::warning)};
  std::atomic<bool> configured{false};
  std::shared_ptr<std::ostringstream> capture;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> capture_sink;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> err;
  std::shared_ptr<spdlog::sinks::sink> file;
  bool full_layout = false;

  State() {
    err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Until a file or capture is added, only standard error is attached, with the bare message
    // layout.
    sink->add_sink(err);
    sink->set_formatter(make_formatter(false));
  }
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may run at exit
  return *s;
}

std::shared_ptr<spdlog::logger> logger_for(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  // Loggers pass everything. Filtering happens in write() by min_level and in the sinks by their
  // own levels, such as the standard error floor.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);  // a log file holds every line at once, as standard error does
  s.loggers.emplace(name, logger);
  return logger;
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

// Repeated warnings and errors: of the same logger and text, the first few
// within the window are written and the rest held back; the first one after
// the window says how many were. Keeps a burst of identical lines (one per
// query) from flooding.
class RepeatFilter {
 public:
  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr long long kBurst = 3;
  static constexpr std::size_t kMaxKeys = 4096;

  // The text to write now, or nullopt to hold this one back.
  std::optional<std::string> admit(const std::string& name, std::string_view message) {
    const auto now = std::chrono::steady_clock::now();
    // The name and message are joined by a NUL byte, so name "a" with "bc" and name "ab" with "c"
    // get different keys.
    std::string key = name;
    key += '\0';
    key += message;
    std::lock_guard lock(mutex_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      if (seen_.size() >= kMaxKeys) seen_.clear();  // bounded; forgetting only lets a line through
      seen_.emplace(std::move(key), Entry{now, 1, 0});
      return std::string(message);
    }
    Entry& e = it->second;
    // Within 60 s of the window's start, the first line and the next two are written (written goes
    // 1, 2, 3), and every later one is only counted in held.
    if (now - e.since < kWindow) {
      if (e.written < kBurst) {
        ++e.written;
        return std::string(message);
      }
      ++e.held;
      return std::nullopt;
    }
    // Once the window has passed, this line opens a new one and reports how many were held back;
    // with held at 0 no suffix is added.
    std::string text(message);
    if (e.held > 0) text += " (repeated " + std::to_string(e.held) + " more times in the last minute)";
    e = Entry{now, 1, 0};
    return text;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point since;  // start of the window
    long long written;                            // lines written in it
    long long held;                               // lines held back in it
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> seen_;
};

RepeatFilter& repeat_filter() {
  static RepeatFilter* f = new RepeatFilter();  // never destroyed: loggers may run at exit
  return *f;
}

}  // namespace

void Logger::write(Level level, std::string_view message) const {
  // Levels below the threshold are dropped before the repeat filter, so they never count as held.
  if (static_cast<int>(level) < state().min_level.load()) return;
  if (level >= Level::warning) {
    const std::optional<std::string> text = repeat_filter().admit(name_, message);
    if (text) logger_for(name_)->log(to_spd(level), "{}", *text);
    return;
  }
  logger_for(name_)->log(to_spd(level), "{}", message);
}

void configure() {
  auto& s = state();
  bool expected = false;
  // The exchange lets only the first caller through; configured becomes true before the layout is
  // applied under the lock.
  if (!s.configured.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(s.mutex);
  s.full_layout = true;
  s.sink->set_formatter(make_formatter(true));
  // Lowers the threshold from warning to info.
  s.min_level = static_cast<int>(Level::info);
}

bool is_configured() { return state().configured.load(); }

std::optional<Level> parse_level(std::string_view name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return Level::debug;
  if (upper == "INFO") return Level::info;
  if (upper == "WARNING" || upper == "WARN") return Level::warning;
  if (upper == "ERROR" || upper == "CRITICAL") return Level::error;
  return std::nullopt;
}

void set_level(Level level) { state().min_level = static_cast<int>(level); }

Level level() { return static_cast<Level>(state().min_level.load()); }

void set_stderr_floor(Level floor) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The floor is the stderr sink's own level, so the file and capture sinks still receive lower
  // lines.
  s.err->set_level(to_spd(floor));
}

bool add_file(const std::filesystem::path& path) {
  constexpr std::size_t kRotateAt = 5 * 1024 * 1024;
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    // One backup file is kept. A construction failure returns before the shared state is touched.
    file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kRotateAt, 1);
  } catch (const std::exception&) {
    return false;
  }
  // The file always gets the full layout, whether or not configure() has run.
  file->set_formatter(make_formatter(true));
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file) s.sink->remove_sink(s.file);
  s.file = std::move(file);
  s.sink->add_sink(s.file);
  return true;
}

void begin_capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A second begin_capture discards the earlier capture and its text.
  if (s.capture_sink) s.sink->remove_sink(s.capture_sink);
  s.capture = std::make_shared<std::ostringstream>();
  s.capture_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*s.capture);
  // The capture uses the layout in force now, which is full only after configure().
  s.capture_sink->set_formatter(make_formatter(s.full_layout));
  s.sink->add_sink(s.capture_sink);
}

std::string end_capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Without an active capture the result is empty.
  if (!s.capture_sink) return {};
  s.sink->remove_sink(s.capture_sink);
  s.capture_sink.reset();
  std::string out = s.capture->str();
  s.capture.reset();
  return out;
}

}  // namespace brivet::log
