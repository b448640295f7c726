/*
 * Fetches one path per call over a fresh IPv4 socket: connect, send the request, then gather bytes
 * until the body is whole, the server closes or the deadline passes. The receive loop parses the
 * headers once, when the blank line first appears, and after that only tests whether the body is
 * complete. The body is cut out and decoded after the loop, so a time-out in mid-body still leaves
 * the status, the headers and the partial body next to the error.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Undoes chunked transfer coding; false while incomplete.
bool Dechunk(const std::string& in, std::string* out) {
  // Each call decodes the whole input again from its start, so output of an earlier, incomplete
  // attempt is dropped.
  out->clear();
  size_t pos = 0;
  for (;;) {
    // For "4\r\nWiki\r\n0\r\n\r\n", eol is 1, the size is 4, the data starts at 3 and the next pos
    // is 1+2+4+2 = 9, where the "0" ends the decoding.
    const size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    const std::string digits = in.substr(pos, eol - pos);
    char* end = nullptr;
    const size_t size = std::strtoul(digits.c_str(), &end, 16);
    if (end == digits.c_str()) return true;  // not chunked after all: take what came
    if (size == 0) return true;
    // The chunk and the line break after it must both have arrived before pos may step past them.
    if (in.size() < eol + 2 + size + 2) return false;
    out->append(in, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

}  // namespace

HttpResponse HttpGet(const std::string& address, const std::string& path, std::chrono::milliseconds limit) {
  HttpResponse resp;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    resp.error = "bad address";
    return resp;
  }
  const auto deadline = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    resp.error = std::strerror(errno);
    ::close(fd);
    return resp;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    resp.error = "send failed";
    ::close(fd);
    return resp;
  }
  std::string data;
  size_t header_end = std::string::npos;
  bool complete = false;
  char buf[65536];
  while (!complete) {
    // Recomputed on each pass, so a server that trickles bytes cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      resp.error = "timed out";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the deadline test above.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Once the headers are in, a close ends the body; an answer with neither a length nor
      // chunking has no other end.
      complete = header_end != std::string::npos;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        // In "HTTP/1.1 200 OK" the code starts at index 9, and 12 characters are the least that
        // hold its three digits.
        if (status_line.size() >= 12) resp.status = std::atoi(status_line.c_str() + 9);
        while (line_end != std::string::npos) {
          const size_t start = line_end + 2;
          line_end = head.find("\r\n", start);
          const std::string line =
              head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
          const size_t c = line.find(':');
          // Skipping is fine here because line_end has already moved on to the next line.
          if (c == std::string::npos) continue;
          size_t v = c + 1;
          while (v < line.size() && line[v] == ' ') ++v;
          resp.headers[Lower(line.substr(0, c))] = line.substr(v);
        }
      }
    }
    if (header_end != std::string::npos) {
      const std::string body = data.substr(header_end + 4);
      if (auto it = resp.headers.find("content-length"); it != resp.headers.end()) {
        complete = body.size() >= std::strtoul(it->second.c_str(), nullptr, 10);
      } else if (Lower(resp.headers["transfer-encoding"]) == "chunked") {
        std::string plain;
        complete = Dechunk(body, &plain);
      }
    }
  }
  ::close(fd);
  if (header_end == std::string::npos) {
    if (resp.error.empty()) resp.error = "no HTTP answer";
    resp.status = 0;
    return resp;
  }
  resp.body = data.substr(header_end + 4);
  if (Lower(resp.headers["transfer-encoding"]) == "chunked") {
    std::string plain;
    Dechunk(resp.body, &plain);
    resp.body = plain;
  } else if (auto it = resp.headers.find("content-length"); it != resp.headers.end()) {
    // The minimum only ever trims the body; without it, a short body would be padded with zero
    // bytes.
    resp.body.resize(std::min(resp.body.size(), static_cast<size_t>(std::strtoul(it->second.c_str(), nullptr, 10))));
  }
  if (!complete && resp.error.empty()) resp.error = "incomplete body";
  return resp;
}

}  // namespace corvane::testing
