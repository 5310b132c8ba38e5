/*
 * The 8250 core: the one table of 8250-family ports, the serial-core driver
 * "serial" (lines "ttyS0" ...), the four legacy PC ports, the "serial8250"
 * platform device and driver, registration for bus glue, interrupt chains for
 * UARTs sharing one line, polling and backup timers, RSA boards, and the
 * console "ttyS".
 *
 * Lock order: serial_mutex (registration) -> the serial core's mutexes; in
 * the interrupt path hash_mutex (buckets) -> a chain's lock -> each port's lock.
 */
#define MODULE_PARAM_PREFIX "8250."

#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/tty.h>

#define UART_NR 32                  /* most lines the table holds */
#define PORT_RSA_MAX 4

/* --- Parameters --- */

static constinit unsigned int share_irqs = 1;
// Number of table entries in use. It is capped at UART_NR when the table is first set up, and 0
// makes driver start-up, console start-up and early_serial_setup return -ENODEV.
static constinit unsigned int nr_uarts = 4;
static constinit unsigned int skip_txen_test;
// I/O base addresses at which univ8250_config_port tries for an RSA board; only the first
// probe_rsa_count entries are compared.
static constinit unsigned long probe_rsa[PORT_RSA_MAX];
static constinit unsigned int probe_rsa_count;

module_param(share_irqs, uint, 0644);
module_param(nr_uarts, uint, 0644);
module_param(skip_txen_test, uint, 0644);
module_param_array(probe_rsa, ulong, &probe_rsa_count, 0444);

namespace {

/* --- Legacy ports --- */

struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	upf_t flags;
	unsigned char io_type;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
};

constexpr unsigned int LEGACY_BASE_BAUD = 115200;
constexpr upf_t STD_COM_FLAGS = UPF_BOOT_AUTOCONF | UPF_SKIP_TEST;

// One row per legacy line, so row i describes ttyS<i>. The rows share two interrupt lines (4 for
// the first and third, 3 for the others), and ports on one line meet in one interrupt chain.
constinit const struct old_serial_port old_serial_port[] = {
	{ 0, LEGACY_BASE_BAUD, 0x3f8, 4, STD_COM_FLAGS, UPIO_PORT, nullptr, 0 },
	{ 0, LEGACY_BASE_BAUD, 0x2f8, 3, STD_COM_FLAGS, UPIO_PORT, nullptr, 0 },
	{ 0, LEGACY_BASE_BAUD, 0x3e8, 4, STD_COM_FLAGS, UPIO_PORT, nullptr, 0 },
	{ 0, LEGACY_BASE_BAUD, 0x2e8, 3, UPF_BOOT_AUTOCONF, UPIO_PORT, nullptr, 0 },
};

/* --- Interrupt chains --- */

struct irq_info {
	struct hlist_node node;
	int irq;
	spinlock_t lock;                /* guards the ring of ports */
	// Points at the list node inside one of the ports; the ring has no separate list head, so
	// every node is a real port and list_empty() on it means "only one port". Null only before the
	// first port joins or after the last has left.
	struct list_head *head;         /* where each interrupt starts walking */
};

constexpr unsigned int NR_IRQ_HASH = 32;
// Buckets indexed by irq % NR_IRQ_HASH. IRQs 4 and 36 both land in bucket 4, so a lookup must also
// compare the irq field.
constinit struct hlist_head irq_lists[NR_IRQ_HASH];
DEFINE_MUTEX(hash_mutex);

/* --- The port table --- */

constinit struct uart_8250_port serial8250_ports[UART_NR];
DEFINE_MUTEX(serial_mutex);
// The operations serial8250_init_port gave the first port, kept so that the RSA wrappers can call
// through to them.
constinit const struct uart_ops *base_ops;
constinit struct uart_ops univ8250_port_ops;
// Parent device of the legacy lines. While it is set, serial8250_unregister_port puts an empty
// line back; once serial8250_exit clears it, a removed line stays gone.
constinit struct platform_device *serial8250_isa_devs;
using isa_configurator_t = void (*)(int port, struct uart_port *up, u32 *capabilities);
// Optional platform hook. It runs after the defaults are set: with the line number during table
// setup, but with 0 for a port coming through serial8250_register_8250_port.
constinit isa_configurator_t serial8250_isa_config = nullptr;
constinit bool ports_initialised;

