// The status listener: a small HTTP server for /metrics, /health, /jobs and the status page
// (daemon_status renders them). The one file of the daemon that includes httplib.h; httplib
// parses the requests and writes the answers, while the sockets, the threads and every bound
// are this file's own:
//
//   - one accept thread and a fixed pool of worker threads (4); accepted connections wait in a
//     bounded queue (64), and one that finds it full is closed at once, so a flood costs neither
//     threads nor memory beyond those;
//   - a request's head (request line and headers, no body) is at most 8 KiB and must arrive
//     within 5 s of the request's start, however slowly it trickles; a larger one is answered
//     400 and the connection closed;
//   - an answer must be taken within 30 s; a connection stays open between requests for 2 s and
//     for at most 100 requests;
//   - GET and HEAD only (others: 405);
//   - every socket is close-on-exec from its creation (socket and accept4 with SOCK_CLOEXEC), so
//     no job inherits one.
//
// The listener reads published state only (DaemonState): it never calls the scheduler, never
// takes a lock of the launch path and never waits for another thread of the daemon, so a slow
// or hostile client cannot delay a launch.
//
// Thread safety: Start and Stop from one thread (main); the server's own threads run between
// them. Stop waits for them.
#ifndef DAEMON_DAEMON_HTTP_H_
#define DAEMON_DAEMON_HTTP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "daemon/daemon_lines.h"
#include "daemon/daemon_status.h"
#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace jobrunner {

// The bounds above; tests shrink them to reach them quickly.
struct StatusServerLimits {
  size_t threads = 4;
  size_t queue = 64;
  size_t max_request_bytes = 8192;
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds keep_alive{2000};
  size_t keep_alive_requests = 100;
};

class StatusServer {
 public:
  StatusServer();
  ~StatusServer();  // Stop
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `host_port` (HOST:PORT; an IPv6 host in brackets, as in [::1]:9753; port 0 takes
  // a free one) and starts serving `state`, which must outlive the server. `clock` gives "now"
  // for each request (utils::Now when empty). Returns a failure if the address cannot be
  // resolved or bound ("cannot listen on HOST:PORT: <why>"), or the threads cannot start; the
  // server then holds nothing. Once only.
  utils::Error Start(const std::string& host_port, const DaemonState* state, bool show_commands, BuildInfo build,
                     utils::Clock clock = nullptr, StatusServerLimits limits = {});

  // The port listened on (the one chosen for port 0); 0 before Start.
  int port() const;

  // Stops accepting, ends the connections in progress (their sockets are shut down, so no
  // worker waits out a timeout) and joins every thread of the server. Idempotent.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_HTTP_H_
