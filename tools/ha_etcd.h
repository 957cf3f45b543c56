// A small client of etcd's v3 HTTP/JSON gateway: just the lease and key operations the supervisor
// needs to campaign for one key and keep it, or, sharing a file, to hold its member and owner keys. Keys and values travel base64-encoded, and 64-bit
// numbers as decimal texts, as the gateway wants them.
//
// Every request goes to the endpoint that answered last; on a transport failure (refused,
// timed out, or a 5xx answer such as "no leader") the next endpoint of the list is tried, once
// each. An answer from etcd, even a refusal, is final.
//
// A request waits in one poll on its sockets and, when set, an interrupt descriptor (the
// supervisor's signalfd): a stop signal ends a request at once, however long etcd keeps silent,
// instead of after its timeout (an eighth of the lease window: minutes for a long TTL).
//
// Thread safety: one thread at a time (the supervisor's main thread). Each request is bounded by
// the timeout given at construction.
#ifndef TOOLS_HA_ETCD_H_
#define TOOLS_HA_ETCD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/ha_lease.h"
#include "tools/ha_share_store.h"
#include "utils/utils_error.h"

namespace ha {

// Standard base64 with padding, as the gateway carries bytes.
std::string Base64Encode(std::string_view bytes);
// The bytes of a base64 text; a failure for a text that is not padded standard base64.
std::pair<std::string, utils::Error> Base64Decode(std::string_view text);

// A granted or renewed lease. `ttl_seconds` is 0 when etcd no longer knows the lease.
struct LeaseAnswer {
  int64_t id = 0;
  int64_t ttl_seconds = 0;
};

class EtcdClient : public ShareStore {
 public:
  // `endpoints`: base URLs such as http://127.0.0.1:2379 (at least one). Requests give up after
  // `timeout`. Call curl_global_init before the first client is made.
  EtcdClient(std::vector<std::string> endpoints, Nanos timeout);
  ~EtcdClient() override;
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // While a request waits, `on_ready` is called whenever `fd` is readable; when it returns true
  // the request ends at once with the failure "interrupted" (no other endpoint is tried). When it
  // returns false it must have read `fd` dry, or the wait spins. Set before the first request.
  void SetInterrupt(int fd, std::function<bool()> on_ready);

  // Grants a new lease of `ttl_seconds`.
  std::pair<LeaseAnswer, utils::Error> Grant(int ttl_seconds);
  // Renews lease `id` once. A lease etcd no longer knows is a success with ttl_seconds 0.
  std::pair<LeaseAnswer, utils::Error> KeepAlive(int64_t id);
  // Revokes lease `id`, deleting the keys attached to it. A lease already gone is a success.
  // Gives up at `give_up_at` (BootNow time) when that comes before the usual timeout; 0: none.
  utils::Error Revoke(int64_t id, Nanos give_up_at = 0);
  // Puts `key` = `value` under lease `id` only if the key does not exist (its create revision is
  // 0). Returns the key's holder afterwards: ours when the put was made, the other one otherwise.
  std::pair<KeyHolder, utils::Error> CreateIfAbsent(std::string_view key, std::string_view value,
                                                    int64_t id) override;
  // Reads who holds `key`.
  std::pair<KeyHolder, utils::Error> Get(std::string_view key);
  // The sharing mode's operations (ha_share_store.h): a delete guarded by the key's lease in one
  // transaction, and one range over a prefix.
  std::pair<bool, utils::Error> DeleteIfLease(std::string_view key, int64_t id) override;
  std::pair<KeyRange, utils::Error> RangePrefix(std::string_view prefix) override;

  // The endpoint that answered last (for log lines).
  const std::string& CurrentEndpoint() const;
  // Whether etcd answered the last request, with a success or a refusal. False when no endpoint
  // answered, every one failed with a 5xx (such as "no leader"), or the request was interrupted:
  // then etcd may have been between leaders.
  bool LastRequestAnswered() const { return answered_; }

 private:
  struct Conn;
  // POSTs `body` to `path` on the current endpoint, moving on to the next on a transport failure.
  // Returns the answer's body when etcd answered with 200. `give_up_at` as for Revoke.
  std::pair<std::string, utils::Error> post(const std::string& path, const std::string& body, Nanos give_up_at = 0);
  // Runs the transfer set up on `c`'s handle to its end, waiting on the interrupt descriptor
  // too. Returns curl's result, or CURLE_ABORTED_BY_CALLBACK (as an int) when interrupted.
  int perform(Conn& c);

  std::vector<std::unique_ptr<Conn>> conns_;
  void* multi_ = nullptr;  // the CURLM handle that runs every transfer and keeps the connections
  size_t current_ = 0;
  Nanos timeout_;
  int interrupt_fd_ = -1;
  std::function<bool()> on_interrupt_;
  bool answered_ = false;
};

}  // namespace ha

#endif  // TOOLS_HA_ETCD_H_
