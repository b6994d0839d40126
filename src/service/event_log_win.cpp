/*
 * Writes entries to the Windows event log. OpenSource() registers a handle under the source name
 * and hands it to a WinEventSource, which reports through it and deregisters it on destruction.
 */
#include <windows.h>

#include "service/event_log.h"

namespace halcy {
namespace {

class WinEventSource : public EventSource {
 public:
  explicit WinEventSource(HANDLE source) : source_(source) {}
  ~WinEventSource() override { DeregisterEventSource(source_); }
  // A copy would deregister the same handle a second time.
  WinEventSource(const WinEventSource&) = delete;
  WinEventSource& operator=(const WinEventSource&) = delete;

  void Report(std::uint16_t type, EventId id, const std::wstring& first,
              const std::wstring& second) override {
    // Borrowed pointers, needed only until ReportEventW returns.
    LPCWSTR strings[2] = {first.c_str(), second.c_str()};
    // The message table's ids carry no severity bits: `id` as it stands.
    ReportEventW(source_, type, 0, id, nullptr, 2, 0, strings, nullptr);
  }

 private:
  HANDLE source_;
};

class WinEventLog : public EventLog {
 public:
  std::unique_ptr<EventSource> OpenSource(const std::wstring& sourceName) override {
    // The null server name selects the local computer.
    HANDLE source = RegisterEventSourceW(nullptr, sourceName.c_str());
    if (!source) return nullptr;
    return std::make_unique<WinEventSource>(source);
  }
};

}  // namespace

std::unique_ptr<EventLog> MakeEventLog() { return std::make_unique<WinEventLog>(); }

}  // namespace halcy
