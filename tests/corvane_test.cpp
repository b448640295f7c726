// corvane as a process: start-up lines, configuration file, a port in use,
// orderly shutdown on SIGTERM, -h and a bad option.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/scratch_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Process;
namespace rawhttp = testing::rawhttp;

#ifndef CORVANE_BIN
// Fallback that lets the tests compile when the build passes no program path; SetUp then skips
// each test instead of trying to run one.
#define CORVANE_BIN ""
#endif

// Runs each test in an empty working directory, so no config.json of the
// build tree is found by the search.
class CorvaneTest : public testing::InScratchDir {
 protected:
  CorvaneTest() : InScratchDir("cwd") {}
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so neither the base SetUp nor the test body runs.
    if (std::string(CORVANE_BIN).empty()) GTEST_SKIP() << "corvane is not built";
    InScratchDir::SetUp();
  }

  // Inside the class this name hides the namespace function, so the call must stay qualified; a
  // plain Serving(port) would call itself without end.
  static bool Serving(uint16_t port) { return testing::Serving(port); }

  // A receiver address where nothing listens: connects fail at once.
  static std::string DeadReceiver() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }
};

// The line of `text` that contains `needle`, or "".
std::string LineWith(const std::string& text, const std::string& needle) {
  // Only the first match counts. For "ab\ncd\n" and needle "d", the match is at 4, the line starts
  // at 3 and the result is "cd", without its newline.
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // On a last line with no newline, find gives npos; the length is then huge and substr cuts it at
  // the end of the text.
  return text.substr(start, text.find('\n', at) - start);
}

// True when `line` begins with the log's date and time ("2006/01/02
// 15:04:05 ", with six more digits after a point when `micros`) and then
// `rest`.
bool LogLine(const std::string& line, bool micros, const std::string& rest) {
  // A 'd' stands for any digit and every other character for itself, the closing space included:
  // 20 characters, or 27 with microseconds. The two shapes exclude each other, since index 19 is a
  // space in one and a point in the other.
  const std::string shape = micros ? "dddd/dd/dd dd:dd:dd.dddddd " : "dddd/dd/dd dd:dd:dd ";
  // Keeps line[i] and the compare below in range. It also turns the "" that LineWith gives for a
  // missing line into false.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes
    // outside ASCII may have.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  // Compares to the end of the line, so extra text after `rest` fails too.
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

// Lines of `text` in order, each found after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const auto& line : lines) {
    size_t at = text.find(line, pos);
    // This ASSERT leaves only the helper: the calling test is marked failed but carries on with
    // its next statement.
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << text;
    // Moves past the whole match, so two entries cannot share a character. After an entry ending
    // in "\n", one starting with "\n" needs a second newline, that is, an empty line.
    pos = at + line.size();
  }
}

TEST_F(CorvaneTest, DefaultsStartUpLinesAndShutdownOnSigterm) {
  if (testing::PortInUse(8080)) GTEST_SKIP() << "port 8080 is in use here";
  Process p(CORVANE_BIN, {});
  ASSERT_TRUE(p.WaitForOutput("Starting Corvane server on :8080\n", milliseconds(10000)));
  // The start-up line does not prove that the port was bound, as another process can take it after
  // the check above. The wait for the error text is reached only when nothing serves.
  if (!Serving(8080) && p.WaitForOutput("Address already in use", milliseconds(100), true)) {
    GTEST_SKIP() << "port 8080 was taken meanwhile";
  }
  ASSERT_TRUE(Serving(8080));
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  ExpectInOrder(r.out, {"Added source: Default Receiver (default) at localhost:30005\n",
                        "Origin: Default Origin at 51.4700°, -0.4600°\n"});
  // Every call searches from the start of the output, so the repeated origin line ties this pair
  // to the one before.
  ExpectInOrder(r.out, {"Origin: Default Origin at 51.4700°, -0.4600°\n", "Starting Corvane server on :8080\n"});
  ExpectInOrder(r.out, {"Starting Corvane server on :8080\n", "\nShutting down...\n", "Shutdown complete\n"});
  // An empty line comes before "Shutting down...", whichever line came last before it.
  EXPECT_NE(r.out.find("\n\nShutting down...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Server error:"), std::string::npos) << r.err;
}

