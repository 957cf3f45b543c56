#include "daemon/daemon_http.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>

#include "utils/utils_runtime.h"
#include "utils/utils_thread_annotations.h"

namespace jobrunner {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Errno(int err) { return ::strerror(err); }

// Waits until `fd` has `events` or `deadline` passes. False on the deadline or an error.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n > 0) return true;  // the event, or an error or hang-up that the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

// One connection as httplib reads and writes it, with this server's bounds: a request's head
// may not exceed its byte budget nor its deadline, an answer its write deadline. A worker
// thread's own object.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const StatusServerLimits& limits) : fd_(fd), limits_(limits) {}

  // A new request starts: its head gets the whole byte budget and read deadline again.
  void BeginRequest() {
    cut_ = false;
    budget_ = limits_.max_request_bytes;
    read_deadline_ = SteadyClock::now() + limits_.read_timeout;
    write_deadline_ = SteadyClock::now() + limits_.read_timeout + limits_.write_timeout;
  }
  // Between requests: whether another one starts within the keep-alive time.
  bool NextRequestComes() {
    return begin_ < end_ || WaitFor(fd_, POLLIN, SteadyClock::now() + limits_.keep_alive);
  }

  bool is_readable() const override { return begin_ < end_ || WaitFor(fd_, POLLIN, read_deadline_); }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, write_deadline_); }

  // Whether the current request was cut short by its budget or its deadline: then whatever
  // follows on the connection is the rest of it, not a new request.
  bool cut() const { return cut_; }

  // Past the budget the head reads as ended, so httplib answers 400 for a head cut short.
  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) {
      cut_ = true;
      return 0;
    }
    if (begin_ == end_) {
      if (!WaitFor(fd_, POLLIN, read_deadline_)) {
        cut_ = true;
        return -1;
      }
      const ssize_t n = ::recv(fd_, buf_, sizeof(buf_), MSG_DONTWAIT);
      if (n <= 0) return n == 0 ? 0 : -1;  // end of the stream, or an error (a wake without data too)
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!WaitFor(fd_, POLLOUT, write_deadline_)) return -1;
      // MSG_NOSIGNAL: a client gone away must not raise SIGPIPE, whatever the process's disposition.
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(&::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(&::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  const int fd_;
  const StatusServerLimits& limits_;
  char buf_[4096];
  size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
  size_t budget_ = 0;           // bytes the current request's head may still take
  bool cut_ = false;
  SteadyClock::time_point read_deadline_{}, write_deadline_{};
};

// httplib's router and HTTP parser, driven by this file's own connections: the protected
// request step is all that is used of httplib::Server (never its listen, sockets or pool).
class Router : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

}  // namespace

class StatusServer::Impl {
 public:
  Impl(const DaemonState* state, bool show_commands, BuildInfo build, utils::Clock clock, StatusServerLimits limits)
      : state_(state), show_commands_(show_commands), build_(std::move(build)), clock_(std::move(clock)),
        limits_(limits) {
    if (!clock_) clock_ = [] { return utils::Now(); };
    limits_.threads = std::max<size_t>(1, limits_.threads);
    limits_.keep_alive_requests = std::max<size_t>(1, limits_.keep_alive_requests);
    SetRoutes();
  }
  ~Impl() { Stop(); }

  utils::Error Listen(const std::string& host_port);
  utils::Error StartThreads();
  void Stop();
  int port() const { return port_; }

 private:
  void SetRoutes();
  StatusContext Context() const { return StatusContext{clock_(), show_commands_, build_}; }
  void AcceptLoop();
  void WorkerLoop();
  void Serve(int fd);

  const DaemonState* const state_;
  const bool show_commands_;
  const BuildInfo build_;
  utils::Clock clock_;
  StatusServerLimits limits_;
  Router router_;  // routes set before the threads start; read-only afterwards

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: Stop wakes the accept thread through it
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;

  utils::Mutex mu_;
  utils::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<int> waiting_ GUARDED_BY(mu_);  // accepted connections for the workers
  std::set<int> serving_ GUARDED_BY(mu_);    // connections a worker holds now
};

void StatusServer::Impl::SetRoutes() {
  // The page may use its own inline style and nothing else: no script, no frame, no fetch.
  const httplib::Headers common = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"},
  };
  router_.set_default_headers(common);
  router_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  // An exception in a rendering (memory running out) answers 500 without its text.
  router_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });
  router_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderMetrics(*state_, Context()), "text/plain; version=0.0.4; charset=utf-8");
  });
  router_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    HealthReport h = RenderHealth(*state_, clock_());
    res.status = h.status;
    res.set_content(h.text, "text/plain; charset=utf-8");
  });
  router_.Get("/jobs", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderJobs(*state_, Context()), "application/json");
  });
  router_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderPage(*state_, Context()), "text/html; charset=utf-8");
  });
}

