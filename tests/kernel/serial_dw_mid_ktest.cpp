/*
 * The DesignWare APB UART and Intel MID HSU glue: register accessors over a
 * register block in memory, the busy-detect interrupt, component-register
 * set-up, probing from made-up platform and PCI devices, and the MID
 * fractional divider.
 */
#include <varno/ktest.h>
#include <varno/acpi_bus.h>
#include <varno/clk.h>
#include <varno/device.h>
#include <varno/platform_device.h>
#include <varno/property.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/termios.h>
#include "fake_pci_ktest.h"
#include <varno/clk-provider.h>
#include <varno/clkdev.h>
#include "../../drivers/clk/clk.h" /* the counts of the test clock */
#include "../../drivers/tty/serial/8250/8250_dw_internal.h"
#include "../../drivers/tty/serial/8250/8250_mid_internal.h"

/* A port whose registers are 256 bytes of memory, with DesignWare accessors. */
struct DwPort {
	struct uart_8250_port up;
	struct dw8250_data data;
	u8 *regs;

	DwPort() : regs(static_cast<u8 *>(kzalloc(256, GFP_KERNEL)))
	{
		memset(&up, 0, sizeof(up));
		memset(&data, 0, sizeof(data));
		data.usr_reg = DW_UART_USR;
		up.port.membase = regs;
		up.port.iotype = UPIO_MEM;
		up.port.type = PORT_8250;
		up.port.private_data = &data;
		up.port.serial_in = dw8250_serial_in;
		up.port.serial_out = dw8250_serial_out;
	}
	~DwPort() { kfree(regs); }
	void set32(int off, u32 v) { memcpy(regs + off, &v, 4); }
};

/* Register reads seen by the overriding accessor, and what LCR reads back. */
static struct {
	int lcr_reads, usr_reads, iir_reads;
	int lcr_stale; /* reads of LCR that still show the old value */
	u8 iir;
} seen;

static unsigned int counting_in(struct uart_port *p, int offset)
{
	switch (offset) {
	case UART_LCR:
		seen.lcr_reads++;
		if (seen.lcr_stale > 0) {
			seen.lcr_stale--;
			return 0x00; /* busy: the write did not take */
		}
		break;
	case UART_IIR:
		seen.iir_reads++;
		return seen.iir;
	case DW_UART_USR:
		seen.usr_reads++;
		break;
	}
	return dw8250_serial_in(p, offset);
}

static void lcr_writes_are_checked_while_busy(struct ktest *t)
{
	static const struct {
		bool compatible;
		int stale;
		int want_reads;
	} cases[] = {
		{false, 0, 1},      /* took at once */
		{false, 3, 4},      /* busy three times */
		{false, 5000, 1000}, /* never takes: gives up after 1000 tries */
		{true, 3, 0},       /* a 16550-compatible block is not checked */
	};
	for (const auto &c : cases) {
		DwPort p;
		KTEST_ASSERT(t, p.regs);
		p.data.uart_16550_compatible = c.compatible;
		p.up.port.serial_in = counting_in;
		memset(&seen, 0, sizeof(seen));
		seen.lcr_stale = c.stale;
		dw8250_serial_out(&p.up.port, UART_LCR, 0x83);
		KTEST_EXPECT_EQ(t, seen.lcr_reads, c.want_reads);
		KTEST_EXPECT_EQ(t, p.regs[UART_LCR], 0x83);
	}
	/* Stick parity does not count as a difference. */
	DwPort p;
	KTEST_ASSERT(t, p.regs);
	p.up.port.serial_in = counting_in;
	memset(&seen, 0, sizeof(seen));
	dw8250_serial_out(&p.up.port, UART_LCR, 0x03 | UART_LCR_SPAR);
	p.regs[UART_LCR] = 0x03;
	KTEST_EXPECT_EQ(t, seen.lcr_reads, 1);
}

static void msr_overrides_force_bits(struct ktest *t)
{
	static const struct {
		int on, off;
		u8 line, want;
	} cases[] = {
		{0x80, 0x08, 0x08, 0x80},       /* dcd-override: DCD on, its delta off */
		{0x20, 0x02, 0x02, 0x20},       /* dsr-override */
		{0x10, 0x01, 0x01, 0x10},       /* cts-override */
		{0, 0x44, 0xff, 0xbb},          /* ri-override: RI and its trailing edge read 0 */
		{0, 0x44, 0x40, 0x00},
	};
	for (const auto &c : cases) {
		DwPort p;
		KTEST_ASSERT(t, p.regs);
		p.data.msr_mask_on = c.on;
		p.data.msr_mask_off = c.off;
		p.regs[UART_MSR] = c.line;
		KTEST_EXPECT_EQ(t, dw8250_serial_in(&p.up.port, UART_MSR), c.want);
		/* Other registers read as they are. */
		p.regs[UART_LSR] = c.line;
		KTEST_EXPECT_EQ(t, dw8250_serial_in(&p.up.port, UART_LSR), c.line);
	}
}

