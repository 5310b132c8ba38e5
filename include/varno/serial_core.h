/*
 * The serial core: between the tty layer and the UART drivers.
 *
 * A UART driver describes each UART as a uart_port with its uart_ops,
 * registers one uart_driver for all its lines and adds the ports one by one.
 * The core registers the tty driver, runs open/close/write/termios/ioctls for
 * every line, and keeps per line a uart_state that outlives the ports
 * attached to it.
 *
 * Lock order: port_mutex (add/remove only) -> the line's tty_port.mutex ->
 * uart_port.lock. Paths that must not wait for configuration take a port
 * reference (uart_state.refcount) instead of the line mutex; removal waits
 * for every reference to drop before it detaches the port.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/circ_buf.h>
#include <varno/console.h>
#include <varno/spinlock.h>
#include <varno/tty_port.h>
#include <varno/wait.h>
#include <uapi/varno/serial.h>

struct attribute_group;
struct device;
struct ktermios;
struct module;
struct serial_struct;
struct tty_driver;
struct tty_struct;
struct uart_port;

/* The driver interface; the port lock is held where marked "locked". */
struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);                 /* non-zero: all sent */
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);    /* locked */
	unsigned int (*get_mctrl)(struct uart_port *);                /* locked */
	void (*stop_tx)(struct uart_port *);                          /* locked */
	void (*start_tx)(struct uart_port *);                         /* locked */
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);              /* optional */
	void (*stop_rx)(struct uart_port *);                          /* locked */
	void (*enable_ms)(struct uart_port *);                        /* optional, locked */
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);                     /* optional, locked */
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);     /* optional */
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate); /* optional */
	const char *(*type)(struct uart_port *);                      /* optional */
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int flags);           /* UART_CONFIG_* */
	int (*verify_port)(struct uart_port *, struct serial_struct *); /* optional */
	int (*ioctl)(struct uart_port *, unsigned int cmd, unsigned long arg); /* optional; -ENOIOCTLCMD */
};

/* config_port flags */
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ  (1 << 1)

/* Interrupt counters. */
struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	u32 tx;
	u32 frame;
	u32 overrun;
	u32 parity;
	u32 brk;
	u32 buf_overrun;
};

typedef u32 upf_t;
typedef u32 upstat_t;

/* iotype: register access method */
#define UPIO_PORT    SERIAL_IO_PORT     /* 8-bit I/O port */
#define UPIO_HUB6    SERIAL_IO_HUB6     /* HUB6 sub-port */
#define UPIO_MEM     SERIAL_IO_MEM      /* 8-bit memory */
#define UPIO_MEM32   SERIAL_IO_MEM32    /* 32-bit memory */
#define UPIO_AU      SERIAL_IO_AU
#define UPIO_TSI     SERIAL_IO_TSI
#define UPIO_MEM32BE SERIAL_IO_MEM32BE  /* 32-bit big-endian memory */
#define UPIO_MEM16   SERIAL_IO_MEM16    /* 16-bit memory */

