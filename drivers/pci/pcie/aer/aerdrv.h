/*
 * What the error-reporting service's files share: a root port's queue of
 * error sources, the record of one error being processed, and the steps
 * of recovery.
 */
#pragma once
#include <varno/aer.h>
#include <varno/apei.h>
#include <varno/pci.h>
#include <varno/pcieport.h>
#include <varno/interrupt.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/tracepoint.h>
#include <varno/workqueue.h>

/* The three interrupt enables of the root error command register. */
#define ROOT_PORT_INTR_ON_MESG_MASK \
	(PCI_ERR_ROOT_CMD_COR_EN | PCI_ERR_ROOT_CMD_NONFATAL_EN | PCI_ERR_ROOT_CMD_FATAL_EN)
#define SYSTEM_ERROR_INTR_ON_MESG_MASK (PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE)
#define PCI_EXP_AER_FLAGS (PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE | PCI_EXP_DEVCTL_URRE)

/* The uncorrectable errors whose TLP header the port logs. */
#define AER_LOG_TLP_MASKS 0x1d9000u

#define ERR_COR_ID(d) ((d) & 0xffff)
#define ERR_UNCOR_ID(d) ((d) >> 16)

struct aer_err_info {
	struct pci_dev *dev[AER_MAX_MULTI_ERR_DEVICES];
	int error_dev_num;

	unsigned int id : 16;
	unsigned int severity : 2;
	unsigned int pad1 : 5;
	unsigned int multi_error_valid : 1;
	unsigned int first_error : 5;
	unsigned int pad2 : 2;
	unsigned int tlp_header_valid : 1;

	unsigned int status; /* the error status register */
	unsigned int mask;   /* the error mask register */
	struct aer_header_log_regs tlp;
};

struct aer_err_source {
	unsigned int status; /* root error status */
	unsigned int id;     /* error source identification */
};

struct aer_rpc {
	struct pcie_device *rpd;
	struct work_struct dpc_handler;
	struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX];
	struct aer_err_info e_info;
	unsigned short prod_idx;
	unsigned short cons_idx;
	int isr;
	spinlock_t e_lock;
	struct mutex rpc_mutex;
};

struct aer_broadcast_data {
	pci_channel_state_t state;
	pci_ers_result_t result;
};

/* What a walk of the error source table asks about (a function, or null for any) and its answer. */
struct aer_hest_parse_info {
	struct pci_dev *pci_dev;
	int firmware_first;
};

#include <varno/trace_events_ras.h>

extern "C" {
extern const char *const aer_error_severity_string[3];
extern const char *const aer_correctable_error_string[16];
extern const char *const aer_uncorrectable_error_string[26];
extern const char *const aer_agent_string[4];
extern const char *const aer_error_layer[3];

irqreturn_t aer_irq(int irq, void *context);
void aer_isr(struct work_struct *work);
void aer_isr_one_error(struct pcie_device *p_device, struct aer_err_source *e_src);
bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info);
void aer_put_error_devices(struct aer_err_info *e_info);
int aer_get_device_error_info(struct pci_dev *dev, struct aer_err_info *info);
void do_recovery(struct pci_dev *dev, int severity);
pci_ers_result_t broadcast_error_message(struct pci_dev *dev, pci_channel_state_t state, const char *error_mesg,
					 int (*cb)(struct pci_dev *, void *));
int report_error_detected(struct pci_dev *dev, void *data);
int report_mmio_enabled(struct pci_dev *dev, void *data);
int report_slot_reset(struct pci_dev *dev, void *data);
int report_resume(struct pci_dev *dev, void *data);
int set_device_error_reporting(struct pci_dev *dev, void *data);
void set_downstream_devices_error_reporting(struct pci_dev *dev, bool enable);
pci_ers_result_t aer_root_reset(struct pci_dev *dev);

int aer_get_layer_error(int severity, u32 status);
int aer_get_agent(int severity, u32 status);
void aer_print_error(struct pci_dev *dev, struct aer_err_info *info);
void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info);

/* Visits one entry of the error source table for pcie_aer_get_firmware_first and aer_acpi_firmware_first. */
int aer_hest_parse(struct acpi_hest_header *hest_hdr, void *data);
}