static void busy_detect_interrupts_are_cleared(struct ktest *t)
{
	static const struct {
		u8 iir;
		int handled, usr_reads;
	} cases[] = {
		{0x07, 1, 1}, /* busy detect the 8250 layer does not service */
		{0xc7, 1, 1}, /* with the FIFO bits */
		{0x01, 0, 0}, /* nothing pending */
		{0xc1, 0, 0},
	};
	for (const auto &c : cases) {
		DwPort p;
		KTEST_ASSERT(t, p.regs);
		p.up.port.serial_in = counting_in;
		memset(&seen, 0, sizeof(seen));
		seen.iir = c.iir;
		KTEST_EXPECT_EQ(t, dw8250_handle_irq(&p.up.port), c.handled);
		KTEST_EXPECT_EQ(t, seen.usr_reads, c.usr_reads);
		KTEST_EXPECT_EQ(t, seen.iir_reads, 1);
	}
}

static void component_registers_describe_the_fifo(struct ktest *t)
{
	static const struct {
		u32 ucv, cpr;
		u32 type, fifosize;
		u16 caps;
		bool fixed;
	} cases[] = {
		{0x3331312a, 0x00040000 | 0x10, PORT_16550A, 64, UART_CAP_FIFO | UART_CAP_AFE, true},
		{0x3331312a, 0x00100000, PORT_16550A, 256, UART_CAP_FIFO, true},
		{0x3331312a, 0x00000010, PORT_8250, 0, UART_CAP_AFE, false}, /* no FIFO field */
		{0x3331312a, 0, PORT_8250, 0, 0, false},
		{0, 0x00040010, PORT_8250, 0, 0, false}, /* no version: parameters not read */
	};
	for (const auto &c : cases) {
		DwPort p;
		KTEST_ASSERT(t, p.regs);
		p.set32(DW_UART_UCV, c.ucv);
		p.set32(DW_UART_CPR, c.cpr);
		dw8250_setup_port(&p.up.port);
		KTEST_EXPECT_EQ(t, p.up.port.type, c.type);
		KTEST_EXPECT_EQ(t, p.up.port.fifosize, c.fifosize);
		KTEST_EXPECT_EQ(t, p.up.capabilities, c.caps);
		KTEST_EXPECT_EQ(t, !!(p.up.port.flags & UPF_FIXED_TYPE), c.fixed);
	}
}

/* A clock that rounds to multiples of 1 kHz and takes any such rate. */
struct KhzClock {
	struct clk_hw hw;
	unsigned long rate;
};

static unsigned long khz_recalc(struct clk_hw *hw, unsigned long)
{
	return container_of(hw, struct KhzClock, hw)->rate;
}

static long khz_round(struct clk_hw *, unsigned long rate, unsigned long *)
{
	return (long)(rate / 1000 * 1000);
}

static int khz_set(struct clk_hw *hw, unsigned long rate, unsigned long)
{
	container_of(hw, struct KhzClock, hw)->rate = rate;
	return 0;
}

static const struct clk_ops khz_ops = {
	.recalc_rate = khz_recalc,
	.round_rate = khz_round,
	.set_rate = khz_set,
};

/* A "dw-apb-uart" platform device with registers where nothing answers, a baud clock and properties. */
struct DwPlatform {
	struct platform_device *pdev;
	struct KhzClock clock;
	struct clk_lookup *lookup;
	bool added;

