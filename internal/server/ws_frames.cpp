#include "internal/server/ws_frames.h"

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/common/strings.h"

namespace corvane::server {
namespace {

using common::TrimOWS;

// What one message's deflate may look back over.
constexpr size_t kDeflateWindow = size_t{1} << 15;

// Raw deflate of text[from, to), primed with the window before it, ending
// in a sync flush.
bool DeflatePiece(std::string_view text, size_t from, size_t to, int level, std::string& out) {
  z_stream z{};
  // Our messages are mostly the digits of numbers: short matches inside them
  // cost more than the literals would, so they are left to Huffman coding
  // (Z_FILTERED); the biggest hash table and lazy matching up to the longest
  // match find the long ones, and 32 candidates are enough for them. At 300
  // aircraft, level 6: 9 % fewer bytes than zlib's defaults, in less time (a
  // search of 128 candidates: 2 % fewer still, for 1.5 times the time).
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_FILTERED) != Z_OK) return false;
  deflateTune(&z, /*good_length=*/32, /*max_lazy=*/258, /*nice_length=*/258, /*max_chain=*/32);
  const size_t primed = std::min(from, kDeflateWindow);
  bool ok = primed == 0 || deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(text.data() + from - primed),
                                                static_cast<uInt>(primed)) == Z_OK;
  out.resize(deflateBound(&z, to - from) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + from));
  z.avail_in = static_cast<uInt>(to - from);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  ok = ok && deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_in == 0;
  out.erase(out.size() - std::min<size_t>(z.avail_out, out.size()));
  deflateEnd(&z);
  return ok;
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
  // own, each primed with the window before it: the pieces, each ending in a
  // sync flush, make one stream that inflates as the whole text would.
  const size_t pieces = std::clamp<size_t>(text.size() / kDeflatePiece, 1, std::max<size_t>(threads, 1));
  const size_t step = (text.size() + pieces - 1) / pieces;
  std::vector<std::string> outs(pieces);
  std::vector<char> ok(pieces, 0);
  {
    std::vector<std::jthread> workers;
    for (size_t i = 1; i < pieces; ++i) {
      workers.emplace_back(
          [&, i] { ok[i] = DeflatePiece(text, i * step, std::min(text.size(), (i + 1) * step), level, outs[i]); });
    }
    ok[0] = DeflatePiece(text, 0, std::min(text.size(), step), level, outs[0]);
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
