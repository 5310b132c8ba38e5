/*
 * The per-CPU batch of pending hypercalls. A window opened with
 * xen_mc_batch() and closed with xen_mc_issue() queues calls; they reach
 * the hypervisor as one multicall when the window closes outside the
 * matching lazy mode, when the batch fills, or on xen_mc_flush().
 */
#pragma once

#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/xen/interface.h>
#include <varno/trace_events_xen.h>

constexpr unsigned int MC_BATCH = 32;
constexpr unsigned int MC_ARGS = 512;

struct mc_buffer {
	unsigned int mcidx, argidx, cbidx;
	struct multicall_entry entries[MC_BATCH];
	alignas(8) unsigned char args[MC_ARGS];
	struct callback {
		void (*fn)(void *);
		void *data;
	} callbacks[MC_BATCH];
};

struct multicall_space {
	struct multicall_entry *mc;
	void *args;
};

DECLARE_PER_CPU(struct mc_buffer, mc_buffer);
DECLARE_PER_CPU(unsigned long, xen_mc_irq_flags);

extern "C" {

void xen_mc_batch(void);
struct multicall_space __xen_mc_entry(size_t args);
struct multicall_space xen_mc_extend_args(unsigned long op, size_t size);

void xen_mc_callback(void (*fn)(void *), void *data);
void xen_mc_issue(unsigned int mode);
void xen_mc_flush(void);

void xen_extend_mmu_update(const struct mmu_update *update);
void xen_extend_mmuext_op(const struct mmuext_op *op);

void xen_leave_lazy_mmu(void);

} // extern "C"

static inline struct multicall_space xen_mc_entry(size_t args)
{
	xen_mc_batch();
	return __xen_mc_entry(args);
}

static inline void MULTI_mmu_update(struct multicall_entry *mc, struct mmu_update *req,
				    unsigned int count, unsigned int *done, domid_t domid)
{
	mc->op = __HYPERVISOR_mmu_update;
	mc->args[0] = (unsigned long)req;
	mc->args[1] = count;
	mc->args[2] = (unsigned long)done;
	mc->args[3] = domid;
	trace_xen_mc_entry(mc, 4);
}

static inline void MULTI_mmuext_op(struct multicall_entry *mc, struct mmuext_op *op,
				   unsigned int count, unsigned int *done, domid_t domid)
{
	mc->op = __HYPERVISOR_mmuext_op;
	mc->args[0] = (unsigned long)op;
	mc->args[1] = count;
	mc->args[2] = (unsigned long)done;
	mc->args[3] = domid;
	trace_xen_mc_entry(mc, 4);
}
