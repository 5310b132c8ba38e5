/*
 * The 8250/16450/16550 port driver: register access for every way a UART
 * can be wired, the UART type table and type detection, start-up and
 * shut-down, termios, power states, and the data path (interrupt body,
 * receive and transmit loops, modem status, console output, RS-485 direction
 * control on RTS).
 *
 * Register sequences that must not interleave with the interrupt path run
 * under the port lock. Nothing here prints while holding it: on the console's
 * own port the printed text would come back through the console write, which
 * takes the same lock.
 */
#include <varno/lockdep.h>
#include <varno/sysrq.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/termios.h>
#include <varno/console.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/nmi.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/sysfs.h>
#include <varno/timer.h>
#include <varno/atomic.h>
#include <asm/io.h>

// Drives a UART through accessors that set_io_from_upio picks for its bus, so detection, termios
// and data path share one code for each wiring. Configuring a port claims its registers, finds the
// type and takes FCR from its uart_config row. Start-up then tests the chip and hooks up the
// interrupt, and the termios step writes IER, divisor, LCR and FCR. From there interrupts enter at
// port->handle_irq and reach the receive and transmit loops through serial8250_handle_irq. The
// ier, lcr and fcr fields shadow their registers, and the saved-flags fields keep status bits that
// a read has cleared.
#define UART_TYPE(n, fifo, load, fcr_, trig0, trig1, trig2, trig3, caps) \
	{ n, fifo, load, fcr_, { trig0, trig1, trig2, trig3 }, caps }

// The columns after the name are FIFO size, characters loaded per transmit interrupt, FCR value,
// receive trigger levels and capabilities. FCR's top two bits index the trigger levels: 16550A has
// 0x87, so (0x87 & 0xc0) >> 6 = 2 picks 8 bytes. A row whose first level is 0 offers no
// rx_trig_bytes attribute. The load may be smaller than the FIFO, as with the ST16650V2's 16 of
// 32.
constinit const struct serial8250_config uart_config[] = {
	[PORT_UNKNOWN] = UART_TYPE("unknown", 1, 1, 0x00, 0, 0, 0, 0, 0),
	[PORT_8250] = UART_TYPE("8250", 1, 1, 0x00, 0, 0, 0, 0, 0),
	[PORT_16450] = UART_TYPE("16450", 1, 1, 0x00, 0, 0, 0, 0, 0),
	[PORT_16550] = UART_TYPE("16550", 1, 1, 0x00, 0, 0, 0, 0, 0),
	[PORT_16550A] = UART_TYPE("16550A", 16, 16, 0x87, 1, 4, 8, 14, UART_CAP_FIFO),
	[PORT_CIRRUS] = UART_TYPE("Cirrus", 1, 1, 0x00, 0, 0, 0, 0, 0),
	[PORT_16650] = UART_TYPE("ST16650", 1, 1, 0x00, 0, 0, 0, 0,
				 UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP),
	[PORT_16650V2] = UART_TYPE("ST16650V2", 32, 16, 0x41, 8, 16, 24, 28,
				   UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP),
	[PORT_16750] = UART_TYPE("TI16750", 64, 64, 0xa1, 1, 16, 32, 56,
				 UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE),
	[PORT_STARTECH] = UART_TYPE("Startech", 1, 1, 0x00, 0, 0, 0, 0, 0),
	[PORT_16C950] = UART_TYPE("16C950/954", 128, 128, 0x81, 0, 0, 0, 0,
				  UART_CAP_FIFO | UART_CAP_SLEEP),
	[PORT_16654] = UART_TYPE("ST16654", 64, 32, 0x61, 8, 16, 56, 60,
				 UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP),
	[PORT_16850] = UART_TYPE("XR16850", 128, 128, 0x81, 0, 0, 0, 0,
				 UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP),
	[PORT_RSA] = UART_TYPE("RSA", 2048, 2048, 0xc1, 0, 0, 0, 0, UART_CAP_FIFO),
	[PORT_NS16550A] = UART_TYPE("NS16550A", 16, 16, 0x81, 0, 0, 0, 0,
				    UART_CAP_FIFO | UART_CAP_NATSEMI),
	[PORT_XSCALE] = UART_TYPE("XScale", 32, 32, 0x81, 0, 0, 0, 0,
				  UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE),
	[PORT_RM9000] = UART_TYPE(nullptr, 0, 0, 0x00, 0, 0, 0, 0, 0),
	[PORT_OCTEON] = UART_TYPE("OCTEON", 64, 64, 0x81, 0, 0, 0, 0, UART_CAP_FIFO),
	[PORT_AR7] = UART_TYPE("AR7", 16, 16, 0x01, 0, 0, 0, 0, UART_CAP_FIFO),
	[PORT_U6_16550A] = UART_TYPE("U6_16550A", 64, 64, 0x81, 0, 0, 0, 0,
				     UART_CAP_FIFO | UART_CAP_AFE),
	[PORT_TEGRA] = UART_TYPE("Tegra", 32, 8, 0x51, 1, 4, 8, 14,
				 UART_CAP_FIFO | UART_CAP_RTOIE),
	[PORT_XR17D15X] = UART_TYPE("XR17D15X", 64, 64, 0x81, 0, 0, 0, 0,
				    UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP | UART_CAP_AFE),
	[PORT_LPC3220] = UART_TYPE("LPC3220", 64, 32, 0x09, 0, 0, 0, 0, UART_CAP_FIFO),
	[PORT_8250_CIR] = UART_TYPE("CIR port", 0, 0, 0x00, 0, 0, 0, 0, 0),
	[PORT_XR17V35X] = UART_TYPE("XR17V35X", 256, 256, 0xf1, 0, 0, 0, 0,
				    UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP | UART_CAP_AFE),
	[PORT_BRCM_TRUMANAGE] = UART_TYPE("TruManage", 1, 1024, 0x00, 0, 0, 0, 0, UART_CAP_HFIFO),
	[PORT_ALTR_16550_F32] = UART_TYPE("Altera 16550 FIFO32", 32, 32, 0x81, 0, 0, 0, 0,
					  UART_CAP_FIFO | UART_CAP_AFE),
	[PORT_ALTR_16550_F64] = UART_TYPE("Altera 16550 FIFO64", 64, 64, 0x81, 0, 0, 0, 0,
					  UART_CAP_FIFO | UART_CAP_AFE),
	[PORT_ALTR_16550_F128] = UART_TYPE("Altera 16550 FIFO128", 128, 128, 0x81, 0, 0, 0, 0,
					   UART_CAP_FIFO | UART_CAP_AFE),
	[PORT_RT2880] = UART_TYPE("Palmchip BK-3103", 16, 16, 0x81, 1, 4, 8, 14, UART_CAP_FIFO),
	[PORT_16550A_FSL64] = UART_TYPE("16550A_FSL64", 64, 63, 0xa1, 0, 0, 0, 0, UART_CAP_FIFO),
};
constinit const unsigned int uart_config_count = ARRAY_SIZE(uart_config);
// serial8250_verify_port accepts types up to PORT_MAX_8250, so the table must reach exactly that
// far. A type past the end would quietly read as row 0.
static_assert(ARRAY_SIZE(uart_config) == PORT_MAX_8250 + 1);

namespace {

int exar_handle_irq(struct uart_port *port);
int serial8250_tx_threshold_handle_irq(struct uart_port *port);
void __stop_tx(struct uart_8250_port *p);

constexpr unsigned int RSA_CLOCK = UART_RSA_BASE_CLOCK;      /* 921600 x 16 */
// The clock in use once the RSA FIFO mode is off: 115200 * 16 = 1843200.
constexpr unsigned int RSA_CLOCK_LO = 115200 * 16;
// Holds once ns16550a_goto_highspeed has put the prescaler to 1; eight times 1843200.
constexpr unsigned int NATSEMI_CLOCK = 921600 * 16;
// Bounds the time one call spends with the port lock held when data keeps arriving.
constexpr unsigned int RX_BUDGET = 256;                      /* characters per receive call */
constexpr unsigned long SYSRQ_WINDOW = 5 * HZ;               /* after a break on the console */

/* The type's row; a type beyond the table reads as row 0. */
const struct serial8250_config &type_row(unsigned int type)
{
	return uart_config[type < uart_config_count ? type : PORT_UNKNOWN];
}

/* Line number as "ttyS%d" prints it. */
int serial_index(const struct uart_port *port)
{
	return (int)port->minor - 64;
}

/* --- Register accessors --- */

int reg_offset(const struct uart_port *p, int offset)
{
	// Registers may be spaced out: with regshift 2, register 5 sits at byte offset 20.
	return offset << p->regshift;
}

// A HUB6 card has an index register at iobase and a data register right after it. The index is
// hub6 - 1 plus the register offset: a hub6 of 0x41 and register 5 select 0x45. The two accesses
// belong together, so another one in between would move the index.
unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	outb((u8)(p->hub6 - 1 + reg_offset(p, offset)), (u16)p->iobase);
	return inb((u16)(p->iobase + 1));
}

void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	outb((u8)(p->hub6 - 1 + reg_offset(p, offset)), (u16)p->iobase);
	outb((u8)value, (u16)(p->iobase + 1));
}

unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	return ioread8(p->membase + reg_offset(p, offset));
}

void mem_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite8((u8)value, p->membase + reg_offset(p, offset));
}

unsigned int mem16_serial_in(struct uart_port *p, int offset)
{
	return ioread16(p->membase + reg_offset(p, offset));
}

void mem16_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite16((u16)value, p->membase + reg_offset(p, offset));
}

unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	return ioread32(p->membase + reg_offset(p, offset));
}

