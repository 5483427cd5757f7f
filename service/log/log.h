// The service's log: one line per event on stderr (journald keeps it), each
// with a UTC time, a level and what happened. A line is written with one
// call, so lines from different threads never interleave. Nothing that lets
// someone in (a password, a session or link token, a mail link) is ever put
// in a line: callers pass what happened, not what was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

enum class LogLevel { Info, Warn, Error };

void LogLine(LogLevel level, const std::string& text);
void LogInfo(const std::string& text);
void LogWarn(const std::string& text);
void LogError(const std::string& text);

// A warning that may come thousands of times a second (a refused HELLO, a
// failed handshake): at most one line per `every_s`, saying how many were
// not written since the last one.
struct LogLimit
{
    int every_s = 60;
    std::mutex lock;
    int64_t last_ms = 0;
    uint64_t held = 0; // events since the last line
};
void LogLimited(LogLimit& limit, LogLevel level, const std::string& text);

// "postgresql://user:secret@host/db" without the password (and without a
// "password=" parameter); other texts unchanged.
std::string WithoutPassword(const std::string& uri);

// The newest reason a store call failed (any store), for the fault line.
void NoteStoreFault(const std::string& reason);
std::string LastStoreFault();
