// Test access to the executor's private counters, worker steps and test seams.
//
// Tests write MultiGroupTaskTestPeer(ex).taskcnt().load() where the executor's own threads would
// read `taskcnt`; the peer holds a plain pointer and must not outlive the executor. Any thread,
// under the same rules as the field or step it reaches (see utils/utils_multi_group_task.h).
#ifndef TESTS_HELPERS_MULTI_GROUP_TASK_TEST_PEER_H_
#define TESTS_HELPERS_MULTI_GROUP_TASK_TEST_PEER_H_

#include <memory>

#include "utils/utils_multi_group_task.h"

namespace utils {

class MultiGroupTaskTestPeer {
 public:
  explicit MultiGroupTaskTestPeer(MultiGroupTask* t) : t_(t) {}
  explicit MultiGroupTaskTestPeer(const std::shared_ptr<MultiGroupTask>& t) : t_(t.get()) {}

  // ---- Counters and state ----
  std::atomic<int32_t>& worker_num() { return t_->worker_num; }
  std::atomic<int32_t>& taskcnt() { return t_->taskcnt; }
  std::atomic<int32_t>& popcnt() { return t_->popcnt; }
  std::atomic<int32_t>& pushfailcnt() { return t_->pushfailcnt; }
  std::atomic<int32_t>& channel_size() { return t_->channel_size; }
  std::atomic<int32_t>& started() { return t_->started; }
  std::atomic<int32_t>& channelPool_newN() { return t_->channelPool_newN; }
  std::atomic<std::shared_ptr<TaskPool>>& taskPool() { return t_->taskPool; }

  // ---- Configuration kept privately ----
  std::shared_ptr<MonitorSpeedNTimeRec>& Monitor_push() { return t_->Monitor_push; }
  int64_t config_remove_flag() { return t_->config_remove_flag; }
  std::atomic<int32_t>& config_grow_work_if_task_num() { return t_->config_grow_work_if_task_num; }
  std::atomic<int32_t>& config_max_work_num() { return t_->config_max_work_num; }
  std::atomic<int32_t>& config_min_work_num() { return t_->config_min_work_num; }
  std::atomic<int32_t>& channel_max_queue_size() { return t_->channel_max_queue_size; }

  // ---- Channels and housekeeping ----
  ConcurrentMap<Value, MultiGroupTaskChannelPtr, ValueHash>& channelMap() { return t_->channelMap; }
  SyncPool<multi_group_task_channel>& channelPool() { return t_->channelPool; }
  SyncText& latestcleanupmsg() { return t_->latestcleanupmsg; }
  SyncText& warnmsg() { return t_->warnmsg; }
  Time last_free_channel_t() { return t_->lastFreeChannelTime(); }

  // ---- Worker steps (the caller stands in for the executor's thread that runs them) ----
  MultiGroupTaskChannelPtr PickChannel() { return t_->PickChannel(); }
  void doChannelWork(const MultiGroupTaskChannelPtr& ch) { t_->doChannelWork(ch); }
  void doIdle() { t_->doIdle(); }
  void cleanup(double timeout) { t_->cleanup(timeout); }

  // ---- Test seams (set before Start) ----
  std::function<void(std::optional<Duration>)>& testOnDispatcherWait() { return t_->testOnDispatcherWait; }
  std::function<void(const MultiGroupTaskChannelPtr&)>& testOnChannelRemoved() { return t_->testOnChannelRemoved; }

 private:
  MultiGroupTask* t_;
};

}  // namespace utils

#endif  // TESTS_HELPERS_MULTI_GROUP_TASK_TEST_PEER_H_
