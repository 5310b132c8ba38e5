/*
 * Early consoles: the "earlycon" boot option names a kind of UART and its
 * address; the kind's set-up function makes the UART usable by polling
 * long before its driver probes it. The console is a boot console, dropped
 * when the first real console registers.
 */
#include <varno/serial_core.h>
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/fixmap.h>

static struct console early_con __initdata = {
	.name = "uart",                         /* rewritten at registration */
	.flags = CONSOLE_REPLAY | CONSOLE_BOOT,
	.index = 0,
};

static struct earlycon_device early_console_dev __initdata = {
	.con = &early_con,
};

/* One page of device memory through the early console's fixed mapping. */
static unsigned char *__init earlycon_map(u64 paddr)
{
	set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, paddr & PAGE_MASK);
	unsigned long base = fix_to_virt(FIX_EARLYCON_MEM_BASE);
	return reinterpret_cast<unsigned char *>(base + (paddr & ~PAGE_MASK));
}

static void __init earlycon_init(struct earlycon_device *device, const char *name)
{
	struct console *earlycon = device->con;
	struct uart_port *port = &device->port;

	/* Trailing digits of the kind's name are the console's index. */
	const char *s = name + strlen(name);
	while (s > name && s[-1] >= '0' && s[-1] <= '9')
		s--;
	if (*s)
		earlycon->index = (short)simple_strtoul(s, nullptr, 10);
	size_t len = (size_t)(s - name);
	strlcpy(earlycon->name, name, len + 1 < sizeof(earlycon->name) ? len + 1 : sizeof(earlycon->name));
	earlycon->data = &early_console_dev;

	if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 ||
	    port->iotype == UPIO_MEM32 || port->iotype == UPIO_MEM32BE) {
		const char *width = port->iotype == UPIO_MEM     ? ""
				    : port->iotype == UPIO_MEM16 ? "16"
				    : port->iotype == UPIO_MEM32 ? "32"
								 : "32be";
		printk(KERN_INFO "earlycon: %s%d at MMIO%s %pa (options '%s')\n", earlycon->name,
		       earlycon->index, width, &port->mapbase, device->options);
	} else {
		printk(KERN_INFO "earlycon: %s%d at I/O port 0x%lx (options '%s')\n", earlycon->name,
		       earlycon->index, port->iobase, device->options);
	}
}

/* Address and options; 0 when the text was understood. */
static int __init parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	u64 addr;

	if (uart_parse_earlycon(options, &port->iotype, &addr, &options))
		return -EINVAL;

	switch (port->iotype) {
	case UPIO_MEM:
		port->mapbase = addr;
		break;
	case UPIO_MEM16:
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case UPIO_MEM32:
	case UPIO_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case UPIO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}

	if (options) {
		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		size_t length = strcspn(options, " ") + 1;
		if (length > sizeof(device->options))
			length = sizeof(device->options);
		strlcpy(device->options, options, length);
	}
	return 0;
}

/*
 * Whether the UART's eight registers fit where the option put them: below
 * the end of the port space (a larger port number is cut to 16 bits and the
 * console would poll some other device for ever), or in one page of the
 * physical address space (the fixed mapping holds one page, and an address
 * beyond the processor's reach is no mapping at all).
 */
static bool __init earlycon_address_ok(const struct uart_port *port)
{
	if (port->iotype != UPIO_PORT) {
		const u64 span = 8ULL << port->regshift;
		if (port->mapbase > iomem_resource.end) {
			pr_err("earlycon: MMIO address 0x%llx is beyond the physical address space (it ends at 0x%llx), not used\n",
			       (unsigned long long)port->mapbase, (unsigned long long)iomem_resource.end);
			return false;
		}
		if ((port->mapbase & ~PAGE_MASK) + span > PAGE_SIZE) {
			pr_err("earlycon: MMIO address 0x%llx: the UART's registers cross a page boundary, not used\n",
			       (unsigned long long)port->mapbase);
			return false;
		}
		return true;
	}
	if (port->iobase > ioport_resource.end - 7) {
		pr_err("earlycon: I/O port 0x%lx: the UART's registers do not fit below port 0x%llx, not used\n",
		       port->iobase, (unsigned long long)ioport_resource.end);
		return false;
	}
	return true;
}

static int __init register_earlycon(char *buf, const struct earlycon_id *match)
{
	struct earlycon_device *device = &early_console_dev;
	struct uart_port *port = &device->port;

	/* Nothing of an earlier option that was refused carries over. */
	port->mapbase = 0;
	port->membase = nullptr;
	port->iobase = 0;
	port->regshift = 0;
	device->baud = 0;
	device->options[0] = '\0';

	/* A text the parser understood is not handed on. */
	if (buf && !parse_options(device, buf)) {
		if (!earlycon_address_ok(port))
			return -EINVAL;
		buf = nullptr;
	}

	spin_lock_init(&port->lock);
	port->uartclk = 115200 * 16;
	if (port->mapbase)
		port->membase = earlycon_map(port->mapbase);

	earlycon_init(device, match->name);
	int err = match->setup(device, buf);
	if (err < 0)
		return err;
	if (!device->con->write)
		return -ENODEV;

	register_console(device->con);
	return 0;
}

extern "C" int __init setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;

	if (early_con.flags & CONSOLE_ENABLED)
		return -EALREADY;

	for (const struct earlycon_id *match = __earlycon_table; match < __earlycon_table_end;
	     match++) {
		size_t len = strlen(match->name);

		if (strncmp(buf, match->name, len) != 0)
			continue;
		if (buf[len]) {
			if (buf[len] != ',')
				continue;
			buf += len + 1;
		} else {
			buf = nullptr;
		}
		return register_earlycon(buf, match);
	}
	return -ENOENT;
}

static int __init param_setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -ENODEV;

	int err = setup_earlycon(buf);
	/* An unknown kind or a second console is not the option parser's business. */
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);
