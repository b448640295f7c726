/*
 * Checks the configuration loader from the outside: files are written to a scratch directory,
 * loadConfig runs with option values, and the resulting record, the error and the captured output
 * are compared with a table. Each row states its expected record as a change to the built-in
 * defaults, or the status and message that end the program. Rows share one fixture, so the loop
 * empties the directory before each of them. Two smaller tests call calculateDefaultOrigin and
 * decodeConfigJSON directly, without files.
 */
#include "cmd/corvane/config.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// The values are positional: ID, name, host, port, latitude, longitude, altitude, enabled. Later
// members such as Listen keep their own defaults, so rows that need them set them by name.
SourceConfig Default() { return {"default", "Default Receiver", "localhost", 30005, 0, 0, 0, true}; }
OriginConfig DefaultOrigin() { return {51.47, -0.46, "Default Origin"}; }

// "2006/01/02 15:04:05 " in front: the log line's date and time.
bool LogPrefixed(const std::string& line) {
  // A 'd' stands for one digit and every other character for itself, 20 characters in all with the
  // closing blank.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The loop below indexes the line by the shape's length, so a shorter line has to be turned away
  // first.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

// What the loader gives with no file and no options. A bare Config{} is not the same: it has no
// sources and an origin without this name, since the loader fills in both at the end.
Config Defaults() {
  Config c;
  c.Sources = {Default()};
  c.Origin = DefaultOrigin();
  return c;
}

// Text for failure messages only; the comparison itself uses operator==. Fields such as
// BeastOutPort and MaxAircraft are not printed, so if "got" and "want" look alike, the difference
// lies in one of those.
std::string Describe(const Config& c) {
  std::string s = "server{" + c.Server.Host + ":" + std::to_string(c.Server.Port) + "} sources[";
  for (const auto& x : c.Sources) {
    s += "{" + x.ID + "," + x.Name + "," + x.Host + "," + std::to_string(x.Port) + "," + std::to_string(x.Latitude) +
         "," + std::to_string(x.Longitude) + "," + std::to_string(x.Altitude) + "," + (x.Enabled ? "on" : "off") +
         (x.Listen ? ",listen" : "") + "}";
  }
  s += "] settings{" + std::to_string(c.Settings.HistoryLimit) + "," + std::to_string(c.Settings.StaleTimeout) + "," +
       std::to_string(c.Settings.UpdateRate) + "} origin{" + std::to_string(c.Origin.Latitude) + "," +
       std::to_string(c.Origin.Longitude) + "," + c.Origin.Name + "}";
  return s;
}

// Each case runs in a fresh working directory holding its files; the third
// search place is a file there too, standing in for /etc/corvane.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is remembered before the move, as TearDown and the table loop both have to
    // return to it.
    old_ = fs::current_path();
    // The process id keeps test processes that run at the same time out of each other's files.
    // Leftovers under the same name are removed before the directory is made.
    dir_ = fs::temp_directory_path() / ("corvane-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out first, so that the process is not left standing in a directory that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& text) {
    // Creating the parents also lets a row put a directory where a file is expected: the name
    // "config.json/x" turns config.json into a directory.
    fs::create_directories((dir_ / name).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the loader runs.
    std::ofstream(dir_ / name) << text;
  }
  std::vector<std::string> Search() const {
    // The first two are relative and depend on the working directory set by the fixture. The third
    // is absolute, and the "Loaded config from" line shows it that way.
    return {"config.json", "corvane.json", (dir_ / "etc/corvane/config.json").string()};
  }

  // All that one loader call leaves behind: the record, both output streams and the error. The
  // record means nothing when the error has a status.
  struct Outcome {
    Config cfg;
    std::string out, err;
    ConfigError error;
  };
  Outcome Load(const std::string& config, const std::string& server, const std::string& sources) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    // The error goes to a variable, so a refused configuration comes back as data that the table
    // can compare.
    o.cfg = loadConfig(config, server, sources, Search(), &o.error);
    std::fflush(stdout);
    // Both captures are ended on every call, because GoogleTest allows one capture per stream at a
    // time and the next row starts new ones.
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  fs::path old_, dir_;
};

// One row of the table. `files` maps a path below the scratch directory to its text, and the three
// option strings are passed on as given. When `status` is not 0, `want` is not looked at and
// `err_part` has to equal the whole message.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string config;   // -config
  std::string server;   // -server
  std::string sources;  // -sources
  Config want;
  std::string out;       // standard output, exactly
  std::string err_part;  // a part of standard error, or "" for none at all; with `status`, the error's message
  int status = 0;        // of the error that ends the program; 0 for none
};

