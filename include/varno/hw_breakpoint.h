/*
 * Breakpoint events: a watched address, its length and access type, owned
 * by a task (user breakpoints of a tracer) or by the kernel.
 */
#pragma once
#include <varno/types.h>
#include <varno/err.h>
#include <asm/hw_breakpoint.h>
#include <varno/perf_event.h>

/* Generic lengths and types. */
#define HW_BREAKPOINT_LEN_1 1
#define HW_BREAKPOINT_LEN_2 2
#define HW_BREAKPOINT_LEN_4 4
#define HW_BREAKPOINT_LEN_8 8
#define HW_BREAKPOINT_EMPTY 0
#define HW_BREAKPOINT_R     1
#define HW_BREAKPOINT_W     2
#define HW_BREAKPOINT_RW    3
#define HW_BREAKPOINT_X     4

#ifdef __cplusplus
extern "C" {
#endif
struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr,
					       perf_overflow_handler_t triggered, void *context,
					       struct task_struct *tsk);
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
void unregister_hw_breakpoint(struct perf_event *bp);
void perf_bp_event(struct perf_event *bp, void *data);
struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
						void *context);
void unregister_wide_hw_breakpoint(struct perf_event **events);
int register_perf_hw_breakpoint(struct perf_event *bp);
int reserve_bp_slot(struct perf_event *bp);
void release_bp_slot(struct perf_event *bp);
int dbg_reserve_bp_slot(struct perf_event *bp);
int dbg_release_bp_slot(struct perf_event *bp);
/* The kprobe blacklist: kernel code no execute breakpoint may watch. */
bool within_kprobe_blacklist(unsigned long addr);
#ifdef __cplusplus
}
#endif

static inline unsigned long hw_breakpoint_addr(struct perf_event *bp) { return bp->hw.info.address; }
static inline unsigned int hw_breakpoint_type(struct perf_event *bp) { return bp->attr.bp_type; }
static inline unsigned long hw_breakpoint_len(struct perf_event *bp) { return bp->attr.bp_len; }
