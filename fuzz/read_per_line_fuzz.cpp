// Arbitrary bytes through ReadPerLine, read twice: from a memory file (reads of whole buffers)
// and from a sequenced-packet socket that hands them over in pieces of sizes the input chooses,
// so line ends, carriage returns and long lines fall on every possible read boundary. Both must
// deliver exactly the lines of a plain split at line feeds (a carriage return right before a line
// feed dropped, no empty line after a final line feed), stop where the handler refuses a line, and
// count only accepted lines.
//
// Input: the number of lines to accept before refusing one (1 byte; 255 accepts all), a seed for
// the piece sizes (1 byte), then the bytes to read.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "utils/utils_file.h"

namespace {

struct Result {
  std::vector<std::string> lines;  // every line handed to the handler, the refused one included
  int64_t count = 0;
  bool failed = false;
};

Result Reference(std::string_view bytes, int accept) {
  Result r;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string line(bytes.substr(0, lf));
    if (lf != std::string_view::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bytes.remove_prefix(lf + 1);
    } else {
      bytes = {};
    }
    r.lines.push_back(line);
    if (r.count == accept) return r;
    r.count++;
  }
  return r;
}

Result Read(int fd, int accept) {
  Result r;
  auto [count, err] = utils::ReadPerLine(fd, [&](int64_t line_no, std::string_view line) {
    FUZZ_CHECK(line_no == static_cast<int64_t>(r.lines.size()), "line number %lld for line %zu",
               static_cast<long long>(line_no), r.lines.size());
    r.lines.emplace_back(line);
    return line_no != accept;
  });
  r.count = count;
  r.failed = static_cast<bool>(err);
  return r;
}

void Compare(const char* how, std::string_view bytes, const Result& got, const Result& want) {
  FUZZ_CHECK(!got.failed, "%s: read failed on \"%s\"", how, fuzz::Printable(bytes).c_str());
  FUZZ_CHECK(got.count == want.count, "%s: count %lld, want %lld on \"%s\"", how, static_cast<long long>(got.count),
             static_cast<long long>(want.count), fuzz::Printable(bytes).c_str());
  FUZZ_CHECK(got.lines.size() == want.lines.size(), "%s: %zu lines, want %zu on \"%s\"", how, got.lines.size(),
             want.lines.size(), fuzz::Printable(bytes).c_str());
  for (size_t i = 0; i < got.lines.size(); i++) {
    FUZZ_CHECK(got.lines[i] == want.lines[i], "%s: line %zu is \"%s\", want \"%s\"", how, i,
               fuzz::Printable(got.lines[i]).c_str(), fuzz::Printable(want.lines[i]).c_str());
  }
}

// Sends one input's bytes into a socket in packets of sizes its seed chooses, on a thread of its
// own, since the socket's buffer may hold fewer than the reader is to be given. The thread lives
// as long as the process: starting one per input made a long run slow down and grow by the
// sanitizer's records of every thread it had seen.
class PacketSender {
 public:
  PacketSender() : thread_([this] { Serve(); }) { thread_.detach(); }

  // Starts sending bytes into fd, then shuts fd's writing side. The caller keeps bytes alive and
  // must call Wait before the next Send.
  void Send(int fd, std::string_view bytes, uint32_t seed) {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
    bytes_ = bytes;
    seed_ = seed;
    pending_ = true;
    cv_.notify_all();
  }

  // How a Send ended: the bytes sent, and the error that stopped it early (0 when all were sent).
  struct Outcome {
    size_t sent = 0;
    int error = 0;
  };