// A case whose configuration ends the program with `status` and `message`.
Case Refused(const char* name, std::map<std::string, std::string> files, std::string config, std::string server,
             std::string sources, int status, std::string message, std::string out = "") {
  // The expected record stays empty, because the loop skips that comparison for a refused row.
  return Case{name,
              std::move(files),
              std::move(config),
              std::move(server),
              std::move(sources),
              {},
              std::move(out),
              std::move(message),
              status};
}

// The value is put in exactly as typed, blanks and signs included, so the message must echo the
// option unchanged.
std::string ServerComplaint(const std::string& value) {
  return "invalid value \"" + value +
         "\" for flag -server: want HOST:PORT, [IPv6]:PORT or :PORT with a port from 1 to 65535";
}

// The callback edits a fresh copy of the defaults, so a row names only what differs. A row that
// gives positioned sources also has to set Origin, as the default one would no longer match.
Config With(std::function<void(Config&)> f) {
  Config c = Defaults();
  f(c);
  return c;
}

// The table is built inside the test body because one row uses dir_, which has no value until
// SetUp has run.
TEST_F(LoadConfigTest, Table) {
  // Shared by the rows on the mean origin and on the order of file and option sources. The first
  // entry leaves out its altitude, which is expected as 0.
  const std::string twoSources = R"({"sources": [
      {"id": "a", "name": "A", "host": "h1", "port": 30005, "latitude": 50.0, "longitude": 8.0, "enabled": true},
      {"id": "b", "name": "B", "host": "h2", "port": 30006, "latitude": 52.0, "longitude": 10.0, "altitude": 120.5,
       "enabled": true}]})";
  const SourceConfig a{"a", "A", "h1", 30005, 50, 8, 0, true};
  const SourceConfig b{"b", "B", "h2", 30006, 52, 10, 120.5, true};

  const std::vector<Case> cases = {
      {"defaults", {}, "", ":8080", "", Defaults(), "", ""},
      {"two enabled sources give their mean as origin",
       {{"c.json", twoSources}},
       "c.json",
       ":8080",
       "",
       With([&](Config& c) {
         c.Sources = {a, b};
         // Means of the two positions: (50 + 52) / 2 = 51 and (8 + 10) / 2 = 9.
         c.Origin = {51, 9, "Calculated Origin"};
       }),
       "",
       ""},
      {"sources without enabled are configured but unused",
       {{"c.json", R"({"sources": [{"id": "x", "latitude": 50, "longitude": 8}, {"id": "y", "enabled": false}]})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         // A missing "enabled" reads as false. The list is not empty, so no default receiver is
         // added, yet the origin is the default one because no enabled source has a position.
         c.Sources = {{"x", "", "", 0, 50, 8, 0, false}, {"y", "", "", 0, 0, 0, 0, false}};
       }),
       "",
       ""},
      {"-sources entries, the second without a position",
       {},
       "",
       ":8080",
       "a:Roof:10.0.0.5:30005:52.1:4.3,b:Mast:10.0.0.6:30005",
       With([](Config& c) {
         c.Sources = {{"a", "Roof", "10.0.0.5", 30005, 52.1, 4.3, 0, true},
                      {"b", "Mast", "10.0.0.6", 30005, 0, 0, 0, true}};
         // Only the first entry counts. The second has four fields, so its position is 0, 0, which
         // is taken as none and not averaged in.
         c.Origin = {52.1, 4.3, "Calculated Origin"};
       }),
       "",
       ""},
      {"a -sources entry of three fields adds nothing", {}, "", ":8080", "x:y:z", Defaults(), "", ""},
      {"-sources: altitude, extra fields, bad numbers, empty entries",
       {},
       "",
       ":8080",
       "a:A:h:30005x:1.5:-2.5:300:extra:more,,b:B:h:30006:nan:1e999:x,c:C:h: 7:+1:.5:",
       With([](Config& c) {
         // Numbers are read leniently: "30005x" gives 30005, " 7" gives 7, "+1" gives 1 and ".5"
         // gives 0.5. In the second entry nan, 1e999 and x each become 0. Fields after the
         // altitude are ignored and the empty entry between the commas adds nothing.
         c.Sources = {{"a", "A", "h", 30005, 1.5, -2.5, 300, true},
                      {"b", "B", "h", 30006, 0, 0, 0, true},
                      {"c", "C", "h", 7, 1, 0.5, 0, true}};
         // The second source is at 0, 0 and left out: (1.5 + 1) / 2 = 1.25 and (-2.5 + 0.5) / 2 =
         // -1.
         c.Origin = {1.25, -1, "Calculated Origin"};
       }),
       "",
       ""},
      {"-sources come after the file's",
       {{"c.json", twoSources}},
       "c.json",
       ":8080",
       "z:Z:h:1",
       With([&](Config& c) {
         // The option adds to the file's list and keeps its order. The added source has no
         // position, so the mean is that of the file's two alone.
         c.Sources = {a, b, {"z", "Z", "h", 1, 0, 0, 0, true}};
         c.Origin = {51, 9, "Calculated Origin"};
       }),
       "",
       ""},
      {"-server with a colon and a port", {}, "", ":9000", "", With([](Config& c) { c.Server.Port = 9000; }), "", ""},
      {"-server with host and port",
       {},
       "",
       "localhost:9001",
       "",
       With([](Config& c) {
         // Assigning a braced list replaces the whole server section; the members not named go
         // back to their defaults, which these rows expect anyway.
         c.Server = {"localhost", 9001};
       }),
       "",
       ""},
      {"-server with an IPv6 address",
       {},
       "",
       "[::1]:9000",
       "",
       With([](Config& c) {
         // The brackets only separate the address from the port and are not part of the stored
         // host.
         c.Server = {"::1", 9000};
       }),
       "",
       ""},
      {"-server with an IPv4 address",
       {},
       "",
       "127.0.0.1:9002",
       "",
       With([](Config& c) {
         c.Server = {"127.0.0.1", 9002};
       }),
       "",
       ""},
      {"file port stays with -server left at its default",
       {{"c.json", R"({"server": {"port": 9000}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) { c.Server.Port = 9000; }),
       "",
       ""},
      {"-server overrides the file",
       {{"c.json", R"({"server": {"host": "f", "port": 9000}})"}},
       "c.json",
       ":9100",
       "",
       With([](Config& c) {
         // The option replaces host and port together: ":9100" has an empty host, and that
         // overrides the file's "f" instead of leaving it.
         c.Server = {"", 9100};
       }),
       "",
       ""},
      {"a server object with only host keeps port 8080",
       {{"c.json", R"({"server": {"host": "0.0.0.0"}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) { c.Server.Host = "0.0.0.0"; }),
       "",
       ""},
      {"beast_out_port from the file, any letter case",
       {{"c.json", R"({"server": {"Beast_Out_Port": 30105}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) { c.Server.BeastOutPort = 30105; }),
       "",
       ""},
      {"tile_url from the file",
       {{"c.json", R"({"server": {"tile_url": "http://127.0.0.1:9/{z}/{x}/{y}.png"}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) { c.Server.TileURL = "http://127.0.0.1:9/{z}/{x}/{y}.png"; }),
       "",
       ""},
      Refused(
          "a beast_out_port that is no number is refused", {{"c.json", R"({"server": {"beast_out_port": "30105"}})"}},
          "c.json", ":8080", "", 1,
          "Failed to parse config file: json: cannot unmarshal string into field server.beast_out_port of type int"),
      {"sbs_out_port from the file, any letter case",
       {{"c.json", R"({"server": {"SBS_out_port": 30003}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) { c.Server.SbsOutPort = 30003; }),
       "",
       ""},
      Refused("an sbs_out_port that is no number is refused", {{"c.json", R"({"server": {"sbs_out_port": true}})"}},
              "c.json", ":8080", "", 1,
              "Failed to parse config file: json: cannot unmarshal bool into field server.sbs_out_port of type int"),
      {"feeder keys of the server section",
       {{"c.json", R"({"server": {"beast_in_port": 30004, "beast_in_allow": ["10.0.0.0/8", "::1/128"],
          "beast_in_max_connections": 16}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         c.Server.BeastInPort = 30004;
         // The networks are expected as the same text the file gave, in the same order.
         c.Server.BeastInAllow = std::vector<std::string>{"10.0.0.0/8", "::1/128"};
         c.Server.BeastInMaxConnections = 16;
       }),
       "",
       ""},
      {"an empty beast_in_allow is kept as empty, not as the default",
       {{"c.json", R"({"server": {"beast_in_allow": []}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) { c.Server.BeastInAllow = std::vector<std::string>{}; }),
       "",
       ""},
      Refused("a beast_in_allow entry that is no text",
              {{"c.json", R"({"server": {"beast_in_allow": ["10.0.0.0/8", 5], "beast_in_port": 7}})"}}, "c.json",
              ":8080", "", 1,
              "Failed to parse config file: json: cannot unmarshal number 5 into field server.beast_in_allow of type "
              "string"),
      {"a listening source from the file",
       {{"c.json", R"({"sources": [{"id": "r", "name": "R", "listen": true, "port": 30104, "enabled": true},
          {"id": "s", "name": "S", "host": "198.51.100.4", "Listen": true, "enabled": true}]})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         SourceConfig r{"r", "R", "", 30104, 0, 0, 0, true};
         r.Listen = true;
         // This source has no port and the file sets no shared port either, yet it is accepted:
         // the port check that refuses 0 applies to sources that are dialled.
         SourceConfig s{"s", "S", "198.51.100.4", 0, 0, 0, 0, true};
         s.Listen = true;
         c.Sources = {r, s};
       }),
       "",
       ""},
      {"-sources says listen in place of a host",
       {},
       "",
       ":8080",
       "r:Roof:listen:30104:52.1:4.3,d:Dish:10.0.0.6:30005",
       With([](Config& c) {
         // The word "listen" takes the host's place in the entry, so the host ends up empty and
         // the flag set; the fields after it keep their meaning.
         SourceConfig r{"r", "Roof", "", 30104, 52.1, 4.3, 0, true};
         r.Listen = true;
         c.Sources = {r, {"d", "Dish", "10.0.0.6", 30005, 0, 0, 0, true}};
         c.Origin = {52.1, 4.3, "Calculated Origin"};
       }),
       "",
       ""},
      {"an origin on the equator stays, name included",
       {{"c.json", R"({"origin": {"latitude": 0, "longitude": 5.0, "name": "Here"}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         // A latitude of 0 alone does not make the origin missing. Only 0 in both coordinates
         // does, as the row on 0,0 shows.
         c.Origin = {0, 5, "Here"};
       }),
       "",
       ""},
      {"an origin stays with an empty name",
       {{"c.json", R"({"origin": {"latitude": 0, "longitude": 5.0}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         // The position decides whether an origin was given. Once it is kept, the missing name
         // stays empty and is not filled with "Default Origin".
         c.Origin = {0, 5, ""};
       }),
       "",
       ""},
      {"an origin at 0,0 is replaced, its name too",
       {{"c.json", R"({"origin": {"latitude": 0, "longitude": 0, "name": "Zero"}})"}},
       "c.json",
       ":8080",
       "",
       Defaults(),
       "",
       ""},
      {"keys match without regard to case, unknown keys are ignored",
       {{"c.json", R"({"SERVER": {"Port": 9001, "HOST": "h"}, "Sources": [{"Id": "q", "ENABLED": true,
          "Latitude": 1, "LONGITUDE": 2, "Port": 3}], "Settings": {"History_Limit": 10, "update_rate": 2},
          "unknown": [1, 2], "origin": {"Extra": true}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         c.Server = {"h", 9001};
         c.Sources = {{"q", "", "", 3, 1, 2, 0, true}};
         // The stale time-out of 60 is the built-in value, since the file sets only the other two.
         c.Settings = {10, 60, 2};
         // The file's origin holds nothing but an unknown key, so its position is still 0, 0 and
         // the enabled source's 1, 2 takes over.
         c.Origin = {1, 2, "Calculated Origin"};
       }),
       "",
       ""},
      Refused("a value of the wrong type", {{"c.json", R"({"server": {"port": "9000", "host": "h"}})"}}, "c.json",
              ":8080", "", 1,
              "Failed to parse config file: json: cannot unmarshal string into field server.port of type int"),
      Refused("wrong types of every kind",
              {{"c.json", R"({"server": [], "settings": {"stale_timeout": 1e3}, "sources": {"id": "x"},
                 "origin": {"name": 5, "latitude": "1"}})"}},
              "c.json", ":8080", "", 1,
              "Failed to parse config file: json: cannot unmarshal array into field server of type object"),
      Refused("text that is not JSON", {{"c.json", R"({"server": {"port": 9000}, oops})"}}, "c.json", ":8080", "", 1,
              "Failed to parse config file: parse error at line 1, column 28: syntax error while parsing object key - "
              "invalid literal; last read: '9000}, o'; expected string literal"),
      Refused("an empty file does not parse", {{"c.json", ""}}, "c.json", ":8080", "", 1,
              "Failed to parse config file: parse error at line 1, column 1: syntax error while parsing value - "
              "unexpected end of input; expected '[', '{', or a literal"),
      Refused("a top-level array is the wrong type", {{"c.json", R"([{"server": {"port": 9000}}])"}}, "c.json", ":8080",
              "", 1, "Failed to parse config file: json: cannot unmarshal array into field Config of type object"),
      Refused("a missing -config file", {{"config.json", R"({"server": {"port": 1}})"}}, "missing.json", ":8080", "", 1,
              "Failed to read config file: open missing.json: No such file or directory"),
      Refused("-config names a directory", {{"dir/x", "x"}}, "dir", ":8080", "", 1,
              "Failed to read config file: read dir: Is a directory"),
      {"search: config.json first",
       {{"config.json", R"({"server": {"port": 1}})"}, {"corvane.json", "{}"}},
       "",
       ":8080",
       "",
       With([](Config& c) { c.Server.Port = 1; }),
       "Loaded config from config.json\n",
       ""},
      {"search: a bad config.json is passed over",
       {{"config.json", "not json"}, {"corvane.json", R"({"server": {"port": 2}})"}},
       "",
       ":8080",
       "",
       With([](Config& c) { c.Server.Port = 2; }),
       "Loaded config from corvane.json\n",
       ""},
      {"search: a wrong-typed file keeps what it set and the search goes on",
       {{"config.json", R"({"server": {"host": "kept", "port": "x"}})"},
        {"corvane.json", R"({"origin": {"latitude": 3, "longitude": 4}})"}},
       "",
       ":8080",
       "",
       With([](Config& c) {
         // config.json sets the host before its port turns out to be of the wrong type. The file
         // counts as passed over, but the value already written carries on into the final record.
         c.Server.Host = "kept";
         // The name is empty because corvane.json gives only a position.
         c.Origin = {3, 4, ""};
       }),
       "Loaded config from corvane.json\n",
       ""},
      {"search: the system-wide file last",
       {{"etc/corvane/config.json", R"({"server": {"port": 3}})"}},
       "",
       ":8080",
       "",
       With([](Config& c) { c.Server.Port = 3; }),
       "Loaded config from " + (dir_ / "etc/corvane/config.json").string() + "\n",
       ""},
      {"search: a directory in the way is passed over",
       {{"config.json/x", "x"}, {"corvane.json", R"({"server": {"port": 4}})"}},
       "",
       ":8080",
       "",
       With([](Config& c) { c.Server.Port = 4; }),
       "Loaded config from corvane.json\n",
       ""},
      {"search is not used with -config",
       {{"config.json", R"({"server": {"port": 1}})"}, {"c.json", "{}"}},
       "c.json",
       ":8080",
       "",
       Defaults(),
       "",
       ""},
      // Listening addresses: the three forms, anything else ends with status 2.
      Refused("-server without a colon", {}, "", "9000", "", 2, ServerComplaint("9000")),
      Refused("-server of letters", {}, "", "abc", "", 2, ServerComplaint("abc")),
      Refused("-server port that is no number", {}, "", ":abc", "", 2, ServerComplaint(":abc")),
      Refused("-server of a colon alone", {}, "", ":", "", 2, ServerComplaint(":")),
      Refused("-server IPv6 with a port of letters", {}, "", "[::1]:p", "", 2, ServerComplaint("[::1]:p")),
      Refused("-server IPv6 without a port", {}, "", "[::1]", "", 2, ServerComplaint("[::1]")),
      Refused("-server IPv6 without brackets", {}, "", "::1:9000", "", 2, ServerComplaint("::1:9000")),
      Refused("-server port 0", {}, "", ":0", "", 2, ServerComplaint(":0")),
      Refused("-server port 65536", {}, "", "h:65536", "", 2, ServerComplaint("h:65536")),
      Refused("-server negative port", {}, "", ":-5", "", 2, ServerComplaint(":-5")),
      Refused("-server port with blanks and a sign", {}, "", "h: +90x", "", 2, ServerComplaint("h: +90x")),
      Refused("-server host with a blank", {}, "", "a b:90", "", 2, ServerComplaint("a b:90")),
      {"-server port 65535 and 1",
       {},
       "",
       "h:65535",
       "",
       With([](Config& c) {
         // The highest port that is accepted; the row "-server port 65536" covers the first one
         // that is not.
         c.Server = {"h", 65535};
       }),
       "",
       ""},
      // Ranges: the key named, status 2 for an option, 1 for the file.
      Refused("-sources port 0", {}, "", ":8080", "x:y:h:0", 2,
              R"(invalid value "x:y:h:0" for flag -sources: entry "x:y:h:0": port 0 is outside 1 to 65535)"),
      Refused(
          "-sources port that is no number", {}, "", ":8080", "a:A:h:1,x:y:h:abc", 2,
          R"(invalid value "a:A:h:1,x:y:h:abc" for flag -sources: entry "x:y:h:abc": port 0 is outside 1 to 65535)"),
      Refused(
          "-sources latitude 91", {}, "", ":8080", "x:y:h:1:91:0", 2,
          R"(invalid value "x:y:h:1:91:0" for flag -sources: entry "x:y:h:1:91:0": latitude 91 is outside -90 to 90)"),
      Refused(
          "-sources longitude -181", {}, "", ":8080", "x:y:h:1:0:-181", 2,
          R"(invalid value "x:y:h:1:0:-181" for flag -sources: entry "x:y:h:1:0:-181": longitude -181 is outside -180 to 180)"),
      Refused("a source latitude of 500",
              {{"c.json", R"({"sources": [{"id": "a", "port": 1, "latitude": 500, "enabled": true}]})"}}, "c.json",
              ":8080", "", 1, "Invalid config file c.json: sources[0].latitude 500 is outside -90 to 90"),
      Refused("the second source's longitude", {{"c.json", R"({"sources": [{"id": "a", "port": 1, "enabled": true},
                 {"id": "b", "port": 2, "longitude": 180.5, "enabled": true}]})"}},
              "c.json", ":8080", "", 1,
              "Invalid config file c.json: sources[1].longitude 180.5 is outside -180 to 180"),
      Refused("a source port of 0", {{"c.json", R"({"sources": [{"id": "a", "enabled": true}]})"}}, "c.json", ":8080",
              "", 1, "Invalid config file c.json: sources[0].port 0 is outside 1 to 65535"),
      Refused("a negative silence time-out",
              {{"c.json", R"({"sources": [{"id": "a", "port": 1, "silence_timeout": -1, "enabled": true}]})"}},
              "c.json", ":8080", "", 1,
              "Invalid config file c.json: sources[0].silence_timeout -1 is outside 0 to 86400"),
      Refused("server port 0", {{"c.json", R"({"server": {"port": 0}})"}}, "c.json", ":8080", "", 1,
              "Invalid config file c.json: server.port 0 is outside 1 to 65535"),
      Refused("server port 70000", {{"c.json", R"({"server": {"port": 70000}})"}}, "c.json", ":8080", "", 1,
              "Invalid config file c.json: server.port 70000 is outside 1 to 65535"),
      Refused("beast_out_port 70000", {{"c.json", R"({"server": {"beast_out_port": 70000}})"}}, "c.json", ":8080", "",
              1, "Invalid config file c.json: server.beast_out_port 70000 is outside 1 to 65535 (0 is off)"),
      Refused("sbs_out_port 65536", {{"c.json", R"({"server": {"sbs_out_port": 65536}})"}}, "c.json", ":8080", "", 1,
              "Invalid config file c.json: server.sbs_out_port 65536 is outside 1 to 65535 (0 is off)"),
      Refused("beast_in_port 65536", {{"c.json", R"({"server": {"beast_in_port": 65536}})"}}, "c.json", ":8080", "", 1,
              "Invalid config file c.json: server.beast_in_port 65536 is outside 1 to 65535 (0 is off)"),
      {"a listening source fed on the shared port needs no port of its own",
       {{"c.json", R"({"server": {"beast_in_port": 30004}, "sources": [{"id": "s", "host": "198.51.100.4",
          "listen": true, "enabled": true}]})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         // With the shared port set, the source keeps its own port of 0 and is still accepted.
         c.Server.BeastInPort = 30004;
         SourceConfig s{"s", "", "198.51.100.4", 0, 0, 0, 0, true};
         s.Listen = true;
         c.Sources = {s};
       }),
       "",
       ""},
      Refused("a dialled source still needs its port",
              {{"c.json", R"({"sources": [{"id": "s", "host": "198.51.100.4", "enabled": true}]})"}}, "c.json", ":8080",
              "", 1, "Invalid config file c.json: sources[0].port 0 is outside 1 to 65535"),
      Refused("a host that is no host", {{"c.json", R"({"server": {"host": "a b"}})"}}, "c.json", ":8080", "", 1,
              R"(Invalid config file c.json: server.host "a b" is no host name or address)"),
      Refused("origin latitude -91", {{"c.json", R"({"origin": {"latitude": -91, "longitude": 1}})"}}, "c.json",
              ":8080", "", 1, "Invalid config file c.json: origin.latitude -91 is outside -90 to 90"),
      Refused("origin longitude 181", {{"c.json", R"({"origin": {"latitude": 1, "longitude": 181}})"}}, "c.json",
              ":8080", "", 1, "Invalid config file c.json: origin.longitude 181 is outside -180 to 180"),
      Refused("max_aircraft 0", {{"c.json", R"({"settings": {"max_aircraft": 0}})"}}, "c.json", ":8080", "", 1,
              "Invalid config file c.json: settings.max_aircraft 0 is outside 1 to 16777216"),
      Refused("max_connections_per_client 0", {{"c.json", R"({"server": {"max_connections_per_client": 0}})"}},
              "c.json", ":8080", "", 1,
              "Invalid config file c.json: server.max_connections_per_client 0 is outside 1 to 1000000"),
      Refused("the default search checks ranges too", {{"config.json", R"({"origin": {"latitude": 500}})"}}, "",
              ":8080", "", 1, "Invalid config file config.json: origin.latitude 500 is outside -90 to 90",
              "Loaded config from config.json\n"),
      {"a disabled source is not checked",
       {{"c.json",
         R"({"sources": [{"id": "x", "latitude": 500, "enabled": false}, {"id": "y", "port": 1, "enabled": true}]})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         // The latitude of 500 is kept as read: a disabled source skips the range check, and its
         // entry is not removed either.
         c.Sources = {{"x", "", "", 0, 500, 0, 0, false}, {"y", "", "", 1, 0, 0, 0, true}};
         // The disabled source does not count and the enabled one has no position, which leaves
         // nothing to average.
         c.Origin = {51.47, -0.46, "Default Origin"};
       }),
       "",
       ""},
      {"the edges of every range",
       {{"c.json", R"({"server": {"host": "::1", "port": 65535, "beast_out_port": 1, "max_connections_per_client": 1},
          "sources": [{"id": "a", "port": 1, "latitude": -90, "longitude": 180, "silence_timeout": 0, "enabled": true},
                      {"id": "b", "port": 65535, "latitude": 90, "longitude": -180, "silence_timeout": 2.5, "enabled": true}],
          "settings": {"max_aircraft": 1000}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         c.Server.Host = "::1";
         c.Server.Port = 65535;
         c.Server.BeastOutPort = 1;
         c.Server.MaxConnectionsPerClient = 1;
         // The two sources sit at opposite corners, so that both ends of the latitude and
         // longitude ranges are covered by one file.
         SourceConfig a{"a", "", "", 1, -90, 180, 0, true}, b{"b", "", "", 65535, 90, -180, 0, true};
         // Assigned by name because the positional list above ends at the enabled flag.
         a.SilenceTimeout = 0;
         b.SilenceTimeout = 2.5;
         c.Sources = {a, b};
         c.Settings.MaxAircraft = 1000;
         // The mean is (-90 + 90) / 2 = 0 and (180 - 180) / 2 = 0. The name tells that it was
         // calculated: a mean of 0, 0 is not replaced by the default origin.
         c.Origin = {0, 0, "Calculated Origin"};
       }),
       "",
       ""},
      {"settings are parsed",
       {{"c.json", R"({"settings": {"history_limit": 10, "stale_timeout": 5}})"}},
       "c.json",
       ":8080",
       "",
       With([](Config& c) {
         // The third value is the default update rate, which the file does not give.
         c.Settings = {10, 5, 1};
       }),
       "",
       ""},
      {"null values leave fields as they are",
       {{"c.json", R"({"server": {"port": null}, "origin": null})"}},
       "c.json",
       ":8080",
       "",
       Defaults(),
       "",
       ""},
  };

  for (const Case& c : cases) {
    // Adds the row's name to each failure below; without it, all rows would report the same source
    // lines.
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the loop repeats its work for each row. The order
    // matters: leave the directory, delete it, make it anew, enter it, and only then write the
    // files. A config.json left from an earlier row would otherwise be found by the default
    // search.
    fs::current_path(old_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (const auto& [name, text] : c.files) Write(name, text);
    Outcome o = Load(c.config, c.server, c.sources);
    // EXPECT and not ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(o.error.status, c.status) << o.error.message;
    if (c.status != 0) {
      // The program reports and ends; the loader itself writes nothing more.
      EXPECT_EQ(o.error.message, c.err_part);
      // Standard output need not be empty for a refused row: in the default search a file is
      // announced as loaded before its ranges are checked.
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, "");
      // The record is not compared, since loadConfig's contract says it is not to be used after an
      // error.
      continue;
    }
    EXPECT_EQ(o.cfg, c.want) << "got  " << Describe(o.cfg) << "\nwant " << Describe(c.want);
    EXPECT_EQ(o.out, c.out);
    // An empty expectation is strict: it asks for no standard error at all, not for any text.
    if (c.err_part.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
      // One log line, with the date and time in front.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_TRUE(LogPrefixed(o.err)) << o.err;
    }
  }
}