void serial8250_timeout(unsigned long data);
void serial8250_backup_timeout(unsigned long data);
int univ8250_setup_irq(struct uart_8250_port *up);
void univ8250_release_irq(struct uart_8250_port *up);
void univ8250_console_write(struct console *co, const char *s, unsigned int count);
int univ8250_console_setup(struct console *co, char *options);
int univ8250_console_match(struct console *co, char *name, int idx, char *options);

constinit const struct uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
};

} // namespace

// The console's .data needs the driver and the driver's .cons needs the console, so one of the two
// has to be declared ahead of its definition.
extern struct uart_driver serial8250_reg;

namespace {

constinit struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.match = univ8250_console_match,
	.flags = CONSOLE_REPLAY | CONSOLE_ANYTIME,
	.index = -1,
	.cflag = 0,
	.data = &serial8250_reg,
	.next = nullptr,
};

} // namespace

// Minors start at 64, so ttyS0 is 4:64 and ttyS3 is 4:67; univ8250_setup_irq subtracts the same 64
// to print a line number.
constinit struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
	.state = nullptr,
	.tty_driver = nullptr,
};

namespace {

/* --- Interrupt handling --- */

/*
 * Walks the ring of ports on one line until a full round finds no work.
 * Runs in the line's interrupt thread, holding only the chain lock.
 */
irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	auto *i = static_cast<struct irq_info *>(dev_id);
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;

	pr_debug("%s(%d): start\n", __func__, irq);

	spin_lock(&i->lock);
	// The chain lock is held for the whole walk, so neither the ring nor its head can change
	// underneath it.
	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			// Any work done restarts the search for a quiet round. With ports A and B: A idle sets
			// end to A, B busy clears it, A idle sets it again, B idle leaves it, and the walk
			// stops on returning to A. This matters on a shared line, where a port already passed
			// may have raised a new request meanwhile.
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}

		l = l->next;
		// Counts complete rounds, since the counter moves only when the walk is back at the head.
		// After about a million rounds the handler gives up, so a port that reports work without
		// end cannot hold the lock forever.
		if (l == i->head && pass_counter++ > 1000000) {
			spin_unlock(&i->lock);
			printk_ratelimited(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			goto done;
		}
	} while (l != end);
	spin_unlock(&i->lock);
done:
	pr_debug("%s(%d): end\n", __func__, irq);
	return IRQ_RETVAL(handled);
}

/* Takes a port out of its chain; the chain record goes with its last port. */
void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	// Callers hold hash_mutex and must not touch the record after this returns, because it may
	// have been freed.
	spin_lock_irq(&i->lock);
	if (!list_empty(i->head)) {
		// The head moves on before the node is deleted; otherwise the next interrupt would start
		// its walk at a port that is no longer in the ring.
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = nullptr;
	}
	spin_unlock_irq(&i->lock);
	// Reading head without the chain lock is sound here because joining and leaving both happen
	// under hash_mutex.
	if (i->head == nullptr) {
		hlist_del(&i->node);
		kfree(i);
	}
}

// Finds or creates the record for the port's line and adds the port to it. The first port also
// requests the line. Returns 0 or a negative error, and after an error the port is in no chain.
int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct hlist_head *h;
	struct irq_info *i = nullptr;
	unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQ_REQ_SHARED : 0;
	int ret;

	MutexGuard guard(hash_mutex);
	h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	for (struct hlist_node *n = h->first; n; n = n->next) {
		struct irq_info *c = hlist_entry(n, struct irq_info, node);
		if (c->irq == (int)up->port.irq) {
			i = c;
			break;
		}
	}
	if (!i) {
		i = static_cast<struct irq_info *>(kzalloc(sizeof(*i), GFP_KERNEL));
		if (!i)
			return -ENOMEM;
		spin_lock_init(&i->lock);
		i->irq = (int)up->port.irq;
		hlist_add_head(&i->node, h);
	}

	/*
	 * hash_mutex stays held until the port is in the chain and the line is
	 * requested: a port leaving at the same time frees the chain record
	 * with its last port, and a second port must not join a chain whose
	 * line is not yet (or, after a failed request, never) requested.
	 */
	spin_lock_irq(&i->lock);
	// The line has already been requested by the chain's first port, so a later port only joins
	// the ring. Its own irqflags and share flag have no effect on the line.
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
		ret = 0;
	} else {
		// The first port becomes a ring of one before the line is requested, because an interrupt
		// may arrive as soon as request_irq succeeds and the handler dereferences head. The
		// spinlock is dropped first since request_irq may sleep.
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irq(&i->lock);
		irq_flags |= up->port.irqflags;
		ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
		// The ring holds just this port, so unlinking it also frees the new record, and a later
		// attempt starts afresh.
		if (ret < 0)
			serial_do_unlink(i, up);
	}
	return ret;
}

