/*
 * The vsyscall tracepoint: a user call into the legacy vsyscall page about
 * to be emulated, with its slot number (-EINVAL off a slot's start).
 */
#pragma once
#include <varno/tracepoint.h>

DECLARE_TRACE(emulate_vsyscall, TP_PROTO(int nr), TP_ARGS(nr))
