/* The initial domain's view of the machine's physical processors. */
#pragma once
#include <varno/types.h>

extern "C" {
int xen_pcpu_init(void);
void xen_pcpu_hotplug_sync(void);
/* Brings the list in step with the hypervisor now (the hot-add request and the interrupt queue it). */
int xen_sync_pcpus(void);
int xen_pcpu_id(u32 acpi_id);
}