	DwPlatform(bool with_regs, bool with_clock, const struct property_entry *props)
		: pdev(platform_device_alloc("dw-test-uart", 7)), lookup(nullptr), added(false)
	{
		memset(&clock, 0, sizeof(clock));
		if (with_clock) {
			struct clk_init_data init = {};
			init.name = "dw-test-baud";
			init.ops = &khz_ops;
			clock.rate = 48000000;
			clock.hw.init = &init;
			if (clk_hw_register(nullptr, &clock.hw) == 0)
				lookup = clkdev_hw_create(&clock.hw, "baudclk", "%s", "dw-test-uart.7");
		}
		if (!pdev)
			return;
		struct resource res[2] = {};
		int n = 0;
		if (with_regs) {
			res[n].start = 0xc0002000; /* address space without RAM or devices */
			res[n].end = 0xc00020ff;
			res[n].flags = IORESOURCE_MEM;
			n++;
		}
		res[n].start = res[n].end = 9;
		res[n].flags = IORESOURCE_IRQ;
		n++;
		platform_device_add_resources(pdev, res, n);
		if (props)
			platform_device_add_properties(pdev, props);
		/* Added under a name no driver binds to: the suite probes it itself. */
		added = platform_device_add(pdev) == 0;
	}
	~DwPlatform()
	{
		if (pdev) {
			devres_release_all(&pdev->dev);
			if (added)
				platform_device_unregister(pdev);
			else
				platform_device_put(pdev);
		}
		if (lookup)
			clkdev_drop(lookup);
		if (clock.hw.core)
			clk_hw_unregister(&clock.hw);
	}
};

static void dw_probe_needs_registers_and_a_clock(struct ktest *t)
{
	{
		DwPlatform d(false, true, nullptr);
		KTEST_ASSERT(t, d.pdev);
		KTEST_EXPECT_EQ(t, dw8250_probe(d.pdev), -EINVAL);
	}
	{
		DwPlatform d(true, false, nullptr); /* neither a clock nor "clock-frequency" */
		KTEST_ASSERT(t, d.pdev);
		KTEST_EXPECT_EQ(t, dw8250_probe(d.pdev), -EINVAL);
		KTEST_EXPECT(t, platform_get_drvdata(d.pdev) == nullptr);
	}
}

static void dw_probe_takes_clock_and_properties(struct ktest *t)
{
	static const u32 width4 = 4, shift2 = 2;
	const struct property_entry props[] = {
		PROPERTY_ENTRY_U32("reg-io-width", width4),
		PROPERTY_ENTRY_U32("reg-shift", shift2),
		PROPERTY_ENTRY_BOOL("ri-override"),
		{},
	};
	DwPlatform d(true, true, props);
	KTEST_ASSERT(t, d.pdev && d.added);
	KTEST_ASSERT(t, dw8250_probe(d.pdev) == 0);
	auto *data = static_cast<struct dw8250_data *>(platform_get_drvdata(d.pdev));
	KTEST_ASSERT(t, data);
	struct uart_8250_port *up = serial8250_get_port(data->line);
	KTEST_ASSERT(t, up);
	KTEST_EXPECT_EQ(t, up->port.uartclk, 48000000); /* the baud clock's rate */
	KTEST_EXPECT_EQ(t, up->port.iotype, UPIO_MEM32);
	KTEST_EXPECT_EQ(t, up->port.regshift, 2);
	KTEST_EXPECT_EQ(t, up->port.mapbase, 0xc0002000);
	KTEST_EXPECT_EQ(t, data->msr_mask_off, UART_MSR_RI | UART_MSR_TERI);
	KTEST_EXPECT_EQ(t, d.clock.hw.core->prepare_count, 1);
	KTEST_EXPECT_EQ(t, d.clock.hw.core->enable_count, 1);
	/* Whatever the line says, RI and its trailing edge read 0. */
	KTEST_EXPECT_EQ(t, up->port.serial_in(&up->port, UART_MSR) & (UART_MSR_RI | UART_MSR_TERI), 0);
	/* Not an ACPI device: no clock-changing termios hook. */
	KTEST_EXPECT(t, up->port.set_termios == nullptr);

	/* The termios hook asks the clock for 16 x the rate and takes what it got. */
	struct ktermios old = {}, tio = {};
	tio.c_cflag = BOTHER | CRTSCTS;
	tio.c_ospeed = 1234567;
	dw8250_set_termios(&up->port, &tio, &old);
	KTEST_EXPECT_EQ(t, up->port.uartclk, 1234567 * 16 / 1000 * 1000);
	KTEST_EXPECT(t, up->port.status & UPSTAT_AUTOCTS);
	KTEST_EXPECT_EQ(t, d.clock.hw.core->enable_count, 1);

	KTEST_EXPECT_EQ(t, dw8250_remove(d.pdev), 0);
	KTEST_EXPECT_EQ(t, d.clock.hw.core->enable_count, 0);
	KTEST_EXPECT_EQ(t, d.clock.hw.core->prepare_count, 0);
}

