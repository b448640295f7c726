// feedprobe: dumps one Beast stream (TCP or recording) frame by frame.
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cmd/feedprobe/dumper.h"
#include "internal/common/flags.h"
#include "internal/common/log.h"

namespace {

using corvane::feedprobe::Config;

// The stream is a parameter because the flag set supplies one for its own usage output, while main
// passes std::cerr. The option texts repeat those in parseFlags, so a change to one belongs in
// both.
void PrintUsage(std::ostream& out, const std::string& prog) {
  out << fmt::format("Usage: {} [options]\n", prog);
  out << "\nBeast format ADS-B data parser and console dumper\n\n";
  out << "Options:\n";
  out << "  -count int\n    \tMaximum messages to process (0 = unlimited)\n";
  out << "  -file string\n    \tFile path for Beast data\n";
  out << "  -tcp string\n    \tTCP address for Beast stream (e.g., localhost:30005)\n";
  out << "  -verbose\n    \tEnable verbose output\n";
  out << "\nExamples:\n";
  out << fmt::format("  {} -tcp receiver.local:30005\n", prog);
  out << fmt::format("  {} -file beast.test\n", prog);
  out << fmt::format("  {} -tcp localhost:30005 -verbose -count 100\n", prog);
}

Config parseFlags(int argc, char** argv) {
  const std::string prog = argc > 0 ? argv[0] : "feedprobe";
  Config config;
  corvane::common::FlagSet flags(prog);
  // The flag set gets pointers into config, so the values are there only once ParseOrExit has run.
  flags.String("tcp", &config.TCPAddress, "", "TCP address for Beast stream (e.g., localhost:30005)");
  flags.String("file", &config.FilePath, "", "File path for Beast data");
  flags.Bool("verbose", &config.Verbose, false, "Enable verbose output");
  flags.Int("count", &config.Count, 0, "Maximum messages to process (0 = unlimited)");
  // prog is captured by value, so the callback does not depend on this function's local.
  flags.SetUsage([prog](std::ostream& out) { PrintUsage(out, prog); });
  flags.ParseOrExit(argc, argv);
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string prog = argc > 0 ? argv[0] : "feedprobe";
  Config config = parseFlags(argc, argv);
  // This check and the next leave exactly one of the two inputs set when the dumper is built.
  if (config.TCPAddress.empty() && config.FilePath.empty()) {
    std::cerr << "Error: Must specify either -tcp or -file\n";
    PrintUsage(std::cerr, prog);
    return 1;
  }
  if (!config.TCPAddress.empty() && !config.FilePath.empty()) {
    std::cerr << "Error: Cannot specify both -tcp and -file\n";
    PrintUsage(std::cerr, prog);
    return 1;
  }
  auto dumper = corvane::feedprobe::NewBeastDumper(config, std::cout);
  if (corvane::common::Error err = dumper->Run()) {
    // Flushing first puts the frames dumped before the failure ahead of the error message.
    std::cout << std::flush;
    corvane::common::log::Printf("Error: {}", err.message());
    return 1;
  }
  return 0;
}