/* flags: the same bits as serial_struct.flags */
#define UPF_FOURPORT         ((upf_t)ASYNC_FOURPORT)
#define UPF_SAK              ((upf_t)ASYNC_SAK)
#define UPF_SPD_MASK         ((upf_t)ASYNC_SPD_MASK)
#define UPF_SPD_HI           ((upf_t)ASYNC_SPD_HI)
#define UPF_SPD_VHI          ((upf_t)ASYNC_SPD_VHI)
#define UPF_SPD_CUST         ((upf_t)ASYNC_SPD_CUST)
#define UPF_SPD_WARP         ((upf_t)ASYNC_SPD_WARP)
#define UPF_SPD_SHI          ((upf_t)ASYNC_SPD_SHI)
#define UPF_SKIP_TEST        ((upf_t)ASYNC_SKIP_TEST)
#define UPF_AUTO_IRQ         ((upf_t)ASYNC_AUTO_IRQ)
#define UPF_HARDPPS_CD       ((upf_t)ASYNC_HARDPPS_CD)
#define UPF_LOW_LATENCY      ((upf_t)ASYNC_LOW_LATENCY)
#define UPF_BUGGY_UART       ((upf_t)ASYNC_BUGGY_UART)
#define UPF_MAGIC_MULTIPLIER ((upf_t)ASYNC_MAGIC_MULTIPLIER)
#define UPF_NO_THRE_TEST     ((upf_t)1 << 19)
#define UPF_SOFT_FLOW        ((upf_t)1 << 22)   /* the hardware does XON/XOFF */
#define UPF_CONS_FLOW        ((upf_t)1 << 23)
#define UPF_SHARE_IRQ        ((upf_t)1 << 24)
#define UPF_EXAR_EFR         ((upf_t)1 << 25)
#define UPF_BUG_THRE         ((upf_t)1 << 26)
#define UPF_FIXED_TYPE       ((upf_t)1 << 27)   /* never probe the type */
#define UPF_BOOT_AUTOCONF    ((upf_t)1 << 28)   /* configure when added */
#define UPF_FIXED_PORT       ((upf_t)1 << 29)   /* address and irq cannot change */
#define UPF_DEAD             ((upf_t)1 << 30)   /* being removed */
#define UPF_IOREMAP          ((upf_t)1 << 31)
#define UPF_CHANGE_MASK      ((upf_t)0x17fff)   /* what a privileged set-info may change */
#define UPF_USR_MASK         ((upf_t)(UPF_SPD_MASK | UPF_LOW_LATENCY))

/* status */
#define UPSTAT_CTS_ENABLE ((upstat_t)1 << 0)   /* CTS flow control in effect */
#define UPSTAT_DCD_ENABLE ((upstat_t)1 << 1)   /* carrier loss hangs up */
#define UPSTAT_AUTORTS    ((upstat_t)1 << 2)   /* the hardware drives RTS */
#define UPSTAT_AUTOCTS    ((upstat_t)1 << 3)   /* the hardware obeys CTS */
#define UPSTAT_AUTOXOFF   ((upstat_t)1 << 4)   /* the hardware sends XON/XOFF */

struct uart_port {
	spinlock_t lock;                        /* registers, icount, mctrl, x_char, hw_stopped, status, ring */
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *, int offset);
	void (*serial_out)(struct uart_port *, int offset, int value);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    struct ktermios *old);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *);
	int (*rs485_config)(struct uart_port *, struct serial_rs485 *rs485);
	unsigned int irq;
	unsigned long irqflags;
	u32 uartclk;                            /* 16 x base baud */
	u32 fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;                              /* UPIO_* */
	u32 read_status_mask;
	u32 ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	unsigned long sysrq;
	upf_t flags;
	upstat_t status;
	int hw_stopped;
	u32 mctrl;
	u32 timeout;                            /* jiffies to drain a full FIFO, plus margin */
	u32 type;                               /* PORT_*; 0 = no usable hardware */
	const struct uart_ops *ops;
	u32 custom_divisor;
	u32 line;
	u32 minor;
	u64 mapbase;
	u64 mapsize;
	struct device *dev;
	u8 hub6;
	u8 suspended;
	u8 irq_wake;
	const struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	void *private_data;
};

enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED = 4,
};

/* One per line; lives as long as the driver is registered. */
struct uart_state {
	struct tty_port port;                   /* .mutex is the line mutex */
	enum uart_pm_state pm_state;
	struct circ_buf xmit;                   /* no buffer while the line is down */
	atomic_t refcount;                      /* references on uart_port; 0 once removal began */
	wait_queue_head_t remove_wait;
	struct uart_port *uart_port;
};

/* tty_port.iflags bit of the serial core: stopped by suspend, to be restarted on resume. */
constexpr int TTY_PORT_SUSPENDED = 1;

static inline bool tty_port_suspended(const struct tty_port *port)
{
	return test_bit(TTY_PORT_SUSPENDED, &port->iflags);
}