/* ACPI-described blocks get the clock-changing termios hook; APMC0D08 is a 32-bit 16550. */
static void dw_acpi_devices_get_their_quirks(struct ktest *t)
{
	static const struct {
		const char *hid;
		bool apm;
	} cases[] = {{"INT33C4", false}, {"APMC0D08", true}};
	for (const auto &c : cases) {
		DwPlatform d(true, true, nullptr);
		KTEST_ASSERT(t, d.pdev && d.added);
		struct acpi_device adev = {};
		adev.fwnode.type = FWNODE_ACPI;
		adev.hid = c.hid;
		d.pdev->dev.fwnode = &adev.fwnode;
		int rc = dw8250_probe(d.pdev);
		KTEST_EXPECT_EQ(t, rc, 0);
		if (rc == 0) {
			auto *data = static_cast<struct dw8250_data *>(platform_get_drvdata(d.pdev));
			struct uart_8250_port *up = serial8250_get_port(data->line);
			KTEST_EXPECT(t, up->port.set_termios == dw8250_set_termios);
			KTEST_EXPECT_EQ(t, data->uart_16550_compatible, c.apm);
			KTEST_EXPECT_EQ(t, up->port.iotype, c.apm ? UPIO_MEM32 : UPIO_MEM);
			KTEST_EXPECT_EQ(t, up->port.regshift, c.apm ? 2 : 0);
			/* 32-bit reads, byte writes; no busy-detect handler on the 16550-compatible one. */
			KTEST_EXPECT_EQ(t, up->port.serial_in == dw8250_serial_in, !c.apm);
			KTEST_EXPECT(t, up->port.serial_out == dw8250_serial_out);
			KTEST_EXPECT_EQ(t, up->port.handle_irq == dw8250_handle_irq, !c.apm);
			dw8250_remove(d.pdev);
		}
		d.pdev->dev.fwnode = nullptr;
	}
}

/* M/D approximates Q/F; uartclk = Q * 16 / P. */
static void mid_fractional_divider(struct ktest *t)
{
	static const struct {
		int board;
		u32 baud;
		u32 ps, mul, div, uartclk;
	} cases[] = {
		{MID_BOARD_TNG, 115200, 16, 96, 125, 29491200},     /* Q = 1843200 x 16 */
		{MID_BOARD_TNG, 3000000, 12, 15, 16, 48000000},     /* F < 16 B: prescaler F / B */
		{MID_BOARD_PNW, 9600, 16, 12288, 15625, 39321600},  /* Q = 153600 x 256 */
		{MID_BOARD_PNW, 0, 16, 12288, 15625, 39321600},     /* no rate: as 9600 */
		{MID_BOARD_PNW, 4000000, 12, 24, 25, 64000000},     /* P = 50 MHz / 4 MBd = 12 */
	};
	for (const auto &c : cases) {
		struct mid8250 mid = {};
		mid.board = &mid8250_boards[c.board];
		struct uart_8250_port up;
		memset(&up, 0, sizeof(up));
		u8 *regs = static_cast<u8 *>(kzalloc(256, GFP_KERNEL));
		KTEST_ASSERT(t, regs);
		/* An 8250 port over registers in memory, as the 8250 layer prepares one. */
		up.port.membase = regs;
		up.port.iotype = UPIO_MEM;
		up.port.type = PORT_16750;
		up.port.flags = UPF_FIXED_TYPE;
		serial8250_init_port(&up);
		serial8250_set_defaults(&up);
		up.port.private_data = &mid;
		struct ktermios tio = {};
		tio.c_cflag = BOTHER;
		tio.c_ospeed = c.baud;
		mid8250_set_termios(&up.port, &tio, nullptr);
		u32 ps, mul, div;
		memcpy(&ps, regs + INTEL_MID_UART_PS, 4);
		memcpy(&mul, regs + INTEL_MID_UART_MUL, 4);
		memcpy(&div, regs + INTEL_MID_UART_DIV, 4);
		KTEST_EXPECT_EQ(t, ps, c.ps);
		KTEST_EXPECT_EQ(t, mul, c.mul);
		KTEST_EXPECT_EQ(t, div, c.div);
		KTEST_EXPECT_EQ(t, up.port.uartclk, c.uartclk);
		kfree(regs);
	}
}

/* A second function on the fake card's bus (the DMA controller). */
static void add_to_bus(FakePciDev &card, FakePciDev &other, unsigned int devfn)
{
	other->devfn = devfn;
	other->bus = &card.f->bus;
	list_del(&other->bus_list);
	list_add_tail(&other->bus_list, &card.f->bus.devices);
}

