// Writes the fuzzers' seed corpora, at fuzz time, from the real recordings
// and from the test fixtures, so no recorded data has to live in the repo.
//
//   fuzz_seeds REAL_DATA_DIR REPO_ROOT OUT_DIR
//
// OUT_DIR/<target>/ gets one file per seed. A missing recording directory
// only costs its seeds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Bytes = std::string;

// Opens in binary mode so the bytes arrive unchanged. A file that can't be opened yields an empty
// string, not an error, so callers see no matches or an empty seed.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Numbers its seeds from seed-0000 in the order they are added, and reports the total when
// destroyed. That is why main gives each target its own block: the count is printed as soon as
// that target is done.
class Corpus {
 public:
  Corpus(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  ~Corpus() { std::printf("  %-20s %zu seeds\n", dir_.filename().c_str(), n_); }
  void Add(const Bytes& b) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%04zu", n_++);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next seed is opened.
    std::ofstream(dir_ / name, std::ios::binary) << b;
  }

 private:
  fs::path dir_;
  size_t n_ = 0;
};

// Takes two digits at a time and drops an odd last one: "8D4CA" gives 0x8D, 0x4C. A pair that
// doesn't start with a number makes stoul throw.
std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// One line of a .frames.txt twin: TYPE COUNTER SIGNAL HEX.
struct Frame {
  char type;
  uint64_t counter;
  std::vector<uint8_t> payload;
};

std::vector<Frame> ReadFrames(const fs::path& p) {
  std::vector<Frame> out;
  std::ifstream in(p);
  std::string type, counter, signal, hex;
  // Reads by whitespace-separated token, not by line, and stops at the first incomplete group of
  // four. The counter is hexadecimal; the signal is read only to step over it.
  while (in >> type >> counter >> signal >> hex) {
    out.push_back({type[0], std::stoull(counter, nullptr, 16), Hex(hex)});
  }
  return out;
}

// A decoder-fuzz record: header byte (length code, Message form, time step) and payload.
void AppendRecord(Bytes& b, const std::vector<uint8_t>& payload, uint64_t ticks) {
  // The gap is rounded up to a power of two in milliseconds, at 12000 ticks each: step s stands
  // for 2^(s-1) ms, 0 for less than one, and 14 is the cap. A gap of 60000 ticks is 5 ms, so step
  // stops at 4 (8 ms). A counter that runs backwards wraps to a huge gap and also ends at 14.
  unsigned step = 0;
  const uint64_t ms = ticks / 12000;
  if (ms > 0) {
    step = 1;
    while (step < 14 && (1ull << (step - 1)) < ms) ++step;
  }
  uint8_t h = static_cast<uint8_t>(step << 4 | 8);
  // The low bits tell the reader how long the payload is, so records can be laid end to end. Only
  // lengths other than 7 and 14 need a length byte. A 14-byte payload after 2 ms gets the header
  // 0x29.
  if (payload.size() == 7) {
    b.push_back(static_cast<char>(h | 0));
  } else if (payload.size() == 14) {
    b.push_back(static_cast<char>(h | 1));
  } else {
    b.push_back(static_cast<char>(h | 3));
    b.push_back(static_cast<char>(payload.size()));
  }
  b.append(payload.begin(), payload.end());
}

void BeastSeeds(const fs::path& real, Corpus& c) {
  if (!fs::is_directory(real)) return;
  for (const auto& e : fs::directory_iterator(real)) {
    if (e.path().extension() != ".beast") continue;
    const std::string data = ReadFile(e.path());
    // Windows of several sizes from several places, under each ending and read size.
    const size_t sizes[] = {64, 600, 4200, 16000};
    // Restarts at zero for each recording. The step 0x45 is odd, so the values 0x00, 0x45, 0x8A,
    // 0xCF, 0x14 and so on don't repeat within the twelve seeds of a file.
    uint8_t control = 0;
    for (size_t size : sizes) {
      for (size_t k = 0; k < 3; ++k) {
        // Start, middle and end of the recording: 10000 bytes with a window of 600 give offsets 0,
        // 4700 and 9400. A recording no longer than the window is taken whole three times,
        // differing only in the control byte.
        const size_t at = data.size() > size ? (data.size() - size) * k / 2 : 0;
        Bytes b(1, static_cast<char>(control));
        control = static_cast<uint8_t>(control + 0x45);
        b += data.substr(at, size);
        c.Add(b);
      }
    }
  }
}

