// feedprobe as a process: fixture streams, whole outputs (clock columns masked).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/beast_writer.h"
#include "tests/support/process.h"
#include "tests/support/tcp_server.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the feedprobe program on small Beast streams and compares its exit status, standard output
// and standard error with expected text. Frames are built in memory, then written to a temporary
// file or served by a local TCP server, and the program gets the path or address as an option.
// Output passes through a mask that replaces clock-dependent text before it is compared with a
// banner, rows and statistics put together here. Tests on real recordings read them from a
// configured directory and are skipped when a file is not there.
const std::string kBin = FEEDPROBE_BIN;

// Masks what depends on the clock: the Time column, the duration and the rate.
std::string Mask(std::string s) {
  // Anchored to the start of a line, so a time elsewhere is left alone; $1 puts the matched
  // newline back. "12:34:56 4840D6" becomes "HH:MM:SS 4840D6".
  s = std::regex_replace(s, std::regex(R"((^|\n)\d\d:\d\d:\d\d )"), "$1HH:MM:SS ");
  // Accepts whole units only, such as 1m5s. A fraction would leave a remainder behind the D and
  // fail an exact comparison.
  s = std::regex_replace(s, std::regex(R"(Duration: [0-9hms]+)"), "Duration: D");
  s = std::regex_replace(s, std::regex(R"(Message rate: [0-9.]+ msg/sec)"), "Message rate: R msg/sec");
  s = std::regex_replace(s, std::regex(R"(Timestamp: \d\d:\d\d:\d\d\.\d\d\d)"), "Timestamp: T");
  return s;
}

