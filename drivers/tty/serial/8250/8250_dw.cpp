/*
 * The Synopsys DesignWare APB UART ("dw-apb-uart"): a 16550-style UART with
 * a busy-detect interrupt, an LCR that ignores writes while the UART is
 * busy, and component registers describing its FIFO.
 */
#include <varno/acpi_bus.h>
#include <varno/clk.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/platform_device.h>
#include <varno/pm_runtime.h>
#include <varno/property.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/termios.h>
#include <asm/io.h>
#include "8250_dw_internal.h"

// Glue between the 8250 core and a DesignWare UART: probe gathers resources, properties and clocks
// into a port and a private record, applies platform quirks, reads the FIFO layout from the
// component registers and registers the port. From then on the core reaches the hardware through
// the installed hooks, which find the record in private_data. The register hooks fake modem-status
// bits and repeat LCR writes that did not take. Clock enables must stay balanced between probe,
// runtime suspend and resume, set_termios and remove, all of which switch the same two clocks.
#define DW_UART_CPR_AFCE_MODE (1 << 4)
#define DW_UART_CPR_FIFO_MODE(reg) (((reg) >> 16) & 0xff)

// Applies the override masks that probe builds from the device properties; other registers pass
// through unchanged. With "dcd-override", for example, a raw MSR of 0x08 (carrier changed) becomes
// 0x80 (carrier present, no change), so the core sees a steady line.
static unsigned int dw8250_modify_msr(struct uart_port *p, int offset, unsigned int value)
{
	auto *d = static_cast<struct dw8250_data *>(p->private_data);

	if (offset == UART_MSR) {
		value |= d->msr_mask_on;
		value &= ~d->msr_mask_off;
	}
	return value;
}

/* The UART stays busy while data moves: drain it so that an LCR write can take. */
static void dw8250_force_idle(struct uart_port *p)
{
	serial8250_clear_and_reinit_fifos(up_to_u8250p(p));
	(void)p->serial_in(p, UART_RX);
}

// Reads LCR back and, while it differs from the value written, empties the FIFOs and writes again,
// up to 1000 times. Bytes still in the FIFOs are lost in the process. The repeat writes go
// straight to the register, because p->serial_out would call this function again for each one.
static void dw8250_check_lcr(struct uart_port *p, int value)
{
	u8 *offset = p->membase + (UART_LCR << p->regshift);

	for (int tries = 1000; tries--;) {
		unsigned int lcr = p->serial_in(p, UART_LCR);
		// The stick-parity bit is left out of the comparison, so a difference in that bit alone
		// does not cause retries.
		if (((unsigned int)value & ~UART_LCR_SPAR) == (lcr & ~UART_LCR_SPAR))
			return;
		dw8250_force_idle(p);
		if (p->type == PORT_OCTEON)
			*reinterpret_cast<volatile u64 *>(offset) = value & 0xff;
		else if (p->iotype == UPIO_MEM32)
			writel(value, offset);
		else if (p->iotype == UPIO_MEM32BE)
			iowrite32be(value, offset);
		else
			iowrite8(value, offset);
	}
	/* Gives up silently: the write may have been lost. */
}

void dw8250_serial_out(struct uart_port *p, int offset, int value)
{
	auto *d = static_cast<struct dw8250_data *>(p->private_data);

	iowrite8(value, p->membase + (offset << p->regshift));
	if (offset == UART_LCR && !d->uart_16550_compatible)
		dw8250_check_lcr(p, value);
}

unsigned int dw8250_serial_in(struct uart_port *p, int offset)
{
	unsigned int value = ioread8(p->membase + (offset << p->regshift));
	return dw8250_modify_msr(p, offset, value);
}

static void dw8250_serial_out32(struct uart_port *p, int offset, int value)
{
	auto *d = static_cast<struct dw8250_data *>(p->private_data);

	writel(value, p->membase + (offset << p->regshift));
	if (offset == UART_LCR && !d->uart_16550_compatible)
		dw8250_check_lcr(p, value);
}

