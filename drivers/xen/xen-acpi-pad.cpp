/*
 * The processor aggregator of the initial domain: when the firmware asks
 * for processors to be kept idle, the count goes to Xen's core parking,
 * since Xen, not the domain, runs the physical processors.
 */
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/acpi.h>

extern "C" {

/* Serialises the core-parking requests: the firmware's and the device's removal. */
DEFINE_MUTEX(xen_cpu_lock);

static struct xenpf_core_parking *core_parking(struct xen_platform_op *op, u32 type)
{
	auto *parking = xen_platform_op_args<struct xenpf_core_parking>(op, XENPF_core_parking);
	parking->type = type;
	return parking;
}

/* Asks Xen to keep idle_nums processors idle; the hypercall's result. */
int xen_acpi_pad_idle_cpus(unsigned int idle_nums)
{
	struct xen_platform_op op;
	core_parking(&op, XEN_CORE_PARKING_SET)->idle_nums = idle_nums;
	return (int)HYPERVISOR_platform_op(&op);
}

/* How many processors Xen keeps idle now, or the hypercall's error. */
int xen_acpi_pad_idle_cpus_num(void)
{
	struct xen_platform_op op;
	struct xenpf_core_parking *parking = core_parking(&op, XEN_CORE_PARKING_GET);
	const long ret = HYPERVISOR_platform_op(&op);
	return ret < 0 ? (int)ret : (int)parking->idle_nums;
}

} // extern "C"
