// jobrunner: runs the commands of a cron configuration file at the seconds its expressions name,
// and reloads the file whenever its modification time changes.
//
//   jobrunner CONFIG
//
// Everything here runs on the main thread: start-up, the once-a-second look at the file, and
// reloads. Schedules fire on the scheduler's own threads; each firing launches its command on a
// thread of its own.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "utils/initial.h"
#include "utils/utils_array_list.h"
#include "utils/utils_cron.h"
#include "utils/utils_cron_exp.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_file.h"
#include "utils/utils_logger.h"
#include "utils/utils_strings.h"
#include "utils/utils_time.h"

namespace {

#ifndef JOBRUNNER_BUILD_TIME
#define JOBRUNNER_BUILD_TIME "00000000000000"
#endif
#ifndef JOBRUNNER_BUILD_DEBUG
#define JOBRUNNER_BUILD_DEBUG "1"
#endif

// Fixed when the program is built: the build moment (fourteen digits, UTC) and the debug switch.
constexpr const char* BUILD_TIME = JOBRUNNER_BUILD_TIME;
constexpr const char* BUILD_DEBUG = JOBRUNNER_BUILD_DEBUG;

using utils::Log;

// The job of one configuration line: launches its command on a thread of its own and returns
// at once. Failures are logged by the launch thread.
std::function<void()> commandJob(std::string command) {
  return [command = std::move(command)] {
    utils::LaunchCommand(command, [](const std::string& text, const utils::Error& err) {
      Log->WarnTypef("", "执行:%s, 异常:%s", text, err.message());
    });
  };
}

// The daemon's state: the one scheduler, the schedules of the latest load and the modification
// time that load saw. Main thread only.
class Daemon {
 public:
  Daemon() : mainCron_(utils::NewCron()), scheduleList_(utils::NewArrayList(64)) {}

  // Polls `path` once a second for ever, reloading on every change of its modification time.
  [[noreturn]] void Run(const std::string& path) {
    for (;;) {
      if (utils::FileIsExists(path)) {
        auto [mtime, err] = utils::FileMTime(path);
        if (!err && !mtime.Equal(lastModTime_)) {
          Log->InfoTypef("", "配置文件发送改变, 重载配置文件");
          reloadCron(path);
          lastModTime_ = mtime;
        }
      }
      usleep(1000 * 1000);
    }
  }

 private:
  // Stops every schedule of the previous load, then loads the file anew.
  void reloadCron(const std::string& path) {
    scheduleList_->Range([](size_t, const utils::Value& v) {
      if (auto s = v.As<utils::CronSchedule>()) s->Stop();
      return true;
    });
    scheduleList_ = utils::NewArrayList(64);
    // A file that cannot be read leaves no schedules until it changes again.
    utils::ReadFileLine(path, [this](int64_t lineNo, std::string_view line) { return onConfigLine(lineNo, line); });
  }

  bool onConfigLine(int64_t, std::string_view bytes) {
    if (bytes.empty()) return true;
    std::string line(bytes);
    utils::CronLineParts parts = utils::SplitCronExp(line);
    if (parts.expression.empty() || parts.command.empty()) {
      Log->WarnTypef("", "解析失败:%s", line);
      return true;
    }
    auto [schedule, err] = mainCron_->AddSchedule(parts.expression, commandJob(parts.command));
    if (err) {
      Log->WarnTypef("", "添加任务[%s]失败:%s", line, err.message());
    } else if (schedule) {
      scheduleList_->Append(schedule);
    }
    return true;
  }

  std::shared_ptr<utils::Cron> mainCron_;
  std::shared_ptr<utils::ArrayList> scheduleList_;
  utils::Time lastModTime_;  // the zero moment until the first load, so the first look loads
};

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error must not kill the daemon: failed log writes are simply ignored.
  signal(SIGPIPE, SIG_IGN);
  Daemon daemon;

  Log->InfoTypef("", "BUILDTIME:%s", BUILD_TIME);
  utils::DebugMode.store(utils::StrToIntDef(BUILD_DEBUG, 1));
  if (utils::DebugMode.load() == 1) {
    utils::ValueList args;
    for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
    Log->InfoTypef("STATE", "args: %v", args);
  }
  if (argc < 2) {
    Log->WarnTypef("", "需要指定配置文件!");
    return 0;
  }
  std::string path = argv[1];
  Log->WarnTypef("", "加载配置文件:%s", path);
  daemon.Run(path);
}
