// Plain sockets on 127.0.0.1 for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::testing {

// A connected socket to 127.0.0.1:port, or -1. A receive buffer > 0 is set
// before connecting, so the window the peer sees stays that small.
int ConnectLoopback(uint16_t port, int receive_buffer = 0);
// True once the peer has closed `fd` within `bound`; what it still had
// buffered is read and dropped first.
bool SeesEndOfStream(int fd, std::chrono::milliseconds bound);
// The same from a given loopback address ("127.0.0.2": every 127/8 address
// is this machine's), so a test can play feeders at several addresses.
int ConnectLoopbackFrom(const char* from, uint16_t port);
// A socket listening on an ephemeral port of 127.0.0.1, or -1; the port goes
// to *port.
int ListenLoopback(int backlog, uint16_t* port);
// A TCP port that nothing listens on, held for this process until it ends
// on every IPv4 address (a hold on 127.0.0.1 alone would let a socket bound
// to 127.0.0.2, as the feeder tests' are, take the port and keep a program
// from listening on all addresses): no other process is given it, a dial to
// it is refused, and a listener that sets SO_REUSEADDR (every one of ours,
// also in the programs a test starts) can still take it. A test may ask for
// as many as it needs.
uint16_t FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool PortInUse(uint16_t port);

}  // namespace corvane::testing