// Counterpart of serial_link_irq_chain. The port must have joined successfully, as a line without
// a record is treated as a fatal bug.
void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i = nullptr;

	MutexGuard guard(hash_mutex);
	struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	for (struct hlist_node *n = h->first; n; n = n->next) {
		struct irq_info *c = hlist_entry(n, struct irq_info, node);
		if (c->irq == (int)up->port.irq) {
			i = c;
			break;
		}
	}
	BUG_ON(i == nullptr);
	BUG_ON(i->head == nullptr);

	// For the last port the line is freed before the unlink. free_irq waits for a running handler,
	// so none can still be using the record or a null head when serial_do_unlink clears and frees
	// them.
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
}

/* A port without an interrupt line is polled. */
void serial8250_timeout(unsigned long data)
{
	auto *up = reinterpret_cast<struct uart_8250_port *>(data);

	// Calls the same per-port handler an interrupt would, then rearms the timer, so polling goes
	// on until univ8250_release_irq deletes it.
	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + (unsigned long)uart_poll_timeout(&up->port));
}

/* For UARTs that do not raise THRE again: look for transmit room periodically. */
void serial8250_backup_timeout(unsigned long data)
{
	auto *up = reinterpret_cast<struct uart_8250_port *>(data);
	struct uart_port *port = &up->port;
	unsigned int iir, ier = 0, lsr;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	// The chip's interrupt enables are saved and cleared while its state is sampled, then restored
	// before the lock is dropped. A port without a line has nothing to mask.
	if (port->irq) {
		ier = (unsigned int)serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	iir = (unsigned int)serial_in(up, UART_IIR);

	lsr = (unsigned int)serial_in(up, UART_LSR);
	// Reading LSR clears its break and error bits in the chip, so they are saved here for the
	// receive path instead of being lost.
	up->lsr_saved_flags |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
	// The chip reports no interrupt although transmit interrupts are enabled, data or an x_char is
	// waiting and the holding register is empty: the THRE interrupt was missed. The IIR value is
	// rewritten to look like one, so the test below sends characters.
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
	    (!uart_circ_empty(&port->state->xmit) || port->x_char) &&
	    (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (port->irq)
		serial_out(up, UART_IER, (int)ier);
	spin_unlock_irqrestore(&port->lock, flags);

	// The extra HZ / 5 adds 200 ms to the polling interval, as this timer only backs up the normal
	// interrupt path.
	mod_timer(&up->timer, jiffies + (unsigned long)uart_poll_timeout(port) + HZ / 5);
}

// Gives the port its source of service: a chain if it has an interrupt line, the timer if irq is
// 0. Ports with UART_BUG_THRE get the backup timer in addition to their chain.
int univ8250_setup_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (up->bugs & UART_BUG_THRE) {
		pr_debug("ttyS%d - using backup timer\n", (int)port->minor - 64);
		up->timer.function = serial8250_backup_timeout;
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + (unsigned long)uart_poll_timeout(port) + HZ / 5);
	}
	if (!port->irq) {
		mod_timer(&up->timer, jiffies + (unsigned long)uart_poll_timeout(port));
		return 0;
	}
	return serial_link_irq_chain(up);
}