void DecoderSeeds(const fs::path& real, const fs::path& root, Corpus& c) {
  if (fs::is_directory(real)) {
    for (const auto& e : fs::directory_iterator(real)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".frames.txt")) continue;
      const std::vector<Frame> frames = ReadFrames(e.path());
      // Runs of consecutive frames, as the receiver sent them.
      for (size_t start = 0; start < frames.size() && start < 4000; start += 500) {
        Bytes b;
        for (size_t i = start; i < frames.size() && i < start + 24; ++i) {
          // The first record of a run has no predecessor in the seed, so its gap is zero.
          AppendRecord(b, frames[i].payload, i > start ? frames[i].counter - frames[i - 1].counter : 0);
        }
        c.Add(b);
      }
      // One aircraft's frames together, so its even/odd positions pair up.
      std::map<uint32_t, std::vector<const Frame*>> by_icao;
      for (const Frame& f : frames) {
        // The top five bits of the first byte are the downlink format; 17 is the ADS-B extended
        // squitter, as in 0x8D >> 3. Its next three bytes hold the address: 4C A2 D6 becomes
        // 0x4CA2D6. The map stores pointers into frames, which must stay unchanged while the map
        // is in use.
        if (f.payload.size() == 14 && (f.payload[0] >> 3) == 17) {
          by_icao[uint32_t{f.payload[1]} << 16 | uint32_t{f.payload[2]} << 8 | f.payload[3]].push_back(&f);
        }
      }
      size_t taken = 0;
      for (const auto& [icao, list] : by_icao) {
        // The map is ordered by address, so the twelve lowest addresses are taken, the same ones
        // on each run.
        if (taken++ == 12) break;
        Bytes b;
        for (size_t i = 0; i < list.size() && i < 24; ++i) {
          // The gap is measured between this aircraft's own frames, so the time taken by other
          // traffic in between is kept.
          AppendRecord(b, list[i]->payload, i > 0 ? list[i]->counter - list[i - 1]->counter : 0);
        }
        c.Add(b);
      }
    }
  }
  // Frames the decoder's tests are written against.
  const std::regex hex("\"([0-9A-Fa-f]{14}|[0-9A-Fa-f]{28})\"");
  for (const char* file : {"internal/modes/test_frames.h", "internal/modes/decoder_test.cpp"}) {
    const std::string text = ReadFile(root / file);
    Bytes all;
    // The pattern matches only whole quoted literals of 14 or 28 digits, which are 7 or 14 bytes,
    // so these records need no length byte. The iterator refers to text, which must outlive it.
    for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it) {
      Bytes one;
      AppendRecord(one, Hex((*it)[1].str()), 0);
      c.Add(one);
      all += one;
    }
    // All frames of the file once more in a single seed, with zero gaps, so that they share one
    // decoder run.
    if (!all.empty()) c.Add(all);
  }
}

