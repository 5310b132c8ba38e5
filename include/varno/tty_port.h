/*
 * The tty port: the part of a terminal line that outlives one open of it.
 * It holds the flip buffers of received input, the open count and the
 * blocking openers, the hardware start-up/shut-down bracket and close
 * timing. The flip-buffer chain types live here because every port
 * embeds one; their operations are in <varno/tty_flip.h>.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/kref.h>
#include <varno/llist.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct device;
struct attribute_group;

/* One link of a port's input chain. */
struct tty_buffer {
	union {
		struct tty_buffer *next;	/* in the chain */
		struct llist_node free;		/* parked on the port's free list */
	};
	int used;	/* bytes written by the producer */
	int size;	/* capacity in characters */
	int commit;	/* bytes published to the consumer */
	int read;	/* committed bytes already handed to the discipline */
	int flags;	/* TTYB_NORMAL: no flag bytes, 2 x size characters */
	/* size character bytes, then size flag bytes */
	unsigned long data[0];
};

/* tty_buffer.flags: all characters carry the normal flag. */
constexpr int TTYB_NORMAL = 1;

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
	return reinterpret_cast<unsigned char *>(b->data) + ofs;
}

static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
	return reinterpret_cast<char *>(char_buf_ptr(b, ofs)) + b->size;
}

/* The flip-buffer head every port starts with. */
struct tty_bufhead {
	struct tty_buffer *head;	/* consumer side */
	struct work_struct work;	/* flush_to_ldisc */
	struct mutex lock;		/* held by the consumer and exclusive users */
	atomic_t priority;		/* exclusive users waiting for or holding lock */
	struct tty_buffer sentinel;	/* size 0, first link of an empty chain */
	struct llist_head free;		/* parked 256-character buffers */
	atomic_t mem_used;		/* sum of size over allocated buffers */
	int mem_limit;
	struct tty_buffer *tail;	/* producer side */
};

/* Optional operations a driver gives its ports. */
struct tty_port_operations {
	int (*carrier_raised)(struct tty_port *port);	/* absent: always raised */
	void (*dtr_rts)(struct tty_port *port, int raise);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);	/* absent: kfree(port) */
};

struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *tty;		/* counted; under lock */
	struct tty_struct *itty;	/* not counted; set at first open */
	const struct tty_port_operations *ops;
	spinlock_t lock;		/* tty, count, blocked_open */
	int blocked_open;
	int count;
	wait_queue_head_t open_wait;
	wait_queue_head_t delta_msr_wait;
	unsigned long flags;		/* user-visible serial flags */
	unsigned long iflags;		/* TTY_PORT_* bits */
	unsigned char console:1;	/* carries a kernel console */
	unsigned char low_latency:1;
	struct mutex mutex;		/* activate / shutdown */
	struct mutex buf_mutex;		/* xmit_buf */
	unsigned char *xmit_buf;
	unsigned int close_delay;	/* ticks */
	unsigned int closing_wait;	/* ticks; TTY_PORT_CLOSING_WAIT_NONE: no wait */
	int drain_delay;		/* in character times */
	struct kref kref;
};

/* tty_port.flags bit the core tests: report a hangup as -EAGAIN to blocked openers. */
constexpr int ASYNCB_HUP_NOTIFY = 0;

/* tty_port.iflags bit numbers (others belong to the serial core). */
constexpr int TTY_PORT_INITIALIZED = 0;	/* hardware started */
constexpr int TTY_PORT_ACTIVE = 2;	/* an open completed, no close or hangup since */

constexpr unsigned int TTY_PORT_CLOSE_DELAY = 125;		/* 0.5 s */
constexpr unsigned int TTY_PORT_CLOSING_WAIT = 7500;		/* 30 s */
constexpr unsigned int TTY_PORT_CLOSING_WAIT_NONE = 65535;

extern "C" {

void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
					 unsigned index, struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					      unsigned index, struct device *device, void *drvdata,
					      const struct attribute_group **attr_grp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);

struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);

int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_hangup(struct tty_port *port);

}

static inline struct tty_port *tty_port_get(struct tty_port *port)
{
	if (port)
		kref_get(&port->kref);
	return port;
}

static inline bool tty_port_initialized(const struct tty_port *port)
{
	return test_bit(TTY_PORT_INITIALIZED, &port->iflags);
}

static inline bool tty_port_active(const struct tty_port *port)
{
	return test_bit(TTY_PORT_ACTIVE, &port->iflags);
}

static inline void tty_port_set_initialized(struct tty_port *port, bool val)
{
	if (val)
		set_bit(TTY_PORT_INITIALIZED, &port->iflags);
	else
		clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
}

static inline void tty_port_set_active(struct tty_port *port, bool val)
{
	if (val)
		set_bit(TTY_PORT_ACTIVE, &port->iflags);
	else
		clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}
