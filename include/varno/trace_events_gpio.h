/*
 * GPIO tracepoints (system "gpio"): every level read and write, and every
 * direction change made through a chip, by global line number.
 */
#pragma once
#include <varno/tracepoint.h>

/* get: 1 for a read, 0 for a write. */
DECLARE_TRACE(gpio_value, TP_PROTO(unsigned gpio, int get, int value), TP_ARGS(gpio, get, value))
/* in: 1 for input, 0 for output; err: the chip operation's result. */
DECLARE_TRACE(gpio_direction, TP_PROTO(unsigned gpio, int in, int err), TP_ARGS(gpio, in, err))
