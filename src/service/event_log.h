#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace halcy {

enum EventType : std::uint16_t {
  EventTypeError = 1,
  EventTypeWarning = 2,
  EventTypeInformation = 4,
};

// One opened event source; closing it is destroying it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // One entry with two insertion strings, category 0, event id 0, no data.
  virtual void Report(std::uint16_t type, const std::wstring& first,
                      const std::wstring& second) = 0;
};

// Windows: the event log (RegisterEventSource / ReportEvent); Linux: syslog
// and the journal, the source name as identifier.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // Null when the source cannot be opened; the entry is then dropped.
  virtual std::unique_ptr<EventSource> OpenSource(const std::wstring& sourceName) = 0;
};

std::unique_ptr<EventLog> MakeEventLog();

}  // namespace halcy