static inline void tty_port_set_suspended(struct tty_port *port, bool val)
{
	if (val)
		set_bit(TTY_PORT_SUSPENDED, &port->iflags);
	else
		clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
}

#define UART_XMIT_SIZE 4096u                    /* one page */

/* Writers are woken when fewer than this many bytes wait in the ring. */
#define WAKEUP_CHARS 256

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;               /* nr entries, set by uart_register_driver */
	struct tty_driver *tty_driver;
};

#define uart_circ_empty(circ)         ((circ)->head == (circ)->tail)
#define uart_circ_clear(circ)         ((circ)->head = (circ)->tail = 0)
#define uart_circ_chars_pending(circ) (CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))
#define uart_circ_chars_free(circ)    (CIRC_SPACE((circ)->head, (circ)->tail, UART_XMIT_SIZE))

/* The port carries the driver's console on its own line. */
static inline bool uart_console(const struct uart_port *port)
{
	return port->cons != nullptr && port->cons->index == (short)port->line;
}

/* Interval for polling a port without interrupts: half the drain time less 2 ticks, at least 1. */
static inline int uart_poll_timeout(const struct uart_port *port)
{
	int timeout = (int)port->timeout;
	return timeout > 6 ? (timeout / 2 - 2) : 1;
}

/* Software CTS flow control: CTS flow on and the hardware does not obey CTS itself. */
static inline bool uart_softcts_mode(const struct uart_port *port)
{
	upstat_t mask = UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS;
	return (port->status & mask) == UPSTAT_CTS_ENABLE;
}

static inline bool uart_cts_enabled(const struct uart_port *port)
{
	return (port->status & UPSTAT_CTS_ENABLE) != 0;
}

static inline bool uart_dcd_enabled(const struct uart_port *port)
{
	return (port->status & UPSTAT_DCD_ENABLE) != 0;
}

/* Early console: one static instance set up by the "earlycon" boot option. */
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[16];                       /* after the address, up to the first blank */
	unsigned int baud;
};

struct [[gnu::aligned(32)]] earlycon_id {	/* 160 bytes: the table's stride */
	char name[16];
	char compatible[128];
	int (*setup)(struct earlycon_device *, const char *options);
};

/*
 * An early-console kind, collected by the linker between __earlycon_table
 * and __earlycon_table_end in link order.
 */
#define EARLYCON_DECLARE_COMPAT(_sym, _name, _compat, _setup)                   \
	[[gnu::used, gnu::section("__earlycon_table")]]                         \
	static const struct earlycon_id _sym = { _name, _compat, _setup }

#define EARLYCON_DECLARE(_name, _setup)                                          \
	EARLYCON_DECLARE_COMPAT(__earlycon_##_name, #_name, "", _setup)

#define EARLYCON_CONCAT_(a, b) a##b
#define EARLYCON_CONCAT(a, b) EARLYCON_CONCAT_(a, b)

/* A kind matched by its firmware compatible string as well; names may repeat. */
#define OF_EARLYCON_DECLARE(_name, _compat, _setup)                              \
	EARLYCON_DECLARE_COMPAT(EARLYCON_CONCAT(__earlycon_of_##_name##_, __LINE__), \
				#_name, _compat, _setup)

#ifdef __cplusplus
extern "C" {
#endif

extern const struct earlycon_id __earlycon_table[];
extern const struct earlycon_id __earlycon_table_end[];

/* Drivers */
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);

/* Speed and time-out helpers */
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);

/* Interrupt-time helpers, called with the port lock held */
void uart_write_wakeup(struct uart_port *port);
void uart_handle_dcd_change(struct uart_port *port, unsigned int status);
void uart_handle_cts_change(struct uart_port *port, unsigned int status);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag);

/* Consoles */
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));
struct tty_driver *uart_console_device(struct console *co, int *index);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
		     int bits, int flow);
int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options);

/* Early consoles */
int setup_earlycon(char *buf);
int early_serial8250_setup(struct earlycon_device *device, const char *options);

#ifdef __cplusplus
}
#endif