static void mid_boards_find_their_dma(struct ktest *t)
{
	static const struct {
		u16 device;
		unsigned int devfn, dma_devfn;
		int rc;
		int rx_chan, tx_chan; /* -1: no DMA */
		bool own_bar;	      /* the DMA block sits in the UART's own BAR */
	} cases[] = {
		{0x1191, PCI_DEVFN(4, 0), PCI_DEVFN(5, 0), -ENODEV, -1, -1, false}, /* global registers, not a port */
		{0x1191, PCI_DEVFN(4, 3), PCI_DEVFN(5, 0), 0, 5, 4, false},
		{0x081C, PCI_DEVFN(4, 1), PCI_DEVFN(4, 3), 0, 3, 2, false},
		{0x19D8, PCI_DEVFN(4, 0), 0, 0, 1, 0, true}, /* Denverton: channels past 0x80 of BAR 1 */
	};
	for (const auto &c : cases) {
		FakePciDev card(0x8086, c.device);
		FakePciDev dmadev(0x8086, 0x1192);
		KTEST_ASSERT(t, card.f && dmadev.f);
		card->devfn = c.devfn;
		KTEST_ASSERT(t, card.add());
		if (c.dma_devfn)
			add_to_bus(card, dmadev, c.dma_devfn);
		card.f->mem_bar(0, 0xc0003000, 0x100);
		card.f->mem_bar(1, 0xc0004000, 0x100);
		const struct pci_device_id *id = pci_match_id(mid8250_pci_ids, card.dev());
		KTEST_ASSERT(t, id);
		unsigned int dma_refs = kref_read(&dmadev->dev.kobj.kref);
		int rc = mid8250_probe(card.dev(), id);
		KTEST_EXPECT_EQ(t, rc, c.rc);
		if (rc)
			continue;
		auto *mid = static_cast<struct mid8250 *>(pci_get_drvdata(card.dev()));
		KTEST_ASSERT(t, mid);
		struct uart_8250_port *up = serial8250_get_port(mid->line);
		KTEST_ASSERT(t, up);
		KTEST_EXPECT_EQ(t, up->port.type, PORT_16750);
		KTEST_EXPECT_EQ(t, up->port.uartclk, mid->board->base_baud * 16);
		KTEST_EXPECT(t, up->port.set_termios == mid8250_set_termios);
		if (c.rx_chan < 0) {
			KTEST_EXPECT(t, mid->dma_dev == nullptr);
			KTEST_EXPECT(t, up->dma == nullptr);
			/* The plain 8250 handler, not the DMA-aware one. */
			KTEST_EXPECT(t, up->port.handle_irq == nullptr ||
						up->port.handle_irq == serial8250_default_handle_irq);
		} else {
			KTEST_ASSERT(t, up->dma == &mid->dma);
			auto *rx = static_cast<struct hsu_dma_slave *>(mid->dma.rx_param);
			auto *tx = static_cast<struct hsu_dma_slave *>(mid->dma.tx_param);
			KTEST_EXPECT_EQ(t, rx->chan_id, c.rx_chan);
			KTEST_EXPECT_EQ(t, tx->chan_id, c.tx_chan);
			KTEST_EXPECT(t, rx->dma_dev == (c.own_bar ? &card.dev()->dev : &dmadev->dev));
			KTEST_EXPECT_EQ(t, mid->dma.rxconf.src_maxburst, 64);
			KTEST_EXPECT_EQ(t, mid->dma.txconf.dst_maxburst, 64);
			/* A DMA device found on the bus is held while the port is bound. */
			if (!c.own_bar)
				KTEST_EXPECT_EQ(t, kref_read(&dmadev->dev.kobj.kref), dma_refs + 1);
			else
				KTEST_EXPECT(t, up->port.handle_irq != nullptr &&
							up->port.handle_irq != serial8250_default_handle_irq);
		}
		mid8250_remove(card.dev());
		/* Removal gives the DMA device's reference back. */
		KTEST_EXPECT_EQ(t, kref_read(&dmadev->dev.kobj.kref), dma_refs);
	}
}

KTEST_SUITE(serial_dw_mid, KTEST_CASE(lcr_writes_are_checked_while_busy), KTEST_CASE(msr_overrides_force_bits),
	    KTEST_CASE(busy_detect_interrupts_are_cleared), KTEST_CASE(component_registers_describe_the_fifo),
	    KTEST_CASE(dw_probe_needs_registers_and_a_clock), KTEST_CASE(dw_probe_takes_clock_and_properties),
	    KTEST_CASE(dw_acpi_devices_get_their_quirks),
	    KTEST_CASE(mid_fractional_divider), KTEST_CASE(mid_boards_find_their_dma));