utils::Error StatusServer::Impl::Listen(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return utils::Error("cannot listen on " + host_port + ": not HOST:PORT");
  std::string host = host_port.substr(0, colon);
  const std::string service = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return utils::Error("cannot listen on " + host_port + ": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Close-on-exec from the start: a job launched at this moment must not inherit it.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = Errno(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      why = Errno(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char serv[NI_MAXSERV] = "0";
    ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, serv, sizeof(serv), NI_NUMERICSERV);
    port_ = std::atoi(serv);
    listen_fd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) return utils::Error("cannot listen on " + host_port + ": " + why);
  return utils::Error();
}

utils::Error StatusServer::Impl::StartThreads() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return utils::Error("eventfd: " + Errno(errno));
  try {
    for (size_t i = 0; i < limits_.threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::exception& e) {
    return utils::Error(std::string("cannot start the status listener's threads: ") + e.what());
  }
  return utils::Error();
}

void StatusServer::Impl::AcceptLoop() {
  utils::NameCurrentThread("http-accept");
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    // Out of descriptors, the pending connection stays pending and the listening socket stays
    // readable: look again after a pause instead of spinning.
    bool pause = false;
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;  // Stop
    if (n <= 0 || fds[0].revents == 0) continue;
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause = true;
        break;  // EAGAIN: all taken; others (a connection reset while queued) concern that one only
      }
      utils::MutexLock l(&mu_);
      if (stopping_ || waiting_.size() >= limits_.queue) {
        // Full: closing costs nothing; the client may try again.
        l.unlock();
        ::close(fd);
        continue;
      }
      waiting_.push_back(fd);
      cv_.notify_one();
    }
    if (pause) {
      pollfd wake{wake_fd_, POLLIN, 0};
      if (::poll(&wake, 1, 100) > 0) return;
    }
  }
}

void StatusServer::Impl::WorkerLoop() {
  utils::NameCurrentThread("http-worker");
  for (;;) {
    int fd;
    {
      utils::MutexLock l(&mu_);
      cv_.wait(&mu_, [this]() REQUIRES(mu_) { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      fd = waiting_.front();
      waiting_.pop_front();
      serving_.insert(fd);
    }
    Serve(fd);
    {
      utils::MutexLock l(&mu_);
      serving_.erase(fd);
    }
    ::close(fd);
  }
}

void StatusServer::Impl::Serve(int fd) {
  ConnectionStream strm(fd, limits_);
  try {
    for (size_t n = 0; n < limits_.keep_alive_requests; ++n) {
      if (n > 0 && !strm.NextRequestComes()) break;
      strm.BeginRequest();
      bool closed = false;
      const bool last = n + 1 == limits_.keep_alive_requests;
      if (!router_.process_request(strm, last, closed, nullptr) || closed || strm.cut()) break;
    }
  } catch (...) {
    // A failure inside one connection ends that connection only; the worker serves on.
  }
  ::shutdown(fd, SHUT_RDWR);
}

void StatusServer::Impl::Stop() {
  {
    utils::MutexLock l(&mu_);
    if (stopping_) return;
    stopping_ = true;
    // Connections in progress end now rather than at their timeouts.
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    for (int fd : waiting_) ::close(fd);
    waiting_.clear();
    cv_.notify_all();
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

StatusServer::StatusServer() = default;
StatusServer::~StatusServer() { Stop(); }

utils::Error StatusServer::Start(const std::string& host_port, const DaemonState* state, bool show_commands,
                                 BuildInfo build, utils::Clock clock, StatusServerLimits limits) {
  if (impl_) return utils::Error("the status listener is already started");
  auto impl = std::make_unique<Impl>(state, show_commands, std::move(build), std::move(clock), limits);
  if (utils::Error err = impl->Listen(host_port)) return err;
  if (utils::Error err = impl->StartThreads()) return err;  // ~Impl stops what did start
  impl_ = std::move(impl);
  return utils::Error();
}

int StatusServer::port() const { return impl_ ? impl_->port() : 0; }

void StatusServer::Stop() {
  if (impl_) impl_->Stop();
}

}  // namespace jobrunner