void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite32((u32)value, p->membase + reg_offset(p, offset));
}

unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
	return ioread32be(p->membase + reg_offset(p, offset));
}

void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite32be((u32)value, p->membase + reg_offset(p, offset));
}

unsigned int io_serial_in(struct uart_port *p, int offset)
{
	return inb((u16)(p->iobase + reg_offset(p, offset)));
}

void io_serial_out(struct uart_port *p, int offset, int value)
{
	outb((u8)value, (u16)(p->iobase + reg_offset(p, offset)));
}

// The caller must have opened the divisor latch through LCR first. With it closed, the same two
// addresses are the receive buffer and IER.
int default_serial_dl_read(struct uart_8250_port *up)
{
	return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}

// Needs the latch open as well, otherwise the low byte would be sent as a character and the high
// byte would land in IER. The value 0x8001 goes out as 0x01 and 0x80.
void default_serial_dl_write(struct uart_8250_port *up, int value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// Puts back the default divisor accessors and interrupt handler too, not just the register
// accessors. Whoever installs a special handler must therefore do it after this call, as
// serial8250_config_port and serial8250_do_startup do.
void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;

	switch (p->iotype) {
	case UPIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UPIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UPIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UPIO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	case UPIO_MEM16:
		p->serial_in = mem16_serial_in;
		p->serial_out = mem16_serial_out;
		break;
	default:	/* port I/O, and the AU and TSI variants */
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	// Remembered so that configuration and start-up can tell whether iotype has changed since, and
	// call this again only then.
	up->cur_iotype = p->iotype;
	p->handle_irq = serial8250_default_handle_irq;
}

bool is_mmio(const struct uart_port *p)
{
	switch (p->iotype) {
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_MEM32BE:
	case UPIO_MEM16:
		return true;
	default:
		return false;
	}
}

/* A write that must reach the UART before a delay: read LCR back on posted (MMIO) buses. */
void serial_out_sync(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, offset, value);
	if (is_mmio(&up->port))
		(void)serial_in(up, UART_LCR);
}

/* --- 16C950 indexed registers --- */

void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	// SCR selects the indexed register and ICR then carries its value, so the two writes must stay
	// in this order with nothing between them. The scratch register loses its former content.
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	unsigned int value;

	// Indexed registers can be read only while ACR's ICRRD bit is set. The bit is added to the
	// shadow value for the time of the read and dropped again at the end, so up->acr must be right
	// before this is called.
	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	value = (unsigned int)serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

// Leaves the FIFOs switched off, since the last write is 0. A caller that wants them running must
// write its FCR value afterwards, as serial8250_clear_and_reinit_fifos does. Chips without
// UART_CAP_FIFO are left alone.
void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR |
			   UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

/* --- Runtime PM of the transmitter --- */

void serial8250_rpm_get_tx(struct uart_8250_port *p)
{
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	// serial8250_start_tx runs again and again while data flows, but the transmitter holds one
	// runtime PM reference. The exchange lets just the call that turns the flag from 0 to 1 take
	// it.
	if (AtomicRef(p->rpm_tx_active).exchange(1u, MemoryOrder::AcqRel) == 1)
		return;
	pm_runtime_get_sync(p->port.dev);
}

void serial8250_rpm_put_tx(struct uart_8250_port *p)
{
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	// The counterpart: only the change from 1 to 0 gives the reference back, so a second stop
	// doesn't unbalance the count.
	if (AtomicRef(p->rpm_tx_active).exchange(0u, MemoryOrder::AcqRel) == 0)
		return;
	pm_runtime_mark_last_busy(p->port.dev);
	pm_runtime_put_autosuspend(p->port.dev);
}

/* --- Sleep --- */

void serial8250_set_sleep(struct uart_8250_port *p, bool sleep)
{
	// The sleep bits of IER on a chip with an EFR are writable only while the EFR's ECB bit is
	// set, hence the detour through LCR's configuration mode. Exar parts have a register of their
	// own for this and skip it.
	serial8250_rpm_get(p);
	if (p->port.type == PORT_XR17D15X || p->port.type == PORT_XR17V35X) {
		serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
	} else if (p->capabilities & UART_CAP_SLEEP) {
		int lcr = 0, efr = 0;

		if (p->capabilities & UART_CAP_EFR) {
			lcr = serial_in(p, UART_LCR);
			efr = serial_in(p, UART_EFR);
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, UART_EFR_ECB);
			serial_out(p, UART_LCR, 0);
		}
		serial_out(p, UART_IER, sleep ? UART_IERX_SLEEP : 0);
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			// LCR must be back in configuration mode for the EFR to be reachable; LCR itself is
			// restored last for that reason.
			serial_out(p, UART_EFR, efr);
			serial_out(p, UART_LCR, lcr);
		}
	}
	serial8250_rpm_put(p);
}

/* --- RSA --- */

/* Called with the port lock held. */
bool __enable_rsa(struct uart_8250_port *up)
{
	int mode = serial_in(up, UART_RSA_MSR);
	bool on = mode & UART_RSA_MSR_FIFO;

	lockdep_assert_held(&up->port.lock);
	if (!on) {
		// A board without the RSA logic won't keep the bit, so the value read back decides, not
		// the write. The clock changes only when the bit really holds.
		serial_out(up, UART_RSA_MSR, mode | UART_RSA_MSR_FIFO);
		mode = serial_in(up, UART_RSA_MSR);
		on = mode & UART_RSA_MSR_FIFO;
	}
	if (on)
		up->port.uartclk = RSA_CLOCK;
	return on;
}

void enable_rsa(struct uart_8250_port *up)
{
	if (up->port.type != PORT_RSA)
		return;
	// A clock already at the high value means the mode is on, so the lock and the register access
	// are skipped. The test after it then looks at the clock again, because __enable_rsa may have
	// failed.
	if (up->port.uartclk != RSA_CLOCK) {
		SpinLockIrqSave guard(up->port.lock);
		__enable_rsa(up);
	}
	if (up->port.uartclk == RSA_CLOCK)
		serial_out(up, UART_RSA_FRR, 0);
}

void disable_rsa(struct uart_8250_port *up)
{
	// The clock serves as the record of whether enable_rsa succeeded; at any other clock there is
	// nothing to undo.
	if (up->port.type != PORT_RSA || up->port.uartclk != RSA_CLOCK)
		return;
	SpinLockIrqSave guard(up->port.lock);
	int mode = serial_in(up, UART_RSA_MSR);
	bool off = !(mode & UART_RSA_MSR_FIFO);

	if (!off) {
		serial_out(up, UART_RSA_MSR, mode & ~UART_RSA_MSR_FIFO);
		mode = serial_in(up, UART_RSA_MSR);
		off = !(mode & UART_RSA_MSR_FIFO);
	}
	if (off)
		up->port.uartclk = RSA_CLOCK_LO;
}

/* --- Register region --- */

unsigned int serial8250_port_size(const struct uart_8250_port *pt)
{
	// An explicit mapsize wins. Otherwise eight registers, spread by regshift: with regshift 2
	// that is 8 << 2 = 32 bytes.
	if (pt->port.mapsize)
		return (unsigned int)pt->port.mapsize;
	if (pt->port.iotype == UPIO_AU)
		return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
	return 8u << pt->port.regshift;
}

// Claims the address range and, for UPIO_MEM and its relatives with UPF_IOREMAP, maps it. Success
// hands both to the port until serial8250_release_std_resource. A failure leaves nothing claimed.
int serial8250_request_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM16:
	case UPIO_MEM:
		// No physical address: membase was set up by someone else, so there is no range to claim.
		// The release function makes the same test and leaves such a port's membase untouched.
		if (!port->mapbase)
			return 0;
		if (!__request_region(&iomem_resource, port->mapbase, size, "serial", 0))
			return -EBUSY;
		if (port->flags & UPF_IOREMAP) {
			port->membase = static_cast<unsigned char *>(ioremap_nocache(port->mapbase, size));
			if (!port->membase) {
				// Gives the range back, as the caller won't call release after an error.
				__release_region(&iomem_resource, port->mapbase, size);
				return -ENOMEM;
			}
		}
		return 0;
	case UPIO_HUB6:
	case UPIO_PORT:
		if (!__request_region(&ioport_resource, port->iobase, size, "serial", 0))
			return -EBUSY;
		return 0;
	default:
		return 0;
	}
}

void serial8250_release_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM16:
	case UPIO_MEM:
		if (!port->mapbase)
			break;
		if (port->flags & UPF_IOREMAP) {
			// Unmap before the range is released, so that nobody else can claim it while it is
			// still mapped here. The cleared pointer lets the next request map it afresh.
			iounmap(port->membase);
			port->membase = nullptr;
		}
		__release_region(&iomem_resource, port->mapbase, size);
		break;
	case UPIO_HUB6:
	case UPIO_PORT:
		__release_region(&ioport_resource, port->iobase, size);
		break;
	default:
		break;
	}
}

/* --- Type detection --- */

/* Reads the divisor latch after writing 0 to it: some chips answer with an ID. */
unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	int old_lcr = serial_in(p, UART_LCR);

	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	// The current divisor is saved here and put back below, because writing 0 would otherwise
	// leave the port without a usable rate.
	int old_dl = serial_dl_read(p);
	serial_dl_write(p, 0);
	unsigned int id = (unsigned int)serial_dl_read(p);
	serial_dl_write(p, old_dl);
	serial_out(p, UART_LCR, old_lcr);
	return id;
}

