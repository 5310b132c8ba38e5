/*
 * STAND-IN for the tracing core's buffer dump: no tracer exists yet, so
 * there are no trace buffers to dump.
 */
#include "trace_standin.h"

extern "C" void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
	(void)oops_dump_mode;
}
