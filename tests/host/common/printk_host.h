/*
 * The kernel's log, warning and panic entry points for host tests that only
 * need them recorded (printk_host.cpp): printk lines go to one shared
 * HostLogLines, warnings are kept in order (a formatted one with its text, a
 * text-less one as ""), and panic or BUG prints its message and aborts, which
 * death tests match.
 */
#pragma once
#include <string>
#include <vector>

#include "common/log_lines_host.h"

/* The kernel's printk under its host name, for fakes that log as the kernel would. */
extern "C" int varno_printk(const char *fmt, ...);

HostLogLines &host_log();
/* Text of every log line, in order. */
std::vector<std::string> host_log_texts();
std::vector<std::string> &host_warnings();
/* Empties the log and the warnings. */
void host_log_reset();