/* Measures the receive FIFO by looping 256 bytes back at the highest rate. */
unsigned int size_fifo(struct uart_8250_port *up)
{
	// Every register touched below is saved first and put back at the end. The receive buffer
	// isn't read during the filling, so the FIFO keeps as many bytes as it can hold and the count
	// read back is its size: 16 on a 16550A.
	int old_lcr = serial_in(up, UART_LCR);

	serial_out(up, UART_LCR, 0);
	int old_fcr = serial_in(up, UART_FCR);
	int old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// In loop-back the bytes return to the receiver inside the chip and don't go out on the line.
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	int old_dl = serial_dl_read(up);
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	for (int i = 0; i < 256; i++)
		serial_out(up, UART_TX, i);
	// Busy-waits for the bytes to pass through the shifter. The type detection calls this under
	// the port lock with interrupts off, so it mustn't sleep.
	mdelay(20);
	unsigned int count = 0;
	// The limit of 256 ends the loop even when LSR shows data ready without end.
	while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
		(void)serial_in(up, UART_RX);
		count++;
	}
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

/*
 * A chip with an EFR: a 16C950 answers with its ID registers, an XR16850 with
 * its divisor ID; otherwise the FIFO size tells the ST16654 from the ST16650V2.
 */
void autoconfig_has_efr(struct uart_8250_port *up)
{
	// serial_icr_read builds the ACR value from this shadow, so it must be known before the ID
	// registers are read.
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0);
	unsigned int id1 = serial_icr_read(up, UART_ID1);
	unsigned int id2 = serial_icr_read(up, UART_ID2);
	unsigned int id3 = serial_icr_read(up, UART_ID3);
	unsigned int rev = serial_icr_read(up, UART_REV);

	// The first two ID bytes must match exactly and the third tells the family member apart; after
	// that no further test is needed. One member at revision 1 gets UART_BUG_QUOT, which makes
	// serial8250_get_divisor avoid divisors whose low byte is 0.
	if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}

	// The ID sits in the high byte: a reading of 0x1002 gives 0x10 and so an XR16850.
	unsigned int id = autoconfig_read_divisor_id(up) >> 8;
	if (id == 0x10 || id == 0x12 || id == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

/* Puts an NS16550A's prescaler to 1 (921600 baud reachable); true when it changed. */
bool ns16550a_goto_highspeed(struct uart_8250_port *up)
{
	int status = serial_in(up, UART_EXCR2);

	if ((status & UART_EXCR2_PRESL_MASK) == UART_EXCR2_PRESL0)
		return false;
	// Clears the prescaler field together with one more bit, then sets the field for division by
	// 1. The caller adapts the divisor when this returns true.
	status &= ~0xb0;
	status |= UART_EXCR2_PRESL0;
	serial_out(up, UART_EXCR2, status);
	return true;
}

void autoconfig_8250(struct uart_8250_port *up)
{
	up->port.type = PORT_8250;

	int scratch = serial_in(up, UART_SCR);
	// Two complementary patterns, so a floating bus or a stuck bit can't pass for a register. The
	// 16450 has a scratch register and the 8250 may not; without it the type stays PORT_8250.
	serial_out(up, UART_SCR, 0xa5);
	int status1 = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	int status2 = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, scratch);

	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

bool broken_efr(struct uart_8250_port *up)
{
	/* Some chips answer the EFR probe without having one. */
	return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

/* The FIFO works (IIR bits 7..6 = 3): tell the 16550A's descendants apart. */
void autoconfig_16550a(struct uart_8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	// Exar parts announce themselves by a device ID, but reading that register makes sense only
	// where the board's owner has set UPF_EXAR_EFR. Without a match the ordinary tests go on.
	if (up->port.flags & UPF_EXAR_EFR) {
		int id = serial_in(up, UART_EXAR_DVID);
		if (id == 0x82 || id == 0x84 || id == 0x88) {
			up->port.type = PORT_XR17V35X;
			up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
			return;
		}
	}

	/* An EFR that reads 0 under DLAB only: a ST16C650 (or a Freescale 64-byte FIFO). */
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		// A real EFR keeps part of what is written to it. If it still reads 0, the chip is a plain
		// 16550A or the one with the 64-byte FIFO, which the IIR check below separates.
		serial_out(up, UART_EFR, 0xa8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			int status1 = serial_in(up, UART_IIR) >> 5;
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status1 == 7)
				up->port.type = PORT_16550A_FSL64;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// An EFR that reads 0 in this mode usually means the chip has one. broken_efr catches those
	// that merely look so, by their divisor ID and a 16-byte FIFO.
	if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
		up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		autoconfig_has_efr(up);
		return;
	}

	/* NS16550A: bank 2's EXCR1 mirrors MCR's loop-back bit. */
	serial_out(up, UART_LCR, 0);
	int status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, UART_LCR_BANK2);
	int status2 = serial_in(up, UART_EXCR1);
	// Equal loop bits prove nothing yet, as they may agree by chance. The test flips the bit in
	// MCR, reads EXCR1 again and puts MCR back: if the mirror has followed, it now differs from
	// the old MCR value.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, UART_LCR_BANK2);
		status2 = serial_in(up, UART_EXCR1);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1);

		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_out(up, UART_LCR, UART_LCR_BANK2);
			// Raising the clock by eight needs a divisor eight times as large to keep the current
			// speed: 12 at 115200 becomes 96 at 921600, both 9600 baud. It is written only if the
			// prescaler really changed.
			int quot = serial_dl_read(up) << 3;
			if (ns16550a_goto_highspeed(up))
				serial_dl_write(up, quot);
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = NATSEMI_CLOCK;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_CAP_NATSEMI;
			return;
		}
	}

	/* TI16750: the 64-byte FIFO bit sticks only with DLAB set. */
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	// IIR >> 5 shows FIFO enabled as 6 and the 64-byte mode as 7. A TI16750 gives 6 with DLAB
	// clear and 7 with it set. The FIFO is set back to its small size between and after the two
	// tries.
	if (status1 == 6 && status2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	/* XScale: the unit-enable bit of IER is writable. */
	int iersave = serial_in(up, UART_IER);
	// The bit must follow both a 0 and a 1 before the chip counts as an XScale. On a match IER is
	// left with the unit enabled, because the chip needs it to run; in the other case the old
	// value returns below.
	serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, iersave | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, iersave);

	// An Exar part whose device ID wasn't among those tested above is taken for the older family.
	if (up->port.flags & UPF_EXAR_EFR) {
		up->port.type = PORT_XR17D15X;
		up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
		return;
	}

	// Last test of the chain: 64 bytes with none of the marks above. Anything else remains a
	// PORT_16550A.
	if (size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UART_CAP_AFE;
	}
}

// Works from coarse to fine: is there a UART, does its FIFO work, which descendant is it. An early
// return leaves port->type as the caller set it. On success the table row of the type found
// supplies FIFO size, load size and capabilities, and the chip is left with its interrupt sources
// off.
void autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned long flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	// The probing changes IER, LCR and MCR in ways an interrupt handler couldn't cope with. Both
	// early returns below must unlock.
	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UPF_BUGGY_UART)) {
		/* IER's low nibble must hold what is written. */
		int scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		int scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		int scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		// An empty address usually reads 0xff or the last value on the bus, and so fails one of
		// the two comparisons.
		if (scratch2 != 0 || scratch3 != 0x0f) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	int save_mcr = serial_in(up, UART_MCR);
	int save_lcr = serial_in(up, UART_LCR);

	if (!(port->flags & UPF_SKIP_TEST)) {
		/* Loop-back: RTS and OUT2 come back as CTS and DCD. */
		serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
		int status1 = serial_in(up, UART_MSR) & 0xf0;
		serial_out(up, UART_MCR, save_mcr);
		// 0x90 is DCD and CTS. DSR and RI must read 0, since DTR and OUT1 were not driven; a bus
		// that reads all ones gives 0xf0 and is turned away.
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// Switches off enhanced features that firmware may have left on, since they could alter the
	// answers of the tests that follow.
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);

	// With the FIFO just enabled, IIR's top two bits tell what became of it: 0 means there is no
	// FIFO, 2 one that is present but not usable, 3 a working one.
	switch (serial_in(up, UART_IIR) >> 6) {
	case 0:
		autoconfig_8250(up);
		break;
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}

	// The RSA test runs only when the port's probe flags ask for it, as it accesses registers a
	// plain 16550A board doesn't have.
	if (port->type == PORT_16550A && (up->probe & UART_PROBE_RSA) && __enable_rsa(up))
		port->type = PORT_RSA;

	serial_out(up, UART_LCR, save_lcr);

	const struct serial8250_config &row = type_row(port->type);
	port->fifosize = row.fifo_size;
	// The capabilities gathered while probing are kept for the comparison below, but the table's
	// value is the one used from here on. A 16C950, for one, gathers UART_CAP_EFR on the way and
	// its row leaves it out.
	u16 old_capabilities = up->capabilities;
	up->capabilities = (u16)row.flags;
	up->tx_loadsz = row.tx_loadsz;

	if (port->type != PORT_UNKNOWN) {
		// The RSA clock was switched on above, and the FIFO register is cleared here to match what
		// enable_rsa does at start-up.
		if (port->type == PORT_RSA)
			serial_out(up, UART_RSA_FRR, 0);
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		(void)serial_in(up, UART_RX);
		// Writing plain 0 would switch off an XScale's whole unit, so its enable bit stays.
		serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	}
	spin_unlock_irqrestore(&port->lock, flags);

	// Asked only after the lock is dropped, and only for a 16550A on port I/O.
	if (port->type == PORT_16550A && port->iotype == UPIO_PORT)
		fintek_8250_probe(up);

	if (up->capabilities != old_capabilities)
		pr_warn("ttyS%d: detected caps %08x should be %08x\n", serial_index(port),
			old_capabilities, up->capabilities);
}

