// The HTTP endpoints of the context reference store and of the
// self-description, as plain functions from request data to reply bodies.
// Errors with their own status are thrown as HttpError.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/json_io.h"

namespace brivet {

class CodeManager;

// The server's process-wide manager on the default database path. Created
// at start-up; created on first use when start-up could not.
void init_context_manager();
std::shared_ptr<CodeManager> context_manager();

Json create_reference_endpoint(const Json& body);
Json resolve_reference_endpoint(const std::string& reference);
Json list_references_endpoint(const std::optional<std::string>& context_type);
Json status_endpoint();
// Replies at once; the optimisation runs afterwards on a background thread.
Json optimize_endpoint();
Json describe_endpoint(bool api_only);

}  // namespace brivet
