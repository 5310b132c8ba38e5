/* Model-specific registers of the calling processor: bit updates and per-CPU result arrays. */
#include <asm/msr.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/printk.h>

#ifndef __VARNO_HOST_TEST /* the host's register file has no events */
#include <varno/trace_events_msr.h>

DEFINE_TRACE(read_msr);
DEFINE_TRACE(write_msr);
DEFINE_TRACE(rdpmc);
EXPORT_SYMBOL(__tracepoint_read_msr);
EXPORT_SYMBOL(__tracepoint_write_msr);
EXPORT_SYMBOL(__tracepoint_rdpmc);

/* The accessors' recorders: called once an accessor found its event's key set. */
void do_trace_read_msr(unsigned int msr, u64 val, int failed)
{
	trace_read_msr(msr, val, failed);
}
EXPORT_SYMBOL(do_trace_read_msr);

void do_trace_write_msr(unsigned int msr, u64 val, int failed)
{
	trace_write_msr(msr, val, failed);
}
EXPORT_SYMBOL(do_trace_write_msr);

void do_trace_rdpmc(unsigned int counter, u64 val, int failed)
{
	trace_rdpmc(counter, val, failed);
}
EXPORT_SYMBOL(do_trace_rdpmc);
#endif

struct msr *msrs_alloc(void)
{
	struct msr *msrs = alloc_percpu(struct msr);

	if (!msrs) {
		pr_warn("%s: error allocating msrs\n", __func__);
		return nullptr;
	}
	return msrs;
}
EXPORT_SYMBOL(msrs_alloc);

void msrs_free(struct msr *msrs)
{
	free_percpu(msrs);
}
EXPORT_SYMBOL(msrs_free);

int msr_read(u32 msr, struct msr *m)
{
	u64 val;
	int err = rdmsrl_safe(msr, &val);

	if (!err)
		m->q = val;
	return err;
}

int msr_write(u32 msr, struct msr *m)
{
	return wrmsrl_safe(msr, m->q);
}

/* 1 when the register changed, 0 when the bit already had that value. */
static int __flip_bit(u32 msr, unsigned int bit, bool set)
{
	struct msr m, m1;
	int err;

	if (bit > 63)
		return -EINVAL;
	err = msr_read(msr, &m);
	if (err)
		return err;
	m1 = m;
	if (set)
		m1.q |= 1ULL << bit;
	else
		m1.q &= ~(1ULL << bit);
	if (m1.q == m.q)
		return 0;
	err = msr_write(msr, &m1);
	if (err)
		return err;
	return 1;
}

int msr_set_bit(u32 msr, unsigned int bit)
{
	return __flip_bit(msr, bit, true);
}
EXPORT_SYMBOL_GPL(msr_set_bit);

int msr_clear_bit(u32 msr, unsigned int bit)
{
	return __flip_bit(msr, bit, false);
}
EXPORT_SYMBOL_GPL(msr_clear_bit);
