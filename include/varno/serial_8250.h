/*
 * The 8250/16450/16550 UART family: the per-port record every 8250 port
 * lives in, the table of UART types, the port driver's entry points
 * (drivers/tty/serial/8250/8250_port.cpp) and the 8250 core's port table,
 * shared interrupt chains and registration calls (8250_core.cpp).
 *
 * Bus glue (PCI, PnP, platform) fills a uart_8250_port template and hands it
 * to serial8250_register_8250_port(); the core copies it into its table, so
 * the template may live on the stack.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/timer_types.h>
#include <varno/serial_core.h>
#include <varno/termios.h>
#include <varno/serial_8250_dma.h>
#include <uapi/varno/serial_reg.h>

struct uart_8250_port;
struct platform_device;

/* The hooks the 8250 core lends every port in its table. */
struct uart_8250_ops {
	int (*setup_irq)(struct uart_8250_port *up);
	void (*release_irq)(struct uart_8250_port *up);
};

/* RS-485 direction control emulated on the RTS line. */
struct uart_8250_em485 {
	struct timer_list start_tx_timer;  /* RTS-before-send delay; data: the port */
	struct timer_list stop_tx_timer;   /* RTS-after-send delay; data: the port */
	struct timer_list *active_timer;   /* the delay now running, or none */
};

/* One row of the UART type table, indexed by the port type (PORT_*). */
struct serial8250_config {
	const char *name;
	u16 fifo_size;
	u16 tx_loadsz;
	u8 fcr;
	u8 rxtrig_bytes[4];    /* receive trigger level per FCR trigger code; all 0: fixed */
	u32 flags;             /* UART_CAP_* */
};

/* capabilities of uart_8250_port */
#define UART_CAP_NATSEMI 0x0008   /* NS16550A banks: bank 2 (LCR=0xE0) holds the divisor */
#define UART_CAP_FIFO    0x0100   /* has a FIFO */
#define UART_CAP_EFR     0x0200   /* has an EFR */
#define UART_CAP_SLEEP   0x0400   /* IER sleep bit */
#define UART_CAP_AFE     0x0800   /* MCR-based automatic flow control */
#define UART_CAP_UUE     0x1000   /* IER unit enable must be set */
#define UART_CAP_RTOIE   0x2000   /* IER receiver time-out enable must be set */
#define UART_CAP_HFIFO   0x4000   /* hidden FIFO behind THR */
#define UART_CAP_RPM     0x8000   /* runtime PM stays active while idle */

/* bugs of uart_8250_port */
#define UART_BUG_QUOT    0x01     /* a divisor with low byte 0 is raised by one */
#define UART_BUG_TXEN    0x02     /* transmit-ready status unreliable */
#define UART_BUG_NOMSR   0x04     /* modem status register unusable */
#define UART_BUG_THRE    0x08     /* THRE not re-asserted: backup timer sends */
#define UART_BUG_PARITY  0x10     /* parity broken with the FIFO on */

/* probe of uart_8250_port */
#define UART_PROBE_RSA   0x01

/* uart_port.flags bit of this driver: skip the transmit-enable test at start-up. */
#define UPF_NO_TXEN_TEST ((upf_t)1 << 15)

/* cur_iotype before the accessors are installed. */
#define UART_IOTYPE_NONE 0xff

struct uart_8250_port {
	struct uart_port port;             /* first: the driver recovers the record from it */
	struct timer_list timer;           /* polling or backup timer (8250 core) */
	struct list_head list;             /* ring of ports sharing one interrupt line */
	u16 capabilities;                  /* UART_CAP_* */
	u16 bugs;                          /* UART_BUG_* */
	bool fifo_bug;                     /* parity on with the parity bug: 1-byte trigger */
	u32 tx_loadsz;                     /* bytes written to THR per THRE interrupt */
	u8 acr;                            /* 16C950 additional control register shadow */
	u8 fcr;                            /* FCR value of set_termios */
	u8 ier;                            /* IER shadow */
	u8 lcr;                            /* LCR shadow */
	u8 mcr;                            /* MCR bits the driver keeps set (AFE) */
	u8 mcr_mask;                       /* applied to the modem-control bits */
	u8 mcr_force;                      /* always set in MCR */
	u8 cur_iotype;                     /* iotype the accessors are for; UART_IOTYPE_NONE */
	u32 rpm_tx_active;                 /* transmitter holds a runtime-PM reference */
	u8 canary;                         /* SCR value left when suspended with the console on */
	u8 probe;                          /* UART_PROBE_* */
	u8 lsr_saved_flags;                /* LSR error bits read outside the receive path */
	u8 msr_saved_flags;                /* MSR delta bits read outside modem_status */
	struct uart_8250_dma *dma;         /* DMA state, or none */
	const struct uart_8250_ops *ops;   /* setup_irq/release_irq of the 8250 core */
	int (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, int value);
	struct uart_8250_em485 *em485;     /* RS-485 emulation, or none */
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *port)
{
	return container_of(port, struct uart_8250_port, port);
}

/* What a "serial8250" platform device carries: an array ended by flags == 0. */
struct plat_serial8250_port {
	unsigned long iobase;
	void *membase;
	u64 mapbase;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	void *private_data;
	u8 regshift;
	u8 iotype;
	u8 hub6;
	upf_t flags;
	unsigned int type;
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	void (*set_termios)(struct uart_port *port, struct ktermios *new_termios,
			    struct ktermios *old);
	unsigned int (*get_mctrl)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *port);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *port);
};

/* Register access through the port's accessors. */
static inline int serial_in(struct uart_8250_port *up, int offset)
{
	return (int)up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

static inline int serial_dl_read(struct uart_8250_port *up)
{
	return up->dl_read(up);
}

static inline void serial_dl_write(struct uart_8250_port *up, int value)
{
	up->dl_write(up, value);
}

#ifdef __cplusplus
extern "C" {
#endif

/* The UART type table (31 rows, indexed by PORT_*). */
extern const struct serial8250_config uart_config[];
extern const unsigned int uart_config_count;
extern const struct uart_ops serial8250_pops;
/* The port attribute group ("rx_trig_bytes") of types with settable trigger levels. */
extern struct attribute_group serial8250_dev_attr_group;

/* --- Port driver --- */
void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
			       struct ktermios *old);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
unsigned int serial8250_do_get_mctrl(struct uart_port *port);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
void serial8250_rpm_get(struct uart_8250_port *p);
void serial8250_rpm_put(struct uart_8250_port *p);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
void serial8250_start_tx(struct uart_port *port);
void serial8250_stop_tx(struct uart_port *port);
int serial8250_em485_init(struct uart_8250_port *p);
void serial8250_em485_destroy(struct uart_8250_port *p);
/* The divisor the port's termios step programs for a rate (and its fraction). */
unsigned int serial8250_get_divisor(struct uart_8250_port *up, unsigned int baud,
				    unsigned int *frac);
/* The LCR value of a c_cflag (word length, stop bits, parity). */
unsigned char serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag);

/* SuperIO chips whose UART needs its own set-up (8250_fintek.cpp); 0 when one was found. */
int fintek_8250_probe(struct uart_8250_port *uart);

/* PnP serial ports (8250_pnp.cpp), registered by the 8250 core's start-up. */
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);

/* --- 8250 core --- */
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
struct uart_8250_port *serial8250_get_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
					       u32 *capabilities));
int early_serial_setup(struct uart_port *port);
int univ8250_console_init(void);

#ifdef __cplusplus
}
#endif
