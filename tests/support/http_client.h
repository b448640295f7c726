// A tiny HTTP/1.1 GET client over a raw socket for process-level tests.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace corvane::testing {

struct HttpResponse {
  int status = 0;                              // 0: no answer (connection refused, time-out, garbage)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

// GET http://<address><path>, address "127.0.0.1:port". Reads until the server
// closes the connection or the body's length is complete; bounded by `limit`.
HttpResponse HttpGet(const std::string& address, const std::string& path,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace corvane::testing
