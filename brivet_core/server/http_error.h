// An error that carries its own HTTP status and `detail` text; the HTTP
// layer passes it to the client unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace brivet {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace brivet
