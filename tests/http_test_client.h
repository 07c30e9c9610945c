// Requests to a server under test on loopback, with the reply body parsed
// as JSON when it is JSON.
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet::testing {

struct Reply {
  int status = 0;
  Json body;
  httplib::Headers headers;
};

inline Reply request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& content_type = "application/json", httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Result res = method == "GET"       ? client.Get(path, headers)
                        : method == "OPTIONS" ? client.Options(path, headers)
                                              : client.Post(path, headers, body, content_type);
  if (!res) throw std::runtime_error("request failed: " + httplib::to_string(res.error()));
  Reply r{res->status, nullptr, res->headers};
  try {
    r.body = parse_json(res->body);
  } catch (...) {
    r.body = res->body;
  }
  return r;
}

inline Reply query(int port, const std::string& instruction) {
  return request(port, "POST", "/query", Json{{"instruction", instruction}}.dump());
}

inline std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, _] : obj.items()) out.push_back(k);
  return out;
}

}  // namespace brivet::testing
