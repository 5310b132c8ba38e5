/*
 * Event-channel operations for hypervisors that only know the older
 * single-record call: the command and its argument in one record, the
 * results copied back by what the command returns.
 *
 * The bytes read from and written to the caller's argument are those of the
 * command's own record, so a command this table does not know is sent
 * without reading past the argument, and nothing comes back into it.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>

namespace {

struct compat_sizes {
	unsigned int in;	/* the command's record */
	unsigned int out;	/* what the hypervisor writes back */
};

compat_sizes evtchn_compat_sizes(int cmd)
{
	switch (cmd) {
	case EVTCHNOP_bind_interdomain:
	case EVTCHNOP_bind_virq:
	case EVTCHNOP_bind_pirq:
		return { 12, 12 };
	case EVTCHNOP_status:
		return { 24, 24 };
	case EVTCHNOP_alloc_unbound:
	case EVTCHNOP_bind_ipi:
		return { 8, 8 };
	case EVTCHNOP_close:
	case EVTCHNOP_send:
	case EVTCHNOP_unmask:
		return { 4, 0 };
	case EVTCHNOP_bind_vcpu:
		return { 8, 0 };
	default:
		return { 0, 0 };
	}
}

} // namespace

extern "C" long xen_event_channel_op_compat(int cmd, void *argp)
{
	struct evtchn_op op = {};
	compat_sizes sz = evtchn_compat_sizes(cmd);

	op.cmd = (u32)cmd;
	memcpy(&op.u, argp, sz.in);
	long rc = HYPERVISOR_event_channel_op_compat(&op);

	if (sz.in == 0)
		WARN_ON(rc != -ENOSYS);
	memcpy(argp, &op.u, sz.out);
	return rc;
}
EXPORT_SYMBOL_GPL(xen_event_channel_op_compat);
