// jobrunner: runs the commands of a cron configuration file at the seconds its expressions name,
// and reloads the file whenever its modification time changes.
//
//   jobrunner CONFIG
//
// Everything here runs on the main thread: start-up, the once-a-second look at the file, and
// reloads. Schedules fire on the scheduler's own threads; each firing launches its command on a
// thread of its own.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/initial.h"
#include "utils/utils_cron.h"
#include "utils/utils_cron_exp.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_fatal_signal.h"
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

// The job of every configuration line: launches the line's command on a thread of its own and
// returns at once. Failures are logged by the launch thread.
void commandJob(std::string_view command) {
  utils::LaunchCommand(std::string(command), [](const std::string& text, const utils::Error& err) {
    Log->WarnTypef("", "执行:%s, 异常:%s", text, err.message());
  });
}

// The daemon's state: the one scheduler, the schedules of the latest load and the modification
// time that load saw. Main thread only.
class Daemon {
 public:
  Daemon() : mainCron_(utils::NewCron()) {}

  // Polls `path` once a second for ever, reloading on every change of its modification time.
  // A file that has gone, or that cannot be read, leaves the schedules of the last load in
  // force; each such failure is reported once, and an unreadable file is tried again every
  // second until it can be read (a change of permissions alone changes no modification time).
  [[noreturn]] void Run(const std::string& path) {
    for (;;) {
      if (utils::FileIsExists(path)) {
        missingReported_ = false;
        auto [mtime, err] = utils::FileMTime(path);
        if (!err && !mtime.Equal(lastModTime_)) {
          bool retry = failedModTime_.has_value() && mtime.Equal(*failedModTime_);
          if (!retry) Log->InfoTypef("", "配置文件发送改变, 重载配置文件");
          utils::Error read_err = reloadCron(path);
          if (!read_err) {
            lastModTime_ = mtime;
            failedModTime_.reset();
            failedRead_ = utils::Error();
          } else {
            if (!retry || read_err.message() != failedRead_.message()) {
              Log->WarnTypef("", "读取配置文件失败, 保留已加载的任务:%s", read_err.message());
            }
            failedModTime_ = mtime;
            failedRead_ = read_err;
          }
        }
      } else if (!missingReported_) {
        missingReported_ = true;
        Log->WarnTypef("", "配置文件无法访问, 保留已加载的任务:%s", utils::FileMTime(path).second.message());
      }
      usleep(1000 * 1000);
    }
  }

 private:
  // Reads the whole file first. If that fails, returns the error and keeps the schedules of the
  // previous load; otherwise stops every one of them and adds the lines just read. The old load is
  // stopped and the new one armed with one hand-off to the scheduler's thread each, not one per
  // line.
  utils::Error reloadCron(const std::string& path) {
    // A load's text lives only during the load. glibc would raise its threshold for mapping
    // large blocks after the first load frees its text, and the next text would then land in the
    // heap among the schedules; a fixed threshold keeps big transient blocks mapped and returned
    // whole.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    LoadText load;
    auto [count, err] = utils::ReadFileLine(path, [&](int64_t n, std::string_view line) {
      return onConfigLine(n, line, &load);
    });
    (void)count;
    if (err) return err;
    // Everything the load needs is allocated before the old schedules go, so that the new ones,
    // not these lists, take the room the old ones leave.
    std::vector<utils::Cron::Line> lines;
    lines.reserve(load.parts.size());
    std::string_view text = load.text;
    for (const LoadText::Parts& p : load.parts) {
      lines.push_back({text.substr(p.expression, p.command - p.expression), text.substr(p.command, p.end - p.command)});
    }
    mainCron_->StopSchedules(scheduleList_);
    utils::CronBatch batch;
    batch.schedules = std::move(scheduleList_);
    batch.schedules.clear();  // drops the old schedules, keeps the room for the new ones
    batch = mainCron_->AddLines(lines, commandJob, std::move(batch));
    scheduleList_ = std::move(batch.schedules);
    for (const utils::CronBatch::Failure& f : batch.failures) {
      const LoadText::Parts& p = load.parts[f.index];
      Log->WarnTypef("", "添加任务[%s]失败:%s", std::string(text.substr(p.line, p.expression - p.line)),
                     f.err.message());
    }
    lines = {};
    load = {};
    // A big file's text and the old schedules leave freed heap behind; give whole free pages
    // back so the daemon's size follows its schedules, not the largest file it ever read.
    ::malloc_trim(0);
    return utils::Error();
  }

  // The lines of one load, cut, in one block of text: per line the whole line, its expression and
  // its command, back to back. One growing block rather than strings per line, so that the load
  // leaves no small holes between the schedules it makes.
  struct LoadText {
    struct Parts {
      size_t line, expression, command, end;  // offsets into text
    };
    std::string text;
    std::vector<Parts> parts;
  };

  // Cuts one line into an expression and a command and queues it for the load; a line that does
  // not cut is reported and skipped.
  bool onConfigLine(int64_t, std::string_view bytes, LoadText* load) {
    if (bytes.empty()) return true;
    utils::CronLineParts parts = utils::SplitCronExp(bytes);
    if (parts.expression.empty() || parts.command.empty()) {
      Log->WarnTypef("", "解析失败:%s", std::string(bytes));
      return true;
    }
    LoadText::Parts p;
    p.line = load->text.size();
    load->text.append(bytes);
    p.expression = load->text.size();
    load->text.append(parts.expression);
    p.command = load->text.size();
    load->text.append(parts.command);
    p.end = load->text.size();
    load->parts.push_back(p);
    return true;
  }

  std::shared_ptr<utils::Cron> mainCron_;
  std::vector<std::shared_ptr<utils::CronSchedule>> scheduleList_;
  utils::Time lastModTime_;  // the zero moment until the first load, so the first look loads
  // The modification time of a file that could not be read, and why; empty after a good read.
  std::optional<utils::Time> failedModTime_;
  utils::Error failedRead_;
  // Whether the file's absence has been reported since it was last seen.
  bool missingReported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error must not kill the daemon: failed log writes are simply ignored.
  signal(SIGPIPE, SIG_IGN);
  // A fault that no task boundary can catch (a null access, an abort) still leaves a crash dump.
  utils::Error fatal_err = utils::InstallFatalSignalHandler();
  Daemon daemon;

  Log->InfoTypef("", "BUILDTIME:%s", BUILD_TIME);
  if (fatal_err) Log->WarnTypef("", "致命信号处理安装失败:%s", fatal_err.message());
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