/* Finds the interrupt line by making the UART raise one. */
void autoconfig_irq(struct uart_8250_port *up)
{
	// Arms the kernel's interrupt probing, provokes the UART into interrupting and asks which line
	// fired. MCR and IER are put back afterwards. The result goes to port->irq, with 0 when no
	// single line could be found.
	struct uart_port *port = &up->port;
	unsigned int icp = 0;
	unsigned char save_icp = 0;

	if (port->flags & UPF_FOURPORT) {
		// The card's control port lies at the end of its 32-byte block: iobase 0x1a0 gives 0x1bf.
		// Its value is saved here and restored below.
		icp = (port->iobase & 0xfe0) | 0x1f;
		save_icp = inb_p((u16)icp);
		outb_p(0x80, (u16)icp);
		(void)inb_p((u16)icp);
	}
	if (uart_console(port))
		console_lock();

	// An empty probing round, to flush interrupts that were already pending before the real one
	// starts.
	probe_irq_off(probe_irq_on());
	int save_mcr = serial_in(up, UART_MCR);
	int save_ier = serial_in(up, UART_IER);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

	unsigned long irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	if (port->flags & UPF_FOURPORT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	// Enables all four interrupt sources. The reads clear conditions already waiting, so that the
	// character written next is what raises the interrupt.
	serial_out(up, UART_IER, 0x0f);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xff);
	udelay(20);
	int irq = probe_irq_off(irqs);

	serial_out(up, UART_MCR, save_mcr);
	serial_out(up, UART_IER, save_ier);
	if (port->flags & UPF_FOURPORT)
		outb_p(save_icp, (u16)icp);
	if (uart_console(port))
		console_unlock();

	// A negative result means that more than one line fired; it counts as not found.
	port->irq = irq > 0 ? (unsigned int)irq : 0;
}

/* --- rx_trig_bytes --- */

struct uart_8250_port *tty_dev_to_8250(struct device *dev)
{
	// To be called with the tty_port mutex held, as both attribute functions do: uart_port may be
	// null once the port has gone, and the result stays valid only under that mutex.
	auto *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	struct uart_state *state = container_of(tport, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	return uport ? up_to_u8250p(uport) : nullptr;
}

bool rx_trig_settable(const struct uart_8250_port *up)
{
	return (up->capabilities & UART_CAP_FIFO) && up->port.fifosize > 1;
}

int fcr_get_rxtrig_bytes(struct uart_8250_port *up)
{
	// Reads the level from the shadow, since FCR can't be read back: the same address returns IIR.
	const struct serial8250_config &row = type_row(up->port.type);
	unsigned int code = (up->fcr & UART_FCR_R_TRIG_MASK) >> UART_FCR_R_TRIG_SHIFT;

	return row.rxtrig_bytes[code];
}

/* The nearest trigger level not above bytes, as its FCR code. */
int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes)
{
	const struct serial8250_config &row = type_row(up->port.type);

	// A first level of 0 marks a type without selectable levels.
	if (!row.rxtrig_bytes[0])
		return -EOPNOTSUPP;
	// Searches from the highest level down. On an ST16654, with 8, 16, 56 and 60, a request for 30
	// stops at i = 1 and gives 16 bytes. A request below the lowest level also gets code 0, so 5
	// gives 8 bytes.
	for (int i = 3; i > 0; i--)
		if (bytes >= row.rxtrig_bytes[i])
			return i;
	return 0;
}

ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct tty_port *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	struct uart_8250_port *up;
	int bytes = -EINVAL;

	mutex_lock(&tport->mutex);
	up = tty_dev_to_8250(dev);
	if (up && rx_trig_settable(up)) {
		bytes = fcr_get_rxtrig_bytes(up);
		// A level of 0 in the table means unknown, so the reader gets an error and not the number
		// 0.
		if (!bytes)
			bytes = -EOPNOTSUPP;
	}
	mutex_unlock(&tport->mutex);
	if (bytes < 0)
		return bytes;
	return snprintf(buf, PAGE_SIZE, "%d\n", bytes);
}

ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf,
			    size_t count)
{
	struct tty_port *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	unsigned char bytes;
	int ret;

	if (!count)
		return -EINVAL;
	ret = kstrtou8(buf, 10, &bytes);
	if (ret < 0)
		return ret;

	mutex_lock(&tport->mutex);
	struct uart_8250_port *up = tty_dev_to_8250(dev);
	// With fifo_bug set the termios step holds the trigger at one byte, so a different level is
	// refused here.
	if (!up || !rx_trig_settable(up) || up->fifo_bug) {
		ret = -EINVAL;
	} else {
		ret = bytes_to_fcr_rxtrig(up, bytes);
		if (ret >= 0) {
			// Drops what is in the FIFOs and leaves them off; the write of up->fcr below turns
			// them on again with the new level. The shadow keeps the level for the next termios
			// change.
			serial8250_clear_fifos(up);
			up->fcr &= ~UART_FCR_R_TRIG_MASK;
			up->fcr |= (u8)(ret << UART_FCR_R_TRIG_SHIFT);
			serial_out(up, UART_FCR, up->fcr);
			ret = 0;
		}
	}
	mutex_unlock(&tport->mutex);
	return ret < 0 ? ret : (ssize_t)count;
}

constinit struct device_attribute dev_attr_rx_trig_bytes =
	__ATTR(rx_trig_bytes, 0640, rx_trig_bytes_show, rx_trig_bytes_store);

constinit struct attribute *serial8250_dev_attrs[] = {
	&dev_attr_rx_trig_bytes.attr,
	nullptr,
};

} // namespace

constinit struct attribute_group serial8250_dev_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = serial8250_dev_attrs,
	.bin_attrs = nullptr,
};

namespace {

void register_dev_spec_attr_grp(struct uart_8250_port *up)
{
	// Only a type with trigger levels gets the attribute, so this must run after the type has been
	// settled.
	if (type_row(up->port.type).rxtrig_bytes[0])
		up->port.attr_group = &serial8250_dev_attr_group;
}

/* --- Transmitter wait --- */

void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	// Gives up after 10000 reads a microsecond apart, roughly 10 ms, so that a dead transmitter
	// can't hang the console.
	for (unsigned int tmout = 10000;;) {
		int status = serial_in(up, UART_LSR);

		// Reading LSR clears its error bits. They are kept here for serial8250_rx_chars, which
		// would otherwise deliver a damaged character as a sound one. Each reader of LSR outside
		// the receive path has to do the same.
		up->lsr_saved_flags |= (u8)(status & UART_LSR_BRK_ERROR_BITS);
		if ((status & bits) == bits)
			break;
		if (--tmout == 0)
			break;
		udelay(1);
		touch_nmi_watchdog();
	}

	// With console flow control on, waits up to about a second for CTS and then sends regardless.
	// Reading MSR clears its change bits, so these are saved for serial8250_modem_status.
	if (up->port.flags & UPF_CONS_FLOW) {
		for (unsigned int tmout = 1000000; tmout; tmout--) {
			int msr = serial_in(up, UART_MSR);

			up->msr_saved_flags |= (u8)(msr & UART_MSR_ANY_DELTA);
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
			touch_nmi_watchdog();
		}
	}
}

} // namespace

/* --- Entry points --- */

void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	// The clearing leaves FCR at 0, and the shadow value then brings back the FIFO with its
	// trigger level.
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

void serial8250_rpm_get(struct uart_8250_port *p)
{
	// Does nothing without UART_CAP_RPM, so callers can bracket register access without asking.
	// Each call needs its serial8250_rpm_put.
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	pm_runtime_get_sync(p->port.dev);
}

void serial8250_rpm_put(struct uart_8250_port *p)
{
	if (!(p->capabilities & UART_CAP_RPM))
		return;
	pm_runtime_mark_last_busy(p->port.dev);
	pm_runtime_put_autosuspend(p->port.dev);
}

