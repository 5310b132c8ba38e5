/*
 * The serio bus: byte-stream ports (the i8042's keyboard and AUX sides) and
 * the drivers of the devices behind them (the AT keyboard, the PS/2 mouse).
 *
 * A port owner fills a zeroed serio record and registers it; the bus binds
 * at most one driver to it and hands every received byte to that driver's
 * interrupt callback under the port's lock. Registration, binding, rescans
 * and reconnects are queued events that one work item carries out in order
 * under serio_mutex; only unregistration runs in the caller's context.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/interrupt.h>
#include <varno/module.h>

/* Port types of serio_device_id.type. */
#define SERIO_XT 0x00
#define SERIO_8042 0x01
#define SERIO_RS232 0x02
#define SERIO_HIL_MLC 0x03
#define SERIO_PS_PSTHRU 0x05
#define SERIO_8042_XL 0x06 /* keyboard port with scancode translation on */

/* Protocols of serio_device_id.proto. */
#define SERIO_UNKNOWN 0x00
#define SERIO_PS2SER 0x22 /* PS/2 over a serial line */

/* Wildcard of a driver table field. */
#define SERIO_ANY 0xff

/* Flags of a received byte. */
#define SERIO_TIMEOUT 0x01
#define SERIO_PARITY 0x02

/*
 * Identity of a port, and one entry of a driver's match table (0xff in any
 * field matches every value; a table ends at the first entry whose type and
 * proto are both 0).
 */
struct serio_device_id {
	u8 type;
	u8 extra;
	u8 id;
	u8 proto;
};

struct serio_driver;

struct serio {
	void *port_data; /* the owner's */

	char name[32];
	char phys[32];
	char firmware_id[128];

	bool manual_bind; /* the bus never binds a driver by itself */

	struct serio_device_id id;

	/* Guards drv; the driver's interrupt runs with it held (pausing the port). */
	spinlock_t lock;

	int (*write)(struct serio *, unsigned char);
	int (*open)(struct serio *);
	void (*close)(struct serio *);
	int (*start)(struct serio *);
	void (*stop)(struct serio *);

	struct serio *parent;
	struct list_head child_node; /* in the parent's children */
	struct list_head children;
	unsigned int depth; /* 0 for a root port */

	struct serio_driver *drv; /* set by serio_open, cleared by serio_close */
	struct mutex drv_mutex;   /* around connect, reconnect, disconnect, cleanup */

	struct device dev;

	struct list_head node; /* in serio_list */

	/* Shared by sibling ports for PS/2 command sequences; null: the device's own. */
	struct mutex *ps2_cmd_mutex;
};

#define to_serio_port(d) container_of((d), struct serio, dev)

struct serio_driver {
	const char *description;

	const struct serio_device_id *id_table;
	bool manual_bind;

	void (*write_wakeup)(struct serio *);
	irqreturn_t (*interrupt)(struct serio *, unsigned char, unsigned int);
	int (*connect)(struct serio *, struct serio_driver *drv);
	int (*reconnect)(struct serio *);
	void (*disconnect)(struct serio *);
	void (*cleanup)(struct serio *);

	struct device_driver driver;
};

#define to_serio_driver(d) container_of((d), struct serio_driver, driver)

enum serio_event_type {
	SERIO_RESCAN_PORT = 0,
	SERIO_RECONNECT_PORT = 1,
	SERIO_RECONNECT_SUBTREE = 2,
	SERIO_REGISTER_PORT = 3,
	SERIO_ATTACH_DRIVER = 4,
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct bus_type serio_bus;

int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);

void serio_rescan(struct serio *serio);
void serio_reconnect(struct serio *serio);
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags);

void __serio_register_port(struct serio *serio, struct module *owner);
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name);
void serio_unregister_driver(struct serio_driver *drv);

#ifdef __cplusplus
}
#endif

#define serio_register_port(serio) __serio_register_port((serio), THIS_MODULE)
#define serio_register_driver(drv) __serio_register_driver((drv), THIS_MODULE, KBUILD_MODNAME)

/* A write through the port's callback; a port without one refuses every write with -1. */
static inline int serio_write(struct serio *serio, unsigned char data)
{
	if (serio->write)
		return serio->write(serio, data);
	return -1;
}

static inline void serio_drv_write_wakeup(struct serio *serio)
{
	if (serio->drv && serio->drv->write_wakeup)
		serio->drv->write_wakeup(serio);
}

static inline void *serio_get_drvdata(struct serio *serio)
{
	return dev_get_drvdata(&serio->dev);
}

static inline void serio_set_drvdata(struct serio *serio, void *data)
{
	dev_set_drvdata(&serio->dev, data);
}

/* Hold off and let through the port's receive callback (the driver's own state changes). */
static inline void serio_pause_rx(struct serio *serio)
{
	spin_lock_irq(&serio->lock);
}

static inline void serio_continue_rx(struct serio *serio)
{
	spin_unlock_irq(&serio->lock);
}
