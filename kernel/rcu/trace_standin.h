/*
 * STAND-IN declarations of the tracing core's buffer dump (kernel/rcu/trace_standin.cpp)
 * until the tracer exists; the declaration moves to the tracer's header then.
 */
#pragma once

enum ftrace_dump_mode {
	DUMP_NONE,
	DUMP_ALL,
	DUMP_ORIG,
};

#ifdef __cplusplus
extern "C" {
#endif
void ftrace_dump(enum ftrace_dump_mode oops_dump_mode);
#ifdef __cplusplus
}
#endif
