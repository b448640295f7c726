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

SourceConfig Default() { return {"default", "Default Receiver", "localhost", 30005, 0, 0, 0, true}; }
OriginConfig DefaultOrigin() { return {51.47, -0.46, "Default Origin"}; }

// "2006/01/02 15:04:05 " in front: the log line's date and time.
bool LogPrefixed(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

Config Defaults() {
  Config c;
  c.Sources = {Default()};
  c.Origin = DefaultOrigin();
  return c;
}

std::string Describe(const Config& c) {
  std::string s = "server{" + c.Server.Host + ":" + std::to_string(c.Server.Port) + "} sources[";
  for (const auto& x : c.Sources) {
    s += "{" + x.ID + "," + x.Name + "," + x.Host + "," + std::to_string(x.Port) + "," +
         std::to_string(x.Latitude) + "," + std::to_string(x.Longitude) + "," + std::to_string(x.Altitude) + "," +
         (x.Enabled ? "on" : "off") + (x.Listen ? ",listen" : "") + "}";
  }
  s += "] settings{" + std::to_string(c.Settings.HistoryLimit) + "," + std::to_string(c.Settings.StaleTimeout) +
       "," + std::to_string(c.Settings.UpdateRate) + "} origin{" + std::to_string(c.Origin.Latitude) + "," +
       std::to_string(c.Origin.Longitude) + "," + c.Origin.Name + "}";
  return s;
}

// Each case runs in a fresh working directory holding its files; the third
// search place is a file there too, standing in for /etc/corvane.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("corvane-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  std::vector<std::string> Search() const {
    return {"config.json", "corvane.json", (dir_ / "etc/corvane/config.json").string()};
  }

  struct Outcome {
    Config cfg;
    std::string out, err;
  };
  Outcome Load(const std::string& config, const std::string& server, const std::string& sources) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.cfg = loadConfig(config, server, sources, Search());
    std::fflush(stdout);
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  fs::path old_, dir_;
};

struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string config;  // -config
  std::string server;  // -server
  std::string sources; // -sources
  Config want;
  std::string out;       // standard output, exactly
  std::string err_part;  // a part of standard error, or "" for none at all
};

Config With(std::function<void(Config&)> f) {
  Config c = Defaults();
  f(c);
  return c;
}

