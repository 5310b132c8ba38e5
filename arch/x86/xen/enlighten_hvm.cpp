/*
 * An HVM guest's shared-info page: a page of its own RAM that it asks Xen
 * to place the shared page at, once; the same page is placed again after
 * each resume.
 */
#include "xen-ops.h"

#include <varno/xen/hypercall.h>
#include <varno/xen/xen.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/smp.h>
#include <asm/page.h>
#include <asm/setup.h>

extern "C" {
struct shared_info *shared_info_page;
}

extern "C" void xen_hvm_init_shared_info(void)
{
	if (!shared_info_page)
		shared_info_page = static_cast<struct shared_info *>(extend_brk(PAGE_SIZE, PAGE_SIZE));

	struct xen_add_to_physmap xatp = {};
	xatp.domid = DOMID_SELF;
	xatp.idx = 0;
	xatp.space = XENMAPSPACE_shared_info;
	xatp.gpfn = __pa(shared_info_page) >> PAGE_SHIFT;
	if (HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp))
		BUG();

	HYPERVISOR_shared_info = shared_info_page;

	/* Until a CPU registers a record of its own, it uses its slot of the page. */
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (xen_vcpu_nr((int)cpu) < XEN_LEGACY_MAX_VCPUS)
			per_cpu(xen_vcpu, cpu) = &HYPERVISOR_shared_info->vcpu_info[xen_vcpu_nr((int)cpu)];
	}
}
