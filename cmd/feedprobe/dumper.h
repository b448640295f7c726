// BeastDumper: feedprobe's driver. Opens one Beast stream (TCP or file),
// prints one row per frame and statistics at the end.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "internal/beast/message.h"
#include "internal/beast/parser.h"
#include "internal/beast/stream.h"
#include "internal/common/error.h"
#include "internal/common/time.h"

namespace corvane::modes {
class Decoder;
struct Aircraft;
}  // namespace corvane::modes

namespace corvane::feedprobe {

struct Config {
  std::string TCPAddress;
  std::string FilePath;
  bool Verbose = false;
  int64_t Count = 0;
};

struct Stats {
  int64_t totalMessages = 0;
  int64_t validMessages = 0;
  std::set<uint32_t> aircraftSeen;  // addresses of the frames that decoded
  common::Time startTime;
};

class BeastDumper {
 public:
  BeastDumper(Config config, std::ostream& out);
  ~BeastDumper();

  // Banner, input, header, read loop. An error when the input cannot be
  // opened, or when the stream itself broke (after the statistics).
  common::Error Run();

 private:
  common::Result<std::unique_ptr<beast::ByteStream>> connectTCP();
  common::Result<std::unique_ptr<beast::ByteStream>> openFile();
  common::Error parseMessages();
  void displayMessage(const beast::Message& msg);
  void decodeAndDisplay(const beast::Message& msg);
  void displayVerboseInfo(const beast::Message& msg, const modes::Aircraft& aircraft);
  void displayStatistics();

  Config config_;
  std::ostream& out_;
  std::unique_ptr<beast::Parser> parser_;
  std::unique_ptr<modes::Decoder> decoder_;
  Stats stats_;
};

std::unique_ptr<BeastDumper> NewBeastDumper(Config config, std::ostream& out);

}  // namespace corvane::feedprobe
