// The server program: serves the project in the current directory (or
// BRIVET_PROJECT_ROOT) over HTTP.
#include "brivet_core/server/api_server.h"

int main(int argc, char** argv) { return brivet::run_api_server_main(argc, argv); }
