#pragma once
// The one path every HSM command of a session takes. A command is a record of what differs
// between commands: the codec request it builds from a session handle, the codec parser of
// its answer, and how each of their failures becomes the operation's error. The driver owns
// the steps they share: the key's availability, the connection choice and its session
// handle, the request driver's attempts (or the throttling retry of one given connection),
// the answer through the record's parser, and the failure charged to the connection that
// answered.
//
// The record and its checks: command_record.hpp; its failures: command_failure.hpp.
// run_command, on a connection chosen for every attempt: command_on_session.hpp.
// run_command_on, on one given connection: command_on_connection.hpp.
// The key's availability step is run_key_command (session/availability/key_command.hpp).

#include "session/core/command_on_connection.hpp"
#include "session/core/command_on_session.hpp"