// Turns the character format into an LCR value, leaving the write to the caller. Eight bits with
// even parity come out as 0x03 | 0x08 | 0x10 = 0x1b. It has a side effect: on a chip with
// UART_BUG_PARITY, asking for parity sets fifo_bug, so it must run before the FIFO trigger is
// chosen.
unsigned char serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag)
{
	unsigned char cval;

	switch (c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = UART_LCR_WLEN6;
		break;
	case CS7:
		cval = UART_LCR_WLEN7;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}
	if (c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (c_cflag & PARENB) {
		cval |= UART_LCR_PARITY;
		if (up->bugs & UART_BUG_PARITY)
			up->fifo_bug = true;
	}
	// Set whenever odd parity isn't asked for; without the parity bit it has no influence on the
	// line.
	if (!(c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;
	return cval;
}

// The result is meant for the divisor latch, and frac holds sixteenths for chips that take them,
// else 0. At a clock of 1843200, 9600 baud gives 12. With the magic multiplier the same clock
// reaches 460800 as 0x8001 and 230400 as 0x8002. A baud of 0 mustn't get here, because the code
// divides by it.
unsigned int serial8250_get_divisor(struct uart_8250_port *up, unsigned int baud,
				    unsigned int *frac)
{
	struct uart_port *port = &up->port;
	unsigned int quot;

	*frac = 0;
	/* Magic multipliers: divisors 0x8001 and 0x8002 select clock/4 and clock/8. */
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
		return 0x8001;
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
		return 0x8002;

	if (port->type == PORT_XR17V35X) {
		// Works in sixteenths of a divisor step, rounded to the nearest. At 125000000 Hz and
		// 115200 baud that is 1085, so the divisor is 1085 >> 4 = 67 and the fraction 13.
		unsigned int quot_16 = (port->uartclk + baud / 2) / baud;

		quot = quot_16 >> 4;
		*frac = quot_16 & 0x0f;
	} else {
		quot = uart_get_divisor(port, baud);
	}

	// Steps over divisors whose low byte is 0: 0x0100 becomes 0x0101, a slight error in the rate.
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

void serial8250_init_port(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	spin_lock_init(&port->lock);
	port->ops = &serial8250_pops;
	// Matches no real I/O type, so the first comparison with iotype finds a difference and
	// installs the accessors.
	up->cur_iotype = UART_IOTYPE_NONE;
}

// Completes a port description before use. A port with a fixed type isn't probed, so its sizes and
// capabilities come from the table here. Only fields that are still 0 are filled, which lets the
// registering driver choose its own values.
void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (port->flags & UPF_FIXED_TYPE) {
		const struct serial8250_config &row = type_row(port->type);

		if (!port->fifosize)
			port->fifosize = row.fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = row.tx_loadsz;
		if (!up->capabilities)
			up->capabilities = (u16)row.flags;
	}

	set_io_from_upio(port);

	if (up->dma) {
		// A DMA record may bring its own start functions; the general ones just fill the gaps.
		if (!up->dma->tx_dma)
			up->dma->tx_dma = serial8250_tx_dma;
		if (!up->dma->rx_dma)
			up->dma->rx_dma = serial8250_rx_dma;
	}
}

/* --- Modem control --- */

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;

	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;

	// The mask removes lines this port mustn't drive, mcr_force adds those that must stay on, and
	// up->mcr adds bits owned by this driver, such as automatic flow control. Leave out the last
	// and each modem-line change would switch flow control off.
	mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_out(up, UART_MCR, mcr);
}

unsigned int serial8250_do_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status, ret = 0;

	serial8250_rpm_get(up);
	// More than a read: it also counts and reports line changes that the register read clears.
	status = serial8250_modem_status(up);
	serial8250_rpm_put(up);

	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

namespace {

// A port's own hook replaces the default. The serial8250_do_ versions are visible outside this
// source, so a hook can do its extra work and then call them. Start-up, shut-down, termios and
// power changes follow the same scheme.
void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	if (port->get_mctrl)
		return port->get_mctrl(port);
	return serial8250_do_get_mctrl(port);
}

unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	int lsr;

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	lsr = serial_in(up, UART_LSR);
	// Saves the error bits this read clears, for the receive loop.
	up->lsr_saved_flags |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);

	// Both bits are needed. THRE alone says that the FIFO is empty while the last character may
	// still be leaving the shift register.
	return (lsr & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE);
}

void serial8250_throttle(struct uart_port *port)
{
	if (port->throttle)
		port->throttle(port);
}

void serial8250_unthrottle(struct uart_port *port)
{
	if (port->unthrottle)
		port->unthrottle(port);
}

void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	// Changes the shadow and then the register, so that later writes of up->ier for other reasons
	// don't turn reception on again.
	up->ier &= (u8)~(UART_IER_RLSI | UART_IER_RDI);
	port->read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
	serial8250_rpm_put(up);
}

void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// These chips have no usable modem status register, so its interrupt stays off.
	// serial8250_do_set_termios respects the same bug flag.
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial8250_rpm_get(up);
	serial_out(up, UART_IER, up->ier);
	serial8250_rpm_put(up);
}

void serial8250_disable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier &= (u8)~UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	// A break_state of -1 starts the break and any other value ends it. The bit lives in up->lcr,
	// so rewriting LCR from the shadow keeps the break going until a new termios setting replaces
	// the shadow.
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= (u8)~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);
}

void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	unsigned long flags;

	// The pulse-per-second discipline needs each DCD change, so the modem interrupt goes on
	// whatever the termios say. The flag makes later termios changes keep it on.
	if (termios->c_line == N_PPS) {
		port->flags |= UPF_HARDPPS_CD;
		spin_lock_irqsave(&port->lock, flags);
		serial8250_enable_ms(port);
		spin_unlock_irqrestore(&port->lock, flags);
	} else {
		port->flags &= ~UPF_HARDPPS_CD;
		// Leaving that discipline turns the interrupt off only if nobody else needs it, that is,
		// without hardware flow control and with carrier ignored.
		if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
			SpinLockIrqSave guard(port->lock);
			serial8250_disable_ms(port);
		}
	}
}

} // namespace

/* --- Start-up and shut-down --- */

int serial8250_do_startup(struct uart_port *port)
{
	// Brings the port from any earlier state to running. Values not set yet come from the type's
	// row, the chip is reset and emptied, and checks for known interrupt quirks fill up->bugs.
	// Only then are the interrupt and the DMA channels requested. A failure returns through the
	// out label, so the runtime PM reference is dropped on each path. IER stays 0 on success until
	// the termios step.
	struct uart_8250_port *up = up_to_u8250p(port);
	const struct serial8250_config &row = type_row(port->type);
	unsigned long flags;
	int retval = 0;
	bool txen_bug_found = false;

	if (!port->fifosize)
		port->fifosize = row.fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = row.tx_loadsz;
	if (!up->capabilities)
		up->capabilities = (u16)row.flags;
	// Forgets automatic flow control from the last use; the termios step adds it again if it is
	// wanted.
	up->mcr = 0;

	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	serial8250_rpm_get(up);
	if (port->type == PORT_16C950) {
		/* Reset the channel through CSR with the enhanced mode on. */
		up->acr = 0;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		serial_icr_write(up, UART_CSR, 0);
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_LCR, 0);
	}

	// Must come before the FIFO is cleared and used, as the RSA mode decides which FIFO and which
	// clock are in effect.
	enable_rsa(up);

	if (port->type == PORT_XR17V35X) {
		serial_out(up, UART_EXAR_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
	}

	// Empties the FIFOs; the reads that follow clear each pending interrupt cause, so that nothing
	// stale fires once the handler is installed.
	serial8250_clear_fifos(up);
	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);

	/* No UART answers here: all bits of LSR float high. */
	if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		printk_ratelimited(KERN_INFO "ttyS%d: LSR safety check engaged!\n",
				   serial_index(port));
		retval = -ENODEV;
		goto out;
	}

	if (port->type == PORT_16850) {
		/* 96-byte trigger levels from the programmable table. */
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		int fctr = serial_in(up, UART_FCTR) & ~(UART_FCTR_RX | UART_FCTR_TX);
		serial_out(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_RX);
		serial_out(up, UART_TRG, UART_TRG_96);
		serial_out(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_TX);
		serial_out(up, UART_TRG, UART_TRG_96);
		serial_out(up, UART_LCR, 0);
	}

	if ((port->type == PORT_ALTR_16550_F32 || port->type == PORT_ALTR_16550_F64 ||
	     port->type == PORT_ALTR_16550_F128) && port->fifosize > 1) {
		// The threshold is written as FIFO size minus load size, so a full load must fit: with a
		// FIFO of 64 and a load of 32 it is 32. A load outside 2 to fifosize leaves the ordinary
		// handler in place.
		if (up->tx_loadsz < 2 || up->tx_loadsz > port->fifosize) {
			pr_err("ttyS%d TX FIFO Threshold errors, skipping\n", serial_index(port));
		} else {
			serial_out(up, UART_ALTR_AFR, UART_ALTR_EN_TXFIFO_LW);
			serial_out(up, UART_ALTR_TX_LOW, (int)(port->fifosize - up->tx_loadsz));
			// Replaces the handler that set_io_from_upio installed, so it has to come after that
			// call.
			port->handle_irq = serial8250_tx_threshold_handle_irq;
		}
	}

	if (port->irq) {
		unsigned char iir1, iir;

		/*
		 * Does the UART re-assert THRE when the transmit interrupt is
		 * enabled again? Some clones raise it only once.
		 */
		if (port->irqflags & IRQ_REQ_SHARED)
			disable_irq_nosync(port->irq);
		spin_lock_irqsave(&port->lock, flags);
		// The test starts from an empty holding register; with a character still in it, a missing
		// interrupt would say nothing.
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir1 = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_out_sync(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->irqflags & IRQ_REQ_SHARED)
			enable_irq(port->irq);

		// The quirk shows as a pending interrupt the first time and none the second, for example
		// IIR 0x02 and then 0x01. The flag is set before setup_irq runs, which can thus take it
		// into account. A port may also demand it by UPF_BUG_THRE.
		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) ||
		    (port->flags & UPF_BUG_THRE))
			up->bugs |= UART_BUG_THRE;
	}

	// From here on the handler may run, so the steps below that touch shared registers take the
	// port lock.
	retval = up->ops->setup_irq(up);
	if (retval)
		goto out;

	serial_out(up, UART_LCR, UART_LCR_WLEN8);

	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		// On these cards OUT1 takes the part that OUT2 has elsewhere, and it is raised when the
		// port has no interrupt.
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		/* OUT2 gates the interrupt line on PC boards. */
		port->mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);

	if (!(port->flags & UPF_NO_TXEN_TEST)) {
		/* Does THRE raise an interrupt when the transmitter is already empty? */
		serial_out(up, UART_IER, UART_IER_THRI);
		int lsr = serial_in(up, UART_LSR);
		int iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		// An empty transmitter with no pending interrupt, such as LSR 0x60 with IIR 0x01, means
		// that enabling THRI won't start sending by itself. __start_tx then loads the first
		// characters directly.
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) {
			if (!(up->bugs & UART_BUG_TXEN)) {
				up->bugs |= UART_BUG_TXEN;
				txen_bug_found = true;
			}
		} else {
			// Start-up repeats the test, so a bug found at an earlier opening doesn't stick if it
			// no longer shows.
			up->bugs &= (u16)~UART_BUG_TXEN;
		}
	}
	spin_unlock_irqrestore(&port->lock, flags);
	if (txen_bug_found)
		pr_debug("ttyS%d - enabling bad tx status workarounds\n", serial_index(port));

	(void)serial_in(up, UART_LSR);
	(void)serial_in(up, UART_RX);
	(void)serial_in(up, UART_IIR);
	(void)serial_in(up, UART_MSR);
	// The flags saved so far come from the tests above and mustn't be charged to the first
	// character received.
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	if (up->dma && serial8250_request_dma(up)) {
		printk_ratelimited(KERN_WARNING "ttyS%d - failed to request DMA\n",
				   serial_index(port));
		// Missing DMA channels are no reason to fail. With the pointer cleared, the later tests of
		// up->dma choose the path by program.
		up->dma = nullptr;
	}

	/* Written to IER by the termios step that follows start-up. */
	up->ier = UART_IER_RLSI | UART_IER_RDI;

	if (port->flags & UPF_FOURPORT) {
		unsigned int icp = (port->iobase & 0xfe0) | 0x1f;

		outb_p(0x80, (u16)icp);
		(void)inb_p((u16)icp);
	}
	retval = 0;
