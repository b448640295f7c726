// PromWriter: the Prometheus text exposition format (version 0.0.4). Each
// family gets its # HELP and # TYPE lines once, then its samples; label
// values are escaped (backslash, double quote, line feed).
//
//   std::string body;
//   PromWriter w(body);
//   w.Family("corvane_receiver_up", "gauge", "1 while connected.");
//   w.Sample("corvane_receiver_up", {{"receiver", "rx1"}}, 1);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::server {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4";

using Label = std::pair<std::string_view, std::string_view>;

class PromWriter {
 public:
  explicit PromWriter(std::string& out) : out_(out) {}

  // `type`: "counter", "gauge", "summary" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

 private:
  void Begin(std::string_view name, std::initializer_list<Label> labels);

  std::string& out_;
};

}  // namespace corvane::server
