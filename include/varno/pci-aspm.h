/*
 * Active-state power management of PCI Express links
 * (drivers/pci/pcie/aspm.cpp). The PCI core calls the link hooks with
 * the port at the upstream end of a link.
 */
#pragma once
#include <varno/pci.h>

/* What a driver may forbid on its device's link. */
#define PCIE_LINK_STATE_L0S 1
#define PCIE_LINK_STATE_L1 2
#define PCIE_LINK_STATE_CLKPM 4

struct kernel_param;

#ifdef __cplusplus
extern "C" {
#endif
/* After the secondary bus of this bridge was scanned. */
void pcie_aspm_init_link_state(struct pci_dev *pdev);
/* Before pdev goes: its link goes with the last function below the port. */
void pcie_aspm_exit_link_state(struct pci_dev *pdev);
/* A device below this port changed its power state. */
void pcie_aspm_pm_state_change(struct pci_dev *pdev);
/* A device below this port was enabled ("powersave" switches its path on now). */
void pcie_aspm_powersave_config_link(struct pci_dev *pdev);
void pci_disable_link_state(struct pci_dev *pdev, int state);
/* For callers that hold pci_bus_sem for reading. */
void pci_disable_link_state_locked(struct pci_dev *pdev, int state);
/* Firmware keeps ASPM control: links are left as it set them. */
void pcie_no_aspm(void);
bool pcie_aspm_support_enabled(void);
/* The "pcie_aspm.policy" parameter: "default", "performance" or "powersave". */
int pcie_aspm_set_policy(const char *val, const struct kernel_param *kp);
int pcie_aspm_get_policy(char *buffer, const struct kernel_param *kp);
#ifdef __cplusplus
}
#endif
