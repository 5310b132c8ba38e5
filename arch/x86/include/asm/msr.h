/*
 * Model-specific registers: the raw instructions, the forms that survive an
 * unimplemented register, and the helpers of arch/x86/lib/msr*.cpp.
 *
 * The rdmsr/wrmsr families go through the paravirtual processor operations
 * (pv_cpu_ops): on bare hardware start-up patching turns each of their
 * sites into a direct call of the native instruction's routine, and a
 * guest port (Xen PV) puts the accesses its hypervisor must see there.
 */
#pragma once
#include <asm/extable.h>
#include <varno/types.h>
#include <varno/errno.h>
#include <asm/special_insns.h>

struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};

struct msr_info {
	u32 msr_no;
	struct msr reg;
	struct msr *msrs;
	int err;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

struct cpumask;

#ifndef __VARNO_HOST_TEST
/*
 * A faulting RDMSR/WRMSR resumes after the instruction with the error still
 * loaded; the default fix-up handler only moves the instruction pointer.
 */
static __always_inline u64 native_read_msr_safe(u32 msr, int *err)
{
	u32 lo = 0, hi = 0;
	int e;

	asm volatile("mov $%c[eio], %[err]\n"
		     "1: rdmsr\n"
		     "xor %[err], %[err]\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(e), "+a"(lo), "+d"(hi)
		     : "c"(msr), [eio] "i"(-EIO)
		     : "memory");
	*err = e;
	const u64 val = e ? 0 : ((u64)hi << 32) | lo;
	if (msr_tracepoint_active(__tracepoint_read_msr))
		do_trace_read_msr(msr, val, e);
	return val;
}

static __always_inline int native_write_msr_safe(u32 msr, u32 lo, u32 hi)
{
	int e;

	asm volatile("mov $%c[eio], %[err]\n"
		     "1: wrmsr\n"
		     "xor %[err], %[err]\n"
		     "2:\n"
		     _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(e)
		     : "c"(msr), "a"(lo), "d"(hi), [eio] "i"(-EIO)
		     : "memory");
	if (msr_tracepoint_active(__tracepoint_write_msr))
		do_trace_write_msr(msr, ((u64)hi << 32) | lo, e);
	return e;
}

static __always_inline u64 native_read_pmc(int counter)
{
	u32 lo, hi;

	asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
	const u64 val = ((u64)hi << 32) | lo;
	if (msr_tracepoint_active(__tracepoint_rdpmc))
		do_trace_rdpmc((unsigned int)counter, val, 0);
	return val;
}
#else
/* Host tests supply a register file behind these. */
extern "C" u64 native_read_msr_safe(u32 msr, int *err);
extern "C" int native_write_msr_safe(u32 msr, u32 lo, u32 hi);
#endif

#ifndef __VARNO_HOST_TEST
#include <asm/paravirt.h>
#define __msr_read(msr) paravirt_read_msr(msr)
#define __msr_write(msr, low, high) paravirt_write_msr((msr), (low), (high))
#define __msr_read_safe(msr, err) paravirt_read_msr_safe((msr), (err))
#define __msr_write_safe(msr, low, high) paravirt_write_msr_safe((msr), (low), (high))
#else
/* Host tests: straight to the register file they supply. */
#define __msr_read(msr) native_read_msr(msr)
#define __msr_write(msr, low, high) native_write_msr((msr), (low), (high))
#define __msr_read_safe(msr, err) native_read_msr_safe((msr), (err))
#define __msr_write_safe(msr, low, high) native_write_msr_safe((msr), (low), (high))
#endif

#define rdmsr(msr, low, high)                                                      \
	do {                                                                       \
		u64 __val = __msr_read(msr);                                       \
		(void)((low) = (u32)__val);                                        \
		(void)((high) = (u32)(__val >> 32));                               \
	} while (0)

#define wrmsr(msr, low, high) __msr_write((msr), (low), (high))

#define rdmsrl(msr, val) ((val) = __msr_read(msr))
#define wrmsrl(msr, val) __msr_write((msr), (u32)(u64)(val), (u32)((u64)(val) >> 32))

/* rdmsr with exception handling: the halves are written only on success. */
#define rdmsr_safe(msr, low, high)                                                 \
	({                                                                         \
		int __err;                                                         \
		u64 __val = __msr_read_safe((msr), &__err);                       \
		(*(low) = (u32)__val);                                             \
		(*(high) = (u32)(__val >> 32));                                    \
		__err;                                                             \
	})

#define wrmsr_safe(msr, low, high) __msr_write_safe((msr), (low), (high))

static inline int rdmsrl_safe(u32 msr, u64 *p)
{
	int err;

	*p = __msr_read_safe(msr, &err);
	return err;
}

static inline int wrmsrl_safe(u32 msr, u64 val)
{
	return __msr_write_safe(msr, (u32)val, (u32)(val >> 32));
}

#ifdef __cplusplus
extern "C" {
#endif
int msr_read(u32 msr, struct msr *m);
int msr_write(u32 msr, struct msr *m);
int msr_set_bit(u32 msr, unsigned int bit);
int msr_clear_bit(u32 msr, unsigned int bit);

int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);

struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);

void __rdmsr_on_cpu(void *info);
void __wrmsr_on_cpu(void *info);
void __rdmsr_safe_on_cpu(void *info);
void __wrmsr_safe_on_cpu(void *info);
void __rdmsr_safe_regs_on_cpu(void *info);
void __wrmsr_safe_regs_on_cpu(void *info);
#ifdef __cplusplus
}
#endif