static unsigned int dw8250_serial_in32(struct uart_port *p, int offset)
{
	unsigned int value = readl(p->membase + (offset << p->regshift));
	return dw8250_modify_msr(p, offset, value);
}

// The generic handler goes first. Busy detect has the "no interrupt pending" bit set in its IIR
// code, so the generic handler does not claim it and it has to be recognised here.
int dw8250_handle_irq(struct uart_port *p)
{
	auto *d = static_cast<struct dw8250_data *>(p->private_data);
	unsigned int iir = p->serial_in(p, UART_IIR);

	if (serial8250_handle_irq(p, iir))
		return 1;
	// All bits of the code must match, since other interrupt causes share some of them.
	if ((iir & UART_IIR_BUSY) == UART_IIR_BUSY) {
		/* Reading the status register clears the busy-detect interrupt. */
		(void)p->serial_in(p, d->usr_reg);
		return 1;
	}
	return 0;
}

// State 0 means powered on. The device is resumed before the core's power routine runs and
// released only after it, so that the clocks run while that routine may touch registers.
static void dw8250_do_pm(struct uart_port *port, unsigned int state, unsigned int old)
{
	if (!state)
		pm_runtime_get_sync(port->dev);
	serial8250_do_pm(port, state, old);
	if (state)
		pm_runtime_put_sync_suspend(port->dev);
}

// Tries to retune the baud clock to 16 times the requested rate before the core computes its
// divisor from uartclk. For 115200 baud it asks for 1843200 Hz, and if the clock delivers exactly
// that, the divisor is 1. The first call, with no old settings, leaves the clock alone.
void dw8250_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
	auto *d = static_cast<struct dw8250_data *>(p->private_data);
	unsigned int baud = tty_termios_baud_rate(termios);

	if (!IS_ERR_OR_NULL(d->clk) && old) {
		long rate;
		int ret;

		// The clock is stopped while its rate changes and started again whether or not the change
		// worked, which keeps the enable count balanced. uartclk follows only on success, so a
		// failed change leaves the previous figure in use.
		clk_disable_unprepare(d->clk);
		rate = clk_round_rate(d->clk, baud * 16);
		if (rate < 0)
			ret = rate;
		else if (rate == 0)
			ret = -ENOENT;
		else
			ret = clk_set_rate(d->clk, rate);
		clk_prepare_enable(d->clk);
		if (!ret)
			p->uartclk = rate;
	}

	p->status &= ~UPSTAT_AUTOCTS;
	if (termios->c_cflag & CRTSCTS)
		p->status |= UPSTAT_AUTOCTS;

	serial8250_do_set_termios(p, termios, old);
}

/* Named channels only: the fallback filter takes none. */
static bool dw8250_fallback_dma_filter(struct dma_chan *, void *)
{
	return false;
}

/* The LPSS's own DMA controller is a sibling under the same parent. */
static bool dw8250_idma_filter(struct dma_chan *chan, void *param)
{
	return param == chan->device->dev->parent;
}

// Used twice: to bind the driver to ACPI devices, and in dw8250_quirks to recognise the one id
// that needs different register access.
static const struct acpi_device_id dw8250_acpi_match[] = {
	{"INT33C4", 0}, {"INT33C5", 0},  {"INT3434", 0}, {"INT3435", 0},  {"80860F0A", 0},
	{"8086228A", 0}, {"APMC0D08", 0}, {"AMD0020", 0}, {"AMDI0020", 0}, {"HISI0031", 0},
	{"", 0},
};