out:
	serial8250_rpm_put(up);
	return retval;
}

void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	// The order matters: sources off, wait for a running handler, release DMA, drop the modem
	// lines, empty the chip and release the interrupt last.
	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);

	// Waits for a handler still running on another processor. It is done without the port lock,
	// since that handler may need the lock to finish.
	if (port->irq)
		synchronize_irq(port->irq);

	if (up->dma)
		serial8250_release_dma(up);

	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		(void)inb((u16)((port->iobase & 0xfe0) | 0x1f));
		port->mctrl |= TIOCM_OUT1;
	} else {
		// OUT2 gates the interrupt line, so clearing it takes the UART off the bus line.
		port->mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	// Ends a break still being sent, which would otherwise hold the line after closing.
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	disable_rsa(up);
	(void)serial_in(up, UART_RX);
	serial8250_rpm_put(up);

	up->ops->release_irq(up);
}

/* --- Termios --- */

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
			       struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned int baud, quot, frac = 0;
	unsigned char cval;

	// Computed first because it may set fifo_bug, which the FIFO trigger choice below depends on.
	cval = serial8250_compute_lcr(up, termios->c_cflag);

	/*
	 * The divisor must stay at least 1: above clock/16 (clock/4 with the
	 * magic multiplier) it would round to 0.
	 */
	unsigned int max = port->uartclk / 16;
	if (port->flags & UPF_MAGIC_MULTIPLIER)
		max = port->uartclk / 4;
	// With a clock of 1843200 the upper limit is 115200, or 460800 with the magic multiplier. A
	// result of 0 stands for hang-up; the chip still needs a divisor and gets the one for 9600.
	baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / UART_DIV_MAX, max);
	if (!baud)
		baud = 9600;
	quot = serial8250_get_divisor(up, baud, &frac);

	serial8250_rpm_get(up);
	spin_lock_irqsave(&port->lock, flags);

	up->lcr = cval;

	if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1) {
		/* Slow lines and broken parity take every byte at once. */
		if ((baud < 2400 && !up->dma) || up->fifo_bug) {
			// Changes only the shadow; FCR is written after the divisor, further down.
			up->fcr &= (u8)~UART_FCR_R_TRIG_MASK;
			up->fcr |= UART_FCR_TRIGGER_1;
		}
	}

	if (up->capabilities & UART_CAP_AFE) {
		// Only the shadow again. The bit reaches MCR through serial8250_set_mctrl at the end,
		// which ORs up->mcr in.
		up->mcr &= (u8)~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	uart_update_timeout(port, termios->c_cflag, baud);

	// Decides which conditions the receive loop reports. An error left out is still counted there,
	// but its character is passed on as a normal one.
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;

	// Characters whose status hits this mask are thrown away. Without CREAD the data-ready bit is
	// in it, so everything received is dropped while the receiver keeps running.
	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		// Overruns are ignored only if both break and parity errors are, so that raw readers
		// aren't disturbed.
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	if (!(termios->c_cflag & CREAD))
		port->ignore_status_mask |= UART_LSR_DR;

	// Modem interrupts are needed for pulse-per-second, for CTS flow control and for noticing
	// carrier loss. A plain local line does without them.
	up->ier &= (u8)~UART_IER_MSI;
	if (!(up->bugs & UART_BUG_NOMSR) &&
	    ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) ||
	     !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & UART_CAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	serial_out(up, UART_IER, up->ier);

	// The EFR is reachable only with LCR in configuration mode. LCR needn't be restored here, as
	// the divisor step writes it next.
	if (up->capabilities & UART_CAP_EFR) {
		unsigned char efr = 0;

		if (termios->c_cflag & CRTSCTS)
			efr |= UART_EFR_CTS;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		if (port->flags & UPF_EXAR_EFR)
			serial_out(up, UART_EXAR_EFR, efr);
		else
			serial_out(up, UART_EFR, efr);
	}

	// The NS16550A takes the divisor in bank 2, where it stays in its fast mode; the others use
	// DLAB. Until LCR is written again below, a data or IER access would hit the divisor, which is
	// why the lock is held throughout.
	if (up->capabilities & UART_CAP_NATSEMI)
		serial_out(up, UART_LCR, UART_LCR_BANK2);
	else
		serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, (int)quot);
	if (port->type == PORT_XR17V35X)
		serial_out(up, UART_EXAR_DLD, (serial_in(up, UART_EXAR_DLD) & 0xf0) | (int)frac);

	/* The 16750's 64-byte FIFO bit can be written only with DLAB set. */
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, up->fcr);
	serial_out(up, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		// Turns the FIFO on by itself first and then writes the full value with the trigger level.
		// A type whose FCR is 0 skips the first write.
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
	serial8250_rpm_put(up);

	// Reports the rate really set, which may differ from the one asked for. A requested rate of 0
	// is left as it is, so hang-up doesn't turn into 9600.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	// State 0 is fully on; each other state puts the chip to sleep.
	serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

namespace {

int serial8250_startup(struct uart_port *port)
{
	if (port->startup)
		return port->startup(port);
	return serial8250_do_startup(port);
}

void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
			    struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}

const char *serial8250_type(struct uart_port *port)
{
	const char *name = type_row(port->type).name;

	// Some rows have no name, PORT_RM9000 for one, and the callers expect a string.
	return name ? name : "unknown";
}

void serial8250_release_port(struct uart_port *port)
{
	serial8250_release_std_resource(up_to_u8250p(port));
}

int serial8250_request_port(struct uart_port *port)
{
	return serial8250_request_std_resource(up_to_u8250p(port));
}

// First contact with the hardware. The range is claimed before any register is touched, and it
// stays claimed only if a UART is found. The flags say whether type and interrupt are to be
// detected or taken as given.
void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (serial8250_request_std_resource(up) < 0)
		return;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);

	// These parts get no modem status interrupts; enable_ms and the termios step check the flag.
	if (port->type == PORT_16550A && port->iotype == UPIO_AU)
		up->bugs |= UART_BUG_NOMSR;
	if (port->type == PORT_TEGRA)
		up->bugs |= UART_BUG_NOMSR;

	if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		autoconfig_irq(up);

	// Nothing usable was found, so the addresses are given back for another driver to claim.
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);

	// Has to follow set_io_from_upio, which installs the default handler.
	if (port->type == PORT_XR17D15X || port->type == PORT_XR17V35X)
		port->handle_irq = exar_handle_irq;

	register_dev_spec_attr_grp(up);
	// Taken from the final type, after any detection. Start-up and termios work on this shadow,
	// not on the table.
	up->fcr = type_row(port->type).fcr;
}

int serial8250_verify_port(struct uart_port *, struct serial_struct *ser)
{
	// The bounds keep the type inside uart_config. Cirrus and Startech have rows there but can't
	// be chosen by the user.
	if (ser->irq < 0 || ser->irq >= NR_IRQS || ser->baud_base < 9600 ||
	    ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH ||
	    ser->type < PORT_UNKNOWN || ser->type > PORT_MAX_8250)
		return -EINVAL;
	return 0;
}

} // namespace


/* --- Data path: transmit start and stop, RS-485 --- */