  // Waits until the last Send has finished (all sent, or a send failed, as it does once the
  // reader has stopped and closed its end) and says how it ended.
  Outcome Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !pending_; });
    return outcome_;
  }

 private:
  void Serve() {
    for (;;) {
      int fd;
      std::string_view rest;
      uint32_t seed;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return pending_; });
        fd = fd_;
        rest = bytes_;
        seed = seed_;
      }
      Outcome outcome;
      while (!rest.empty()) {
        seed = seed * 1103515245u + 12345u;
        uint32_t r = seed >> 16;
        size_t piece = r % 4 == 0 ? 1 + r % 8 : r % 4 == 1 ? 1 + r % 64 : r % 4 == 2 ? 64 + r % 1024 : 4096;
        piece = piece < rest.size() ? piece : rest.size();
        // A send waiting for room is interrupted by the fuzzer's own timer signal: not the end.
        ssize_t n;
        do {
          n = send(fd, rest.data(), piece, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(piece)) {
          outcome.error = n < 0 ? errno : EMSGSIZE;
          break;
        }
        rest.remove_prefix(piece);
        outcome.sent += piece;
      }
      shutdown(fd, SHUT_WR);
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = outcome;
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;             // guarded by mu_
  std::string_view bytes_;  // guarded by mu_
  uint32_t seed_ = 0;       // guarded by mu_
  bool pending_ = false;    // guarded by mu_; a Send not yet finished
  Outcome outcome_;         // guarded by mu_; how the last Send ended
  std::thread thread_;
};

constexpr int kPassesBeforeBlamingTheReader = 20;

// One pass of `bytes` through a socket in packets, read by ReadPerLine into `*got`. True when the
// pass was cut short: the reader took an end of input (it refused no line) while bytes had not
// all reached it, being still queued or never sent.
bool ReadInPieces(std::string_view bytes, uint32_t seed, int accept, Result* got) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  static PacketSender* sender = new PacketSender;  // never freed: its thread outlives every input
  sender->Send(sv[0], bytes, seed);
  *got = Read(sv[1], accept);
  // A reader that stopped early leaves packets unread: closing its end lets the sender finish.
  // Packets already queued stay there to be looked at.
  shutdown(sv[1], SHUT_RDWR);
  const PacketSender::Outcome sent = sender->Wait();
  const bool reader_refused = got->lines.size() > static_cast<size_t>(got->count);
  char c;
  const bool left_queued = recv(sv[1], &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  // Any other failed send is the harness's fault, and must not pass for the reader's.
  FUZZ_CHECK(reader_refused || sent.error == 0 || sent.error == EPIPE,
             "sender: send failed after %zu of %zu bytes: %s", sent.sent, bytes.size(), strerror(sent.error));
  close(sv[0]);
  close(sv[1]);
  // A read that failed is the reader's to answer for at once.
  return !got->failed && !reader_refused && (sent.error != 0 || left_queued);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  uint8_t accept_byte = in.Take<uint8_t>();
  uint32_t seed = in.Take<uint8_t>() + 1u;
  std::string_view bytes = in.Rest();
  int accept = accept_byte == 255 ? -1 : accept_byte;
  Result want = Reference(bytes, accept);

  int mem = memfd_create("read_per_line", MFD_CLOEXEC);
  FUZZ_CHECK(mem >= 0, "memfd_create");
  FUZZ_CHECK(write(mem, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write memfd");
  FUZZ_CHECK(lseek(mem, 0, SEEK_SET) == 0, "lseek");
  Compare("memory file", bytes, Read(mem, accept), want);
  close(mem);

  // Every packet is one read of the reader, whatever the timing; none is empty, since an empty
  // read means the end. On Linux (seen on 6.18) a read of such a socket that a signal interrupts
  // while it waits can return 0 though packets are still on their way: libFuzzer's timer signal
  // does that about once in a few million runs. The reader must take a 0 for the end, so a pass
  // that ended so is repeated; a reader that stops early by itself does so on every pass.
  Result pieces;
  int passes = 0;
  for (bool cut_short = true; cut_short;) {
    FUZZ_CHECK(++passes <= kPassesBeforeBlamingTheReader,
               "pieces: the reader stopped before the end on %d passes (%lld lines, want %lld) on \"%s\"",
               kPassesBeforeBlamingTheReader, static_cast<long long>(pieces.count),
               static_cast<long long>(want.count), fuzz::Printable(bytes).c_str());
    cut_short = ReadInPieces(bytes, seed, accept, &pieces);
  }
  Compare("pieces", bytes, pieces, want);
  return 0;
}
