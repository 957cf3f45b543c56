// A small client of etcd's v3 HTTP/JSON gateway: just the lease and key operations the supervisor
// needs to campaign for one key and keep it. Keys and values travel base64-encoded, and 64-bit
// numbers as decimal texts, as the gateway wants them.
//
// Every request goes to the endpoint that answered last; on a transport failure (refused,
// timed out, or a 5xx answer such as "no leader") the next endpoint of the list is tried, once
// each. An answer from etcd, even a refusal, is final.
//
// Thread safety: one thread at a time (the supervisor's main thread). Each request is bounded by
// the timeout given at construction.
#ifndef TOOLS_HA_ETCD_H_
#define TOOLS_HA_ETCD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/ha_lease.h"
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

// Who holds a key: `exists` false when nobody does.
struct KeyHolder {
  bool exists = false;
  int64_t lease = 0;
  std::string value;
};

class EtcdClient {
 public:
  // `endpoints`: base URLs such as http://127.0.0.1:2379 (at least one). Requests give up after
  // `timeout`. Call curl_global_init before the first client is made.
  EtcdClient(std::vector<std::string> endpoints, Nanos timeout);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Grants a new lease of `ttl_seconds`.
  std::pair<LeaseAnswer, utils::Error> Grant(int ttl_seconds);
  // Renews lease `id` once. A lease etcd no longer knows is a success with ttl_seconds 0.
  std::pair<LeaseAnswer, utils::Error> KeepAlive(int64_t id);
  // Revokes lease `id`, deleting the keys attached to it. A lease already gone is a success.
  utils::Error Revoke(int64_t id);
  // Puts `key` = `value` under lease `id` only if the key does not exist (its create revision is
  // 0). Returns the key's holder afterwards: ours when the put was made, the other one otherwise.
  std::pair<KeyHolder, utils::Error> CreateIfAbsent(std::string_view key, std::string_view value, int64_t id);
  // Reads who holds `key`.
  std::pair<KeyHolder, utils::Error> Get(std::string_view key);

  // The endpoint that answered last (for log lines).
  const std::string& CurrentEndpoint() const;

 private:
  struct Conn;
  // POSTs `body` to `path` on the current endpoint, moving on to the next on a transport failure.
  // Returns the answer's body when etcd answered with 200.
  std::pair<std::string, utils::Error> post(const std::string& path, const std::string& body);

  std::vector<std::unique_ptr<Conn>> conns_;
  size_t current_ = 0;
  Nanos timeout_;
};

}  // namespace ha

#endif  // TOOLS_HA_ETCD_H_