void univ8250_release_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	// Both timer functions rearm themselves, so the synchronous delete is needed: it also waits
	// for a callback in progress on another CPU.
	del_timer_sync(&up->timer);
	// Setup replaces the function only for UART_BUG_THRE, so the polling function is put back
	// here; otherwise a later start without that bug would inherit the backup one.
	up->timer.function = serial8250_timeout;
	if (port->irq)
		serial_unlink_irq_chain(up);
}

/* --- RSA boards --- */

int serial8250_request_rsa_resource(struct uart_8250_port *up)
{
	unsigned long start = up->port.iobase + (unsigned long)(UART_RSA_BASE << up->port.regshift);
	unsigned int size = 8u << up->port.regshift;

	switch (up->port.iotype) {
	case UPIO_HUB6:
	case UPIO_PORT:
		if (__request_region(&ioport_resource, start, size, "serial-rsa", 0))
			return 0;
		return -EBUSY;
	default:
		return -EINVAL;
	}
}

void serial8250_release_rsa_resource(struct uart_8250_port *up)
{
	unsigned long start = up->port.iobase + (unsigned long)(UART_RSA_BASE << up->port.regshift);
	unsigned int size = 8u << up->port.regshift;

	switch (up->port.iotype) {
	case UPIO_HUB6:
	case UPIO_PORT:
		__release_region(&ioport_resource, start, size);
		break;
	default:
		break;
	}
}

// Wraps the base configuration with a claim on the RSA range. UART_PROBE_RSA is set only while
// that claim has succeeded, either for a port already typed PORT_RSA or for one whose base is
// listed in probe_rsa.
void univ8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->probe &= (u8)~UART_PROBE_RSA;
	if (port->type == PORT_RSA) {
		if (serial8250_request_rsa_resource(up) == 0)
			up->probe |= UART_PROBE_RSA;
	} else if (flags & UART_CONFIG_TYPE) {
		for (unsigned int i = 0; i < probe_rsa_count; i++) {
			if (probe_rsa[i] == port->iobase) {
				if (serial8250_request_rsa_resource(up) == 0)
					up->probe |= UART_PROBE_RSA;
				break;
			}
		}
	}

	base_ops->config_port(port, flags);

	// Configuration may have settled on another type. The range is kept only for a port that ended
	// up as PORT_RSA, where univ8250_release_port gives it back later.
	if (port->type != PORT_RSA && (up->probe & UART_PROBE_RSA))
		serial8250_release_rsa_resource(up);
}

int univ8250_request_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	int ret = base_ops->request_port(port);

	if (ret == 0 && port->type == PORT_RSA) {
		ret = serial8250_request_rsa_resource(up);
		// The base region was already obtained, so it is returned here and the caller sees all or
		// nothing.
		if (ret < 0)
			base_ops->release_port(port);
	}
	return ret;
}

void univ8250_release_port(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (port->type == PORT_RSA)
		serial8250_release_rsa_resource(up);
	base_ops->release_port(port);
}

// Overrides three operations in a copy of the base table; each of the replacements calls its
// base_ops counterpart.
void univ8250_rsa_support(struct uart_ops *ops)
{
	ops->config_port = univ8250_config_port;
	ops->request_port = univ8250_request_port;
	ops->release_port = univ8250_release_port;
}

/* --- The table --- */

void serial8250_isa_init_ports(void)
{
	// Console start-up, early_serial_setup and driver start-up all come through here, whichever is
	// first. A second pass would overwrite port settings made since then. Callers rule out
	// nr_uarts == 0 beforehand, as base_ops is taken from the first port.
	if (ports_initialised)
		return;
	ports_initialised = true;

	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;

	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->line = i;
		serial8250_init_port(up);
		// Must be read before the next statement replaces port->ops, or the wrappers would end up
		// calling themselves.
		if (!base_ops)
			base_ops = port->ops;
		port->ops = &univ8250_port_ops;
		setup_timer(&up->timer, serial8250_timeout, (unsigned long)up);
		up->ops = &univ8250_driver_ops;
		/* ALPHA_KLUDGE_MCR is not ours: every MCR bit goes through. */
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
	}

	// The ports already point at this structure; it is filled in only now, once base_ops is known.
	univ8250_port_ops = *base_ops;
	univ8250_rsa_support(&univ8250_port_ops);

	for (unsigned int i = 0; i < ARRAY_SIZE(old_serial_port) && i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;
		const struct old_serial_port &row = old_serial_port[i];

		port->iobase = row.port;
		// On a PC, IRQ 2 is the cascade input of the second interrupt controller and its requests
		// arrive as IRQ 9. None of the current rows uses 2.
		port->irq = row.irq == 2 ? 9 : row.irq;
		port->irqflags = 0;
		// A 16x clock: 115200 * 16 = 1843200 Hz.
		port->uartclk = row.baud_base * 16;
		port->flags = row.flags;
		port->hub6 = 0;
		port->membase = row.iomem_base;
		port->iotype = row.io_type;
		port->regshift = (u8)row.iomem_reg_shift;
		serial8250_set_defaults(up);
		if (share_irqs)
			port->irqflags |= IRQ_REQ_SHARED;
		if (serial8250_isa_config)
			serial8250_isa_config((int)i, port, nullptr);
	}
}