// The string is built from a range rather than a C string, so zero bytes inside frames reach the
// file.
std::string Fixture(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = TempPath(name);
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// A type 1 frame carries two payload bytes. The timestamp is fixed because no expected output
// depends on it.
std::vector<uint8_t> ModeAC(uint8_t signal, uint8_t a, uint8_t b) { return BeastFrame('1', 0x123456, signal, {a, b}); }

const std::string kHeader =
    "Time     ICAO   Type         Signal   Data       Len    Decoded\n" + std::string(72, '-') + "\n";

// `size` is the raw file size, including escape bytes and any cut frame. The limit line appears
// only for a positive count, so zero and negative counts share one banner.
std::string Banner(const std::string& path, size_t size, bool verbose, int64_t count = 0) {
  std::string s = "Beast Data Dumper\n=================\n\nFile size: " + std::to_string(size) +
                  " bytes\nReading file: " + path + "\nVerbose mode: " + (verbose ? "true" : "false") + "\n";
  if (count > 0) s += "Message limit: " + std::to_string(count) + "\n";
  return s + "\nStarting Beast data parsing...\n" + kHeader;
}

// Contains the path the program was started with, so kBin has to be defined above it: globals in
// one source file are initialised from top to bottom.
const std::string kUsage = "Usage: " + kBin +
                           " [options]\n\nBeast format ADS-B data parser and console dumper\n\nOptions:\n"
                           "  -count int\n    \tMaximum messages to process (0 = unlimited)\n"
                           "  -file string\n    \tFile path for Beast data\n"
                           "  -tcp string\n    \tTCP address for Beast stream (e.g., localhost:30005)\n"
                           "  -verbose\n    \tEnable verbose output\n"
                           "\nExamples:\n"
                           "  " +
                           kBin +
                           " -tcp receiver.local:30005\n"
                           "  " +
                           kBin +
                           " -file beast.test\n"
                           "  " +
                           kBin + " -tcp localhost:30005 -verbose -count 100\n";

// Status 0 is for help, 1 for a missing or contradictory input choice, and 2 for an option that
// cannot be parsed. Usage goes to standard error in all these cases, even for help. The named
// inputs need not exist, as the run ends before opening them.
TEST(FeedprobeTest, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, "Error: Must specify either -tcp or -file\n" + kUsage},
      {{"-tcp", "a:1", "-file", "b"}, 1, "Error: Cannot specify both -tcp and -file\n" + kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-count", "ten", "-file", "x"}, 2, "invalid value \"ten\" for flag -count: parse error\n" + kUsage},
      {{"-verbose=maybe"}, 2, "invalid boolean value \"maybe\" for -verbose: parse error\n" + kUsage},
  };
  for (const Case& c : cases) {
    auto r = RunProcess(kBin, c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST(FeedprobeTest, EmptyFile) {
  std::string path = Fixture("empty.beast", {});
  auto r = RunProcess(kBin, {"-file", path});
  // No data is not an error. With no messages the statistics also leave out the rate line and the
  // list of aircraft.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Mask(r.out), Banner(path, 0, false) +
                             "\nEnd of data reached\n\nStatistics:\n===========\nTotal messages: 0\n"
                             "Valid messages: 0\nUnique aircraft: 0\nDuration: D\n");
}

TEST(FeedprobeTest, ModeACRowsAndCutFrame) {
  std::vector<uint8_t> bytes;
  Append(bytes, ModeAC(0, 0x10, 0x24));
  Append(bytes, ModeAC(255, 0x1A, 0x05));  // escaped payload byte
  // The last payload byte is 0x00, which needs no escape, so dropping one byte removes exactly
  // that one. In the Beast layout the three frames take 11, 12 (doubled 0x1A) and 10 bytes, 33 in
  // all.
  std::vector<uint8_t> cut = ModeAC(51, 0x77, 0x00);
  cut.resize(cut.size() - 1);  // ends inside the payload
  Append(bytes, cut);
  std::string path = Fixture("modeac.beast", bytes);
  // The level is 20·log10(signal / 255): 255 gives 0.0, while 0, which has no logarithm, is shown
  // as -50.0. The doubled 0x1A comes back as one byte, so the length is still 2.
  const std::string rows =
      "HH:MM:SS ------ Mode A/C      -50.0   1024       2      \n"
      "HH:MM:SS ------ Mode A/C        0.0   1A05       2      \n";
  const std::string stats =
      "\nStatistics:\n===========\nTotal messages: 2\nValid messages: 2\nUnique aircraft: 0\n"
      "Duration: D\nMessage rate: R msg/sec\n";
  // The cut frame gets no row and is not counted in either mode. Only the verbose run says why
  // reading stopped, and both still end with status 0.
  auto quiet = RunProcess(kBin, {"-file", path});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(Mask(quiet.out), Banner(path, bytes.size(), false) + rows + "\nEnd of data reached\n" + stats);
  auto verbose = RunProcess(kBin, {"-file", path, "-verbose"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(Mask(verbose.out),
            Banner(path, bytes.size(), true) + rows + "Parse error: unexpected EOF\n\nEnd of data reached\n" + stats);
}

TEST(FeedprobeTest, CountLimitsRowsAndIgnoresNegative) {
  std::vector<uint8_t> bytes;
  // The loop index becomes the second payload byte, so the rows read 1000, 1001, 1002 and show
  // that the first three frames were taken, in order.
  for (int i = 0; i < 10; ++i) Append(bytes, ModeAC(0, 0x10, static_cast<uint8_t>(i)));
  std::string path = Fixture("ten.beast", bytes);
  auto r = RunProcess(kBin, {"-count", "3", "-file", path});
  EXPECT_EQ(r.status, 0);
  std::string rows;
  for (int i = 0; i < 3; ++i)
    rows += "HH:MM:SS ------ Mode A/C      -50.0   100" + std::to_string(i) + "       2      \n";
  // The limit message takes the place of "End of data reached", as seven frames are still unread.
  EXPECT_EQ(Mask(r.out), Banner(path, bytes.size(), false, 3) + rows +
                             "\nReached message limit of 3\n\nStatistics:\n===========\nTotal messages: 3\n"
                             "Valid messages: 3\nUnique aircraft: 0\nDuration: D\nMessage rate: R msg/sec\n");
  // A negative limit behaves like none: no limit line, and all ten frames are read.
  auto all = RunProcess(kBin, {"-count=-1", "-file", path});
  EXPECT_EQ(all.out.find("Message limit"), std::string::npos);
  EXPECT_NE(all.out.find("Total messages: 10\n"), std::string::npos);
}

TEST(FeedprobeTest, ModeSFixedColumnsAndAircraftSeen) {
  std::vector<uint8_t> bytes;
  // Type 3 holds 14 bytes and type 2 holds 7. The address in these frames is in bytes two to four,
  // as in 8D 4840D6.
  Append(bytes, BeastFrame('3', 1, 128, FromHex("8D4840D6202CC371C32CE0576098")));
  Append(bytes, BeastFrame('2', 2, 51, FromHex("5F4001594B0FBB")));
  // A corrupted all-call reply: shown, but its address is not counted.
  Append(bytes, BeastFrame('2', 3, 51, FromHex("5D1234564B0FBB")));
  std::string path = Fixture("modes.beast", bytes);
  auto r = RunProcess(kBin, {"-file", path});
  EXPECT_EQ(r.status, 0);
  std::string out = Mask(r.out);
  // The data column shows the first four bytes and an ellipsis, while the length column gives the
  // full payload. Signal 128 gives 20·log10(128 / 255), about -5.99, shown as -6.0.
  EXPECT_NE(out.find("HH:MM:SS 4840D6 Mode S Long    -6.0   8D4840D6... 14     "), std::string::npos) << out;
  EXPECT_NE(out.find("HH:MM:SS 400159 Mode S        -14.0   5F400159... 7      "), std::string::npos) << out;
  EXPECT_NE(out.find("HH:MM:SS 123456 Mode S        -14.0   5D123456... 7      (decode failed)"), std::string::npos)
      << out;
  // Three addresses have rows but only two are counted. The list is sorted, so 400159 comes before
  // 4840D6 although it was heard later.
  EXPECT_NE(out.find("Unique aircraft: 2\n"), std::string::npos);
  EXPECT_NE(out.find("\nAircraft seen:\n  400159\n  4840D6\n"), std::string::npos) << out;
}

TEST(FeedprobeTest, ParityAddressesShownAndMarkedUntilVerified) {
  // A DF4 of 4840D6 before any checked frame of it: the address recovered
  // from the parity, marked, refused by the decoder and not counted. After
  // the all-call reply (DF11, interrogator code 0) it is verified. A DF20
  // whose parity gives an address never heard stays marked.
  std::vector<uint8_t> bytes;
  // The altitude field 0x0510 holds 320 once its two flag bits are taken out, and 320 × 25 - 1000
  // = 7000 ft.
  Append(bytes, BeastFrame('2', 1, 51, FromHex("20000510FEFDD1")));  // DF4 7000 ft, 4840D6
  Append(bytes, BeastFrame('2', 2, 51, FromHex("5D4840D6F8740F")));  // DF11 4840D6
  // The same bytes as the first frame: only the all-call reply in between makes this one decode.
  Append(bytes, BeastFrame('2', 3, 51, FromHex("20000510FEFDD1")));
  Append(bytes, BeastFrame('3', 4, 51, FromHex("A00015B7C26E1370AA00005DD34A")));  // DF20 of 4D010D
  std::string path = Fixture("parity.beast", bytes);
  auto r = RunProcess(kBin, {"-file", path});
  EXPECT_EQ(r.status, 0);
  // The question mark makes a row one character wider instead of using up padding. "Valid
  // messages" counts refused frames too, so it is 4 here with a single aircraft counted.
  EXPECT_EQ(Mask(r.out), Banner(path, bytes.size(), false) +
                             "HH:MM:SS 4840D6? Mode S        -14.0   20000510... 7      (decode failed)\n"
                             "HH:MM:SS 4840D6 Mode S        -14.0   5D4840D6... 7      (no data decoded)\n"
                             "HH:MM:SS 4840D6 Mode S        -14.0   20000510... 7      ALT:7000ft\n"
                             "HH:MM:SS 4D010D? Mode S Long   -14.0   A00015B7... 14     (decode failed)\n"
                             "\nEnd of data reached\n\nStatistics:\n===========\nTotal messages: 4\n"
                             "Valid messages: 4\nUnique aircraft: 1\nDuration: D\nMessage rate: R msg/sec\n"
                             "\nAircraft seen:\n  4840D6\n");
  auto verbose = RunProcess(kBin, {"-verbose", "-file", path});
  EXPECT_NE(
      verbose.out.find("Decode error: unverified address: not heard in a frame with a checked parity within 60 s\n"),
      std::string::npos)
      << verbose.out;
}

TEST(FeedprobeTest, DecodedColumnAndVerboseBlock) {
  std::vector<uint8_t> bytes;
  Append(bytes, BeastFrame('3', 1, 255, FromHex("8D4840D6202CC371C32CE0576098")));  // identification
  Append(bytes, BeastFrame('2', 2, 51, FromHex("5F4001594B0FBB")));                 // all-call reply
  // Differs from the first frame only in its last byte, 99 for 98. Its address was already counted
  // there, so the total of two aircraft does not show whether this frame adds one.
  Append(bytes, BeastFrame('3', 3, 128, FromHex("8D4840D6202CC371C32CE0576099")));  // parity broken
  std::string path = Fixture("decoded.beast", bytes);
  auto quiet = RunProcess(kBin, {"-file", path});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(Mask(quiet.out), Banner(path, bytes.size(), false) +
                                 "HH:MM:SS 4840D6 Mode S Long     0.0   8D4840D6... 14     CS:KLM1023 \n"
                                 "HH:MM:SS 400159 Mode S        -14.0   5F400159... 7      (no data decoded)\n"
                                 "HH:MM:SS 4840D6 Mode S Long    -6.0   8D4840D6... 14     (decode failed)\n"
                                 "\nEnd of data reached\n\nStatistics:\n===========\nTotal messages: 3\n"
                                 "Valid messages: 3\nUnique aircraft: 2\nDuration: D\nMessage rate: R msg/sec\n"
                                 "\nAircraft seen:\n  400159\n  4840D6\n");
  // In verbose mode the reason replaces "(decode failed)" and no detail block follows. The block
  // gives the signal to two decimals, -13.98 where the row rounds to -14.0. An all-call reply
  // carries no aircraft data, so that heading stays empty.
  auto verbose = RunProcess(kBin, {"-verbose", "-file", path});
  EXPECT_EQ(verbose.status, 0);
  const std::string out = Mask(verbose.out);
  EXPECT_NE(
      out.find(
          "HH:MM:SS 4840D6 Mode S Long     0.0   8D4840D6... 14     CS:KLM1023 \n"
          "    Message Details:\n"
          "      Raw Data: 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98\n"
          "      Timestamp: T\n"
          "      Signal: 0.00 dBFS\n"
          "    Aircraft Data:\n"
          "      Callsign: KLM1023 \n"
          "      Category: Aircraft\n"
          "\n"
          "HH:MM:SS 400159 Mode S        -14.0   5F400159... 7      (no data decoded)\n"
          "    Message Details:\n"
          "      Raw Data: 5F 40 01 59 4B 0F BB\n"
          "      Timestamp: T\n"
          "      Signal: -13.98 dBFS\n"
          "    Aircraft Data:\n"
          "\n"
          "HH:MM:SS 4840D6 Mode S Long    -6.0   8D4840D6... 14     Decode error: invalid CRC - corrupted message\n"
          "\nEnd of data reached\n"),
      std::string::npos)
      << out;
}

TEST(FeedprobeTest, EveryRecordingDecodes) {
  // Callsigns, altitudes, positions and speeds come out of every recording that carries them.
  struct {
    const char* file;
    // Needles may be prefixes: "ALT:3" matches an altitude that begins with 3, whatever digits
    // follow.
    std::vector<std::string> needles;
    size_t unverified;  // replies whose address no checked frame before them names
  } cases[] = {
      {"adsb_sample.beast", {"CS:EZY85MH", "POS:51.", "ALT:3", "SPD:4", "Unique aircraft: 1\n"}, 0},
      {"short_flights_2025.beast", {"CS:DAL2136", "POS:33.", "ALT:", "SPD:", "HDG:"}, 0},
      {"ulss7_2018.beast", {"CS:", "POS:59.", "POS:60.", "ALT:", "SPD:", "SQ:", "Unique aircraft: 11\n"}, 6},
      // Comm-B replies alone: no checked frame ever vouches for their addresses.
      {"commb_df20.beast", {"Unique aircraft: 0\n"}, 5000},
      {"commb_df21.beast", {"Unique aircraft: 0\n"}, 5000},
      {"ehs_2016_df20.beast", {"Unique aircraft: 0\n"}, 2000},
  };
  for (const auto& c : cases) {
    const std::string path = std::string(CORVANE_REAL_DATA) + "/" + c.file;
    // Skipping leaves the whole test, so the first absent recording also ends the cases after it.
    if (!std::filesystem::exists(path)) GTEST_SKIP();
    auto r = RunProcess(kBin, {"-file", path});
    EXPECT_EQ(r.status, 0) << c.file;
    for (const auto& n : c.needles) EXPECT_NE(r.out.find(n), std::string::npos) << c.file << " lacks " << n;
    auto count = [&](const std::string& needle) {
      size_t n = 0;
      for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1)) ++n;
      return n;
    };
    // Both counts must equal the same number, so a decode failure for another reason, such as a
    // bad checksum, would show up as a difference.
    EXPECT_EQ(count("(decode failed)"), c.unverified) << c.file;
    EXPECT_EQ(count("? Mode S"), c.unverified) << c.file;
  }
}

TEST(FeedprobeTest, TcpReceiver) {
  std::vector<uint8_t> bytes;
  Append(bytes, ModeAC(0, 0x10, 0x24));
  Append(bytes, ModeAC(0, 0x10, 0x25));
  // Sends two complete frames and nothing more. The end of the stream is expected to finish the
  // run as the end of a file does, with status 0.
  TcpServer server([&](int fd) { SendAll(fd, bytes.data(), bytes.size()); });
  auto r = RunProcess(kBin, {"-tcp", server.address()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = Mask(r.out);
  // Compares only what comes before the verbose line. Over TCP the connection messages stand where
  // a file run prints its size and path.
  EXPECT_EQ(out.substr(0, out.find("Verbose")), "Beast Data Dumper\n=================\n\nConnecting to " +
                                                    server.address() + "...\nConnected to: " + server.address() + "\n");
  EXPECT_NE(out.find("------ Mode A/C      -50.0   1025       2      \n\nEnd of data reached\n"), std::string::npos)
      << out;
}

TEST(FeedprobeTest, ConnectionRefused) {
  // The server is opened only to obtain a port and is destroyed at the end of the block, which
  // leaves a port on which nothing listens.
  uint16_t port;
  {
    TcpServer s([](int) {});
    port = s.port();
  }
  auto r = RunProcess(kBin, {"-tcp", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Beast Data Dumper\n=================\n\nConnecting to 127.0.0.1:" + std::to_string(port) + "...\n");
  // Checks the date and time prefix and the fixed words; the reason after the colon comes from the
  // system and is left open.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error: TCP connection failed: )")))
      << r.err;
}

TEST(FeedprobeTest, BrokenStreamEndsTheRun) {
  // A directory opens but every read fails: the run ends with the statistics and an error.
  std::string dir = TempPath("a-directory");
  std::filesystem::create_directory(dir);
  // The 10-second limit turns an endless retry of the failing read into a test failure instead of
  // a hang.
  auto r = RunProcess(kBin, {"-file", dir}, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nStatistics:\n===========\nTotal messages: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(" Error: read: Is a directory"), std::string::npos) << r.err;
}

TEST(FeedprobeTest, MissingFile) {
  auto r = RunProcess(kBin, {"-file", TempPath("nope.beast")});
  EXPECT_EQ(r.status, 1);
  // Just the title is printed, since the file is opened before its size and path are reported.
  EXPECT_EQ(r.out, "Beast Data Dumper\n=================\n\n");
  EXPECT_NE(r.err.find("Error: file open failed: open "), std::string::npos) << r.err;
}

TEST(FeedprobeTest, RealRecordingOneRowPerFrame) {
  const std::string path = std::string(CORVANE_REAL_DATA) + "/ulss7_2018.beast";
  if (!std::filesystem::exists(path)) GTEST_SKIP();
  auto r = RunProcess(kBin, {"-file", path});
  EXPECT_EQ(r.status, 0);
  // Counts all lines, banner and statistics included, so the total must exceed the number of
  // frames. The exact number is checked in the statistics text below.
  size_t rows = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_GT(rows, 13954u);
  EXPECT_NE(r.out.find("Total messages: 13954\nValid messages: 13954\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