TEST_F(CorvaneTest, ConfigFileOnPort9000) {
  if (testing::PortInUse(9000)) GTEST_SKIP() << "port 9000 is in use here";
  const std::string rx = DeadReceiver();
  // Splits "host:port" at its colon; the port goes into the JSON unquoted, as a number.
  const std::string host = rx.substr(0, rx.find(':')), port = rx.substr(rx.find(':') + 1);
  testing::WriteFile((dir_ / "corvane.json").string(),
                     R"({"server": {"port": 9000}, "sources": [
                       {"id": "roof", "name": "Roof", "host": ")" +
                         host + R"(", "port": )" + port +
                         R"(, "latitude": 52.0, "longitude": 4.0, "enabled": true},
                       {"id": "off", "name": "Off", "host": "127.0.0.1", "port": 1, "enabled": false}]})");
  // No -config is given, so the file has to be found by its name in the working directory.
  Process p(CORVANE_BIN, {});
  ASSERT_TRUE(p.WaitForOutput("Starting Corvane server on :9000\n", milliseconds(10000)));
  if (!Serving(9000) && p.WaitForOutput("Address already in use", milliseconds(100), true)) {
    GTEST_SKIP() << "port 9000 was taken meanwhile";
  }
  ASSERT_TRUE(Serving(9000));
  auto sources = rawhttp::Get(9000, "/api/sources");
  ASSERT_TRUE(sources);
  EXPECT_NE(sources->body.find("\"id\":\"roof\""), std::string::npos) << sources->body;
  EXPECT_EQ(sources->body.find("\"id\":\"off\""), std::string::npos) << sources->body;
  auto origin = rawhttp::Get(9000, "/api/origin");
  ASSERT_TRUE(origin);
  // Roof is the only enabled source, so the calculated origin equals its own coordinates. The body
  // is compared whole, with its final newline.
  EXPECT_EQ(origin->body, "{\"latitude\":52,\"longitude\":4,\"name\":\"Calculated Origin\"}\n");
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  EXPECT_EQ(r.status, 0);
  ExpectInOrder(r.out, {"Loaded config from corvane.json\n", "Added source: Roof (roof) at " + rx + "\n",
                        "Origin: Calculated Origin at 52.0000°, 4.0000°\n"});
  EXPECT_EQ(r.out.find("Added source: Off"), std::string::npos) << r.out;
}

TEST_F(CorvaneTest, PortInUseIsAServerErrorWithStatus1) {
  uint16_t busy = 0;
  // The socket must stay open until the process has ended, or the port would be free again and the
  // bind could succeed.
  const int fd = testing::ListenLoopback(4, &busy);
  ASSERT_GE(fd, 0);

  Process p(CORVANE_BIN, {"-server", ":" + std::to_string(busy), "-sources", "rx:Rx:" + DeadReceiver()});
  auto r = p.Wait(milliseconds(20000));
  ::close(fd);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(LogLine(LineWith(r.err, "Server error:"), false,
                      "Server error: listen tcp :" + std::to_string(busy) + ": bind: Address already in use"))
      << r.err;
  // A failed bind must end the program without passing through the orderly shutdown.
  EXPECT_EQ(r.out.find("Shutting down"), std::string::npos) << r.out;
}

TEST_F(CorvaneTest, SigtermWithReceiversDownShutsDownPromptly) {
  const uint16_t web = testing::FreePort();
  // Both option spellings are covered here: one dash with "=value", and two dashes with the value
  // as the next argument.
  Process p(CORVANE_BIN,
            {"-server=:" + std::to_string(web), "--sources", "a:A:" + DeadReceiver() + ",b:B:" + DeadReceiver()});
  ASSERT_TRUE(p.WaitForOutput("Starting Corvane server on :" + std::to_string(web) + "\n", milliseconds(10000)));
  ASSERT_TRUE(Serving(web));
  // An idle keep-alive connection does not hold the shutdown up.
  rawhttp::Conn idle(web);
  ASSERT_TRUE(idle.SendRequest("GET", "/api/aircraft"));
  // Reading the answer to its end leaves the connection open with no request in progress, which is
  // the idle state wanted.
  ASSERT_TRUE(idle.Read());

  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  ExpectInOrder(r.out, {"\n\nShutting down...\n", "Shutdown complete\n"});
  EXPECT_EQ(r.err.find("Server error"), std::string::npos) << r.err;
  EXPECT_TRUE(idle.WaitClosed(milliseconds(1000)));
  // The time is only printed; the limit that can fail the test is the one given to Wait.
  std::cout << "shutdown took " << took.count() << " ms\n";
}

