/*
 * The early 8250 console: drives a 16550-compatible UART by polling, before
 * any driver has probed it. Registers are reached by the access method the
 * "earlycon" option gave.
 */
#include <varno/serial_core.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <uapi/varno/serial_reg.h>
#include <asm/io.h>
#include <asm/processor.h>

// Polled output for the early console. Setup either programs line format and divisor or keeps the
// firmware's settings, then installs the write hook; each character written then goes through
// serial_putc, which waits for the transmitter to empty. All register traffic passes through the
// in and out helpers, which scale the register number by regshift and pick the access width from
// iotype. Interrupts stay off throughout.
static unsigned int __init serial8250_early_in(struct uart_port *port, int offset)
{
	offset <<= port->regshift;

	switch (port->iotype) {
	case UPIO_MEM:
		return *reinterpret_cast<volatile u8 *>(port->membase + offset);
	case UPIO_MEM16:
		return *reinterpret_cast<volatile u16 *>(port->membase + offset);
	case UPIO_MEM32:
		return readl(port->membase + offset);
	// readl yields a little-endian value, so a big-endian register needs its bytes swapped; the
	// write side swaps before writel for the same reason.
	case UPIO_MEM32BE:
		return __builtin_bswap32(readl(port->membase + offset));
	case UPIO_PORT:
		return inb((u16)(port->iobase + (unsigned long)offset));
	default:
		return 0;
	}
}

static void __init serial8250_early_out(struct uart_port *port, int offset, int value)
{
	offset <<= port->regshift;

	switch (port->iotype) {
	case UPIO_MEM:
		*reinterpret_cast<volatile u8 *>(port->membase + offset) = (u8)value;
		break;
	case UPIO_MEM16:
		*reinterpret_cast<volatile u16 *>(port->membase + offset) = (u16)value;
		break;
	case UPIO_MEM32:
		writel((u32)value, port->membase + offset);
		break;
	case UPIO_MEM32BE:
		writel(__builtin_bswap32((u32)value), port->membase + offset);
		break;
	case UPIO_PORT:
		outb((u8)value, (u16)(port->iobase + (unsigned long)offset));
		break;
	default:
		break;
	}
}

#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

// Waits until both the holding register and the shift register are empty. With the FIFOs switched
// off by init_port, this keeps one character from overwriting the last.
static void __init serial_putc(struct uart_port *port, int c)
{
	serial8250_early_out(port, UART_TX, c);

	for (;;) {
		unsigned int status = serial8250_early_in(port, UART_LSR);
		if ((status & BOTH_EMPTY) == BOTH_EMPTY)
			break;
		cpu_relax();
	}
}

static void __init early_serial8250_write(struct console *console, const char *s,
					  unsigned int count)
{
	struct earlycon_device *device = static_cast<struct earlycon_device *>(console->data);

	uart_console_write(&device->port, s, count, serial_putc);
}

// Needs a non-zero baud, since it divides by it; the setup function calls it only then.
static void __init init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;

	serial8250_early_out(port, UART_LCR, 0x3);     /* 8n1 */
	unsigned int ier = serial8250_early_in(port, UART_IER);
	// The unit-enable bit is kept as found, because clearing it would switch off UARTs that have
	// one.
	serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE)); /* no interrupts */
	serial8250_early_out(port, UART_FCR, 0);       /* no FIFOs */
	serial8250_early_out(port, UART_MCR, 0x3);     /* DTR + RTS */

	// Adding half the divider rounds to the nearest divisor: 25000000 Hz at 115200 baud gives
	// 25921600 / 1843200 = 14, where plain division would give 13.
	unsigned long long div = 16ull * device->baud;
	unsigned int divisor = (unsigned int)((port->uartclk + div / 2) / div);
	unsigned int c = serial8250_early_in(port, UART_LCR);
	// While DLAB is set, offsets 0 and 1 reach the divisor latches instead of the data and
	// interrupt-enable registers. It must be cleared again before any character is sent.
	serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
	serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
	serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
	serial8250_early_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
}

// Fails with -ENODEV when the port has neither a memory nor an I/O address. The write hook is
// installed last, once the UART is ready for output.
extern "C" int __init early_serial8250_setup(struct earlycon_device *device, const char *)
{
	if (!(device->port.membase || device->port.iobase))
		return -ENODEV;

	if (!device->baud) {
		/* The firmware set the UART up: only keep its interrupts quiet. */
		struct uart_port *port = &device->port;
		unsigned int ier = serial8250_early_in(port, UART_IER);
		serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	} else {
		init_port(device);
	}

	device->con->write = early_serial8250_write;
	return 0;
}

// The same setup function serves the command-line names and the device-tree compatibles.
EARLYCON_DECLARE(uart8250, early_serial8250_setup);
EARLYCON_DECLARE(uart, early_serial8250_setup);
OF_EARLYCON_DECLARE(ns16550, "ns16550", early_serial8250_setup);
OF_EARLYCON_DECLARE(ns16550a, "ns16550a", early_serial8250_setup);
OF_EARLYCON_DECLARE(uart, "nvidia,tegra20-uart", early_serial8250_setup);
OF_EARLYCON_DECLARE(uart, "snps,dw-apb-uart", early_serial8250_setup);