void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		// A port that already has a device was registered earlier, for instance by PnP, and keeps
		// its owner.
		if (up->port.type == PORT_8250_CIR || up->port.dev)
			continue;
		up->port.dev = dev;
		if (skip_txen_test)
			up->port.flags |= UPF_NO_TXEN_TEST;
		uart_add_one_port(drv, &up->port);
	}
}

/* --- Console --- */

void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	serial8250_console_write(&serial8250_ports[co->index], s, count);
}

int univ8250_console_setup(struct console *co, char *options)
{
	// An index of -1, meaning no line was chosen, or one past the table falls back to ttyS0: with
	// four lines, 7 becomes 0.
	if (co->index < 0 || (unsigned int)co->index >= nr_uarts)
		co->index = 0;
	struct uart_port *port = &serial8250_ports[co->index].port;

	port->cons = co;
	int retval = serial8250_console_setup(port, options, false);
	if (retval != 0)
		port->cons = nullptr;
	return retval;
}

/*
 * "console=uart[8250],io|mmio|mmio16|mmio32|mmio32be,<addr>[,options]": the
 * port at that address becomes the console, whatever its line number.
 */
int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
	unsigned char iotype;
	u64 addr;

	if (strncmp(name, "uart", 4) != 0 || !options)
		return -ENODEV;
	// On success, options is moved past the address to the remaining settings. "io,0x3f8,9600"
	// yields port I/O at 0x3f8, which the loop below finds in the first legacy line.
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;

	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;

		if (port->iotype != iotype)
			continue;
		if ((iotype == UPIO_MEM || iotype == UPIO_MEM16 || iotype == UPIO_MEM32 ||
		     iotype == UPIO_MEM32BE) && port->mapbase != addr)
			continue;
		if (iotype == UPIO_PORT && port->iobase != addr)
			continue;

		co->index = (short)i;
		port->cons = co;
		return serial8250_console_setup(port, options, true);
	}
	return -ENODEV;
}

/* --- Platform driver --- */

int serial8250_probe(struct platform_device *dev)
{
	auto *p = static_cast<struct plat_serial8250_port *>(dev_get_platdata(&dev->dev));
	struct uart_8250_port uart = {};
	unsigned long irqflag = share_irqs ? IRQ_REQ_SHARED : 0;

	for (int i = 0; p && p->flags != 0; p++, i++) {
		// Cleared for each entry so that no setting leaks from the previous port. A single
		// template suffices because registration copies its fields into the table.
		uart = {};
		uart.port.iobase = p->iobase;
		uart.port.membase = static_cast<unsigned char *>(p->membase);
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags | irqflag;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.hub6 = p->hub6;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.get_mctrl = p->get_mctrl;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		int ret = serial8250_register_8250_port(&uart);
		// A port that fails is only logged; the rest are still tried and the probe succeeds.
		if (ret < 0)
			dev_err(&dev->dev,
				"unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n",
				i, p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

int serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		// Ports are found by their parent device, so those owned by other bus glue stay
		// registered.
		if (up->port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	}
	return 0;
}

int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port((int)i);
	}
	return 0;
}

constinit struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.shutdown = nullptr,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = { .name = "serial8250" },
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

/* --- Registration --- */

