/*
 * PCI under Xen: the initial domain's reports to the hypervisor, the
 * interrupt glue's start-up entry points, the devices lent to other
 * domains, and the operations the PCI front-end offers.
 */
#pragma once

#include <varno/types.h>

struct pci_dev;
struct notifier_block;

/* Filled by the PCI front-end driver when it is present. */
struct xen_pci_frontend_ops {
	int (*enable_msi)(struct pci_dev *dev, int vectors[]);
	void (*disable_msi)(struct pci_dev *dev);
	int (*enable_msix)(struct pci_dev *dev, int vectors[], int nvec);
	void (*disable_msix)(struct pci_dev *dev);
};

extern "C" {
extern const struct xen_pci_frontend_ops *xen_pci_frontend;
/* The Xen bounce buffer carries this guest's DMA. */
extern int xen_swiotlb;

int pci_xen_init(void);
int pci_xen_hvm_init(void);
int pci_xen_initial_domain(void);
int xen_register_device_domain_owner(struct pci_dev *dev, u16 domain);
int xen_unregister_device_domain_owner(struct pci_dev *dev);
int xen_find_device_domain_owner(struct pci_dev *dev);
int pci_xen_swiotlb_detect(void);
void pci_xen_swiotlb_init(void);
int pci_xen_swiotlb_init_late(void);

/* Reports the reserved MMCONFIG regions; always 0. */
int xen_mcfg_late(void);
/* The initial domain reports each PCI device added or removed. */
int register_xen_pci_notifier(void);
int xen_pci_notifier(struct notifier_block *nb, unsigned long action, void *data);
}