// Runs after the properties are read, so what it sets replaces them. It must also precede the
// steps in probe that test uart_16550_compatible and iotype.
static void dw8250_quirks(struct uart_port *p, struct dw8250_data *data)
{
	if (has_acpi_companion(p->dev)) {
		const struct acpi_device_id *id = acpi_match_device(dw8250_acpi_match, p->dev);
		if (id && !strcmp(reinterpret_cast<const char *>(id->id), "APMC0D08")) {
			p->iotype = UPIO_MEM32;
			p->regshift = 2;
			p->serial_in = dw8250_serial_in32;
			data->uart_16550_compatible = 1;
		}
		p->set_termios = dw8250_set_termios;
	}

	/* Intel LPSS: DMA through the controller beside the UART. */
	if (platform_get_resource_byname(to_platform_device(p->dev), IORESOURCE_MEM, "lpss_priv")) {
		// The parent serves as the filter argument. It must be non-null, because the DMA code
		// tries the filter only when both a function and an argument are present.
		data->dma.rx_param = p->dev->parent;
		data->dma.tx_param = p->dev->parent;
		data->dma.fn = dw8250_idma_filter;
		p->set_termios = dw8250_set_termios;
	}
}

// Fills in type, FIFO size and capabilities from the component registers. DW_UART_UCV and
// DW_UART_CPR are plain byte offsets read as 32-bit words, without regshift, unlike the offsets
// passed to serial_in. If either register reads zero, the port keeps what probe gave it.
void dw8250_setup_port(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);
	u32 reg;

	if (p->iotype == UPIO_MEM32BE)
		reg = ioread32be(p->membase + DW_UART_UCV);
	else
		reg = readl(p->membase + DW_UART_UCV);
	if (!reg)
		return;
	// The version is held as ASCII characters, highest byte first: 0x3331342a prints as 3.14, and
	// the lowest byte is not shown.
	dev_dbg(p->dev, "Designware UART version %c.%c%c\n", (reg >> 24) & 0xff, (reg >> 16) & 0xff,
		(reg >> 8) & 0xff);

	if (p->iotype == UPIO_MEM32BE)
		reg = ioread32be(p->membase + DW_UART_CPR);
	else
		reg = readl(p->membase + DW_UART_CPR);
	if (!reg)
		return;

	// The FIFO field counts units of 16 bytes, so a value of 4 gives a fifosize of 64; zero means
	// no FIFO. Capabilities are assigned here, so the flow-control bit has to be added afterwards.
	if (DW_UART_CPR_FIFO_MODE(reg)) {
		p->type = PORT_16550A;
		p->flags |= UPF_FIXED_TYPE;
		p->fifosize = DW_UART_CPR_FIFO_MODE(reg) * 16;
		up->capabilities = UART_CAP_FIFO;
	}
	if (reg & DW_UART_CPR_AFCE_MODE)
		up->capabilities |= UART_CAP_AFE;
}

