/*
 * The per-CPU preempt count. Bit 31 holds the need-resched request inverted
 * (1 = nothing requested), so "preemptible and a reschedule is wanted" is
 * the whole word being zero: the enable path tests both with one compare.
 * Every change is a single read-modify-write on this processor's word, safe
 * against interrupts on the same processor; no locked instruction is needed.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/percpu.h>

#define PREEMPT_NEED_RESCHED 0x80000000U
/* Nothing disabled, nothing requested. */
#define PREEMPT_ENABLED      ((int)PREEMPT_NEED_RESCHED)
/* The boot task runs with preemption disabled until its idle task takes over. */
#define INIT_PREEMPT_COUNT   ((int)(PREEMPT_NEED_RESCHED + 1))

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(int, __preempt_count);
#ifdef __cplusplus
}
#endif

/* The whole word, request bit included. */
static __always_inline int preempt_count_raw(void) { return this_cpu_read(__preempt_count); }

static __always_inline int preempt_count(void)
{
	return (int)((unsigned int)this_cpu_read(__preempt_count) & ~PREEMPT_NEED_RESCHED);
}

/* Whether any of the count's bits in mask is set, tested in memory (no load into a register first). */
static __always_inline bool preempt_count_any(unsigned int mask)
{
	bool any;

	asm volatile("testl %2, %%gs:%1" : "=@ccnz"(any) : "m"(__preempt_count), "ir"(mask));
	return any;
}

/* Stores the whole word (request bit included). */
static __always_inline void preempt_count_set_raw(int word) { this_cpu_write(__preempt_count, word); }

/* Sets the count part; a pending request is kept. */
static __always_inline void preempt_count_set(int pc)
{
	int old = this_cpu_read(__preempt_count);
	for (;;) {
		int newv = (int)(((unsigned int)old & PREEMPT_NEED_RESCHED) |
				 ((unsigned int)pc & ~PREEMPT_NEED_RESCHED));
		int seen = old;
		asm volatile("cmpxchgl %2, %%gs:%1"
			     : "+a"(seen), "+m"(__preempt_count)
			     : "r"(newv)
			     : "memory", "cc");
		if (seen == old)
			return;
		old = seen;
	}
}

/* A reschedule is requested of this processor: clear the inverted bit. */
static __always_inline void set_preempt_need_resched(void)
{
	asm volatile("andl %1, %%gs:%0" : "+m"(__preempt_count) : "i"(~PREEMPT_NEED_RESCHED) : "memory", "cc");
}
/* Withdraw the request: set the inverted bit. */
static __always_inline void clear_preempt_need_resched(void)
{
	asm volatile("orl %1, %%gs:%0" : "+m"(__preempt_count) : "i"(PREEMPT_NEED_RESCHED) : "memory", "cc");
}
static __always_inline bool test_preempt_need_resched(void)
{
	return !((unsigned int)this_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
}

static __always_inline void __preempt_count_add(int val)
{
	asm volatile("addl %1, %%gs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}
static __always_inline void __preempt_count_sub(int val) { __preempt_count_add(-val); }

/*
 * Raises the count by one; true when nothing was disabled before, i.e. the
 * count beside the request bit is now exactly 1: tested in memory, one
 * instruction instead of a load and a mask.
 */
static __always_inline bool __preempt_count_inc_from_zero(void)
{
	bool from_zero;
	asm volatile("addl $1, %%gs:%0\n\ttestl %2, %%gs:%0"
		     : "+m"(__preempt_count), "=@ccz"(from_zero)
		     : "i"(0x7ffffffe)
		     : "memory");
	return from_zero;
}

/* Whether the preemption-disable depth (the low byte) is 0, tested in memory. */
static __always_inline bool __preempt_depth_is_zero(void)
{
	bool zero;
	asm volatile("testb $0xff, %%gs:%1" : "=@ccz"(zero) : "m"(__preempt_count));
	return zero;
}

/* Lowers the count by one; true when the whole word became 0 (preemptible, request pending). */
static __always_inline bool __preempt_count_dec_and_test(void)
{
	bool zero;
	asm volatile("decl %%gs:%0" : "+m"(__preempt_count), "=@ccz"(zero) : : "memory");
	return zero;
}

/* After the count was lowered: true when exactly `offset` remains and a reschedule is requested. */
static __always_inline bool should_resched(int offset)
{
	return this_cpu_read(__preempt_count) == offset;
}
