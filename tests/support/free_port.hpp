#pragma once
// A TCP port on the loopback interface for a test server.

namespace kestotest {

// A port of 127.0.0.1 that was free a moment ago: bound to port 0 and released. Another
// process may take it meanwhile, so a server started on it should report bind failures.
int freePort();

}  // namespace kestotest