/* The table entry a template goes to: the same hardware, its own line, or a free one. */
struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
	// An entry for the same hardware comes first, so one UART never occupies two lines.
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];

	if (port->line < nr_uarts && serial8250_ports[port->line].port.type == PORT_UNKNOWN &&
	    serial8250_ports[port->line].port.iobase == 0)
		return &serial8250_ports[port->line];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN &&
		    serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];

	return nullptr;
}

} // namespace

struct uart_8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
					       u32 *capabilities))
{
	serial8250_isa_config = v;
}

void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	/* A console kept running across suspend: mark the chip to see whether it lost power. */
	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		unsigned char canary = 0xa5;

		serial_out(up, UART_SCR, canary);
		// The canary is recorded only if the scratch register really holds it. PORT_8250 is left
		// out above because the original 8250 has no such register.
		if (serial_in(up, UART_SCR) == canary)
			up->canary = canary;
	}
	uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	up->canary = 0;
	if (up->capabilities & UART_CAP_NATSEMI) {
		/* The prescaler comes back at its reset value. */
		serial_out(up, UART_LCR, UART_LCR_BANK2);
		// EXCR2 is visible only while LCR selects bank 2; writing 0 to LCR afterwards brings the
		// normal registers back.
		int tmp = serial_in(up, UART_EXCR2);
		if ((tmp & UART_EXCR2_PRESL_MASK) != UART_EXCR2_PRESL0) {
			tmp &= ~0xb0;
			tmp |= UART_EXCR2_PRESL0;
			serial_out(up, UART_EXCR2, tmp);
		}
		serial_out(up, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_reg, port);
}

// Copies a caller's template into a table entry and adds it to the serial core. Returns the line
// number, which the caller needs for serial8250_unregister_port, or a negative error; -ENOSPC
// means no entry was free. The template may live on the stack, but whatever private_data points to
// must outlive the port.
int serial8250_register_8250_port(struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret = -ENOSPC;

	// Baud rates are derived from this clock, so a port without one cannot be used.
	if (up->port.uartclk == 0)
		return -EINVAL;

	MutexGuard guard(serial_mutex);

	uart = serial8250_find_match_or_unused(&up->port);
	if (uart && uart->port.type != PORT_8250_CIR) {
		// The entry may still be active as a legacy line. It is taken out of the serial core
		// before its address and interrupt change under it.
		if (uart->port.dev)
			uart_remove_one_port(&serial8250_reg, &uart->port);

		uart->port.iobase = up->port.iobase;
		uart->port.membase = up->port.membase;
		uart->port.irq = up->port.irq;
		uart->port.irqflags = up->port.irqflags;
		uart->port.uartclk = up->port.uartclk;
		uart->port.fifosize = up->port.fifosize;
		uart->port.regshift = up->port.regshift;
		uart->port.iotype = up->port.iotype;
		uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
		uart->bugs = up->bugs;
		uart->port.mapbase = up->port.mapbase;
		uart->port.mapsize = up->port.mapsize;
		uart->port.private_data = up->port.private_data;
		uart->tx_loadsz = up->tx_loadsz;
		uart->capabilities = up->capabilities;
		uart->port.throttle = up->port.throttle;
		uart->port.unthrottle = up->port.unthrottle;
		uart->port.rs485_config = up->port.rs485_config;
		uart->port.rs485 = up->port.rs485;
		uart->dma = up->dma;

		// A template giving only a FIFO size fills the whole FIFO at a time: fifosize 64 with
		// tx_loadsz 0 gives 64.
		if (uart->port.fifosize && !uart->tx_loadsz)
			uart->tx_loadsz = uart->port.fifosize;

		if (up->port.dev)
			uart->port.dev = up->port.dev;
		if (skip_txen_test)
			uart->port.flags |= UPF_NO_TXEN_TEST;
		// Without UPF_FIXED_TYPE the template's type is ignored, and UPF_BOOT_AUTOCONF, set above,
		// has the port detected.
		if (up->port.flags & UPF_FIXED_TYPE)
			uart->port.type = up->port.type;

		serial8250_set_defaults(uart);

		/* The template's own hooks win over the defaults. */
		if (up->port.serial_in)
			uart->port.serial_in = up->port.serial_in;
		if (up->port.serial_out)
			uart->port.serial_out = up->port.serial_out;
		if (up->port.handle_irq)
			uart->port.handle_irq = up->port.handle_irq;
		if (up->port.set_termios)
			uart->port.set_termios = up->port.set_termios;
		if (up->port.get_mctrl)
			uart->port.get_mctrl = up->port.get_mctrl;
		if (up->port.set_mctrl)
			uart->port.set_mctrl = up->port.set_mctrl;
		if (up->port.startup)
			uart->port.startup = up->port.startup;
		if (up->port.shutdown)
			uart->port.shutdown = up->port.shutdown;
		if (up->port.pm)
			uart->port.pm = up->port.pm;
		if (up->port.handle_break)
			uart->port.handle_break = up->port.handle_break;
		if (up->dl_read)
			uart->dl_read = up->dl_read;
		if (up->dl_write)
			uart->dl_write = up->dl_write;

		if (uart->port.type != PORT_8250_CIR) {
			if (serial8250_isa_config)
				serial8250_isa_config(0, &uart->port, nullptr);
			ret = uart_add_one_port(&serial8250_reg, &uart->port);
			if (ret == 0)
				ret = (int)uart->port.line;
		} else {
			dev_info(uart->port.dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n",
				 uart->port.iobase, (unsigned long long)uart->port.mapbase,
				 uart->port.irq);
			ret = 0;
		}
	}
	return ret;
}

