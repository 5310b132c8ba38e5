/*
 * Dumping the tracing buffers to the console, for the stall detector and
 * the magic SysRq key.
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