TEST_F(LoadConfigTest, Table) {
  const std::string twoSources = R"({"sources": [
      {"id": "a", "name": "A", "host": "h1", "port": 30005, "latitude": 50.0, "longitude": 8.0, "enabled": true},
      {"id": "b", "name": "B", "host": "h2", "port": 30006, "latitude": 52.0, "longitude": 10.0, "altitude": 120.5,
       "enabled": true}]})";
  const SourceConfig a{"a", "A", "h1", 30005, 50, 8, 0, true};
  const SourceConfig b{"b", "B", "h2", 30006, 52, 10, 120.5, true};

  const std::vector<Case> cases = {
      {"defaults", {}, "", ":8080", "", Defaults(), "", ""},
      {"two enabled sources give their mean as origin", {{"c.json", twoSources}}, "c.json", ":8080", "",
       With([&](Config& c) {
         c.Sources = {a, b};
         c.Origin = {51, 9, "Calculated Origin"};
       }),
       "", ""},
      {"sources without enabled are configured but unused",
       {{"c.json", R"({"sources": [{"id": "x", "latitude": 50, "longitude": 8}, {"id": "y", "enabled": false}]})"}},
       "c.json", ":8080", "",
       With([](Config& c) {
         c.Sources = {{"x", "", "", 0, 50, 8, 0, false}, {"y", "", "", 0, 0, 0, 0, false}};
       }),
       "", ""},
      {"-sources entries, the second without a position", {}, "", ":8080",
       "a:Roof:10.0.0.5:30005:52.1:4.3,b:Mast:10.0.0.6:30005",
       With([](Config& c) {
         c.Sources = {{"a", "Roof", "10.0.0.5", 30005, 52.1, 4.3, 0, true},
                      {"b", "Mast", "10.0.0.6", 30005, 0, 0, 0, true}};
         c.Origin = {52.1, 4.3, "Calculated Origin"};
       }),
       "", ""},
      {"a -sources entry of three fields adds nothing", {}, "", ":8080", "x:y:z", Defaults(), "", ""},
      {"-sources: altitude, extra fields, bad numbers, empty entries", {}, "", ":8080",
       "a:A:h:30005x:1.5:-2.5:300:extra:more,,b:B:h:abc:nan:1e999:x,c:C:h: 7:+1:.5:",
       With([](Config& c) {
         c.Sources = {{"a", "A", "h", 30005, 1.5, -2.5, 300, true},
                      {"b", "B", "h", 0, 0, 0, 0, true},
                      {"c", "C", "h", 7, 1, 0.5, 0, true}};
         c.Origin = {1.25, -1, "Calculated Origin"};
       }),
       "", ""},
      {"-sources come after the file's", {{"c.json", twoSources}}, "c.json", ":8080", "z:Z:h:1",
       With([&](Config& c) {
         c.Sources = {a, b, {"z", "Z", "h", 1, 0, 0, 0, true}};
         c.Origin = {51, 9, "Calculated Origin"};
       }),
       "", ""},
      {"-server with a colon and a port", {}, "", ":9000", "", With([](Config& c) { c.Server.Port = 9000; }), "",
       ""},
      {"-server with host and port", {}, "", "localhost:9001", "",
       With([](Config& c) { c.Server = {"localhost", 9001}; }), "", ""},
      {"-server without a colon changes nothing", {}, "", "9000", "", Defaults(), "", ""},
      {"-server with several colons changes nothing", {}, "", "[::1]:9000", "", Defaults(), "", ""},
      {"-server port that is no number keeps the port", {}, "", "h:abc", "",
       With([](Config& c) { c.Server.Host = "h"; }), "", ""},
      {"-server port read up to the first non-digit", {}, "", "h: +90x", "",
       With([](Config& c) { c.Server = {"h", 90}; }), "", ""},
      {"-server negative port taken as it comes", {}, "", ":-5", "", With([](Config& c) { c.Server.Port = -5; }),
       "", ""},
      {"file port stays with -server left at its default", {{"c.json", R"({"server": {"port": 9000}})"}}, "c.json",
       ":8080", "", With([](Config& c) { c.Server.Port = 9000; }), "", ""},
      {"-server overrides the file", {{"c.json", R"({"server": {"host": "f", "port": 9000}})"}}, "c.json", ":9100",
       "", With([](Config& c) { c.Server = {"", 9100}; }), "", ""},
      {"a server object with only host keeps port 8080", {{"c.json", R"({"server": {"host": "0.0.0.0"}})"}},
       "c.json", ":8080", "", With([](Config& c) { c.Server.Host = "0.0.0.0"; }), "", ""},
      {"beast_out_port from the file, any letter case", {{"c.json", R"({"server": {"Beast_Out_Port": 30105}})"}},
       "c.json", ":8080", "", With([](Config& c) { c.Server.BeastOutPort = 30105; }), "", ""},
      {"tile_url from the file", {{"c.json", R"({"server": {"tile_url": "http://127.0.0.1:9/{z}/{x}/{y}.png"}})"}},
       "c.json", ":8080", "", With([](Config& c) { c.Server.TileURL = "http://127.0.0.1:9/{z}/{x}/{y}.png"; }), "", ""},
      {"a beast_out_port that is no number is reported", {{"c.json", R"({"server": {"beast_out_port": "30105"}})"}},
       "c.json", ":8080", "", Defaults(), "",
       "Failed to parse config file: json: cannot unmarshal string into field server.beast_out_port of type int"},
      {"sbs_out_port from the file, any letter case", {{"c.json", R"({"server": {"SBS_out_port": 30003}})"}},
       "c.json", ":8080", "", With([](Config& c) { c.Server.SbsOutPort = 30003; }), "", ""},
      {"an sbs_out_port that is no number is reported", {{"c.json", R"({"server": {"sbs_out_port": true}})"}},
       "c.json", ":8080", "", Defaults(), "",
       "Failed to parse config file: json: cannot unmarshal bool into field server.sbs_out_port of type int"},
      {"feeder keys of the server section",
       {{"c.json", R"({"server": {"beast_in_port": 30004, "beast_in_allow": ["10.0.0.0/8", "::1/128"],
          "beast_in_max_connections": 16}})"}},
       "c.json", ":8080", "",
       With([](Config& c) {
         c.Server.BeastInPort = 30004;
         c.Server.BeastInAllow = std::vector<std::string>{"10.0.0.0/8", "::1/128"};
         c.Server.BeastInMaxConnections = 16;
       }),
       "", ""},
      {"an empty beast_in_allow is kept as empty, not as the default",
       {{"c.json", R"({"server": {"beast_in_allow": []}})"}}, "c.json", ":8080", "",
       With([](Config& c) { c.Server.BeastInAllow = std::vector<std::string>{}; }), "", ""},
      {"a beast_in_allow entry that is no text leaves the list out",
       {{"c.json", R"({"server": {"beast_in_allow": ["10.0.0.0/8", 5], "beast_in_port": 7}})"}}, "c.json", ":8080",
       "", With([](Config& c) { c.Server.BeastInPort = 7; }), "",
       "Failed to parse config file: json: cannot unmarshal number 5 into field server.beast_in_allow of type string"},
      {"a listening source from the file",
       {{"c.json", R"({"sources": [{"id": "r", "name": "R", "listen": true, "port": 30104, "enabled": true},
          {"id": "s", "name": "S", "host": "198.51.100.4", "Listen": true, "enabled": true}]})"}},
       "c.json", ":8080", "",
       With([](Config& c) {
         SourceConfig r{"r", "R", "", 30104, 0, 0, 0, true};
         r.Listen = true;
         SourceConfig s{"s", "S", "198.51.100.4", 0, 0, 0, 0, true};
         s.Listen = true;
         c.Sources = {r, s};
       }),
       "", ""},
      {"-sources says listen in place of a host", {}, "", ":8080",
       "r:Roof:listen:30104:52.1:4.3,d:Dish:10.0.0.6:30005",
       With([](Config& c) {
         SourceConfig r{"r", "Roof", "", 30104, 52.1, 4.3, 0, true};
         r.Listen = true;
         c.Sources = {r, {"d", "Dish", "10.0.0.6", 30005, 0, 0, 0, true}};
         c.Origin = {52.1, 4.3, "Calculated Origin"};
       }),
       "", ""},
      {"an origin on the equator stays, name included",
       {{"c.json", R"({"origin": {"latitude": 0, "longitude": 5.0, "name": "Here"}})"}}, "c.json", ":8080", "",
       With([](Config& c) { c.Origin = {0, 5, "Here"}; }), "", ""},
      {"an origin stays with an empty name", {{"c.json", R"({"origin": {"latitude": 0, "longitude": 5.0}})"}},
       "c.json", ":8080", "", With([](Config& c) { c.Origin = {0, 5, ""}; }), "", ""},
      {"an origin at 0,0 is replaced, its name too",
       {{"c.json", R"({"origin": {"latitude": 0, "longitude": 0, "name": "Zero"}})"}}, "c.json", ":8080", "",
       Defaults(), "", ""},
      {"keys match without regard to case, unknown keys are ignored",
       {{"c.json", R"({"SERVER": {"Port": 9001, "HOST": "h"}, "Sources": [{"Id": "q", "ENABLED": true,
          "Latitude": 1, "LONGITUDE": 2, "Port": 3}], "Settings": {"History_Limit": 10, "update_rate": 2},
          "unknown": [1, 2], "origin": {"Extra": true}})"}},
       "c.json", ":8080", "",
       With([](Config& c) {
         c.Server = {"h", 9001};
         c.Sources = {{"q", "", "", 3, 1, 2, 0, true}};
         c.Settings = {10, 60, 2};
         c.Origin = {1, 2, "Calculated Origin"};
       }),
       "", ""},
      {"a value of the wrong type is left out, the rest applies",
       {{"c.json", R"({"server": {"port": "9000", "host": "h"}, "origin": {"latitude": 1, "longitude": 2},
          "sources": [{"id": "s", "port": 30005.5, "enabled": true, "name": "N"}]})"}},
       "c.json", ":8080", "",
       With([](Config& c) {
         c.Server.Host = "h";
         c.Sources = {{"s", "N", "", 0, 0, 0, 0, true}};
         c.Origin = {1, 2, ""};
       }),
       "", "Failed to parse config file: json: cannot unmarshal string into field server.port of type int"},
      {"wrong types of every kind",
       {{"c.json", R"({"server": [], "settings": {"stale_timeout": 1e3}, "sources": {"id": "x"},
          "origin": {"name": 5, "latitude": "1"}})"}},
       "c.json", ":8080", "", Defaults(), "", "Failed to parse config file: json: cannot unmarshal array"},
      {"text that is not JSON changes nothing", {{"c.json", R"({"server": {"port": 9000}, oops})"}}, "c.json",
       ":8080", "", Defaults(), "", "Failed to parse config file: "},
      {"an empty file does not parse", {{"c.json", ""}}, "c.json", ":8080", "", Defaults(), "",
       "Failed to parse config file: "},
      {"a top-level array is the wrong type", {{"c.json", R"([{"server": {"port": 9000}}])"}}, "c.json", ":8080",
       "", Defaults(), "", "Failed to parse config file: json: cannot unmarshal array into field Config"},
      {"an unreadable -config file is passed over in silence", {{"config.json", R"({"server": {"port": 1}})"}},
       "missing.json", ":8080", "", Defaults(), "", ""},
      {"-config names a directory", {{"dir/x", "x"}}, "dir", ":8080", "", Defaults(), "", ""},
      {"search: config.json first", {{"config.json", R"({"server": {"port": 1}})"}, {"corvane.json", "{}"}}, "",
       ":8080", "", With([](Config& c) { c.Server.Port = 1; }), "Loaded config from config.json\n", ""},
      {"search: a bad config.json is passed over",
       {{"config.json", "not json"}, {"corvane.json", R"({"server": {"port": 2}})"}}, "", ":8080", "",
       With([](Config& c) { c.Server.Port = 2; }), "Loaded config from corvane.json\n", ""},
      {"search: a wrong-typed file keeps what it set and the search goes on",
       {{"config.json", R"({"server": {"host": "kept", "port": "x"}})"},
        {"corvane.json", R"({"origin": {"latitude": 3, "longitude": 4}})"}},
       "", ":8080", "",
       With([](Config& c) {
         c.Server.Host = "kept";
         c.Origin = {3, 4, ""};
       }),
       "Loaded config from corvane.json\n", ""},
      {"search: the system-wide file last", {{"etc/corvane/config.json", R"({"server": {"port": 3}})"}}, "",
       ":8080", "", With([](Config& c) { c.Server.Port = 3; }),
       "Loaded config from " + (dir_ / "etc/corvane/config.json").string() + "\n", ""},
      {"search: a directory in the way is passed over",
       {{"config.json/x", "x"}, {"corvane.json", R"({"server": {"port": 4}})"}}, "", ":8080", "",
       With([](Config& c) { c.Server.Port = 4; }), "Loaded config from corvane.json\n", ""},
      {"search is not used with -config", {{"config.json", R"({"server": {"port": 1}})"}, {"c.json", "{}"}},
       "c.json", ":8080", "", Defaults(), "", ""},
      {"settings are parsed", {{"c.json", R"({"settings": {"history_limit": 10, "stale_timeout": 5}})"}}, "c.json",
       ":8080", "", With([](Config& c) { c.Settings = {10, 5, 1}; }), "", ""},
      {"null values leave fields as they are", {{"c.json", R"({"server": {"port": null}, "origin": null})"}},
       "c.json", ":8080", "", Defaults(), "", ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(old_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (const auto& [name, text] : c.files) Write(name, text);
    Outcome o = Load(c.config, c.server, c.sources);
    EXPECT_EQ(o.cfg, c.want) << "got  " << Describe(o.cfg) << "\nwant " << Describe(c.want);
    EXPECT_EQ(o.out, c.out);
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
  EXPECT_EQ(calculateDefaultOrigin(s), (OriginConfig{25, 7, "Calculated Origin"}));
  EXPECT_EQ(calculateDefaultOrigin({}), (OriginConfig{51.47, -0.46, "Default Origin"}));
  EXPECT_EQ(calculateDefaultOrigin({s[2], s[3]}), (OriginConfig{51.47, -0.46, "Default Origin"}));
}

// A number beyond the double range is the text's error, like a syntax error,
// and never an exception out of the loader (it used to end the program).
TEST(DecodeConfigJSONTest, NumberOutOfRangeIsAnError) {
  for (const char* text : {R"({"origin": {"latitude": 2e308}})", R"({"sources": [{"id": "a", "port": 1e400}]})",
                           R"({"unknown": -1e999, "server": {"port": 9000}})"}) {
    SCOPED_TRACE(text);
    Config cfg;
    std::string err;
    EXPECT_NO_THROW(err = decodeConfigJSON(text, &cfg));
    EXPECT_NE(err.find("number overflow"), std::string::npos) << err;
    EXPECT_EQ(cfg, Config{});
  }
}

}  // namespace
}  // namespace corvane::app
