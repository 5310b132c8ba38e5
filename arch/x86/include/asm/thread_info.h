/*
 * The per-thread flag word and its companions. thread_info is the first
 * member of every task_struct, so the running task's address is also the
 * address of its thread_info; code that cannot include <varno/sched.h>
 * (the preemption count, entry code) reaches the flags through it.
 */
#pragma once
#include <varno/types.h>

struct thread_info {
	unsigned long flags;     /* THREAD_FLAG_* bits; atomic bit operations when shared */
	u32 status;              /* THREAD_STATUS_*; written only by the thread itself */
	s32 preempt_lazy_count;  /* lazy-preemption disable depth */
	/* Code that last raised the preemption depth from zero (set inline by preempt_count_add). */
	unsigned long preempt_disable_ip;
};
#ifdef __cplusplus
/* The interrupt-return path reads these by offset (entry_64.S). */
static_assert(__builtin_offsetof(struct thread_info, flags) == 0);
static_assert(__builtin_offsetof(struct thread_info, preempt_lazy_count) == 12);
#endif

/* Bit numbers in thread_info.flags. */
#define THREAD_FLAG_SYSCALL_TRACE      0
#define THREAD_FLAG_NOTIFY_RESUME      1
#define THREAD_FLAG_SIGPENDING         2
#define THREAD_FLAG_NEED_RESCHED       3
#define THREAD_FLAG_SINGLESTEP         4
#define THREAD_FLAG_SYSCALL_EMU        6
#define THREAD_FLAG_SYSCALL_AUDIT      7
#define THREAD_FLAG_SECCOMP            8
#define THREAD_FLAG_NEED_RESCHED_LAZY  9
#define THREAD_FLAG_USER_RETURN_NOTIFY 11
#define THREAD_FLAG_UPROBE             12
#define THREAD_FLAG_IA32               17
#define THREAD_FLAG_SLOW_ENTRY         19
#define THREAD_FLAG_OOM_VICTIM         20
#define THREAD_FLAG_POLLING            21
#define THREAD_FLAG_IO_BITMAP          22
#define THREAD_FLAG_FORCED_TRAP        24
#define THREAD_FLAG_BLOCKSTEP          25
#define THREAD_FLAG_SYSCALL_TRACEPOINT 28
#define THREAD_FLAG_ADDR32             29
#define THREAD_FLAG_X32                30

/* Short names for the same bits. */
#define TIF_SYSCALL_TRACE      THREAD_FLAG_SYSCALL_TRACE
#define TIF_NOTIFY_RESUME      THREAD_FLAG_NOTIFY_RESUME
#define TIF_SIGPENDING         THREAD_FLAG_SIGPENDING
#define TIF_NEED_RESCHED       THREAD_FLAG_NEED_RESCHED
#define TIF_SINGLESTEP         THREAD_FLAG_SINGLESTEP
#define TIF_SYSCALL_EMU        THREAD_FLAG_SYSCALL_EMU
#define TIF_SYSCALL_AUDIT      THREAD_FLAG_SYSCALL_AUDIT
#define TIF_SECCOMP            THREAD_FLAG_SECCOMP
#define TIF_NEED_RESCHED_LAZY  THREAD_FLAG_NEED_RESCHED_LAZY
#define TIF_USER_RETURN_NOTIFY THREAD_FLAG_USER_RETURN_NOTIFY
#define TIF_UPROBE             THREAD_FLAG_UPROBE
#define TIF_IA32               THREAD_FLAG_IA32
#define TIF_SLOW_ENTRY         THREAD_FLAG_SLOW_ENTRY
#define TIF_OOM_VICTIM         THREAD_FLAG_OOM_VICTIM /* may use all memory reserves */
#define TIF_POLLING_NRFLAG     THREAD_FLAG_POLLING
#define TIF_IO_BITMAP          THREAD_FLAG_IO_BITMAP
#define TIF_FORCED_TF          THREAD_FLAG_FORCED_TRAP
#define TIF_BLOCKSTEP          THREAD_FLAG_BLOCKSTEP
#define TIF_SYSCALL_TRACEPOINT THREAD_FLAG_SYSCALL_TRACEPOINT
#define TIF_ADDR32             THREAD_FLAG_ADDR32
#define TIF_X32                THREAD_FLAG_X32

#define _TIF_SYSCALL_TRACE      (1UL << TIF_SYSCALL_TRACE)
#define _TIF_NOTIFY_RESUME      (1UL << TIF_NOTIFY_RESUME)
#define _TIF_SIGPENDING         (1UL << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED       (1UL << TIF_NEED_RESCHED)
#define _TIF_SINGLESTEP         (1UL << TIF_SINGLESTEP)
#define _TIF_SYSCALL_EMU        (1UL << TIF_SYSCALL_EMU)
#define _TIF_SYSCALL_AUDIT      (1UL << TIF_SYSCALL_AUDIT)
#define _TIF_SECCOMP            (1UL << TIF_SECCOMP)
#define _TIF_NEED_RESCHED_LAZY  (1UL << TIF_NEED_RESCHED_LAZY)
#define _TIF_USER_RETURN_NOTIFY (1UL << TIF_USER_RETURN_NOTIFY)
#define _TIF_UPROBE             (1UL << TIF_UPROBE)
#define _TIF_IA32               (1UL << TIF_IA32)
#define _TIF_SLOW_ENTRY         (1UL << TIF_SLOW_ENTRY)
#define _TIF_POLLING_NRFLAG     (1UL << TIF_POLLING_NRFLAG)
#define _TIF_IO_BITMAP          (1UL << TIF_IO_BITMAP)
#define _TIF_FORCED_TF          (1UL << TIF_FORCED_TF)
#define _TIF_BLOCKSTEP          (1UL << TIF_BLOCKSTEP)
#define _TIF_SYSCALL_TRACEPOINT (1UL << TIF_SYSCALL_TRACEPOINT)
#define _TIF_ADDR32             (1UL << TIF_ADDR32)
#define _TIF_X32                (1UL << TIF_X32)

/* Work masks tested by the entry and exit paths. */
#define SYSCALL_ENTRY_WORK 0x100801c1UL
#define SYSCALL_EXIT_WORK  0x10000091UL
#define EXIT_TO_USER_WORK  0x1a0eUL
#define RESCHED_WORK       0x208UL
#define _TIF_NEED_RESCHED_MASK RESCHED_WORK

/* Bits of thread_info.status. */
#define THREAD_STATUS_COMPAT          0x2U
#define THREAD_STATUS_I386_REGS_POKED 0x4U
#define TS_COMPAT          THREAD_STATUS_COMPAT
#define TS_I386_REGS_POKED THREAD_STATUS_I386_REGS_POKED

#define INIT_THREAD_INFO(tsk) { 0, 0, 0 }
