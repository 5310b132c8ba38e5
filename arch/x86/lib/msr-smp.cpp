/* Model-specific registers of another processor or of a set of processors. */
#include <asm/msr.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>

/* Runs func on cpu and waits; -ENXIO for a processor that is not online. */
static int msr_call_on_cpu(unsigned int cpu, void (*func)(void *), void *info)
{
	return smp_call_function_single((int)cpu, func, info, 1);
}

void __rdmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;

	rdmsr(rv->msr_no, reg->l, reg->h);
}

void __wrmsr_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;
	struct msr *reg = rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;

	wrmsr(rv->msr_no, reg->l, reg->h);
}

void __rdmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;

	rv->err = rdmsr_safe(rv->msr_no, &rv->reg.l, &rv->reg.h);
}

void __wrmsr_safe_on_cpu(void *info)
{
	struct msr_info *rv = (struct msr_info *)info;

	rv->err = wrmsr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

void __rdmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;

	rv->err = rdmsr_safe_regs(rv->regs);
}

void __wrmsr_safe_regs_on_cpu(void *info)
{
	struct msr_regs_info *rv = (struct msr_regs_info *)info;

	rv->err = wrmsr_safe_regs(rv->regs);
}

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = msr_call_on_cpu(cpu, __rdmsr_on_cpu, &rv);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}
EXPORT_SYMBOL(rdmsr_on_cpu);

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = msr_call_on_cpu(cpu, __rdmsr_on_cpu, &rv);
	*q = rv.reg.q;
	return err;
}
EXPORT_SYMBOL(rdmsrl_on_cpu);

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};

	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return msr_call_on_cpu(cpu, __wrmsr_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsr_on_cpu);

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv = {};

	rv.msr_no = msr_no;
	rv.reg.q = q;
	return msr_call_on_cpu(cpu, __wrmsr_on_cpu, &rv);
}
EXPORT_SYMBOL(wrmsrl_on_cpu);

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = msr_call_on_cpu(cpu, __rdmsr_safe_on_cpu, &rv);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err ? err : rv.err;
}
EXPORT_SYMBOL(rdmsr_safe_on_cpu);

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);

	*q = (u64)high << 32 | low;
	return err;
}
EXPORT_SYMBOL(rdmsrl_safe_on_cpu);

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	err = msr_call_on_cpu(cpu, __wrmsr_safe_on_cpu, &rv);
	return err ? err : rv.err;
}
EXPORT_SYMBOL(wrmsr_safe_on_cpu);

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return wrmsr_safe_on_cpu(cpu, msr_no, (u32)q, (u32)(q >> 32));
}
EXPORT_SYMBOL(wrmsrl_safe_on_cpu);

static int safe_regs_on_cpu(unsigned int cpu, u32 regs[8], void (*func)(void *))
{
	struct msr_regs_info rv;
	int err;

	rv.regs = regs;
	rv.err = -EIO;
	err = msr_call_on_cpu(cpu, func, &rv);
	return err ? err : rv.err;
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	return safe_regs_on_cpu(cpu, regs, __rdmsr_safe_regs_on_cpu);
}
EXPORT_SYMBOL(rdmsr_safe_regs_on_cpu);

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	return safe_regs_on_cpu(cpu, regs, __wrmsr_safe_regs_on_cpu);
}
EXPORT_SYMBOL(wrmsr_safe_regs_on_cpu);

static void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs,
			    void (*func)(void *))
{
	struct msr_info rv = {};
	unsigned int this_cpu;

	rv.msrs = msrs;
	rv.msr_no = msr_no;

	preempt_disable();
	this_cpu = (unsigned int)smp_processor_id();
	if (cpumask_test_cpu((int)this_cpu, mask)) {
		unsigned long flags;

		local_irq_save(flags);
		func(&rv);
		local_irq_restore(flags);
	}
	smp_call_function_many(mask, func, &rv, true);
	preempt_enable();
}

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}
EXPORT_SYMBOL(rdmsr_on_cpus);

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}
EXPORT_SYMBOL(wrmsr_on_cpus);
