// mini-rag: moderation of learned patterns (approve, reject, list the
// quarantine), pattern statistics, and the decision audit log with its
// rollback.
#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <optional>

#include "brivet_core/cli/cli_commands.h"
#include "brivet_core/cli/cli_format.h"
#include "brivet_core/cli/cli_interceptor.h"
#include "brivet_core/config.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"
#include "util/text.h"

namespace brivet {
using console::print;

namespace {

// Printed, with exit status 1, when no subcommand is given at all.
void print_usage() {
  for (const char* line : {"Usage: brivet mini-rag <subcommand> [args...]", "Subcommands:",
                           "  approve <pattern_id>     - Approve quarantined pattern",
                           "  reject <pattern_id>      - Reject and remove quarantined pattern",
                           "  list-quarantined         - List patterns awaiting approval",
                           "  stats                    - Show pattern and decision statistics",
                           "  audit-log                - Show recent decision audit log",
                           "  rollback <steps>         - Rollback last N decisions"}) {
    print(line);
  }
}

// A whole number as written by a person: optional sign, digits, white
// space around.
std::optional<int> whole_number(const std::string& s) {
  // Example: " +42 " trims to "+42", loses the plus and reads as 42. "-3" is accepted as negative.
  // "4x" fails because parsing stops before the end.
  std::string t = text::trim(s);
  // from_chars does not take a leading '+', so one is removed first; only one is removed, so "++1"
  // still fails.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Empty text, a value beyond int's range, or trailing characters all give nullopt.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

void list_quarantined(MiniRAG& engine) {
  // The quarantine is iterated as an object keyed by pattern id.
  const Json entries = engine.get_quarantined_patterns();
  if (entries.empty()) {
    print("📋 No quarantined patterns found");
    return;
  }
  print(fmt::format("📋 {} quarantined patterns:", entries.size()));
  for (const auto& [id, entry] : entries.items()) {
    print("  • " + id);
    const Json any = cli::member(cli::member(entry, "pattern", Json::object()), "any");
    // Keywords come from the entry's pattern.any list and show only when it is a non-empty array.
    if (any.is_array() && !any.empty()) print("    Keywords: " + cli::literal(any));
    const Json answer = cli::member(entry, "answer");
    // The answer is cut to 60 characters and always followed by "...", even when it was shorter.
    if (cli::truthy(answer)) print("    Answer: " + text::first_chars(cli::plain(answer), 60) + "...");
    print("");
  }
}

void stats(MiniRAG& engine) {
  const Json p = engine.get_pattern_stats();
  print("📊 Mini RAG Pattern Statistics:");
  print("  Predefined patterns: " + cli::plain(cli::member(p, "predefined", 0)));
  print("  Learned patterns: " + cli::plain(cli::member(p, "total_learned", 0)));
  print("  Active patterns: " + cli::plain(cli::member(p, "active", 0)));
  print("  Quarantined patterns: " + cli::plain(cli::member(p, "quarantined", 0)));
  print("");
  const Json s = engine.get_stats();
  // Cache hits and action triggers both count as hits: 3 hits and 2 triggers over 20 queries print
  // "25.0%".
  const double total = cli::number(cli::member(s, "total_queries", 0), "total_queries");
  if (total > 0) {
    const double hits = cli::number(cli::member(s, "cache_hits", 0), "cache_hits") +
                        cli::number(cli::member(s, "cta_triggers", 0), "cta_triggers");
    print("  Hit rate: " + cli::fixed(hits / total * 100.0, 1) + "%");
  } else {
    print("  Hit rate: No queries yet");
  }
}

void audit_log(MiniRAGInterceptor& interceptor) {
  // At most the ten most recent decisions are asked for.
  const Json entries = interceptor.get_audit_log(10);
  if (!entries.is_array() || entries.empty()) {
    print("📋 No audit log entries found");
    return;
  }
  print(fmt::format("📋 Last {} audit log entries:", entries.size()));
  int n = 0;
  for (const Json& e : entries) {
    const double ts = cli::number(cli::member(e, "timestamp", 0), "timestamp");
    print(fmt::format("{}. [{:.0f}] {}", ++n, ts, [&] {
      std::string d = cli::plain(cli::member(e, "decision", ""));
      // Each byte is upper-cased separately, so only single-byte letters change.
      for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return d;
    }()));
    print("   Query: " + text::first_chars(cli::plain(cli::member(e, "query", "")), 60) + "...");
    print("   Confidence: " + cli::fixed(cli::number(cli::member(e, "confidence", 0), "confidence"), 2));
    if (const Json v = cli::member(e, "pattern_id"); cli::truthy(v)) print("   Pattern: " + cli::plain(v));
    if (const Json v = cli::member(e, "cta_name"); cli::truthy(v)) print("   CTA: " + cli::plain(v));
    if (const Json v = cli::member(e, "reasoning"); cli::truthy(v)) {
      print("   Reasoning: " + text::first_chars(cli::plain(v), 40) + "...");
    }
    print("");
  }
}

}  // namespace

int cmd_mini_rag(const CliOptions& options) {
  if (options.args.empty()) {
    print_usage();
    return 1;
  }
  const std::string& sub = options.args[0];
  // approve and reject both need a pattern id in args[1], checked before any configuration is
  // opened.
  const bool needs_id = sub == "approve" || sub == "reject";
  if (needs_id && options.args.size() < 2) {
    print(fmt::format("Usage: brivet mini-rag {} <pattern_id>", sub));
    return 1;
  }
  std::optional<int> steps;
  if (sub == "rollback") {
    if (options.args.size() < 2) {
      print("Usage: brivet mini-rag rollback <steps>");
      return 1;
    }
    // Steps is validated before anything is loaded, so a bad number ends with status 1 right away.
    steps = whole_number(options.args[1]);
    if (!steps) {
      print("Error: steps must be a number");
      return 1;
    }
  }
  const bool known = needs_id || sub == "list-quarantined" || sub == "stats" || sub == "audit-log" || sub == "rollback";
  if (!known) {
    print("Unknown subcommand: " + sub);
    // An unknown subcommand prints a message yet exits 0, unlike the usage errors above, which
    // exit 1.
    return 0;
  }

  BrivetConfig& config = cli_config(options);
  const Json settings = mini_rag_settings(config);
  if (sub == "audit-log" || sub == "rollback") {
    // Audit log and rollback need the interceptor; adapter errors are not printed for them.
    auto interceptor = cli_interceptor(cli_pattern_engine(settings), gemma_settings(config), false);
    if (sub == "audit-log") {
      audit_log(*interceptor);
    } else if (interceptor->rollback_decision(*steps)) {
      print(fmt::format("✅ Successfully rolled back {} decision(s)", *steps));
    } else {
      print("❌ Failed to rollback decisions");
    }
    return 0;
  }

  // Moderation and statistics use a bare engine without the registered actions that
  // cli_pattern_engine adds.
  MiniRAG engine(settings);
  if (sub == "approve") {
    const std::string& id = options.args[1];
    print(engine.approve_pattern(id) ? "✅ Approved pattern: " + id : "❌ Failed to approve pattern: " + id);
  } else if (sub == "reject") {
    const std::string& id = options.args[1];
    print(engine.reject_pattern(id) ? "✅ Rejected and removed pattern: " + id : "❌ Failed to reject pattern: " + id);
  } else if (sub == "list-quarantined") {
    list_quarantined(engine);
  } else {
    stats(engine);
  }
  return 0;
}

}  // namespace brivet