namespace {

constexpr int BOTH_EMPTY = UART_LSR_TEMT | UART_LSR_THRE;

unsigned long ms_to_ticks(unsigned int ms)
{
	// Rounds down to whole ticks: with an HZ of 250, 10 ms gives 2500 / 1000 = 2.
	return (unsigned long)ms * HZ / 1000;
}

void __do_stop_tx(struct uart_8250_port *p)
{
	// The test also guards the runtime PM reference, which is dropped just when sending really
	// changes from on to off.
	if (p->ier & UART_IER_THRI) {
		p->ier &= (u8)~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
		serial8250_rpm_put_tx(p);
	}
}

/* RTS to the level wanted once sending is over. */
void serial8250_em485_rts_after_send(struct uart_8250_port *p)
{
	// Works on the register's present value and changes RTS alone, so the other modem lines keep
	// their state.
	int mcr = serial_in(p, UART_MCR);

	if (p->port.rs485.flags & SER_RS485_RTS_AFTER_SEND)
		mcr |= UART_MCR_RTS;
	else
		mcr &= ~UART_MCR_RTS;
	serial_out(p, UART_MCR, mcr);
}

/* Releases the line: RTS back, and reception on again unless it never stopped. */
void __do_stop_tx_rs485(struct uart_8250_port *p)
{
	serial8250_em485_rts_after_send(p);
	if (!(p->port.rs485.flags & SER_RS485_RX_DURING_TX)) {
		/* What came in while we were sending is our own echo: drop it. */
		serial8250_clear_and_reinit_fifos(p);
		// Undoes serial8250_stop_rx from start_tx_rs485. The FIFOs are emptied before this,
		// otherwise the echo would raise an interrupt at once.
		p->ier |= UART_IER_RLSI | UART_IER_RDI;
		serial_out(p, UART_IER, p->ier);
	}
}

void serial8250_em485_handle_stop_tx(unsigned long arg)
{
	auto *p = reinterpret_cast<struct uart_8250_port *>(arg);
	unsigned long flags;

	serial8250_rpm_get(p);
	spin_lock_irqsave(&p->port.lock, flags);
	/* Re-read under the lock: the state may have been destroyed meanwhile. */
	struct uart_8250_em485 *em485 = p->em485;
	// The timer may already have fired and be waiting for the lock while start_tx_rs485 cancels
	// it. active_timer is then no longer this timer, and the line isn't released in the middle of
	// new data.
	if (em485 && em485->active_timer == &em485->stop_tx_timer) {
		__do_stop_tx_rs485(p);
		em485->active_timer = nullptr;
	}
	spin_unlock_irqrestore(&p->port.lock, flags);
	serial8250_rpm_put(p);
}

void __stop_tx_rs485(struct uart_8250_port *p)
{
	struct uart_8250_em485 *em485 = p->em485;

	// active_timer is set before the timer is armed. With no delay the line is released straight
	// away under the caller's lock.
	if (p->port.rs485.delay_rts_after_send > 0) {
		em485->active_timer = &em485->stop_tx_timer;
		mod_timer(&em485->stop_tx_timer,
			  jiffies + ms_to_ticks(p->port.rs485.delay_rts_after_send));
	} else {
		__do_stop_tx_rs485(p);
	}
}

void __stop_tx(struct uart_8250_port *p)
{
	struct uart_8250_em485 *em485 = p->em485;

	if (em485) {
		int lsr = serial_in(p, UART_LSR);

		p->lsr_saved_flags |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
		/* RTS may only drop once the last bit has left the shift register. */
		if ((lsr & BOTH_EMPTY) != BOTH_EMPTY)
			return;
		// A start that was still waiting for its RTS delay has become pointless.
		del_timer(&em485->start_tx_timer);
		em485->active_timer = nullptr;
		__stop_tx_rs485(p);
	}
	__do_stop_tx(p);
}

void __start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// A result of 0 means DMA has taken the data; anything else falls back to the transmit
	// interrupt.
	if (up->dma && !up->dma->tx_dma(up))
		return;

	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);

		// On these chips enabling THRI with an empty transmitter raises nothing, so the first load
		// is sent from here and later interrupts carry on.
		if (up->bugs & UART_BUG_TXEN) {
			int lsr = serial_in(up, UART_LSR);

			up->lsr_saved_flags |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}

	// Lifts the transmitter stop that serial8250_stop_tx set on a 16C950; without this nothing
	// would leave its FIFO.
	if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
		up->acr &= (u8)~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

void serial8250_em485_handle_start_tx(unsigned long arg)
{
	auto *p = reinterpret_cast<struct uart_8250_port *>(arg);

	SpinLockIrqSave guard(p->port.lock);
	struct uart_8250_em485 *em485 = p->em485;
	// The same check as in the stop handler: a start cancelled while this waited for the lock must
	// not send.
	if (em485 && em485->active_timer == &em485->start_tx_timer) {
		__start_tx(&p->port);
		em485->active_timer = nullptr;
	}
}

// Takes the shared line in a fixed order: stop listening, cancel a pending release, put RTS to the
// sending level, wait if asked to, then send. The em485 state must exist, which
// serial8250_start_tx checks.
void start_tx_rs485(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	struct uart_8250_em485 *em485 = up->em485;

	// The receiver would otherwise hear our own characters; __do_stop_tx_rs485 switches it on
	// again.
	if (!(port->rs485.flags & SER_RS485_RX_DURING_TX))
		serial8250_stop_rx(port);

	del_timer(&em485->stop_tx_timer);
	em485->active_timer = nullptr;

	int mcr = serial_in(up, UART_MCR);
	bool want_rts = port->rs485.flags & SER_RS485_RTS_ON_SEND;
	// RTS already at the right level means the line is still ours from the last burst, so the
	// delay isn't repeated. The double negation turns the masked bit into a bool for the
	// comparison.
	if (want_rts != !!(mcr & UART_MCR_RTS)) {
		if (want_rts)
			mcr |= UART_MCR_RTS;
		else
			mcr &= ~UART_MCR_RTS;
		serial_out(up, UART_MCR, mcr);

		if (port->rs485.delay_rts_before_send > 0) {
			em485->active_timer = &em485->start_tx_timer;
			mod_timer(&em485->start_tx_timer,
				  jiffies + ms_to_ticks(port->rs485.delay_rts_before_send));
			// The rest happens in serial8250_em485_handle_start_tx; until then serial8250_start_tx
			// sees active_timer and does nothing.
			return;
		}
	}
	__start_tx(port);
}

bool uart_tx_stopped(struct uart_port *port)
{
	// tty may be null when no terminal is attached; hardware flow control still counts then.
	struct tty_struct *tty = port->state->port.tty;

	return (tty && tty->stopped) || port->hw_stopped;
}

/* The break handling of the receive loop; true drops the character. */
bool uart_handle_break(struct uart_port *port)
{
	if (port->handle_break)
		port->handle_break(port);
	if (uart_console(port)) {
		// The first break on the console opens the SysRq window and is swallowed. A second one
		// while it is open closes it and is delivered like a break on any other port.
		if (!port->sysrq) {
			port->sysrq = jiffies + SYSRQ_WINDOW;
			return true;
		}
		port->sysrq = 0;
	}
	if ((port->flags & UPF_SAK) && port->state->port.tty)
		do_SAK(port->state->port.tty);
	return false;
}

/* A character inside the window after a console break is a SysRq key. */
bool uart_handle_sysrq_char(struct uart_port *port, unsigned int ch)
{
	if (!port->sysrq)
		return false;
	// A zero character or one that comes too late closes the window and goes to the terminal as
	// usual. The comparison is by time_before so that it survives a wrap of jiffies.
	if (ch && time_before(jiffies, port->sysrq)) {
		port->sysrq = 0;
		handle_sysrq(static_cast<int>(ch));
		return true;
	}
	port->sysrq = 0;
	return false;
}

/* Whether the interrupt needs the receive loop by program (DMA could not take it). */
bool handle_rx_dma(struct uart_8250_port *up, unsigned int iir)
{
	// The mask removes IIR's FIFO bits. After a receive time-out the DMA buffer is flushed first
	// and the rest is read by program, which keeps the characters in order. Line errors also go by
	// program, as the loop reads LSR for each character.
	switch (iir & 0x3f) {
	case UART_IIR_RX_TIMEOUT:
		serial8250_rx_dma_flush(up);
		return true;
	case UART_IIR_RLSI:
		return true;
	default:
		return up->dma->rx_dma(up) != 0;
	}
}

int exar_handle_irq(struct uart_port *port)
{
	unsigned int iir = port->serial_in(port, UART_IIR);
	int ret = serial8250_handle_irq(port, iir);

	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
		(void)port->serial_in(port, UART_EXAR_INT0);
		(void)port->serial_in(port, UART_EXAR_INT1);
		(void)port->serial_in(port, UART_EXAR_INT2);
		(void)port->serial_in(port, UART_EXAR_INT3);
	}
	return ret;
}

int serial8250_tx_threshold_handle_irq(struct uart_port *port)
{
	unsigned int iir = port->serial_in(port, UART_IIR);

	// Sends on the threshold interrupt, then reads IIR afresh, since the first read has cleared
	// the transmit cause. The inner block drops the lock before serial8250_handle_irq, which takes
	// it itself.
	if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
		SpinLockIrqSave guard(port->lock);
		serial8250_tx_chars(up_to_u8250p(port));
	}
	iir = port->serial_in(port, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// Waits only for room for one character, not for the line to go idle. The wait is bounded, so
	// a stuck UART loses output but doesn't stop the kernel.
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

void serial8250_set_divisor(struct uart_8250_port *up, unsigned int quot, unsigned int frac)
{
	// Leaves LCR with the divisor open; the caller must write up->lcr next, as
	// serial8250_console_restore does.
	if (up->capabilities & UART_CAP_NATSEMI)
		serial_out(up, UART_LCR, UART_LCR_BANK2);
	else
		serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, (int)quot);
	if (up->port.type == PORT_XR17V35X)
		serial_out(up, UART_EXAR_DLD, (serial_in(up, UART_EXAR_DLD) & 0xf0) | (int)frac);
}

unsigned int max_baud(const struct uart_port *port)
{
	return (port->flags & UPF_MAGIC_MULTIPLIER) ? port->uartclk / 4 : port->uartclk / 16;
}