void ConfigSeeds(const fs::path& root, Corpus& c) {
  // The example configuration, and every file text of the loader's tests.
  c.Add(ReadFile(root / "packaging/config.json"));
  const std::string text = ReadFile(root / "cmd/corvane/config_test.cpp");
  // [\s\S] is used because a dot doesn't match line breaks, and the lazy repeat ends at the first
  // closing delimiter instead of running on to the last one in the file.
  const std::regex raw("R\"\\(([\\s\\S]*?)\\)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), raw), end; it != end; ++it) c.Add((*it)[1].str());
  // Fields are separated by NUL bytes. The s suffix keeps them; a plain literal would be cut at
  // the first one.
  const std::string opts[] = {
      "{}\0:9000\0a:Roof:10.0.0.5:30005:52.1:4.3,b:Mast:10.0.0.6:30005"s,
      "\0"
      "9000\0x:y:z"s,
      "{\"server\":{\"port\":9000}}\0:8080\0"s,
      "{\"sources\":[{\"id\":\"a\",\"enabled\":true,\"latitude\":1e308}]}\0[::1]:80\0"s,
  };
  for (const std::string& o : opts) c.Add(o);
}

std::vector<std::string> Targets(const fs::path& root) {
  std::vector<std::string> out = {"/",
                                  "/api/aircraft",
                                  "/api/aircraft/4CA2D6",
                                  "/api/aircraft/004ca2d6",
                                  "/api/aircraft/0x4CA2D6",
                                  "/api/debug/aircraft",
                                  "/api/sources",
                                  "/api/stats",
                                  "/api/origin",
                                  "/api/coverage/rx1",
                                  "/api/heatmap/rx1",
                                  "/ws",
                                  "/data/aircraft.json",
                                  "/data/receiver.json",
                                  "/data/stats.json",
                                  "/metrics",
                                  "/static/js/app.js",
                                  "/static/css/../js/app.js",
                                  "/favicon.ico",
                                  "//api//aircraft?x=1",
                                  "/static/%2e%2e/index.html",
                                  "http://localhost:8080/api/stats?q",
                                  "*"};
  // Literals containing a backslash are skipped, since their source text differs from the string
  // they stand for.
  const std::regex quoted("\"(/[^\"\\\\]*)\"");
  for (const char* file : {"internal/server/router_test.cpp", "internal/server/rest_test.cpp"}) {
    const std::string text = ReadFile(root / file);
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) out.push_back((*it)[1].str());
  }
  // unique removes only neighbouring duplicates, so the list has to be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void RouterSeeds(const std::vector<std::string>& targets, Corpus& c) {
  const char* methods[] = {"GET", "POST", "OPTIONS", "HEAD", "get"};
  size_t k = 0;
  for (const std::string& t : targets) {
    // The method advances once per target, so both seeds of a target share it and the sixth target
    // is back at GET.
    const char* m = methods[k++ % std::size(methods)];
    c.Add(std::string("\x01") + m + "\n" + t);
    // The leading NUL needs the s suffix; built from a plain literal, the prefix would be empty.
    c.Add("\x00"s + m + " " + t + " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n\r\n");
  }
  c.Add("\x00"s +
        "GET /ws HTTP/1.1\r\nHost: localhost:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

void JsonSeeds(Corpus& c) {
  // A zone byte, then operations (see json_writer_fuzz.cpp).
  c.Add("\x01\x00\x03key\x04\x05hello\x01"s);
  // Zone 2, then an array (2) holding a string of three bytes, two of them invalid UTF-8 (4), the
  // double 0x3FF8000000000000, which is 1.5 (8), and a time of eight bytes (11), closed by 3.
  c.Add("\x02\x02\x04\x03\xff\xfe\x41\x08\x3f\xf8\0\0\0\0\0\0\x0b\x00\x17\x2a\x5e\x6b\x9c\x00\x00\x03"s);
  c.Add("\x03\x00\x02\xe2\x80\x06\x80\0\0\0\0\0\0\0\x07\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
  // Length 255 asks for repetition: the piece "<&>" is repeated 1 + 0x40 * 64 = 4097 times, a
  // string of 12291 bytes that needs escaping throughout.
  c.Add("\x04\x02\x04\xff\x03<&>\x40\x03"s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s REAL_DATA_DIR REPO_ROOT OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path real = argv[1], root = argv[2], out = argv[3];
  if (!fs::is_directory(real)) std::printf("  no recordings at %s: their seeds are left out\n", real.c_str());
  std::error_code ec;
  // Clears seeds of earlier runs, which would otherwise mix with the new ones. Everything under
  // OUT_DIR is deleted, so it must not hold anything else. With the error code, a failure here
  // doesn't throw.
  fs::remove_all(out, ec);

  {
    Corpus c(out / "beast_parser_fuzz");
    BeastSeeds(real, c);
  }
  {
    Corpus c(out / "decoder_fuzz");
    DecoderSeeds(real, root, c);
  }
  {
    Corpus c(out / "config_fuzz");
    ConfigSeeds(root, c);
  }
  // Built once, because the router and path corpora use the same list.
  const std::vector<std::string> targets = Targets(root);
  {
    Corpus c(out / "router_fuzz");
    RouterSeeds(targets, c);
  }
  {
    Corpus c(out / "path_fuzz");
    for (const std::string& t : targets) c.Add(t);
  }
  {
    Corpus c(out / "icao_fuzz");
    // FFFFFFFF is the largest value that fits 32 bits and 1FFFFFFFF is past it, while the 21-digit
    // entry is long only through its leading zeros.
    for (const char* s : {"4CA2D6", "4ca2d6", "004CA2D6", "0x4CA2D6", "XYZ", "-1", "FFFFFFFF", "1FFFFFFFF",
                          "000000000000000000001", "%41"}) {
      c.Add(s);
    }
  }
  {
    Corpus c(out / "ws_handshake_fuzz");
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Five origins by two methods make ten requests. The empty entry leaves the header out
    // altogether.
    for (const char* origin : {"", "Origin: http://127.0.0.1:8080\r\n", "Origin: http://LOCALHOST:8080/x\r\n",
                               "Origin: http://evil.example\r\n", "Origin: null\r\n"}) {
      for (const char* method : {"GET", "POST"}) {
        c.Add(std::string(method) +
              " /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
              "Connection: keep-alive, Upgrade\r\n" +
              key + "Sec-WebSocket-Version: 13\r\n" + origin + "\r\n");
      }
    }
    c.Add(
        "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 8\r\n\r\n");
  }
  {
    Corpus c(out / "json_writer_fuzz");
    JsonSeeds(c);
  }
  return 0;
}
