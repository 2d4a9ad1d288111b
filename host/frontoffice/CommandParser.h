// The front-office command language of the host (one command per line):
//
//   checkin ROOM [FIRST [SECOND]]      checkout ROOM
//   enable ROOM                        disable ROOM      (outside line)
//   wakeup ROOM YYYY-MM-DD HH:MM[:SS]  cancel-wakeup ROOM [YYYY-MM-DD HH:MM[:SS]]
//   status                             help              (for the operator)
//   rooms [ROOM]                       move ROOM TO      resync [ROOM]
//
// Words are separated by blanks; a word may be put in double quotes to hold
// blanks (a guest's name).  Empty lines and lines starting with # are no
// commands.
#pragma once

#include <string>
#include <vector>

#include "store/FrontOfficeRequest.h"

namespace kelvaro::host {

// Command: a front-office request for the exchange, in out.  Status and
// Help: the operator's questions to the host itself.  Rooms, Move and
// Resync: the rooms' commands, their rooms in the RoomCommand.
enum class ParseResult { Command, Status, Help, Rooms, Move, Resync, Nothing, Error };

// The rooms of `rooms ROOM`, `move ROOM TO`, `resync ROOM`; "" when the
// command names none.
struct RoomCommand {
  std::string room, to;
};

// Parses one line (UTF-8).  On Error, error says what is wrong in words
// for the person who typed it.
ParseResult ParseCommand(const std::string& line, FrontOfficeRequest& out, RoomCommand& rooms, std::string& error);
// The same, for callers that take no rooms' commands.
ParseResult ParseCommand(const std::string& line, FrontOfficeRequest& out, std::string& error);

// The same for a command already split into its words (the HTTP API
// hands them over from its JSON fields), so that both inputs take and
// refuse exactly the same requests with the same reasons.
ParseResult ParseWords(const std::vector<std::string>& words, FrontOfficeRequest& out, std::string& error);
// A room as every front end accepts it (letters, digits, '-', '_'; 1 to
// 16); false with the sentence saying why not.
bool ValidRoom(const std::string& room, std::string& error);

// The answer to help: every command with one line on what it does.
extern const char kCommandHelp[];

}  // namespace kelvaro::host
