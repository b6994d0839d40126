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

// One event identifier per kind of entry. The Windows program carries a
// message table (messages.mc) with a text for each, which shows the second
// insertion string, so the viewer displays the entry's own text.
enum EventId : std::uint32_t {
  EventServiceStarting = 1,  // "HCWindowsService in OnStart"
  EventServiceStopping = 2,  // "HCWindowsService in OnStop"
  EventSequenceFailed = 3,   // "<operation> failed w/err 0x<code>"
  EventSequenceError = 4,    // "Service failed to start." and the like
  EventPartFailed = 5,       // a part of the service failed, with its reason
  EventPartEnded = 6,        // a part ended: the service stops with an error
  EventPowerResumed = 7,     // the system resumed: lighting is put back
};

// One opened event source; closing it is destroying it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // One entry with two insertion strings, category 0, no data.
  virtual void Report(std::uint16_t type, EventId id, const std::wstring& first,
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
