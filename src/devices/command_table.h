#pragma once
// The one shape every driver dispatches client requests in: a table of rows
// that reads like the protocol's command tables.

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/pipe_message.h"

namespace halcy {

// The request kinds a row answers.
enum class Accepts : std::uint8_t { Query, Command, Either };

// What byte 7 of the request names.
enum class Scope : std::uint8_t {
  Device,   // nothing: the command has no key
  Key,      // a key code, which the model turns into a key index
  AllKeys,  // the first colour byte of an all-keys command
};

template <class Handler>
struct CommandRow {
  std::uint8_t command;
  Accepts kind;
  Scope scope;
  // Request bytes, header included, that the command reads; a shorter
  // request is refused before anything changes.
  std::uint8_t requiredLength;
  Handler handler;
};

inline bool AcceptsKind(Accepts accepts, std::uint16_t kind) {
  switch (accepts) {
    case Accepts::Query:
      return kind == Query;
    case Accepts::Command:
      return kind == Command;
    case Accepts::Either:
      return kind == Query || kind == Command;
  }
  return false;
}

// The row for the request's command and kind; null when the table has none.
template <class Handler>
const CommandRow<Handler>* FindCommand(std::span<const CommandRow<Handler>> table,
                                       const PipeRequest& request) {
  for (const CommandRow<Handler>& row : table) {
    if (row.command == request.command && AcceptsKind(row.kind, request.kind)) return &row;
  }
  return nullptr;
}

// True when the request holds every byte the row reads.
template <class Handler>
bool HasArguments(const CommandRow<Handler>& row, const PipeRequest& request) {
  return request.Has(0, row.requiredLength);
}

// How a model answers a request it does not run: a command its table lacks,
// a request too short for its row, a key code it has no key for.
struct Refusal {
  bool answersUnknown;  // false: a command the table lacks gets no reply
  std::uint8_t status;
};

// What running a row answers. The payload must stay valid until the reply
// has been written.
struct RowReply {
  std::uint8_t status;
  std::span<const std::uint8_t> payload{};
};

// The reply of a command set whose rows give 0 or -1 and never a payload.
inline RowReply OkOrFailed(int result) { return {result == 0 ? StatusOk : StatusFailed}; }

}  // namespace halcy
