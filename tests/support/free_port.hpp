#pragma once
// A TCP port on the loopback interface for a test server.

namespace kestotest {

// A port of 127.0.0.1 that was free a moment ago: bound to port 0 and released. Another
// process may take it meanwhile, so a server started on it should report bind failures.
// ReservedPort below has no such race.
int freePort();

// A port of 127.0.0.1 held for as long as the object lives: a socket bound to it with
// SO_REUSEADDR that never listens. A server that sets SO_REUSEADDR too (kestosrv and
// redis-server do) binds and listens on it all the same, also after a restart on the same
// port; nobody else is given it meanwhile, since the kernel hands a port that is bound
// neither to a bind to port 0 nor to an outgoing connection. Connections to it are
// refused while no server listens there.
class ReservedPort {
 public:
  ReservedPort();  // throws std::runtime_error
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kestotest
