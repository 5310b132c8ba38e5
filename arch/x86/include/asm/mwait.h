/*
 * MONITOR/MWAIT: waiting on a write to a cache line, with the hints that
 * choose the idle state.
 */
#pragma once
#include <varno/types.h>
#include <varno/sched.h>
#include <asm/cpufeature.h>
#include <asm/preempt.h>

#define CPUID_MWAIT_LEAF           5
#define CPUID5_ECX_EXTENSIONS_SUPPORTED 0x1
#define CPUID5_ECX_INTERRUPT_BREAK      0x2
#define MWAIT_SUBSTATE_MASK        0xf
#define MWAIT_CSTATE_MASK          0xf
#define MWAIT_SUBSTATE_SIZE        4
#define MWAIT_HINT2CSTATE(hint)    (((hint) >> MWAIT_SUBSTATE_SIZE) & MWAIT_CSTATE_MASK)
#define MWAIT_ECX_INTERRUPT_BREAK  0x1

static inline void __monitor(const void *eax, unsigned long ecx, unsigned long edx)
{
	asm volatile("monitor" : : "a"(eax), "c"(ecx), "d"(edx));
}

static inline void __mwait(unsigned long eax, unsigned long ecx)
{
	asm volatile("mwait" : : "a"(eax), "c"(ecx));
}

/* STI in the shadow of which MWAIT starts: a wake-up between them is not lost. */
static inline void __sti_mwait(unsigned long eax, unsigned long ecx)
{
	asm volatile("sti; mwait" : : "a"(eax), "c"(ecx));
}

/* Remote wake-ups then only set need-resched: this CPU watches the flag word. */
static inline bool current_set_polling_and_test(void)
{
	set_thread_flag(TIF_POLLING_NRFLAG);
	smp_mb();
	return need_resched();
}

/* A wake-up that came while polling sent no IPI: fold it into the preemption count. */
static inline void current_clr_polling(void)
{
	clear_thread_flag(TIF_POLLING_NRFLAG);
	smp_mb();
	if (tif_need_resched())
		set_preempt_need_resched();
}

/* Some processors miss the MONITOR write unless the line was flushed first. */
static inline void mwait_flush_monitored_line(void)
{
	if (static_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR)) {
		asm volatile("mfence" : : : "memory");
		asm volatile("clflush %0" : "+m"(*(volatile char *)&current_thread_info()->flags));
		asm volatile("mfence" : : : "memory");
	}
}

/* Enters the idle state the hints name until an interrupt or a reschedule. */
static inline void mwait_idle_with_hints(unsigned long eax, unsigned long ecx)
{
	if (static_cpu_has_bug(X86_BUG_MONITOR) || !current_set_polling_and_test()) {
		mwait_flush_monitored_line();
		__monitor(&current_thread_info()->flags, 0, 0);
		if (!need_resched())
			__mwait(eax, ecx);
	}
	current_clr_polling();
}
