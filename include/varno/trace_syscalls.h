/*
 * The raw system-call tracepoints, fired by the entry and exit paths of
 * tasks marked TIF_SYSCALL_TRACEPOINT (every task while a probe is on).
 */
#pragma once
#include <varno/tracepoint.h>

struct pt_regs;

DECLARE_TRACE(sys_enter, TP_PROTO(struct pt_regs *regs, long id), TP_ARGS(regs, id))
DECLARE_TRACE(sys_exit, TP_PROTO(struct pt_regs *regs, long ret), TP_ARGS(regs, ret))

#ifdef __cplusplus
extern "C" {
#endif
/* The handler name of a 64-bit system-call number ("sys_read"), or null. */
const char *get_syscall_name(int syscall);
#ifdef __cplusplus
}
#endif
