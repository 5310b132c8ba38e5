/*
 * Hypercalls: each is a call into its 32-byte slot of the hypercall page,
 * which the hypervisor fills. Results are signed: negative error numbers.
 */
#pragma once

#include <varno/xen/interface.h>

extern "C" {

extern char hypercall_page[4096];

long HYPERVISOR_xen_version(int cmd, void *arg);
long HYPERVISOR_event_channel_op(int cmd, void *arg);
long HYPERVISOR_event_channel_op_compat(struct evtchn_op *op);
long HYPERVISOR_grant_table_op(unsigned int cmd, void *uop, unsigned int count);
long HYPERVISOR_hvm_op(int op, void *arg);
long HYPERVISOR_xenpmu_op(unsigned int op, void *arg);
long HYPERVISOR_console_io(int cmd, int count, const char *str);
long HYPERVISOR_memory_op(unsigned int cmd, void *arg);
long HYPERVISOR_sched_op(int cmd, void *arg);
/* Hand the domain to Xen for a suspend: 1 when it returns in the same domain, 0 in a new one. */
long HYPERVISOR_suspend(unsigned long start_info_mfn);
long HYPERVISOR_vcpu_op(int cmd, int vcpu, void *arg);
long HYPERVISOR_set_timer_op(u64 timeout);
long HYPERVISOR_vm_assist(unsigned int cmd, unsigned int type);
long HYPERVISOR_callback_op(int cmd, void *arg);
long HYPERVISOR_platform_op(struct xen_platform_op *op);
long HYPERVISOR_update_va_mapping(unsigned long va, u64 new_val, unsigned long flags);
long HYPERVISOR_multicall(struct multicall_entry *calls, unsigned int nr_calls);
long HYPERVISOR_physdev_op(int cmd, void *arg);
long HYPERVISOR_physdev_op_compat(struct physdev_op *op);
long HYPERVISOR_mmu_update(struct mmu_update *req, unsigned int count, unsigned int *done,
			   domid_t domid);
long HYPERVISOR_mmuext_op(struct mmuext_op *op, unsigned int count, unsigned int *done,
			  domid_t domid);
/* Hypercall number op with five arguments, for calls chosen at run time. */
long xen_single_call(unsigned int op, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5);

/*
 * A physdev_op; -ENOSYS from an old hypervisor is retried once through the
 * older single-record interface, which carries size bytes of the argument.
 */
long xen_physdev_op(int cmd, void *arg, unsigned long size);
long xen_physdev_op_compat(int cmd, void *arg, unsigned long size);

/*
 * An event-channel operation; a hypervisor too old for the current
 * interface (-ENOSYS) is asked once more through the multiplexed one.
 */
long xen_event_channel_op(int cmd, void *arg, unsigned long size);
/* The older single-record call for cmd, with the command's results copied back into arg. */
long xen_event_channel_op_compat(int cmd, void *arg);

} // extern "C"

template <typename T>
static inline long xen_evtchn_op(int cmd, T *arg)
{
	return xen_event_channel_op(cmd, arg, sizeof(*arg));
}

template <typename T>
static inline long xen_physdev(int cmd, T *arg)
{
	return xen_physdev_op(cmd, arg, sizeof(*arg));
}

static inline void notify_remote_via_evtchn(evtchn_port_t port)
{
	struct evtchn_send send = { .port = port };
	(void)xen_evtchn_op(EVTCHNOP_send, &send);
}
