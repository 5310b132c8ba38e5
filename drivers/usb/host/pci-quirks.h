/*
 * Taking USB host controllers over from the firmware: the early fix-up
 * every controller gets, and the routines host-controller drivers use
 * again at probe and resume.
 */
#pragma once
#include <varno/types.h>

struct pci_dev;
struct device;

/* The AMD southbridge generations the USB workarounds know. */
enum amd_chipset_gen {
	NOT_AMD_CHIPSET = 0,
	AMD_CHIPSET_SB600,
	AMD_CHIPSET_SB700,
	AMD_CHIPSET_SB800,
	AMD_CHIPSET_HUDSON2,
	AMD_CHIPSET_BOLTON,
	AMD_CHIPSET_YANGTZE,
	AMD_CHIPSET_TAISHAN,
	AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_type {
	enum amd_chipset_gen gen;
	u8 rev;
};

#ifdef __cplusplus
extern "C" {
#endif
void quirk_usb_early_handoff(struct pci_dev *pdev);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);
/* Identifies the AMD chipset once and counts a user: 1 when its PLL must be held on for isochronous transfers. */
int usb_amd_find_chipset_info(void);
void usb_amd_dev_put(void);
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
bool usb_amd_hang_symptom_quirk(void);
bool usb_amd_prefetch_quirk(void);
bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
void sb800_prefetch(struct device *dev, int on);
void usb_asmedia_modifyflowcontrol(struct pci_dev *pdev);
#ifdef __cplusplus
}
#endif
