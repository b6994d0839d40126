#include "service/event_log_linux.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "service/text.h"

namespace halcy {
namespace {

// openlog() keeps the identifier and is process-wide: one entry at a time.
std::mutex syslogMutex;

int Priority(std::uint16_t type) {
  switch (type) {
    case EventTypeError:
      return LOG_ERR;
    case EventTypeWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

class SyslogSource : public EventSource {
 public:
  SyslogSource(std::string identifier, bool echo)
      : identifier_(std::move(identifier)), echo_(echo) {}

  void Report(std::uint16_t type, EventId id, const std::wstring& first,
              const std::wstring& second) override {
    // The first string names the source, which the identifier already says;
    // the priority says what the id would.
    (void)first;
    (void)id;
    const std::string message = Narrow(second);
    std::lock_guard lock(syslogMutex);
    openlog(identifier_.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_DAEMON | Priority(type), "%s", message.c_str());
    closelog();
    if (echo_) {
      std::fprintf(stderr, "%s: %s\n", identifier_.c_str(), message.c_str());
      std::fflush(stderr);
    }
  }

 private:
  std::string identifier_;
  bool echo_;
};

class SyslogEventLog : public EventLog {
 public:
  explicit SyslogEventLog(bool echo) : echo_(echo) {}

  std::unique_ptr<EventSource> OpenSource(const std::wstring& sourceName) override {
    return std::make_unique<SyslogSource>(Narrow(sourceName), echo_);
  }

 private:
  bool echo_;
};

}  // namespace

std::unique_ptr<EventLog> MakeSyslogEventLog(bool echoToStderr) {
  return std::make_unique<SyslogEventLog>(echoToStderr);
}

std::unique_ptr<EventLog> MakeEventLog() {
  // Under systemd standard error already goes to the journal; echoing there
  // would write every entry twice.
  return MakeSyslogEventLog(std::getenv("JOURNAL_STREAM") == nullptr);
}

}  // namespace halcy
