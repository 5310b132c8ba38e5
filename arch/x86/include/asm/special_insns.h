/* Control registers and other privileged instructions. */
#pragma once
#include <varno/types.h>
#include <asm/msr-index.h>
#include <varno/compiler.h>
#include <asm/extable.h>

static __always_inline unsigned long native_read_cr0(void) { unsigned long v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr2(void) { unsigned long v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr3(void) { unsigned long v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr4(void) { unsigned long v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
static __always_inline void native_write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
static __always_inline void native_write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
#define read_cr0 native_read_cr0
#define read_cr2 native_read_cr2
#define read_cr3 native_read_cr3
#define write_cr3 native_write_cr3
#define __read_cr4 native_read_cr4
#define __write_cr4 native_write_cr4

static __always_inline u64 rdtsc(void)
{
	/* rdtsc clears the upper halves of both registers: no widening of the low half. */
	u64 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (hi << 32) | lo;
}

static __always_inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}
static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}
static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { cpuid_count(op, 0, eax, ebx, ecx, edx); }
static inline u32 cpuid_eax(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return a; }
static inline u32 cpuid_ebx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return b; }
static inline u32 cpuid_ecx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return c; }
static inline u32 cpuid_edx(u32 op) { u32 a, b, c, d; cpuid(op, &a, &b, &c, &d); return d; }

/*
 * The register accesses' trace events (read_msr, write_msr, rdpmc): each
 * accessor tests its event's key and only then calls the recorder, which
 * tests it again before firing. Exported for accessors inside modules.
 */
#ifndef __VARNO_HOST_TEST
#include <varno/tracepoint-defs.h>
extern "C" {
extern struct tracepoint __tracepoint_read_msr;
extern struct tracepoint __tracepoint_write_msr;
extern struct tracepoint __tracepoint_rdpmc;
void do_trace_read_msr(unsigned int msr, u64 val, int failed);
void do_trace_write_msr(unsigned int msr, u64 val, int failed);
void do_trace_rdpmc(unsigned int msr, u64 val, int failed);
}
#define msr_tracepoint_active(t) unlikely(static_key_enabled(&(t).key))
#else
#define msr_tracepoint_active(t) false
static inline void do_trace_read_msr(unsigned int, u64, int) {}
static inline void do_trace_write_msr(unsigned int, u64, int) {}
static inline void do_trace_rdpmc(unsigned int, u64, int) {}
#endif

/*
 * The unchecked accesses: a register that faults warns once and reads as 0
 * (a write is dropped), through the exception table's unsafe-MSR fix-ups.
 * Host tests have no exception table: they never execute these.
 */
#ifndef __VARNO_HOST_TEST
#define __msr_unsafe_fixup(handler) _ASM_EXTABLE_HANDLE(1b, 2b, handler)
#else
#define __msr_unsafe_fixup(handler) ""
#endif
static __always_inline u64 native_read_msr(u32 msr)
{
	u32 lo, hi;
	asm volatile("1: rdmsr\n"
		     "2:\n"
		     __msr_unsafe_fixup(ex_handler_rdmsr_unsafe)
		     : "=a"(lo), "=d"(hi)
		     : "c"(msr));
	const u64 val = ((u64)hi << 32) | lo;
	if (msr_tracepoint_active(__tracepoint_read_msr))
		do_trace_read_msr(msr, val, 0);
	return val;
}
static __always_inline void native_write_msr(u32 msr, u32 lo, u32 hi)
{
	asm volatile("1: wrmsr\n"
		     "2:\n"
		     __msr_unsafe_fixup(ex_handler_wrmsr_unsafe)
		     :
		     : "c"(msr), "a"(lo), "d"(hi)
		     : "memory");
	if (msr_tracepoint_active(__tracepoint_write_msr))
		do_trace_write_msr(msr, ((u64)hi << 32) | lo, 0);
}