TEST(CalculateDefaultOriginTest, MeanOfEnabledPositionedSources) {
  std::vector<SourceConfig> s = {
      {"a", "", "", 0, 50, 8, 0, true},
      {"b", "", "", 0, 0, 6, 0, true},     // on the equator still has a position
      {"c", "", "", 0, 70, 70, 0, false},  // disabled
      {"d", "", "", 0, 0, 0, 0, true},     // no position
  };
  // Two of the four sources count: (50 + 0) / 2 = 25 and (8 + 6) / 2 = 7. Had the one at 0, 0 been
  // counted, the latitude would be 50 / 3, about 16.7. These means are exact in a double, so plain
  // equality works.
  EXPECT_EQ(calculateDefaultOrigin(s), (OriginConfig{25, 7, "Calculated Origin"}));
  EXPECT_EQ(calculateDefaultOrigin({}), (OriginConfig{51.47, -0.46, "Default Origin"}));
  // A list that has entries but none that count must end in the same fallback as an empty list,
  // instead of dividing by a count of zero.
  EXPECT_EQ(calculateDefaultOrigin({s[2], s[3]}), (OriginConfig{51.47, -0.46, "Default Origin"}));
}

// A number beyond the double range is the text's error, like a syntax error,
// and never an exception out of the loader (it used to end the program).
TEST(DecodeConfigJSONTest, NumberOutOfRangeIsAnError) {
  // The three texts put the oversized number in a float field, in an integer field and under a key
  // the decoder ignores. The largest double is about 1.8e308, so 2e308 is just beyond it.
  for (const char* text : {R"({"origin": {"latitude": 2e308}})", R"({"sources": [{"id": "a", "port": 1e400}]})",
                           R"({"unknown": -1e999, "server": {"port": 9000}})"}) {
    SCOPED_TRACE(text);
    Config cfg;
    std::string err;
    // The assignment sits inside the macro, so an escaping exception is reported as a failure of
    // this text and the loop goes on to the next.
    EXPECT_NO_THROW(err = decodeConfigJSON(text, &cfg));
    EXPECT_NE(err.find("number overflow"), std::string::npos) << err;
    // Compared with a bare Config{} because the decoder adds no default receiver or origin; the
    // loader does that. In the last text even the valid port 9000 must not have been applied.
    EXPECT_EQ(cfg, Config{});
  }
}

}  // namespace
}  // namespace corvane::app
