/*
 * PCI Express advanced error reporting: what drivers switch on and clear,
 * what the platform's error sources hand over for recovery, and the
 * record layout firmware delivers.
 */
#pragma once
#include <varno/types.h>

struct pci_dev;

#define AER_NONFATAL 0
#define AER_FATAL 1
#define AER_CORRECTABLE 2

/* Error sources a root port queues; reporting devices recorded per event. */
#define AER_ERROR_SOURCES_MAX 100
#define AER_MAX_MULTI_ERR_DEVICES 5

struct aer_header_log_regs {
	unsigned int dw0;
	unsigned int dw1;
	unsigned int dw2;
	unsigned int dw3;
};

/* An error record as the platform's firmware delivers it. */
struct aer_capability_regs {
	u32 header;
	u32 uncor_status;
	u32 uncor_mask;
	u32 uncor_severity;
	u32 cor_status;
	u32 cor_mask;
	u32 cap_control;
	u32 header_log[4];
	u32 root_command;
	u32 root_status;
	u16 cor_err_source;
	u16 uncor_err_source;
};

#ifdef __cplusplus
extern "C" {
#endif
extern bool pcie_aer_disable; /* "pci=noaer" */
void pci_no_aer(void);
bool pci_aer_available(void);
void pci_aer_init(struct pci_dev *dev);
int pci_enable_pcie_error_reporting(struct pci_dev *dev);
int pci_disable_pcie_error_reporting(struct pci_dev *dev);
int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev);
int pci_cleanup_aer_error_status_regs(struct pci_dev *dev);
int pcie_aer_get_firmware_first(struct pci_dev *dev);
bool aer_acpi_firmware_first(void);
void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
		       struct aer_capability_regs *aer_regs);
int cper_severity_to_aer(int cper_severity);
void cper_print_aer(struct pci_dev *dev, int aer_severity, struct aer_capability_regs *aer);
#ifdef __cplusplus
}
#endif