void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	MutexGuard guard(serial_mutex);

	// RS485 state is torn down under the port lock, while the port is still registered. The guard
	// ends with this block because removing the port may sleep.
	if (uart->em485) {
		SpinLockIrqSave lock_guard(uart->port.lock);
		serial8250_em485_destroy(uart);
	}

	uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		/* Keep "ttyS<line>" as an empty legacy line while the driver runs. */
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		if (skip_txen_test)
			uart->port.flags |= UPF_NO_TXEN_TEST;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->capabilities = 0;
		uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
}

// Lets platform code describe a port before the serial driver is registered. It only fills the
// table entry; serial8250_register_ports adds the line later. It takes no lock, so it belongs to
// early boot.
int early_serial_setup(struct uart_port *port)
{
	if (port->line >= ARRAY_SIZE(serial8250_ports) || nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();
	struct uart_8250_port *up = &serial8250_ports[port->line];
	struct uart_port *p = &up->port;

	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->mapsize = port->mapsize;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;

	// Comes before the hook copies, so that accessors or an interrupt handler supplied by the
	// caller replace the defaults.
	serial8250_set_defaults(up);

	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	return 0;
}

/* --- Start-up --- */

int univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

namespace {

int serial8250_init(void)
{
	int ret;

	if (nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();

	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
		share_irqs ? "en" : "dis");

	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;

	// PnP ports are claimed before the legacy lines are added, so serial8250_register_ports finds
	// their device set and skips them.
	ret = serial8250_pnp_init();
	if (ret)
		goto unreg_uart_drv;

	// The id -1 means a single instance, so the device is named plain "serial8250".
	serial8250_isa_devs = platform_device_alloc("serial8250", -1);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_pnp;
	}

	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;

	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0)
		return 0;

	// The labels undo the steps in reverse order. A device that was added needs both del and put,
	// while one whose add failed needs only the put.
	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	serial8250_isa_devs = nullptr;
unreg_pnp:
	serial8250_pnp_exit();
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}
device_initcall(serial8250_init);

} // namespace

/* Undoes serial8250_init; nothing calls it while the driver is built in. */
extern "C" void serial8250_exit(void);
void serial8250_exit(void)
{
	// Saved because the global is cleared before the device itself is unregistered.
	struct platform_device *isa_dev = serial8250_isa_devs;

	/* No legacy lines are re-added from now on. */
	serial8250_isa_devs = nullptr;
	// Unregistering the driver runs serial8250_remove for its devices, so their ports leave the
	// serial core before uart_unregister_driver.
	platform_driver_unregister(&serial8250_isa_driver);
	platform_device_unregister(isa_dev);
	serial8250_pnp_exit();
	uart_unregister_driver(&serial8250_reg);
}
