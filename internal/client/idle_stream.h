// IdleLimitStream: a TCP connection whose reads give up when nothing arrives
// for a while, so a feeder that goes silent frees its connection.
#pragma once

#include "internal/beast/tcp.h"
#include "internal/common/time.h"

namespace corvane::client {

class IdleLimitStream final : public beast::ByteStream {
 public:
  IdleLimitStream(beast::TcpStream& inner, common::Duration limit) : inner_(inner), limit_(limit) {}
  // As the inner Read; a kTimeout error when no byte came within the limit.
  common::Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  beast::TcpStream& inner_;
  common::Duration limit_;
};

}  // namespace corvane::client
