/*
 * Appends metric families and samples as Prometheus text to the caller's string, which is held by
 * reference and never cleared. Both Sample overloads write name and labels through Begin, then the
 * value and a line feed. Nothing checks the order, so the caller must call Family before that
 * family's samples.
 */
#include "internal/server/metrics_text.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/common/json_writer.h"

namespace corvane::server {

void PromWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (char c : help) {
    // Help text is not quoted, so a double quote needs no escape here, unlike in label values.
    if (c == '\\') out_ += "\\\\";
    else if (c == '\n') out_ += "\\n";
    else out_ += c;
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PromWriter::Begin(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() == 0) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    for (char c : value) {
      if (c == '\\') out_ += "\\\\";
      else if (c == '"') out_ += "\\\"";
      else if (c == '\n') out_ += "\\n";
      else out_ += c;
    }
    out_ += '"';
  }
  out_ += "} ";
}

void PromWriter::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
  Begin(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void PromWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Begin(name, labels);
  // JSON has no spelling for these values, so they are handled before the JSON number writer is
  // used.
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    common::AppendJsonDouble(out_, value);
  }
  out_ += '\n';
}

}  // namespace corvane::server
