/* The initial domain's PCI reports to the hypervisor. */
#pragma once

extern "C" {
/* Reports the reserved MMCONFIG regions; always 0. */
int xen_mcfg_late(void);
}