int dw8250_probe(struct platform_device *pdev)
{
	struct uart_8250_port uart;
	struct uart_port *p = &uart.port;
	struct device *dev = &pdev->dev;
	struct resource *regs = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	int irq = platform_get_irq(pdev, 0);
	struct dw8250_data *data;
	u32 val;
	int err;

	if (!regs) {
		dev_err(dev, "no registers defined\n");
		return -EINVAL;
	}
	if (irq < 0) {
		if (irq != -EPROBE_DEFER)
			dev_err(dev, "cannot get irq\n");
		return irq;
	}

	memset(&uart, 0, sizeof(uart));
	spin_lock_init(&p->lock);
	p->mapbase = regs->start;
	p->irq = irq;
	p->handle_irq = dw8250_handle_irq;
	p->pm = dw8250_do_pm;
	p->type = PORT_8250;
	p->flags = UPF_SHARE_IRQ | UPF_FIXED_PORT;
	p->dev = dev;
	p->iotype = UPIO_MEM;
	p->serial_in = dw8250_serial_in;
	p->serial_out = dw8250_serial_out;

	p->membase = static_cast<unsigned char *>(devm_ioremap(dev, regs->start, resource_size(regs)));
	if (!p->membase)
		return -ENOMEM;

	// Zeroed memory means the masks start empty and each override only adds bits. The device owns
	// the record, so the error paths need not free it.
	data = static_cast<struct dw8250_data *>(devm_kzalloc(dev, sizeof(*data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	data->dma.fn = dw8250_fallback_dma_filter;
	// A register number, not a byte offset: serial_in shifts it by regshift, so 0x1f with a shift
	// of 2 reads byte offset 0x7c.
	data->usr_reg = DW_UART_USR;
	data->rst = static_cast<struct reset_control *>(ERR_PTR(-ENODEV));
	p->private_data = data;

	data->uart_16550_compatible = device_property_present(dev, "snps,uart-16550-compatible");

	if (!device_property_read_u32(dev, "reg-shift", &val))
		p->regshift = val;
	if (!device_property_read_u32(dev, "reg-io-width", &val) && val == 4) {
		p->iotype = UPIO_MEM32;
		p->serial_in = dw8250_serial_in32;
		p->serial_out = dw8250_serial_out32;
	}
	if (device_property_present(dev, "dcd-override")) {
		data->msr_mask_on |= UART_MSR_DCD;
		data->msr_mask_off |= UART_MSR_DDCD;
	}
	if (device_property_present(dev, "dsr-override")) {
		data->msr_mask_on |= UART_MSR_DSR;
		data->msr_mask_off |= UART_MSR_DDSR;
	}
	if (device_property_present(dev, "cts-override")) {
		data->msr_mask_on |= UART_MSR_CTS;
		data->msr_mask_off |= UART_MSR_DCTS;
	}
	if (device_property_present(dev, "ri-override"))
		data->msr_mask_off |= UART_MSR_RI | UART_MSR_TERI;

	// Serves as the rate when no baud clock can be enabled; a running clock's own rate replaces it
	// below.
	if (!device_property_read_u32(dev, "clock-frequency", &val))
		p->uartclk = val;

	/* The baud clock: named, else the device's only clock; both optional. */
	data->clk = devm_clk_get(dev, "baudclk");
	// A deferred named clock may still appear, so the unnamed lookup is not tried in its place.
	if (IS_ERR(data->clk) && PTR_ERR(data->clk) != -EPROBE_DEFER)
		data->clk = devm_clk_get(dev, nullptr);
	if (IS_ERR(data->clk) && PTR_ERR(data->clk) == -EPROBE_DEFER)
		return -EPROBE_DEFER;
	if (!IS_ERR_OR_NULL(data->clk)) {
		err = clk_prepare_enable(data->clk);
		if (err) {
			dev_warn(dev, "could not enable optional baudclk: %d\n", err);
			/* Not enabled: never disable it later. */
			data->clk = static_cast<struct clk *>(ERR_PTR(err));
		} else {
			p->uartclk = clk_get_rate(data->clk);
		}
	}
	if (!p->uartclk) {
		dev_err(dev, "clock rate not defined\n");
		err = -EINVAL;
		goto err_clk;
	}

	// Optional as well: only a deferral or a failed enable stops the probe, and any other lookup
	// error is kept in pclk as the mark that there is nothing to disable.
	data->pclk = devm_clk_get(dev, "apb_pclk");
	if (IS_ERR(data->pclk) && PTR_ERR(data->pclk) == -EPROBE_DEFER) {
		err = -EPROBE_DEFER;
		goto err_clk;
	}
	if (!IS_ERR(data->pclk)) {
		err = clk_prepare_enable(data->pclk);
		if (err) {
			dev_err(dev, "could not enable apb_pclk\n");
			goto err_clk;
		}
	}

	dw8250_quirks(p, data);

	/* A 16550-compatible block has no busy-detect interrupt to handle. */
	if (data->uart_16550_compatible)
		p->handle_irq = nullptr;

	if (!data->skip_autocfg)
		dw8250_setup_port(p);

	// A burst is a quarter of the FIFO, 16 bytes for a 64-byte one. Without a known FIFO size
	// uart.dma stays null and the port works without DMA.
	if (p->fifosize) {
		data->dma.rxconf.src_maxburst = p->fifosize / 4;
		data->dma.txconf.dst_maxburst = p->fifosize / 4;
		uart.dma = &data->dma;
	}

	// The hooks may be called once the port is registered, so the record, the clocks and the
	// register access must be complete by now.
	data->line = serial8250_register_8250_port(&uart);
	if (data->line < 0) {
		err = data->line;
		goto err_pclk;
	}

	platform_set_drvdata(pdev, data);
	// Both clocks are already running, so the device is marked active before runtime PM is
	// enabled; otherwise the first resume would enable them a second time.
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	return 0;

// Unwinds in reverse order. Failures before pclk is enabled enter at err_clk, so that only clocks
// actually enabled are disabled.
err_pclk:
	if (!IS_ERR(data->pclk))
		clk_disable_unprepare(data->pclk);
err_clk:
	if (!IS_ERR_OR_NULL(data->clk))
		clk_disable_unprepare(data->clk);
	return err;
}

int dw8250_remove(struct platform_device *pdev)
{
	auto *data = static_cast<struct dw8250_data *>(platform_get_drvdata(pdev));

	// Resuming first puts both clocks on, both for the unregistering and so that the disables
	// below match an enable. The reference is dropped at the end without idling, since a runtime
	// suspend would disable the clocks again.
	pm_runtime_get_sync(&pdev->dev);
	serial8250_unregister_port(data->line);
	if (!IS_ERR(data->pclk))
		clk_disable_unprepare(data->pclk);
	if (!IS_ERR_OR_NULL(data->clk))
		clk_disable_unprepare(data->clk);
	pm_runtime_disable(&pdev->dev);
	pm_runtime_put_noidle(&pdev->dev);
	return 0;
}

static int dw8250_suspend(struct device *dev)
{
	auto *data = static_cast<struct dw8250_data *>(dev_get_drvdata(dev));
	serial8250_suspend_port(data->line);
	return 0;
}

static int dw8250_resume(struct device *dev)
{
	auto *data = static_cast<struct dw8250_data *>(dev_get_drvdata(dev));
	serial8250_resume_port(data->line);
	return 0;
}

// Must test the clocks exactly as dw8250_runtime_resume does, or the enable counts drift. The bus
// clock goes off last here and comes on first there.
int dw8250_runtime_suspend(struct device *dev)
{
	auto *data = static_cast<struct dw8250_data *>(dev_get_drvdata(dev));

	if (!IS_ERR_OR_NULL(data->clk))
		clk_disable_unprepare(data->clk);
	if (!IS_ERR(data->pclk))
		clk_disable_unprepare(data->pclk);
	return 0;
}

int dw8250_runtime_resume(struct device *dev)
{
	auto *data = static_cast<struct dw8250_data *>(dev_get_drvdata(dev));

	if (!IS_ERR(data->pclk))
		clk_prepare_enable(data->pclk);
	if (!IS_ERR_OR_NULL(data->clk))
		clk_prepare_enable(data->clk);
	return 0;
}

// The hibernation steps reuse the system sleep pair, which acts on the port through the core; only
// the runtime pair switches clocks directly.
static const struct dev_pm_ops dw8250_pm_ops = {
	.suspend = dw8250_suspend,
	.resume = dw8250_resume,
	.freeze = dw8250_suspend,
	.thaw = dw8250_resume,
	.poweroff = dw8250_suspend,
	.restore = dw8250_resume,
	.runtime_suspend = dw8250_runtime_suspend,
	.runtime_resume = dw8250_runtime_resume,
};

struct platform_driver dw8250_platform_driver = {
	.probe = dw8250_probe,
	.remove = dw8250_remove,
	.driver = {
		.name = "dw-apb-uart",
		.acpi_match_table = dw8250_acpi_match,
		.pm = &dw8250_pm_ops,
	},
};

static int __init dw8250_init(void)
{
	return platform_driver_register(&dw8250_platform_driver);
}
device_initcall(dw8250_init);
