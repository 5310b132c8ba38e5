/*
 * Taking USB host controllers over from the firmware: the early fix-up
 * every controller gets, and the routines host-controller drivers use
 * again at probe and resume.
 */
#pragma once
#include <varno/types.h>

struct pci_dev;

#ifdef __cplusplus
extern "C" {
#endif
void quirk_usb_early_handoff(struct pci_dev *pdev);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);
#ifdef __cplusplus
}
#endif
