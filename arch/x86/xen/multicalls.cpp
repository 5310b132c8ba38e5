/*
 * Hypercall batching. A paravirtual guest traps to the hypervisor for every
 * page-table, control-register or descriptor-table change; queuing them per
 * CPU and handing them over as one multicall turns a run of page-table
 * writes, or a whole context switch, into one trap per batch. Everything is
 * per CPU and runs with interrupts off inside a window, so nothing locks.
 */
#include "multicalls.h"

#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/xen/hypercall.h>
#include <asm/paravirt.h>

DEFINE_PER_CPU(struct mc_buffer, mc_buffer);
DEFINE_PER_CPU(unsigned long, xen_mc_irq_flags);

static inline unsigned int mc_align(unsigned int idx)
{
	return (idx + 7) & ~7u;
}

extern "C" void xen_mc_batch(void)
{
	unsigned long flags;

	local_irq_save(flags);
	trace_xen_mc_batch(paravirt_get_lazy_mode());
	__this_cpu_write(xen_mc_irq_flags, flags);
}

extern "C" void xen_mc_flush(void)
{
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	unsigned long flags;
	unsigned int failures = 0;

	BUG_ON(preemptible());
	trace_xen_mc_flush(b->mcidx, b->argidx, b->cbidx);
	local_irq_save(flags);

	if (b->mcidx == 0) {
		/* Arena bytes without a call to own them: an entry was taken wrongly. */
		BUG_ON(b->argidx != 0);
	} else if (b->mcidx == 1) {
		/* One call needs no multicall wrapper around it. */
		struct multicall_entry *mc = &b->entries[0];
		mc->result = xen_single_call((unsigned int)mc->op, mc->args[0], mc->args[1],
					     mc->args[2], mc->args[3], mc->args[4]);
		failures = mc->result < 0;
	} else {
		BUG_ON(HYPERVISOR_multicall(b->entries, b->mcidx) != 0);
		for (unsigned int i = 0; i < b->mcidx; i++)
			if (b->entries[i].result < 0)
				failures++;
	}
	b->mcidx = 0;
	b->argidx = 0;

	/* A callback may queue a callback: the bound is read again each time. */
	for (unsigned int i = 0; i < b->cbidx; i++)
		b->callbacks[i].fn(b->callbacks[i].data);
	b->cbidx = 0;

	local_irq_restore(flags);
	WARN_ON(failures);
}

extern "C" struct multicall_space __xen_mc_entry(size_t args)
{
	trace_xen_mc_entry_alloc(args);
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	struct multicall_space ret;
	unsigned int argidx = mc_align(b->argidx);

	BUG_ON(preemptible());
	BUG_ON(b->argidx >= MC_ARGS);

	if (b->mcidx == MC_BATCH || argidx + args >= MC_ARGS) {
		trace_xen_mc_flush_reason(b->mcidx == MC_BATCH ? XEN_MC_FL_BATCH : XEN_MC_FL_ARGS);
		xen_mc_flush();
		argidx = mc_align(b->argidx);
	}

	ret.mc = &b->entries[b->mcidx];
	b->mcidx++;
	ret.args = &b->args[argidx];
	b->argidx = argidx + (unsigned int)args;

	/* One request of the whole arena can never be met. */
	BUG_ON(b->argidx >= MC_ARGS);
	return ret;
}

extern "C" struct multicall_space xen_mc_extend_args(unsigned long op, size_t size)
{
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	struct multicall_space ret = { nullptr, nullptr };

	BUG_ON(preemptible());
	BUG_ON(b->argidx >= MC_ARGS);

	if (b->mcidx == 0 || b->entries[b->mcidx - 1].op != op) {
		trace_xen_mc_extend_args(op, size, XEN_MC_XE_BAD_OP);
		return ret;
	}
	if (b->argidx + size >= MC_ARGS) {
		/* The caller takes a new entry, which flushes. */
		trace_xen_mc_extend_args(op, size, XEN_MC_XE_NO_SPACE);
		return ret;
	}

	/* Not realigned: the piece continues the newest entry's record array. */
	ret.mc = &b->entries[b->mcidx - 1];
	ret.args = &b->args[b->argidx];
	b->argidx += (unsigned int)size;
	trace_xen_mc_extend_args(op, size, XEN_MC_XE_OK);
	return ret;
}

extern "C" void xen_mc_callback(void (*fn)(void *), void *data)
{
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);

	if (b->cbidx == MC_BATCH) {
		trace_xen_mc_flush_reason(XEN_MC_FL_CALLBACK);
		xen_mc_flush();
	}
	trace_xen_mc_callback(fn, data);
	b->callbacks[b->cbidx].fn = fn;
	b->callbacks[b->cbidx].data = data;
	b->cbidx++;
}

extern "C" void xen_mc_issue(unsigned int mode)
{
	trace_xen_mc_issue((enum paravirt_lazy_mode)mode);
	if ((paravirt_get_lazy_mode() & mode) == 0)
		xen_mc_flush();
	local_irq_restore(this_cpu_read(xen_mc_irq_flags));
}

/*
 * Whether one more record of size bytes may join the newest call of op: only
 * when that call is this domain's and its record array ends where the arena
 * does. A remote flush keeps its CPU mask behind its one command (a record
 * appended there would be read from the mask, and itself never), and an
 * update written for another domain names that domain for all its records.
 */
static bool xen_mc_newest_continues(unsigned long op, size_t size)
{
	const struct mc_buffer *b = this_cpu_ptr(&mc_buffer);

	if (b->mcidx == 0 || b->entries[b->mcidx - 1].op != op)
		return true;	/* xen_mc_extend_args refuses it itself */
	const struct multicall_entry *mc = &b->entries[b->mcidx - 1];
	if (mc->args[3] == DOMID_SELF && mc->args[0] + mc->args[1] * size == (unsigned long)&b->args[b->argidx])
		return true;
	trace_xen_mc_extend_args(op, size, XEN_MC_XE_BAD_OP);
	return false;
}

static struct multicall_space xen_mc_extend_records(unsigned long op, size_t size)
{
	if (!xen_mc_newest_continues(op, size))
		return { nullptr, nullptr };
	return xen_mc_extend_args(op, size);
}

extern "C" void xen_extend_mmu_update(const struct mmu_update *update)
{
	struct multicall_space mcs = xen_mc_extend_records(__HYPERVISOR_mmu_update, sizeof(*update));

	if (mcs.mc) {
		mcs.mc->args[1]++;
	} else {
		mcs = __xen_mc_entry(sizeof(*update));
		MULTI_mmu_update(mcs.mc, static_cast<struct mmu_update *>(mcs.args), 1, nullptr,
				 DOMID_SELF);
	}
	memcpy(mcs.args, update, sizeof(*update));
}

extern "C" void xen_extend_mmuext_op(const struct mmuext_op *op)
{
	struct multicall_space mcs = xen_mc_extend_records(__HYPERVISOR_mmuext_op, sizeof(*op));

	if (mcs.mc) {
		mcs.mc->args[1]++;
	} else {
		mcs = __xen_mc_entry(sizeof(*op));
		MULTI_mmuext_op(mcs.mc, static_cast<struct mmuext_op *>(mcs.args), 1, nullptr,
				DOMID_SELF);
	}
	memcpy(mcs.args, op, sizeof(*op));
}

extern "C" void xen_leave_lazy_mmu(void)
{
	preempt_disable();
	xen_mc_flush();
	paravirt_leave_lazy_mmu();
	preempt_enable();
}
