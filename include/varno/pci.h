/*
 * PCI devices and drivers.
 *
 * STAND-IN until the PCI core is built: no bus is scanned and no driver is
 * bound by a bus type. A PCI device is the record below with configuration
 * space reached through its bus's operations; drivers keep their ID tables
 * and callbacks in final form, and pci_register_driver only records them.
 * Only what the serial drivers call is declared (drivers/pci/pci_standin.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/list.h>

#define PCI_ANY_ID (~0U)
#define PCI_NUM_RESOURCES 6 /* the base address registers; no ROM, no bridge windows */

#define PCI_INTERRUPT_PIN 0x3d /* 1-4: INTA-INTD, 0: none */
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

/* Configuration space registers the drivers read. */
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_1 0x14
#define PCI_BASE_ADDRESS_2 0x18
#define PCI_BASE_ADDRESS_3 0x1c
#define PCI_BASE_ADDRESS_4 0x20
#define PCI_BASE_ADDRESS_5 0x24
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_BRIDGE_CONTROL 0x3e /* 16 bits, bridges only */
#define PCI_BRIDGE_CTL_VGA 0x08 /* forward the legacy VGA ranges */

/* Classes. */
#define PCI_CLASS_COMMUNICATION_SERIAL 0x0700
#define PCI_CLASS_COMMUNICATION_PARALLEL 0x0701
#define PCI_CLASS_COMMUNICATION_MULTISERIAL 0x0702
#define PCI_CLASS_COMMUNICATION_MODEM 0x0703
#define PCI_BASE_CLASS_DISPLAY 0x03
#define PCI_CLASS_DISPLAY_VGA 0x0300

#define PCIBIOS_SUCCESSFUL 0
#define PCIBIOS_DEVICE_NOT_FOUND 0x86

/* One line of a driver's ID table; an all-zero line ends it. */
struct pci_device_id {
	u32 vendor, device;       /* PCI_ANY_ID matches any */
	u32 subvendor, subdevice; /* PCI_ANY_ID matches any */
	u32 class_, class_mask;   /* (class ^ class_) & class_mask must be 0 */
	unsigned long driver_data;
};

struct pci_bus;

/* Configuration access of one bus: size is 1, 2 or 4 bytes. */
struct pci_ops {
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_bus {
	struct list_head devices; /* pci_dev.bus_list */
	struct pci_ops *ops;
	void *sysdata;
	unsigned char number;
	struct pci_bus *parent; /* null for a root bus */
	struct pci_dev *self;   /* the bridge leading to this bus; null for a root bus */
	int domain_nr;
};

struct pci_driver;

struct pci_dev {
	struct list_head bus_list;
	struct pci_bus *bus;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int class_; /* class << 16 | subclass << 8 | programming interface */
	u8 revision;
	unsigned int irq;
	struct resource resource[PCI_NUM_RESOURCES];
	struct pci_driver *driver;
	struct device dev;
	int enable_cnt;
	bool is_busmaster;
	bool state_saved;
	u32 saved_config_space[16];
	void *iomap_table[PCI_NUM_RESOURCES]; /* managed BAR mappings */
	struct list_head global_list; /* all added devices, pci_bus_add_device */
};

static inline int pci_domain_nr(const struct pci_bus *bus)
{
	return bus->domain_nr;
}

/* Flags of pci_set_vga_state. */
#define PCI_VGA_STATE_CHANGE_BRIDGE (1 << 0)
#define PCI_VGA_STATE_CHANGE_DECODES (1 << 1)

/* Events of the PCI bus notifier: the device is the notifier's data. */
#define PCI_NOTIFY_ADD_DEVICE 1
#define PCI_NOTIFY_DEL_DEVICE 2
struct notifier_block;

#define to_pci_dev(d) container_of((d), struct pci_dev, dev)

/* The bus type of PCI devices (registered by the PCI core once it exists). */
extern struct bus_type pci_bus_type;
static inline bool dev_is_pci(const struct device *d)
{
	return d && d->bus == &pci_bus_type;
}

/* State of the channel to a device after an error, and a driver's answer. */
typedef unsigned int pci_channel_state_t;
enum {
	pci_channel_io_normal = 1,
	pci_channel_io_frozen = 2,
	pci_channel_io_perm_failure = 3,
};
typedef unsigned int pci_ers_result_t;
enum {
	PCI_ERS_RESULT_NONE = 1,
	PCI_ERS_RESULT_CAN_RECOVER = 2,
	PCI_ERS_RESULT_NEED_RESET = 3,
	PCI_ERS_RESULT_DISCONNECT = 4,
	PCI_ERS_RESULT_RECOVERED = 5,
};

struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t state);
	pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
	void (*resume)(struct pci_dev *dev);
};

struct pci_driver {
	struct list_head node;
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	const struct pci_error_handlers *err_handler;
	struct device_driver driver; /* name and power operations */
};

static inline resource_size_t pci_resource_start(const struct pci_dev *dev, int bar)
{
	return dev->resource[bar].start;
}
static inline resource_size_t pci_resource_end(const struct pci_dev *dev, int bar)
{
	return dev->resource[bar].end;
}
static inline unsigned long pci_resource_flags(const struct pci_dev *dev, int bar)
{
	return dev->resource[bar].flags;
}
static inline resource_size_t pci_resource_len(const struct pci_dev *dev, int bar)
{
	const struct resource *r = &dev->resource[bar];
	return r->start == 0 && r->end == r->start ? 0 : resource_size(r);
}
static inline void *pci_get_drvdata(struct pci_dev *dev)
{
	return dev_get_drvdata(&dev->dev);
}
static inline void pci_set_drvdata(struct pci_dev *dev, void *data)
{
	dev_set_drvdata(&dev->dev, data);
}
static inline const char *pci_name(const struct pci_dev *dev)
{
	return dev_name(&dev->dev);
}
static inline bool pci_is_enabled(const struct pci_dev *dev)
{
	return dev->enable_cnt > 0;
}

#ifdef __cplusplus
extern "C" {
#endif
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);

int pci_enable_device(struct pci_dev *dev);
int pcim_enable_device(struct pci_dev *dev); /* disabled again when the driver unbinds */
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);

/* Maps up to maxlen bytes (0: all) of a BAR; null for an empty BAR or a failed mapping. */
void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void *addr);
/* Managed mapping of a whole BAR, made once and kept in iomap_table until unbind. */
void *pcim_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void *const *pcim_iomap_table(struct pci_dev *dev);

/* The device at devfn on bus with a reference taken, or null. */
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
int pci_register_driver(struct pci_driver *drv);
void pci_unregister_driver(struct pci_driver *drv);

/*
 * The list of known devices: a device is announced with pci_bus_add_device
 * (the bus notifier hears PCI_NOTIFY_ADD_DEVICE) and withdrawn with
 * pci_stop_and_remove_bus_device (PCI_NOTIFY_DEL_DEVICE).
 */
void pci_bus_add_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
int pci_bus_register_notifier(struct notifier_block *nb);
int pci_bus_unregister_notifier(struct notifier_block *nb);
/* The device at domain:bus:devfn with a reference taken, or null. */
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
/* The next device after from (whose reference is dropped) of class, with a reference; null at the end. */
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
/*
 * Turns the legacy VGA decoding of dev on or off: its command register's
 * command_bits (CHANGE_DECODES) and the VGA forwarding of every bridge
 * above it (CHANGE_BRIDGE).
 */
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
#ifdef __cplusplus
}
#endif
