/*
 * Runs one dump from opening the input to the closing statistics. Run picks the input, builds the
 * parser on it and hands over to parseMessages, which reads until the data ends, the stream fails
 * or the message limit is met. A row is written in two steps on the shared output stream:
 * displayMessage prints the fixed columns without a newline, then decodeAndDisplay or a bare
 * newline completes it, so that order must hold.
 */
#include "cmd/feedprobe/dumper.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "cmd/feedprobe/format.h"
#include "internal/beast/tcp.h"

#include "internal/modes/decoder.h"

namespace corvane::feedprobe {

using common::Error;
using common::ErrorKind;
using common::Result;

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);
}

std::unique_ptr<BeastDumper> NewBeastDumper(Config config, std::ostream& out) {
  return std::make_unique<BeastDumper>(std::move(config), out);
}

// The output stream is held by reference and also given to the decoder, so it must outlive the
// dumper.
BeastDumper::BeastDumper(Config config, std::ostream& out) : config_(std::move(config)), out_(out) {
  decoder_ = modes::NewDecoder(0.0, 0.0);
  decoder_->SetConsole(&out_);
  stats_.startTime = common::Time::Now();
}

// Defined here because the header only forward-declares modes::Decoder, and the unique_ptr needs
// the complete type to delete it.
BeastDumper::~BeastDumper() = default;

Error BeastDumper::Run() {
  out_ << "Beast Data Dumper\n=================\n\n" << std::flush;
  // A placeholder: both branches below replace it before it is read.
  Result<std::unique_ptr<beast::ByteStream>> input = Error::New("no input");
  // The address wins when both are set; the file path is used only when the address is empty.
  if (!config_.TCPAddress.empty()) {
    input = connectTCP();
    if (!input) return Error::Wrap("TCP connection failed: ", input.error());
    out_ << fmt::format("Connected to: {}\n", config_.TCPAddress);
  } else {
    input = openFile();
    if (!input) return Error::Wrap("file open failed: ", input.error());
    out_ << fmt::format("Reading file: {}\n", config_.FilePath);
  }
  // The input closes when `input` goes out of scope, whichever way Run returns.
  parser_ = std::make_unique<beast::Parser>(**input, "feedprobe", beast::ReaderMode::kDump);
  out_ << fmt::format("Verbose mode: {}\n", config_.Verbose ? "true" : "false");
  if (config_.Count > 0) out_ << fmt::format("Message limit: {}\n", config_.Count);
  out_ << "\nStarting Beast data parsing...\n";
  out_ << fmt::format("{:<8} {:<6} {:<12} {:<8} {:<10} {:<6} {}\n", "Time", "ICAO", "Type", "Signal", "Data", "Len",
                      "Decoded");
  out_ << std::string(72, '-') << '\n' << std::flush;
  Error err = parseMessages();
  // The parser was built on the stream owned by the local `input`, but parser_ is a member and
  // would outlive it, so it goes first.
  parser_.reset();
  return err;
}

Result<std::unique_ptr<beast::ByteStream>> BeastDumper::connectTCP() {
  // Flushed before the dial, which may block for up to kConnectTimeout.
  out_ << fmt::format("Connecting to {}...\n", config_.TCPAddress) << std::flush;
  auto conn = beast::DialTCP(config_.TCPAddress, kConnectTimeout);
  if (!conn) return conn.error();
  // Ownership passes to Run under the base type, so both kinds of input are handled alike from
  // there.
  return std::unique_ptr<beast::ByteStream>(std::move(*conn));
}

Result<std::unique_ptr<beast::ByteStream>> BeastDumper::openFile() {
  auto file = beast::FileStream::Open(config_.FilePath);
  if (!file) return file.error();
  auto size = (*file)->Size();
  if (!size) return size.error();  // the file closes with `file`
  out_ << fmt::format("File size: {} bytes\n", *size);
  return std::unique_ptr<beast::ByteStream>(std::move(*file));
}

Error BeastDumper::parseMessages() {
  // A Count below 1 means no limit. Failed reads don't use it up, since they leave the iteration
  // before totalMessages grows: with a Count of 3, three messages are shown however many reads
  // failed in between.
  while (config_.Count < 1 || stats_.totalMessages < config_.Count) {
    auto msg = parser_->ReadMessage();
    if (!msg) {
      const Error& err = msg.error();
      if (err.kind() == ErrorKind::kEndOfStream) {
        out_ << "\nEnd of data reached\n";
        displayStatistics();
        return {};
      }
      if (err.kind() != ErrorKind::kUnexpectedEOF) {
        // The stream itself failed (a reset connection, a directory as the
        // file): every later read would fail too, so the run ends here.
        displayStatistics();
        return err;
      }
      // Only kUnexpectedEOF gets this far. That read is dropped, silently unless verbose, and the
      // loop reads again.
      if (config_.Verbose) out_ << fmt::format("Parse error: {}\n", err.message()) << std::flush;
      continue;
    }
    stats_.totalMessages++;
    displayMessage(*msg);
    if (msg->Type == beast::kTypeModeSShort || msg->Type == beast::kTypeModeSLong) {
      decodeAndDisplay(*msg);
    } else {
      // Other types are not decoded, so the row ends after the fixed columns.
      out_ << '\n';
    }
    // Flushed per message, so rows from a slow live feed show as they arrive.
    out_ << std::flush;
    stats_.validMessages++;
  }
  // Reached only with a limit set, as the loop condition otherwise stays true.
  out_ << fmt::format("\nReached message limit of {}\n", config_.Count);
  displayStatistics();
  return {};
}

// The column widths match the header printed in Run; change them together.
void BeastDumper::displayMessage(const beast::Message& msg) {
  // Replies that overlay the address on the parity show the recovered one,
  // with a "?" while no checked frame has vouched for it. Only addresses the
  // decoder accepts count as aircraft seen (decodeAndDisplay).
  std::string icao = "------";
  if (msg.Type == beast::kTypeModeSShort || msg.Type == beast::kTypeModeSLong) {
    // Asked before decodeAndDisplay passes the frame to Decode, so the "?" can't depend on this
    // frame's own decoding.
    if (auto addr = decoder_->Address(msg)) {
      icao = fmt::format("{:06X}{}", addr->icao, addr->fromParity && !addr->verified ? "?" : "");
    }
  }
  // The signal is right-aligned to six characters first, then padded to eight, which lines up the
  // decimal points: -12.3 becomes " -12.3" plus two spaces.
  out_ << fmt::format("{:<8} {:<6} {:<12} {:<8} {:<10} {:<6} ", common::FormatLocalHMS(msg.ReceivedAt.wall), icao,
                      formatMessageType(msg.Type), fmt::format("{:6.1f}", msg.GetSignalStrength()),
                      formatDataPreview(msg.Data), msg.Data.size());
}

}  // namespace corvane::feedprobe
