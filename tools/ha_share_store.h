// The etcd operations a sharing member needs for its membership and its owner keys, as an
// interface: EtcdClient implements it against a real etcd, the tests with a map in memory, so
// the order in which a member takes and gives lines up is testable without a server.
//
// Thread safety: as the implementation's (EtcdClient: one thread at a time).
#ifndef TOOLS_HA_SHARE_STORE_H_
#define TOOLS_HA_SHARE_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils_error.h"

namespace ha {

// Who holds a key: `exists` false when nobody does.
struct KeyHolder {
  bool exists = false;
  int64_t lease = 0;
  std::string value;
};

// One key read by a range, with its holder.
struct KeyEntry {
  std::string key;
  KeyHolder holder;
};

// Every key below a prefix, as etcd held them at one revision.
struct KeyRange {
  int64_t revision = 0;
  std::vector<KeyEntry> keys;  // in key order
};

class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // Puts `key` = `value` under lease `id` only if the key does not exist (its create revision is
  // 0). Returns the key's holder afterwards: ours when the put was made, the other one otherwise.
  // After a failure the put may or may not have been made.
  virtual std::pair<KeyHolder, utils::Error> CreateIfAbsent(std::string_view key, std::string_view value,
                                                            int64_t id) = 0;
  // Deletes `key` only if it is attached to lease `id`. Returns whether it was deleted (false
  // when it is gone already or held under another lease).
  virtual std::pair<bool, utils::Error> DeleteIfLease(std::string_view key, int64_t id) = 0;
  // Reads every key that starts with `prefix`, all at one revision.
  virtual std::pair<KeyRange, utils::Error> RangePrefix(std::string_view prefix) = 0;
};

}  // namespace ha

#endif  // TOOLS_HA_SHARE_STORE_H_
