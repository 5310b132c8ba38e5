/*
 * PCI Express port services: a root or switch port split into one child
 * device per service on the "pci_express" bus, and the drivers serving them.
 */
#pragma once
#include <varno/pci.h>
#include <varno/device.h>
#include <varno/irqreturn.h>

#define PCIE_PORT_SERVICE_PME_SHIFT 0
#define PCIE_PORT_SERVICE_PME (1 << PCIE_PORT_SERVICE_PME_SHIFT)
#define PCIE_PORT_SERVICE_AER_SHIFT 1
#define PCIE_PORT_SERVICE_AER (1 << PCIE_PORT_SERVICE_AER_SHIFT)
#define PCIE_PORT_SERVICE_HP_SHIFT 2
#define PCIE_PORT_SERVICE_HP (1 << PCIE_PORT_SERVICE_HP_SHIFT)
#define PCIE_PORT_SERVICE_VC_SHIFT 3
#define PCIE_PORT_SERVICE_VC (1 << PCIE_PORT_SERVICE_VC_SHIFT)
#define PCIE_PORT_SERVICE_DPC_SHIFT 4
#define PCIE_PORT_SERVICE_DPC (1 << PCIE_PORT_SERVICE_DPC_SHIFT)
#define PCIE_PORT_DEVICE_MAXSERVICES 5

#define PCIE_ANY_PORT (-1)

extern struct bus_type pcie_port_bus_type;
extern bool pcie_ports_disabled;
extern bool pcie_ports_auto;
extern bool pciehp_msi_disabled;
extern bool pcie_pme_msi_disabled;

struct pcie_device {
	int irq; /* -1 for none */
	struct pci_dev *port;
	u32 service;
	void *priv_data;
	struct device device;
};
#define to_pcie_device(d) container_of((d), struct pcie_device, device)

static inline void set_service_data(struct pcie_device *dev, void *data)
{
	dev->priv_data = data;
}
static inline void *get_service_data(struct pcie_device *dev)
{
	return dev->priv_data;
}

struct pci_error_handlers;

struct pcie_port_service_driver {
	const char *name;
	int (*probe)(struct pcie_device *dev);
	void (*remove)(struct pcie_device *dev);
	int (*suspend)(struct pcie_device *dev);
	int (*resume)(struct pcie_device *dev);
	const struct pci_error_handlers *err_handler;
	pci_ers_result_t (*reset_link)(struct pci_dev *dev);
	int port_type;
	u32 service;
	struct device_driver driver;
};
#define to_service_driver(d) container_of((d), struct pcie_port_service_driver, driver)

int pcie_port_service_register(struct pcie_port_service_driver *drv);
void pcie_port_service_unregister(struct pcie_port_service_driver *drv);

int pcie_port_device_register(struct pci_dev *dev);
void pcie_port_device_remove(struct pci_dev *dev);
int pcie_port_device_suspend(struct device *dev);
int pcie_port_device_resume(struct device *dev);
int pcie_port_bus_register(void);
void pcie_port_bus_unregister(void);
void pcie_clear_root_pme_status(struct pci_dev *dev);
/*
 * The PME service (drivers/pci/pcie/pme.cpp): its interrupt, whose
 * context is the service device, and the handling of one requester
 * identity from a root port's Root Status.
 */
struct pcie_pme_service_data;
extern struct pcie_port_service_driver pcie_pme_driver;
/* Downstream Port Containment (drivers/pci/pcie/pcie-dpc.cpp). */
extern struct pcie_port_service_driver dpc_driver;
irqreturn_t pcie_pme_irq(int irq, void *context);
void pcie_pme_handle_request(struct pci_dev *port, u16 req_id);
/* Sets or clears PME Interrupt Enable in a root port's Root Control. */
void pcie_pme_interrupt_enable(struct pci_dev *dev, bool enable);

/* The vectors each service gets on a port: what the interrupt selection decided. */
int pcie_port_service_irqs(struct pci_dev *dev, int *irqs, int mask);

/* Folds one service driver's error-recovery answer into a port's vote. */
pci_ers_result_t pcie_ers_merge_result(pci_ers_result_t orig, pci_ers_result_t nw);
