/*
 * Early consoles: output that needs nothing but port or memory access, for the time before
 * console drivers exist. Registered as boot consoles, so the console layer replays the log to
 * them and retires them once a real console takes over (unless "keep" was given).
 *
 * None of this is initialisation-only: a kept console goes on writing after init memory is
 * freed, and the console layer drops boot consoles whose structure lives in init memory.
 * The console layer serialises the writers; there is no locking here.
 */
#include <varno/console.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/bootparam.h>
#include <asm/early_printk.h>
#include <asm/io.h>
#include <asm/page.h>

#include <varno/kstrtox.h>
#include <varno/early_ioremap.h>
#include <asm/pci-direct.h>

#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2

static inline void early_cpu_relax(void)
{
	asm volatile("pause" ::: "memory");
}

/* --- VGA text mode --- */

#define VGA_TEXT_PHYS 0xb8000UL
/* A blank cell: space on light grey. */
#define VGA_BLANK 0x0720
#define VGA_ATTR  0x0700
/* The colour text buffer: 32 KiB from 0xb8000. */
#define VGA_TEXT_CELLS (0x8000 / 2)

static int max_xpos = 80;
static int max_ypos = 25;
static int current_xpos;
static int current_ypos = 25;

static inline volatile u16 *vga_cell(int row, int col)
{
	volatile u16 *base = static_cast<volatile u16 *>(__va(VGA_TEXT_PHYS));
	return base + max_xpos * row + col;
}

/*
 * The cursor starts below the last row (or where the loader left it), so the first character
 * scrolls what the firmware printed up rather than overwriting it.
 */
void early_vga_write(struct console *con, const char *str, unsigned n)
{
	char c;

	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			int row;

			for (row = 1; row < max_ypos; row++)
				for (int col = 0; col < max_xpos; col++)
					*vga_cell(row - 1, col) = *vga_cell(row, col);
			for (int col = 0; col < max_xpos; col++)
				*vga_cell(max_ypos - 1, col) = VGA_BLANK;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			*vga_cell(current_ypos, current_xpos++) = VGA_ATTR | (u8)c;
			if (current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

/*
 * The loader's screen size must describe a screen that fits the text buffer: without a row or
 * a column, or with more cells than the buffer holds, the writer would store outside it.
 */
static bool vga_geometry_ok(unsigned cols, unsigned lines)
{
	return cols && lines && cols * lines <= VGA_TEXT_CELLS;
}

struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CONSOLE_REPLAY,
	.index = -1,
};

/* --- 16550 serial --- */

unsigned long early_serial_base = 0x3f8;

unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb(addr + offset);
}

void io_serial_out(unsigned long addr, int offset, int value)
{
	outb(value, addr + offset);
}

/* Memory-mapped UARTs put each register in its own 32-bit word. */
unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return readl(reinterpret_cast<const volatile void *>(addr + (offset << 2)));
}

void mem32_serial_out(unsigned long addr, int offset, int value)
{
	writel(value, reinterpret_cast<volatile void *>(addr + (offset << 2)));
}

unsigned int (*serial_in)(unsigned long addr, int offset) = io_serial_in;
void (*serial_out)(unsigned long addr, int offset, int value) = io_serial_out;

/*
 * A UART that never drains (absent, or wedged by flow control) must not hang the boot: give
 * up waiting after a bounded number of polls and write anyway.
 */
int early_serial_putc(unsigned char ch)
{
	unsigned timeout = 0xffff;

	while ((serial_in(early_serial_base, UART_LSR) & UART_LSR_THRE) == 0 && --timeout)
		early_cpu_relax();
	serial_out(early_serial_base, UART_TXR, ch);
	return timeout ? 0 : -1;
}

