// The floor a round trip is measured against: a bare framed ping-pong peer on loopback that speaks
// just enough of the server's TCP protocol for the benchmark's own client (a login answered with a
// session, each call with the cheapest call's answer, its id echoed) and does nothing else. One
// blocking thread per connection, so a call costs the least a framed exchange can.
#pragma once

#include <cstdint>
#include <memory>

namespace qor::bench {

class FloorPeer {
 public:
  FloorPeer();  // listening on 127.0.0.1, a port of the system's choosing
  ~FloorPeer();  // stops listening, closes what is open and joins every thread
  FloorPeer(const FloorPeer&) = delete;
  FloorPeer& operator=(const FloorPeer&) = delete;

  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::bench
