/*
 * Plug-and-play devices described by the firmware (ACPI or PnP BIOS).
 *
 * STAND-IN until the PnP core is built: nothing enumerates devices; a
 * device is the record below with its assigned resources, its possible
 * I/O placements, and its (and its card's) name. Drivers keep their ID
 * tables and callbacks in final form; pnp_register_driver only records
 * them (drivers/pnp/pnp_standin.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/list.h>

#define PNP_ID_LEN 8
#define PNP_NAME_LEN 50
#define PNP_MAX_PORT 4
#define PNP_MAX_MEM 4
#define PNP_MAX_IRQ 2
#define PNP_MAX_OPTIONS 8

/* Interrupt resource flags. */
#define IORESOURCE_IRQ_HIGHEDGE (1 << 0)
#define IORESOURCE_IRQ_LOWEDGE (1 << 1)
#define IORESOURCE_IRQ_HIGHLEVEL (1 << 2)
#define IORESOURCE_IRQ_LOWLEVEL (1 << 3)
#define IORESOURCE_IRQ_SHAREABLE (1 << 4)

/* Capabilities. */
#define PNP_READ 0x0001
#define PNP_WRITE 0x0002
#define PNP_DISABLE 0x0004
#define PNP_CONFIGURABLE 0x0008
#define PNP_REMOVABLE 0x0010
#define PNP_CONSOLE 0x0020

struct pnp_device_id {
	u8 id[PNP_ID_LEN]; /* "X" matches any character */
	unsigned long driver_data;
};

struct pnp_card {
	char name[PNP_NAME_LEN];
};

/* A range of bases where the device could be placed: size bytes at min..max, step align. */
struct pnp_port_option {
	resource_size_t min, max, align, size;
};

struct pnp_driver;

struct pnp_dev {
	struct device dev;
	struct pnp_card *card;
	struct pnp_driver *driver;
	char id[PNP_ID_LEN];
	char name[PNP_NAME_LEN];
	unsigned short capabilities;
	void *data; /* the driver's */
	struct resource port[PNP_MAX_PORT]; /* flags 0: not assigned */
	struct resource mem[PNP_MAX_MEM];
	struct resource irq[PNP_MAX_IRQ];
	struct pnp_port_option options[PNP_MAX_OPTIONS]; /* size 0 ends the list */
};

#define to_pnp_dev(d) container_of((d), struct pnp_dev, dev)

struct pnp_driver {
	struct list_head node;
	const char *name;
	const struct pnp_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
	void (*remove)(struct pnp_dev *dev);
	void (*shutdown)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	struct device_driver driver;
};

static inline void *pnp_get_drvdata(struct pnp_dev *dev)
{
	return dev->data;
}
static inline void pnp_set_drvdata(struct pnp_dev *dev, void *data)
{
	dev->data = data;
}

static inline bool pnp_irq_valid(const struct pnp_dev *dev, int n)
{
	return n < PNP_MAX_IRQ && (dev->irq[n].flags & IORESOURCE_IRQ) && !(dev->irq[n].flags & IORESOURCE_DISABLED);
}
static inline resource_size_t pnp_irq(const struct pnp_dev *dev, int n)
{
	return pnp_irq_valid(dev, n) ? dev->irq[n].start : (resource_size_t)-1;
}
static inline unsigned long pnp_irq_flags(const struct pnp_dev *dev, int n)
{
	return pnp_irq_valid(dev, n) ? dev->irq[n].flags : IORESOURCE_DISABLED;
}
static inline bool pnp_port_valid(const struct pnp_dev *dev, int n)
{
	return n < PNP_MAX_PORT && (dev->port[n].flags & IORESOURCE_IO) && !(dev->port[n].flags & IORESOURCE_DISABLED);
}
static inline resource_size_t pnp_port_start(const struct pnp_dev *dev, int n)
{
	return pnp_port_valid(dev, n) ? dev->port[n].start : 0;
}
static inline bool pnp_mem_valid(const struct pnp_dev *dev, int n)
{
	return n < PNP_MAX_MEM && (dev->mem[n].flags & IORESOURCE_MEM) && !(dev->mem[n].flags & IORESOURCE_DISABLED);
}
static inline resource_size_t pnp_mem_start(const struct pnp_dev *dev, int n)
{
	return pnp_mem_valid(dev, n) ? dev->mem[n].start : 0;
}

#ifdef __cplusplus
extern "C" {
#endif
/* 1 when the device can be placed with size bytes of type (IORESOURCE_IO) at start. */
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size);
/* The first entry of ids whose ID matches the device's ("X" matches any character). */
const struct pnp_device_id *pnp_match_id(const struct pnp_device_id *ids, const struct pnp_dev *dev);
int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);
#ifdef __cplusplus
}
#endif