void early_serial_write(struct console *con, const char *s, unsigned n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

/* 8N1, no interrupts (we poll), no FIFO, DTR and RTS up so a modem-control cable passes data. */
void early_serial_hw_init(unsigned divisor)
{
	unsigned char c;

	serial_out(early_serial_base, UART_LCR, UART_LCR_8N1);
	serial_out(early_serial_base, UART_IER, 0);
	serial_out(early_serial_base, UART_FCR, 0);
	serial_out(early_serial_base, UART_MCR, UART_MCR_DTR_RTS);

	c = serial_in(early_serial_base, UART_LCR);
	serial_out(early_serial_base, UART_LCR, c | UART_LCR_DLAB);
	serial_out(early_serial_base, UART_DLL, divisor & 0xff);
	serial_out(early_serial_base, UART_DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, UART_LCR, c & ~UART_LCR_DLAB);
}

/*
 * A rate the UART can be set to: above its base rate the divisor would be 0, which stops the
 * port (or makes it run at its slowest) rather than anything near what was asked for.
 */
static bool early_serial_rate_ok(unsigned long long baud)
{
	return baud != 0 && baud <= EARLY_SERIAL_BASE_BAUD;
}

/*
 * "[,]port[,baud]" where port is 0x<hex I/O port>, or [ttyS]<0|1> for the two legacy ports;
 * anything else picks the first legacy port.
 */
void early_serial_init(char *s)
{
	static const unsigned long legacy_ports[] = { 0x3f8, 0x2f8 };
	unsigned long baud = EARLY_SERIAL_DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;

	if (*s) {
		if (!strncmp(s, "0x", 2)) {
			unsigned long port = simple_strtoull(s + 2, &e, 16);

			/*
			 * I/O ports are 16 bits: a larger number would reach a truncated, other
			 * port. A prefix without digits names no port (0 is the DMA controller's).
			 */
			early_serial_base = (port > 0xffff || e == s + 2) ? legacy_ports[0] : port;
		} else {
			unsigned long port;

			if (!strncmp(s, "ttyS", 4))
				s += 4;
			port = simple_strtoull(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = legacy_ports[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}

	if (*s) {
		baud = simple_strtoull(s, &e, 0);
		if (!early_serial_rate_ok(baud) || s == e)
			baud = EARLY_SERIAL_DEFAULT_BAUD;
	}

	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(EARLY_SERIAL_BASE_BAUD / baud);
}

/*
 * "[,]bus:slot.function[,baud|,nocfg]" (hexadecimal numbers): a 16550 on a PCI card or in the
 * chipset. Its first BAR gives the registers, in I/O or memory space; decoding of that space is
 * switched on, as firmware may have left it off. Nothing changes for a device that is no 16550.
 */
void early_pci_serial_init(char *s)
{
	unsigned long long baud = EARLY_SERIAL_DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;
	if (*s == 0)
		return;
	/*
	 * Numbers past what a configuration address holds (256 buses, 32 slots, 8 functions)
	 * would be cut or spill into the neighbouring field and name another device.
	 */
	unsigned long bus = simple_strtoul(s, &e, 16);
	if (s == e || *e != ':' || bus > 0xff)
		return;
	s = e + 1;
	unsigned long slot = simple_strtoul(s, &e, 16);
	if (s == e || *e != '.' || slot > 0x1f)
		return;
	s = e + 1;
	unsigned long func = simple_strtoul(s, &e, 16);
	if (s == e || func > 7)
		return;
	s = e;

	u16 cmd = read_pci_config_16(bus, slot, func, 0x04);
	u32 classcode = read_pci_config(bus, slot, func, 0x08);
	u32 bar0 = read_pci_config(bus, slot, func, 0x10);
	/* Communication controllers of the serial (0x0700) or modem (0x0703) kind, 16550 interface. */
	if ((classcode >> 16 != 0x0703 && classcode >> 16 != 0x0700) || ((classcode >> 8) & 0xff) != 0x02)
		return;

	if (bar0 & 0x01) {
		serial_in = io_serial_in;
		serial_out = io_serial_out;
		early_serial_base = bar0 & ~3u;
		write_pci_config_16(bus, slot, func, 0x04, static_cast<u16>(cmd | PCI_COMMAND_IO));
	} else {
		serial_in = mem32_serial_in;
		serial_out = mem32_serial_out;
		early_serial_base = reinterpret_cast<unsigned long>(early_ioremap(bar0 & ~0xfu, 0x10));
		write_pci_config_16(bus, slot, func, 0x04, static_cast<u16>(cmd | PCI_COMMAND_MEMORY));
	}

	if (*s == ',')
		s++;
	if (*s == 0)
		return;
	if (!strncmp(s, "nocfg", 5))
		return;
	if (kstrtoull(s, 0, &baud) || !early_serial_rate_ok(baud))
		baud = EARLY_SERIAL_DEFAULT_BAUD;
	early_serial_hw_init(static_cast<unsigned>(EARLY_SERIAL_BASE_BAUD / baud));
}

struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CONSOLE_REPLAY,
	.index = -1,
};

/* --- registration --- */

void early_console_register(struct console *con, int keep_early)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}

	early_console = con;
	/* Without the boot flag the console layer treats it as a real console and never drops it. */
	if (keep_early)
		early_console->flags &= ~CONSOLE_BOOT;
	else
		early_console->flags |= CONSOLE_BOOT;
	register_console(early_console);
}

/*
 * The whole value is scanned, so "serial,ttyS0,115200,vga" brings up both consoles. Words are
 * matched anywhere, which is why "pciserial" is stepped over as a whole.
 */
int __init setup_early_printk(char *buf)
{
	int keep;

	if (!buf)
		return 0;

	if (early_console)
		return 0;

	keep = (strstr(buf, "keep") != nullptr);

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			/* Registered even when the device is no UART: the port settings stay as they were. */
			early_pci_serial_init(buf + 9);
			early_console_register(&early_serial_console, keep);
			buf += 9;
		}
		if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1 &&
		    vga_geometry_ok(boot_params.screen_info.orig_video_cols,
				    boot_params.screen_info.orig_video_lines)) {
			max_xpos = boot_params.screen_info.orig_video_cols;
			max_ypos = boot_params.screen_info.orig_video_lines;
			current_ypos = boot_params.screen_info.orig_y;
			early_console_register(&early_vga_console, keep);
		}
		/* FIXME: "xen" and "efi" register the hypervisor and EFI frame-buffer early consoles. */

		/* The skips above may have landed on the terminator; never step past it. */
		if (*buf == '\0')
			break;
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
