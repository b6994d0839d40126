#pragma once

#include <memory>

#include "service/event_log.h"

namespace halcy {

// Entries go to syslog (and so to the journal) with the source name as
// identifier. With `echoToStderr` each entry is also written to standard
// error as "<source>: <message>", for a run in a terminal.
std::unique_ptr<EventLog> MakeSyslogEventLog(bool echoToStderr);

}  // namespace halcy