TEST_F(CorvaneTest, SecondSignalDuringShutdownChangesNothing) {
  const uint16_t web = testing::FreePort();
  Process p(CORVANE_BIN, {"-server", ":" + std::to_string(web), "-sources", "a:A:" + DeadReceiver()});
  // Signals go out only once the server answers; one arriving before the program handles it would
  // kill the process by default.
  ASSERT_TRUE(Serving(web));
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  auto r = p.Wait(milliseconds(20000));
  EXPECT_EQ(r.status, 0);
  ExpectInOrder(r.out, {"Shutting down...\n", "Shutdown complete\n"});
  // Looks for a second announcement from one character past the first. If there is no first, npos
  // + 1 wraps to 0 and this check passes, but the one above has already failed.
  EXPECT_EQ(r.out.find("Shutting down...", r.out.find("Shutting down...") + 1), std::string::npos);
}

std::string Usage() {
  // The text starts with the program path exactly as it was launched. It is compared whole, so a
  // new option or a changed default must be entered here too.
  return std::string("Usage of ") + CORVANE_BIN +
         ":\n"
         "  -config string\n"
         "    \tConfiguration file path\n"
         "  -server string\n"
         "    \tServer address (default \":8080\")\n"
         "  -sources string\n"
         "    \tComma-separated list of Beast sources (id:name:host:port:lat:lon)\n"
         "  -verbose\n"
         "    \tEnable verbose logging\n";
}

TEST_F(CorvaneTest, HelpAndBadOptions) {
  for (const char* help : {"-h", "-help", "--help"}) {
    Process p(CORVANE_BIN, {help});
    auto r = p.Wait(milliseconds(10000));
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, Usage()) << help;
    EXPECT_EQ(r.out, "") << help;
  }
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  for (const Case& c : {
           // One case each for an unknown option, a value that is not a boolean, and an option
           // that ends the command line without its value.
           Case{{"-bogus"}, "flag provided but not defined: -bogus\n"},
           Case{{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error\n"},
           Case{{"-config"}, "flag needs an argument: -config\n"},
       }) {
    Process p(CORVANE_BIN, c.args);
    auto r = p.Wait(milliseconds(10000));
    // Status 2 marks a bad command line, as against 1 for failures at run time and 0 for requested
    // help.
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.complaint + Usage()) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(CorvaneTest, VerboseAddsMicrosecondsAfterTheConfiguration) {
  // A configuration that does not parse ends the program before -verbose
  // takes effect: its line has whole seconds.
  testing::WriteFile((dir_ / "bad.json").string(), R"({"server": {"port": "x"}})");
  Process bad(CORVANE_BIN, {"-verbose", "-config", "bad.json", "-sources", "rx:Rx:" + DeadReceiver()});
  auto b = bad.Wait(milliseconds(20000));
  EXPECT_EQ(b.status, 1);
  EXPECT_TRUE(LogLine(LineWith(b.err, "Failed to parse config file: "), false,
                      "Failed to parse config file: json: cannot unmarshal string into field server.port of type int"))
      << b.err;

  uint16_t busy = 0;
  const int fd = testing::ListenLoopback(4, &busy);
  ASSERT_GE(fd, 0);
  // Here the configuration is accepted and the failure comes later, at the listen step, so the
  // same kind of error line must now carry microseconds.
  Process p(CORVANE_BIN, {"-verbose", "-server", ":" + std::to_string(busy), "-sources", "rx:Rx:" + DeadReceiver()});
  auto r = p.Wait(milliseconds(20000));
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(LogLine(LineWith(r.err, "Server error:"), true,
                      "Server error: listen tcp :" + std::to_string(busy) + ": bind: Address already in use"))
      << r.err;
}

}  // namespace
}  // namespace corvane
