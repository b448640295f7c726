#include "internal/server/ws_frames.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/common/strings.h"

namespace corvane::server {
namespace {

using common::TrimOWS;

// Where a raw deflate stream's last block starts and where it ends, in bits,
// read back with zlib's inflate stopping at each block's end.
bool FindLastBlock(std::string_view stream, size_t& last_start, size_t& end) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  char sink[1 << 16];
  last_start = 0;
  bool ok = false;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(sink);
    z.avail_out = sizeof sink;
    if (inflate(&z, Z_BLOCK) != Z_OK) break;
    // data_type: the unused bits of the last byte read, 64 in the last
    // block, 128 at a block's end.
    const size_t at = z.total_in * 8 - static_cast<size_t>(z.data_type & 7);
    if ((z.data_type & 128) == 0) continue;  // out of room, mid-block
    if ((z.data_type & 64) != 0) {
      end = at;
      ok = true;
      break;
    }
    last_start = at;
  }
  inflateEnd(&z);
  return ok;
}

// One compressor kept per thread and level: a new one per message cost about
// 1 ms more on a 300-aircraft update (page faults in its fresh tables).
libdeflate_compressor* Compressor(int level) {
  struct Cached {
    int level = -1;
    libdeflate_compressor* c = nullptr;
    ~Cached() {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  };
  thread_local Cached cached;
  if (cached.c == nullptr || cached.level != level) {
    if (cached.c != nullptr) libdeflate_free_compressor(cached.c);
    cached.c = libdeflate_alloc_compressor(level);
    cached.level = level;
  }
  return cached.c;
}

// Raw deflate of one piece that leaves the stream open for what follows, as
// a sync flush would. libdeflate always marks its last block final, and some
// receivers fail on a final block inside a message, so that block's BFINAL
// bit is cleared and an empty stored block follows it (whose 00 00 FF FF the
// caller removes at the message's end).
bool DeflatePiece(std::string_view piece, int level, std::string& out) {
  libdeflate_compressor* c = Compressor(level);
  if (c == nullptr) return false;
  out.resize(libdeflate_deflate_compress_bound(c, piece.size()) + 8);
  out.resize(libdeflate_deflate_compress(c, piece.data(), piece.size(), out.data(), out.size()));
  size_t last = 0, end = 0;
  if (out.empty() || !FindLastBlock(out, last, end) || out.size() != (end + 7) / 8) return false;
  auto byte = [&](size_t bit) -> unsigned char& { return reinterpret_cast<unsigned char&>(out[bit / 8]); };
  if ((byte(last) >> (last % 8) & 1) == 0) return false;
  byte(last) &= static_cast<unsigned char>(~(1u << (last % 8)));
  // The stored block's three header bits (all zero) from `end` on, padding
  // to the byte, then its empty length and the length's complement.
  if (end % 8 != 0) byte(end) &= static_cast<unsigned char>((1u << (end % 8)) - 1);
  out.resize((end + 3 + 7) / 8, '\0');
  out.append("\x00\x00\xff\xff", 4);
  return true;
}

// One permessage-deflate offer's parameters (RFC 7692, 7.1): we serve it
// when it asks nothing we cannot do. server_max_window_bits below 15 would
// need a smaller window than ours.
bool Servable(const std::vector<std::string_view>& params) {
  bool seen[4] = {};
  for (size_t i = 1; i < params.size(); ++i) {
    const std::string_view p = params[i];
    const size_t eq = p.find('=');
    const std::string_view name = TrimOWS(p.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimOWS(p.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    int which;
    if (name == "server_no_context_takeover" && eq == std::string_view::npos) {
      which = 0;
    } else if (name == "client_no_context_takeover" && eq == std::string_view::npos) {
      which = 1;
    } else if (name == "client_max_window_bits") {
      which = 2;
      if (eq != std::string_view::npos) {
        if (value.empty() || value.size() > 2 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        const int bits = std::stoi(std::string(value));
        if (bits < 8 || bits > 15) return false;
      }
    } else if (name == "server_max_window_bits" && value == "15") {
      which = 3;
    } else {
      return false;
    }
    if (seen[which]) return false;
    seen[which] = true;
  }
  return true;
}

}  // namespace

std::string frameHeader(uint8_t opcode, size_t length, bool compressed) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | (compressed ? 0x40 : 0) | opcode));
  if (length < 126) {
    h.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    h.push_back(126);
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xFF));
  } else {
    h.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((uint64_t{length} >> shift) & 0xFF));
  }
  return h;
}

void FrameReader::Fail(uint16_t code, const Sink& sink) {
  code_ = code;
  done_ = true;
  sink(Event::Fail, {});
}

