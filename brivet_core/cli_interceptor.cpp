/*
 * Builds the command line's interceptor from a pattern engine with the built-in actions
 * registered, the process-wide configuration and, when one can be created, a local model adapter.
 */
#include "brivet_core/cli_interceptor.h"

#include <fmt/core.h>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/config.h"
#include "brivet_core/ctas.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "util/console.h"

namespace brivet {

std::shared_ptr<MiniRAG> cli_pattern_engine(const Json& mini_rag_settings) {
  auto engine = std::make_shared<MiniRAG>(mini_rag_settings);
  register_ctas(*engine);
  return engine;
}

std::shared_ptr<MiniRAGInterceptor> cli_interceptor(std::shared_ptr<MiniRAG> engine, const Json& gemma_settings,
                                                    bool report_adapter_failure) {
  std::shared_ptr<SmallModelAdapter> adapter;
  // Failing to create the adapter does not stop start-up. The adapter stays null and the
  // interceptor is built without it.
  try {
    adapter = get_gemma_local_adapter(gemma_settings);
  } catch (const std::exception& e) {
    if (report_adapter_failure) {
      console::print(fmt::format("⚠️  Could not initialize Gemma adapter for decision engine: {}", e.what()));
    }
  }
  return get_interceptor(std::move(engine), get_config().config(), std::move(adapter));
}

}  // namespace brivet