/* The console's port lost power while suspended: program the line again. */
void serial8250_console_restore(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct ktermios termios = {};
	unsigned int baud, quot, frac;

	// The console's own settings come first, then those of an open terminal. The termios start
	// zeroed, and a rate of 0 ends up as 9600.
	termios.c_cflag = (tcflag_t)port->cons->cflag;
	if (!termios.c_cflag && port->state && port->state->port.tty)
		termios.c_cflag = port->state->port.tty->termios.c_cflag;

	baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / UART_DIV_MAX,
				  max_baud(port));
	if (!baud)
		baud = 9600;
	quot = serial8250_get_divisor(up, baud, &frac);
	serial8250_set_divisor(up, quot, frac);
	serial_out(up, UART_LCR, up->lcr);
	serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

/* The rate the firmware left programmed; 9600 when the divisor reads 0. */
unsigned int probe_baud(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	int lcr = serial_in(up, UART_LCR);

	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned int dll = (unsigned int)serial_in(up, UART_DLL);
	unsigned int dlm = (unsigned int)serial_in(up, UART_DLM);
	serial_out(up, UART_LCR, lcr);

	// The reverse of setting the divisor: at 1843200, a latch holding 12 gives 115200 / 12 = 9600.
	// LCR has been restored by now, so the port is as the firmware left it.
	unsigned int quot = (dlm << 8) | dll;
	return quot ? (port->uartclk / 16) / quot : 9600;
}

} // namespace

void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	__stop_tx(up);
	/* The 16C950 keeps sending its FIFO unless the transmitter is disabled. */
	if (port->type == PORT_16C950) {
		// Kept in the shadow, where __start_tx looks for it to let the transmitter run again.
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
	serial8250_rpm_put(up);
}

void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	struct uart_8250_em485 *em485 = up->em485;

	serial8250_rpm_get_tx(up);
	// The RTS delay is running and its timer will start the sending. Going on would cancel and
	// restart the delay at each new write.
	if (em485 && em485->active_timer == &em485->start_tx_timer)
		return;
	if (em485)
		start_tx_rs485(port);
	else
		__start_tx(port);
}

int serial8250_em485_init(struct uart_8250_port *p)
{
	// A second call keeps the existing state and timers and reports success.
	if (p->em485)
		return 0;

	p->em485 = static_cast<struct uart_8250_em485 *>(
		kmalloc(sizeof(struct uart_8250_em485), GFP_ATOMIC));
	// The atomic allocation above allows a call under the port lock.
	if (!p->em485)
		return -ENOMEM;

	setup_timer(&p->em485->stop_tx_timer, serial8250_em485_handle_stop_tx, (unsigned long)p);
	setup_timer(&p->em485->start_tx_timer, serial8250_em485_handle_start_tx, (unsigned long)p);
	// kmalloc doesn't clear memory, and the timer functions compare against this field. The next
	// step puts RTS to its idle level, so the port isn't holding the line before its first
	// transmission.
	p->em485->active_timer = nullptr;
	serial8250_em485_rts_after_send(p);
	return 0;
}

void serial8250_em485_destroy(struct uart_8250_port *p)
{
	if (!p->em485)
		return;
	/*
	 * Not waiting for a running timer: its function re-reads em485 under
	 * the port lock, which the caller holds.
	 */
	del_timer(&p->em485->start_tx_timer);
	del_timer(&p->em485->stop_tx_timer);
	kfree(p->em485);
	// Cleared under the same lock the timer functions take, so a late one finds null and leaves.
	p->em485 = nullptr;
}

/* --- Data path: interrupt, receive, transmit, modem status --- */

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = (unsigned int)serial_in(up, UART_MSR);

	// Adds the changes that wait_for_xmitr saw and cleared during console output. Only change bits
	// are saved there, so the line levels are those just read.
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	// Before the serial core has attached its state there is nobody to report to, and without the
	// modem interrupt nobody has asked. The saved flags are gone in either case.
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

// The caller passes the LSR value it has read, because a second read would have lost the error
// bits. The last value comes back, so that the caller can decide on transmitting without reading
// again. To be called with the port lock held.
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
	struct uart_port *port = &up->port;
	unsigned int max_count = RX_BUDGET;

	do {
		unsigned char ch = 0;
		char flag = TTY_NORMAL;

		/* A break may come without data: it is delivered as a 0. */
		if (lsr & UART_LSR_DR)
			ch = (unsigned char)serial_in(up, UART_RX);
		port->icount.rx++;

		// Errors cleared by another reader, such as the console's wait loop, are charged to this
		// character.
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;

		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				// A break looks like a badly framed zero character, so the framing and parity bits
				// that come with it are dropped and just the break is counted.
				lsr &= (unsigned char)~(UART_LSR_FE | UART_LSR_PE);
				port->icount.brk++;
				if (uart_handle_break(port))
					goto ignore_char;
			} else if (lsr & UART_LSR_PE) {
				port->icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;

			// Counting is done before this mask, so the statistics include errors the termios
			// don't ask for, while the character's flag doesn't.
			lsr &= (unsigned char)port->read_status_mask;
			if (lsr & UART_LSR_BI) {
				/* Deferred: the console may share this port and its lock. */
				printk_deferred(KERN_DEBUG "%s: handling break\n", __func__);
				flag = TTY_BREAK;
			} else if (lsr & UART_LSR_PE) {
				flag = TTY_PARITY;
			} else if (lsr & UART_LSR_FE) {
				flag = TTY_FRAME;
			}
		}
		if (uart_handle_sysrq_char(port, ch))
			goto ignore_char;

		// An overrun is passed separately, since it concerns a lost character and not the one in
		// ch.
		uart_insert_char(port, lsr, UART_LSR_OE, ch, (unsigned int)flag);
ignore_char:
		lsr = (unsigned char)serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);

	// Pushed once for the whole batch. A call that stops at the 256-character budget leaves the
	// rest to the next interrupt.
	tty_flip_buffer_push(&port->state->port);
	return lsr;
}

// Refills the transmitter from the ring, with the port lock held and THRE seen. The order gives a
// flow-control character precedence even over a stopped terminal; after that a stop or an empty
// ring ends the interrupts.
void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;

	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}

	// THRE means the FIFO has room for this many, so they are written without asking LSR between
	// them. The value must be at least 1, as the loop tests it only after the first character.
	unsigned int count = up->tx_loadsz;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		// The mask wraps the index and relies on a ring size that is a power of two: at 4096, 4095
		// + 1 becomes 0.
		xmit->tail = (xmit->tail + 1) & (int)(UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
		// On a chip with a hidden FIFO the load size is only an upper bound; it stops as soon as
		// LSR no longer shows an empty transmitter.
		if ((up->capabilities & UART_CAP_HFIFO) &&
		    (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
			break;
	} while (--count > 0);

	// Wakes writers while some characters are still waiting, so that the ring can be refilled
	// before the line falls silent.
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);

	/* With runtime PM the next THRE interrupt finds the ring empty and stops. */
	if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM))
		__stop_tx(up);
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// A return of 0 tells the interrupt code that this port didn't raise the interrupt, which
	// matters on a shared line.
	if (iir & UART_IIR_NO_INT)
		return 0;

	// Taken here, so a caller must not hold the lock already.
	SpinLockIrqSave guard(port->lock);
	unsigned char status = (unsigned char)serial_in(up, UART_LSR);

	if (status & (UART_LSR_DR | UART_LSR_BI)) {
		if (!up->dma || handle_rx_dma(up, iir))
			status = serial8250_rx_chars(up, status);
	}
	// Runs before sending, so a CTS change that stops the transmitter takes effect for this round.
	serial8250_modem_status(up);
	// Uses the status that the receive loop returned, not the older one. With DMA in use the
	// program sends only after a DMA error.
	if ((!up->dma || up->dma->tx_err) && (status & UART_LSR_THRE))
		serial8250_tx_chars(up);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	// Reading IIR also clears a pending transmit cause, so the value is read once and passed on.
	unsigned int iir = (unsigned int)serial_in(up, UART_IIR);
	int ret = serial8250_handle_irq(port, iir);
	serial8250_rpm_put(up);
	return ret;
}

/* --- Console --- */

void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	bool locked = true;

	touch_nmi_watchdog();
	serial8250_rpm_get(up);

	/*
	 * Inside a SysRq window or an oops the lock may be held by the very path
	 * we report; after a panic its holder may never run again (the other
	 * processors are stopped, interrupts are off here), so nobody waits
	 * for it.
	 */
	if (port->sysrq || oops_in_progress || atomic_read(&panic_cpu) != PANIC_CPU_INVALID) {
		locked = false;
		local_irq_save(flags);
	} else {
		spin_lock_irqsave(&port->lock, flags);
	}

	// Interrupts off at the chip while polling, since the handler would compete for the
	// transmitter. Where the lock was skipped, this is what keeps this port quiet.
	int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);

	// The canary is a value expected in the scratch register. If it differs, the chip has lost its
	// settings, and the line is programmed again before the first character. It is cleared
	// afterwards so that this happens once.
	if (up->canary && up->canary != serial_in(up, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	uart_console_write(port, s, count, serial8250_console_putchar);

	// Waits for the last bit to leave before IER is restored, so the text is out when the function
	// returns, for example ahead of a reset or power-down.
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, ier);

	/* Modem-status changes seen while waiting were not reported yet. */
	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	if (locked)
		spin_unlock_irqrestore(&port->lock, flags);
	else
		local_irq_restore(flags);
	serial8250_rpm_put(up);
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';

	// The port has no usable address yet, so the console can't be set up on it now.
	if (!port->iobase && !port->membase)
		return -ENODEV;

	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	else if (probe)
		baud = (int)probe_baud(port);

	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

// The table through which the serial core enters this driver; serial8250_init_port hooks it to
// each port. The null entries are operations this driver doesn't offer.
constinit const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = nullptr,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};