void FrameReader::Feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty() && !done_) {
    if (!in_payload_) {
      const size_t take = std::min(header_need_ - header_.size(), bytes.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() == 2 && header_need_ == 2) {
        const auto b1 = static_cast<uint8_t>(header_[1]);
        if ((b1 & 0x80) == 0) return Fail(kCloseProtocolError, sink);  // clients must mask
        const unsigned len7 = b1 & 0x7F;
        header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      }
      if (header_.size() < header_need_) continue;
      const auto b0 = static_cast<uint8_t>(header_[0]);
      const unsigned len7 = static_cast<uint8_t>(header_[1]) & 0x7F;
      fin_ = (b0 & 0x80) != 0;
      opcode_ = b0 & 0x0F;
      const unsigned rsv = (b0 >> 4) & 0x7;
      uint64_t len = len7;
      size_t at = 2;
      if (len7 == 126) {
        len = (uint64_t{static_cast<uint8_t>(header_[2])} << 8) | static_cast<uint8_t>(header_[3]);
        at = 4;
      } else if (len7 == 127) {
        len = 0;
        for (size_t i = 2; i < 10; ++i) len = len << 8 | static_cast<uint8_t>(header_[i]);
        at = 10;
        if (len >> 63) return Fail(kCloseProtocolError, sink);
      }
      for (size_t i = 0; i < 4; ++i) mask_[i] = static_cast<uint8_t>(header_[at + i]);
      header_.clear();
      header_need_ = 2;
      const bool control = opcode_ >= 0x8;
      if (control) {
        if (!fin_ || len > 125 || rsv != 0 || (opcode_ != kOpClose && opcode_ != kOpPing && opcode_ != kOpPong)) {
          return Fail(kCloseProtocolError, sink);
        }
      } else {
        const bool continuation = opcode_ == 0x0;
        if (opcode_ > 0x2 || continuation != in_message_) return Fail(kCloseProtocolError, sink);
        // RSV1 marks a compressed message, on its first frame only.
        if ((rsv & ~1u) != 0 || (rsv == 1 && (!deflate_ || continuation))) return Fail(kCloseProtocolError, sink);
        message_size_ += len;
        if (message_size_ > max_message_) return Fail(kCloseTooBig, sink);
      }
      remaining_ = len;
      mask_at_ = 0;
      control_.clear();
      in_payload_ = true;
      if (remaining_ == 0) FrameComplete(sink);
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
    if (opcode_ >= 0x8) {
      for (size_t i = 0; i < take; ++i) control_.push_back(static_cast<char>(bytes[i] ^ mask_[mask_at_++ & 3]));
    }
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) FrameComplete(sink);
  }
}

void FrameReader::FrameComplete(const Sink& sink) {
  in_payload_ = false;
  switch (opcode_) {
    case kOpPing: sink(Event::Ping, control_); return;
    case kOpPong: return;
    case kOpClose:
      if (control_.size() == 1) return Fail(kCloseProtocolError, sink);
      done_ = true;
      sink(Event::Close, control_);
      return;
    default:
      in_message_ = !fin_;
      if (fin_) message_size_ = 0;
  }
}

std::optional<std::string> acceptDeflate(const std::vector<std::string_view>& offered) {
  for (std::string_view value : offered) {
    for (std::string_view ext : common::Split(value, ',', common::kOWS)) {
      const std::vector<std::string_view> params = common::Split(ext, ';', common::kOWS);
      if (params.empty() || params[0] != "permessage-deflate") continue;
      if (Servable(params)) return "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    }
  }
  return std::nullopt;
}

std::string deflateMessage(std::string_view text, int level, size_t threads) {
  // A big message is cut into pieces compressed at once on threads of their
  // own: the pieces, each ending in a sync flush, make one stream that
  // inflates as the whole text would.
  const size_t pieces = std::clamp<size_t>(text.size() / kDeflatePiece, 1, std::max<size_t>(threads, 1));
  const size_t step = (text.size() + pieces - 1) / pieces;
  auto piece = [&](size_t i) { return text.substr(std::min(text.size(), i * step), step); };
  std::vector<std::string> outs(pieces);
  std::vector<char> ok(pieces, 0);
  {
    std::vector<std::jthread> workers;
    for (size_t i = 1; i < pieces; ++i) {
      workers.emplace_back([&, i] { ok[i] = DeflatePiece(piece(i), level, outs[i]); });
    }
    ok[0] = DeflatePiece(piece(0), level, outs[0]);
  }
  std::string out;
  if (!std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; })) return out;
  size_t total = 0;
  for (const std::string& o : outs) total += o.size();
  out.reserve(total);
  for (const std::string& o : outs) out += o;
  // The last sync flush's empty stored block is the one the receiver adds back.
  out.erase(out.size() >= 4 ? out.size() - 4 : 0);
  return out;
}

}  // namespace corvane::server
