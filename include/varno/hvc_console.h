/*
 * The hypervisor console: a tty driver ("hvc", major 229) and a kernel
 * console ("hvc") over character channels a hypervisor gives the guest.
 * A back end supplies an hv_ops table that moves bytes to and from one
 * channel, named by a 32-bit virtual terminal number; the front end
 * (drivers/tty/hvc/) stages output, polls input from the "khvcd" thread
 * or takes it from an interrupt, and hangs the tty up when the host
 * disconnects.
 *
 * Lock order: hvc_structs_lock -> a channel's lock. A channel's port lock
 * guards only its open count.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>
#include <varno/tty_port.h>
#include <uapi/varno/termios.h>

struct console;

constexpr int HVC_MAJOR = 229;
constexpr int HVC_MINOR = 0;
/* Lines of the tty driver; channels from this index on have no line. */
constexpr int HVC_ALLOC_TTY_ADAPTERS = 8;
/* Console slots: channels from this index on are tty lines only. */
constexpr int MAX_NR_HVC_CONSOLES = 16;
/* Console output is staged, and input read, this many bytes at a time. */
constexpr int N_OUTBUF = 16;
constexpr int N_INBUF = 16;
/* Poll interval bounds, in ms. */
constexpr unsigned int HVC_MIN_TIMEOUT = 10;
constexpr unsigned int HVC_MAX_TIMEOUT = 2000;
/* Close waits for output to drain in steps of this many jiffies. */
constexpr long HVC_CLOSE_WAIT = 2;

/* Bits of hvc_poll's result. */
constexpr int HVC_POLL_READ = 0x00000001;	/* read again soon */
constexpr int HVC_POLL_WRITE = 0x00000002;	/* output still pending */

struct hvc_struct;

/* What a back end supplies for its channels; every slot but the two byte movers may be NULL. */
struct hv_ops {
	/* Bytes read (<= count), 0 if none, -EAGAIN if it needs more room, -EPIPE when disconnected. */
	int (*get_chars)(uint32_t vtermno, char *buf, int count);
	/* Bytes accepted; 0 or -EAGAIN when busy; another negative value on error. */
	int (*put_chars)(uint32_t vtermno, const char *buf, int count);

	/* First open: set up interrupt-driven input (0 on success). */
	int (*notifier_add)(struct hvc_struct *hp, int data);
	/* Last close. */
	void (*notifier_del)(struct hvc_struct *hp, int data);
	/* Hang-up. */
	void (*notifier_hangup)(struct hvc_struct *hp, int data);

	int (*tiocmget)(struct hvc_struct *hp);
	int (*tiocmset)(struct hvc_struct *hp, unsigned int set, unsigned int clear);
	void (*dtr_rts)(struct hvc_struct *hp, int raise);
};

/* One channel. Its port's reference count owns it; the last put frees it. */
struct hvc_struct {
	struct tty_port port;		/* count: opens, under port.lock */
	spinlock_t lock;		/* output buffer and polling state */
	int index;			/* tty line and console slot */
	int do_wakeup;			/* wake writers at the next poll */
	char *outbuf;			/* outbuf_size bytes after the structure */
	int outbuf_size;
	int n_outbuf;			/* bytes pending */
	uint32_t vtermno;
	const struct hv_ops *ops;
	int irq_requested;
	int data;			/* back-end value for the notifiers (the irq) */
	struct winsize ws;		/* pending window size */
	struct work_struct tty_resize;	/* hvc_set_winsz */
	struct list_head next;		/* in hvc_structs */
	unsigned long flags;		/* request flags of the interrupt helpers */
};

extern "C" {

/* For back ends */
int hvc_instantiate(uint32_t vtermno, int index, const struct hv_ops *ops);
struct hvc_struct *hvc_alloc(uint32_t vtermno, int data, const struct hv_ops *ops, int outbuf_size);
int hvc_remove(struct hvc_struct *hp);
int hvc_poll(struct hvc_struct *hp);
void hvc_kick(void);
void __hvc_resize(struct hvc_struct *hp, struct winsize ws);

/* Interrupt helpers usable as notifier_add, notifier_del and notifier_hangup */
int notifier_add_irq(struct hvc_struct *hp, int irq);
void notifier_del_irq(struct hvc_struct *hp, int irq);
void notifier_hangup_irq(struct hvc_struct *hp, int irq);

/* The kernel console's operations */
void hvc_console_print(struct console *co, const char *b, unsigned count);
int hvc_console_init(void);

}
