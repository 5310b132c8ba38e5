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
long HYPERVISOR_console_io(int cmd, int count, const char *str);
long HYPERVISOR_memory_op(unsigned int cmd, void *arg);
long HYPERVISOR_sched_op(int cmd, void *arg);
long HYPERVISOR_vcpu_op(int cmd, int vcpu, void *arg);

/*
 * An event-channel operation; a hypervisor too old for the current
 * interface (-ENOSYS) is asked once more through the multiplexed one.
 */
long xen_event_channel_op(int cmd, void *arg, unsigned long size);

} // extern "C"

template <typename T>
static inline long xen_evtchn_op(int cmd, T *arg)
{
	return xen_event_channel_op(cmd, arg, sizeof(*arg));
}

static inline void notify_remote_via_evtchn(evtchn_port_t port)
{
	struct evtchn_send send = { .port = port };
	(void)xen_evtchn_op(EVTCHNOP_send, &send);
}
