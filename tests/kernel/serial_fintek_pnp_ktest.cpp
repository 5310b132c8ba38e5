/*
 * Fintek SuperIO detection over a model of the chip's configuration ports,
 * its RS-485 programming, and PnP serial devices of our own making.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/irq.h>
#include <varno/ioport.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "../../drivers/tty/serial/8250/8250_fintek_internal.h"
#include "../../drivers/tty/serial/8250/8250_pnp_internal.h"

/* One Fintek chip behind a configuration port: locked until its key is written twice. */
struct FakeSio {
	u16 base;
	u8 key;
	u16 chip_id;
	u8 vendor1, vendor2;
	int keys_seen;
	bool unlocked;
	u8 index, ldn;
	u8 global[0x30];
	u8 ldn_regs[4][256];
};

static FakeSio *sio;

static u8 fake_inb(u16 port)
{
	if (!sio || port != sio->base + 1 || !sio->unlocked)
		return 0xff;
	if (sio->index == 0x07)
		return sio->ldn;
	if (sio->index < 0x30)
		return sio->global[sio->index];
	return sio->ldn_regs[sio->ldn & 3][sio->index];
}

static void fake_outb(u8 val, u16 port)
{
	if (!sio)
		return;
	if (port == sio->base) {
		if (val == 0xaa) {
			sio->unlocked = false;
			sio->keys_seen = 0;
		} else if (!sio->unlocked) {
			sio->keys_seen = val == sio->key ? sio->keys_seen + 1 : 0;
			sio->unlocked = sio->keys_seen == 2;
		} else {
			sio->index = val;
		}
	} else if (port == sio->base + 1 && sio->unlocked) {
		if (sio->index == 0x07)
			sio->ldn = val;
		else if (sio->index < 0x30)
			sio->global[sio->index] = val;
		else
			sio->ldn_regs[sio->ldn & 3][sio->index] = val;
	}
}

static const struct fintek_sio_ops fake_sio_ops = {fake_inb, fake_outb};

/* Installs a chip and the fake accessors for one case; the real ones come back after. */
struct SioFixture {
	FakeSio chip;
	struct device *dev;

	SioFixture(u16 base, u8 key, u16 chip_id, u8 ldn, u16 ldn_iobase)
		: dev(static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL)))
	{
		memset(&chip, 0, sizeof(chip));
		chip.base = base;
		chip.key = key;
		chip.global[0x20] = chip_id & 0xff;
		chip.global[0x21] = chip_id >> 8;
		chip.global[0x23] = 0x19;
		chip.global[0x24] = 0x34;
		for (int i = 0; i < 4; i++) {
			chip.ldn_regs[i][0x60] = 0x03;
			chip.ldn_regs[i][0x61] = 0xf8 - 0x10 * i; /* 0x3f8, 0x3e8, ... */
			chip.ldn_regs[i][0x70] = 0x41;
		}
		chip.ldn_regs[ldn][0x60] = ldn_iobase >> 8;
		chip.ldn_regs[ldn][0x61] = ldn_iobase & 0xff;
		sio = &chip;
		fintek_sio = &fake_sio_ops;
		if (dev) {
			dev->init_name = "fintek-test";
			device_initialize(dev);
		}
	}
	~SioFixture()
	{
		fintek_sio = &fintek_sio_hw;
		sio = nullptr;
		if (dev) {
			devres_release_all(dev);
			kfree(dev);
		}
	}
};

static void init_port(struct uart_8250_port *up, struct device *dev, unsigned long iobase)
{
	memset(up, 0, sizeof(*up));
	up->port.iobase = iobase;
	up->port.iotype = UPIO_PORT;
	up->port.irq = 3;
	up->port.dev = dev;
}

/* The configuration ports are free again after every sequence. */
static bool config_ports_free(u16 base)
{
	struct resource *r = __request_region(&ioport_resource, base, 2, "fintek-test", 0);
	if (!r)
		return false;
	__release_region(&ioport_resource, base, 2);
	return true;
}

static void fintek_chips_are_found_by_port_address(struct ktest *t)
{
	static const struct {
		u16 base;
		u8 key;
		u16 chip_id;
		u8 ldn;
		unsigned long port_iobase;
		int rc;
	} cases[] = {
		{0x4e, 0x87, 0x1602, 2, 0x2f8, 0},
		{0x2e, 0x67, 0x0501, 0, 0x2f8, 0},
		{0x4e, 0x77, 0x1234, 2, 0x2f8, -ENODEV}, /* not a Fintek chip */
		{0x4e, 0x87, 0x1602, 2, 0x2e8, -ENODEV}, /* the chip does not own the port */
		{0x4e, 0x55, 0x1602, 2, 0x2f8, -ENODEV}, /* a key we do not know */
	};
	struct irq_data *irqd = irq_get_irq_data(3);
	bool level = irqd && irqd_is_level_type(irqd);
	for (const auto &c : cases) {
		SioFixture f(c.base, c.key, c.chip_id, c.ldn, 0x2f8);
		KTEST_ASSERT(t, f.dev);
		struct uart_8250_port up;
		init_port(&up, f.dev, c.port_iobase);
		KTEST_EXPECT_EQ(t, fintek_8250_probe(&up), c.rc);
		KTEST_EXPECT(t, !f.chip.unlocked);
		KTEST_EXPECT(t, config_ports_free(c.base));
		if (c.rc) {
			KTEST_EXPECT(t, up.port.private_data == nullptr);
			KTEST_EXPECT(t, up.port.rs485_config == nullptr);
			continue;
		}
		auto *pd = static_cast<struct fintek_8250 *>(up.port.private_data);
		KTEST_ASSERT(t, pd);
		KTEST_EXPECT_EQ(t, pd->base_port, c.base);
		KTEST_EXPECT_EQ(t, pd->index, c.ldn);
		KTEST_EXPECT_EQ(t, pd->key, c.key);
		KTEST_EXPECT(t, up.port.rs485_config == fintek_8250_rs485_config);
		/* Interrupt mode: shareable, and edge/high unless the line is level-triggered. */
		KTEST_EXPECT_EQ(t, f.chip.ldn_regs[c.ldn][0x70], 0x01 | 0x10 | (level ? 0 : 0x20));
	}
}

static void fintek_rs485_requests_program_the_chip(struct ktest *t)
{
	static const struct {
		u32 flags, before, after;
		u32 want_flags, want_before, want_after;
		u8 control;
	} cases[] = {
		/* RTS the same while sending and after: RS-485 cannot be done. */
		{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND, 0, 0,
		 SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND, 0, 0, 0x20},
		/* Delays become 1 (on) or 0. */
		{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 50, 0, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 1, 0,
		 0x10 | 0x20 | 0x04},
		{SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX, 0, 7,
		 SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 0, 1, 0x10 | 0x08},
		/* Off: the whole setting is cleared. */
		{SER_RS485_RTS_ON_SEND, 3, 3, 0, 0, 0, 0x00},
	};
	for (const auto &c : cases) {
		SioFixture f(0x4e, 0xa0, 0x1602, 1, 0x2f8);
		KTEST_ASSERT(t, f.dev);
		struct uart_8250_port up;
		init_port(&up, f.dev, 0x2f8);
		KTEST_ASSERT(t, fintek_8250_probe(&up) == 0);
		f.chip.ldn_regs[1][0xf0] = 0xff;
		struct serial_rs485 rs = {};
		rs.flags = c.flags;
		rs.delay_rts_before_send = c.before;
		rs.delay_rts_after_send = c.after;
		rs.padding[4] = 9;
		KTEST_EXPECT_EQ(t, fintek_8250_rs485_config(&up.port, &rs), 0);
		KTEST_EXPECT_EQ(t, up.port.rs485.flags, c.want_flags);
		KTEST_EXPECT_EQ(t, up.port.rs485.delay_rts_before_send, c.want_before);
		KTEST_EXPECT_EQ(t, up.port.rs485.delay_rts_after_send, c.want_after);
		KTEST_EXPECT_EQ(t, up.port.rs485.padding[4], 0);
		KTEST_EXPECT_EQ(t, f.chip.ldn_regs[1][0xf0], c.control);
		KTEST_EXPECT(t, !f.chip.unlocked);
	}
	/* A port that was never found on a chip has nothing to program. */
	struct uart_8250_port up;
	init_port(&up, nullptr, 0x2f8);
	struct serial_rs485 rs = {};
	rs.flags = SER_RS485_ENABLED;
	KTEST_EXPECT_EQ(t, fintek_8250_rs485_config(&up.port, &rs), -EINVAL);
}

/* A PnP device of our own making with an I/O port, an interrupt and placement options. */
struct FakePnp {
	struct pnp_dev *pdev;
	struct pnp_card card;

	FakePnp(const char *id, const char *name, const char *card_name)
		: pdev(static_cast<struct pnp_dev *>(kzalloc(sizeof(struct pnp_dev), GFP_KERNEL)))
	{
		memset(&card, 0, sizeof(card));
		strscpy(card.name, card_name, sizeof(card.name));
		if (!pdev)
			return;
		strscpy(pdev->id, id, sizeof(pdev->id));
		strscpy(pdev->name, name, sizeof(pdev->name));
		pdev->card = &card;
		device_initialize(&pdev->dev);
		dev_set_name(&pdev->dev, "00:0%c", id[6]);
	}
	~FakePnp()
	{
		if (pdev) {
			devres_release_all(&pdev->dev);
			kfree(pdev);
		}
	}
	void io(int n, resource_size_t start)
	{
		pdev->port[n].start = start;
		pdev->port[n].end = start + 7;
		pdev->port[n].flags = IORESOURCE_IO;
	}
	void irq(unsigned int nr, unsigned long flags)
	{
		pdev->irq[0].start = pdev->irq[0].end = nr;
		pdev->irq[0].flags = IORESOURCE_IRQ | flags;
	}
	void option(resource_size_t min, resource_size_t max)
	{
		for (auto &o : pdev->options)
			if (!o.size) {
				o = {min, max, 8, 8};
				return;
			}
	}
};

static void pnp_ids_match_with_wildcards(struct ktest *t)
{
	static const struct {
		const char *id;
		const char *want; /* the table entry; null: none */
		unsigned long data;
	} cases[] = {
		{"PNP0501", "PNP0501", 0},
		{"pnp0501", "PNP0501", 0},     /* letters compare without case */
		{"WACF123", "WACFXXX", 0},
		{"PNPC10A", "PNPC10A", 0},
		{"PNPC200", "PNPCXXX", 0x3000}, /* unknown: must look like a modem */
		{"PNPD123", "PNPDXXX", 0x3000},
		{"WEC1022", "WEC1022", 0x0800}, /* infrared */
		{"IXDC801", "IXDC801", 0},
		{"IQDC801", nullptr, 0},        /* the vendor's X is a letter, not a wildcard */
		{"ABC1234", nullptr, 0},
	};
	for (const auto &c : cases) {
		FakePnp f(c.id, "", "");
		KTEST_ASSERT(t, f.pdev);
		const struct pnp_device_id *id = pnp_match_id(pnp_dev_table, f.pdev);
		if (!c.want) {
			KTEST_EXPECT(t, id == nullptr);
			continue;
		}
		KTEST_ASSERT(t, id);
		KTEST_EXPECT_STREQ(t, reinterpret_cast<const char *>(id->id), c.want);
		KTEST_EXPECT_EQ(t, id->driver_data, c.data);
	}
}

/* Unknown devices are modems only by their name and a COM-port placement. */
static void unknown_pnp_devices_must_look_like_modems(struct ktest *t)
{
	static const struct {
		const char *name, *card;
		resource_size_t min, max; /* placement option; 0: none */
		int rc;
	} cases[] = {
		{"Generic 56K data/fax", "", 0x2f8, 0x2f8, 0},
		{"Voice device", "US Robotics Modem", 0x3e8, 0x3e8, 0},   /* the card's name counts */
		{"Sound blaster", "Creative", 0x2f8, 0x2f8, -ENODEV},    /* no modem word */
		{"FAX machine", "", 0x220, 0x240, -ENODEV},              /* not at a COM address */
		{"V.90 MODEM", "", 0x200, 0x3ff, 0},                     /* a range holding 0x2f8 */
		{"modem", "", 0, 0, -ENODEV},
	};
	for (const auto &c : cases) {
		FakePnp f("PNPC999", c.name, c.card);
		KTEST_ASSERT(t, f.pdev);
		if (c.min)
			f.option(c.min, c.max);
		KTEST_EXPECT_EQ(t, serial_pnp_guess_board(f.pdev), c.rc);
	}
}

static void pnp_probe_refuses_what_it_cannot_use(struct ktest *t)
{
	/* No address at all. */
	FakePnp none("PNP0501", "COM", "");
	KTEST_ASSERT(t, none.pdev);
	none.irq(4, 0);
	KTEST_EXPECT_EQ(t, serial_pnp_probe(none.pdev, pnp_match_id(pnp_dev_table, none.pdev)), -ENODEV);
	KTEST_EXPECT(t, pnp_get_drvdata(none.pdev) == nullptr);

	/* An unknown device without a modem's name. */
	FakePnp odd("PNPC999", "Joystick", "");
	KTEST_ASSERT(t, odd.pdev);
	odd.io(0, 0x2f8);
	KTEST_EXPECT_EQ(t, serial_pnp_probe(odd.pdev, pnp_match_id(pnp_dev_table, odd.pdev)), -ENODEV);

	/* An infrared port is described but never becomes a terminal. */
	FakePnp cir("WEC1022", "CIR", "");
	KTEST_ASSERT(t, cir.pdev);
	cir.io(2, 0x9100);
	cir.irq(10, 0);
	KTEST_EXPECT_EQ(t, serial_pnp_probe(cir.pdev, pnp_match_id(pnp_dev_table, cir.pdev)), -ENODEV);
	KTEST_EXPECT(t, pnp_get_drvdata(cir.pdev) == nullptr);
	/* The 8250 core keeps such a port out of use; give its line back for the suites after us. */
	for (int line = 0; line < 32; line++) {
		struct uart_8250_port *up = serial8250_get_port(line);
		if (up->port.iobase == 0x9100 && up->port.type == PORT_8250_CIR) {
			serial8250_unregister_port(line);
			break;
		}
	}

	/* Suspend and resume of a device that has no line. */
	KTEST_EXPECT_EQ(t, serial_pnp_suspend(odd.pdev, PMSG_SUSPEND), -ENODEV);
	KTEST_EXPECT_EQ(t, serial_pnp_resume(odd.pdev), -ENODEV);
}

/* A serial port at an address no legacy line holds becomes a line of its own, and goes at removal. */
static void pnp_ports_become_lines(struct ktest *t)
{
	FakePnp f("PNP0501", "Communications Port", "");
	KTEST_ASSERT(t, f.pdev);
	KTEST_ASSERT(t, device_add(&f.pdev->dev) == 0);
	f.io(0, 0x9b00);
	f.irq(5, IORESOURCE_IRQ_SHAREABLE);
	KTEST_ASSERT(t, serial_pnp_probe(f.pdev, pnp_match_id(pnp_dev_table, f.pdev)) == 0);
	long line = reinterpret_cast<long>(pnp_get_drvdata(f.pdev)) - 1;
	KTEST_ASSERT(t, line >= 0);
	struct uart_8250_port *up = serial8250_get_port(line);
	KTEST_EXPECT_EQ(t, up->port.iobase, 0x9b00);
	KTEST_EXPECT_EQ(t, up->port.irq, 5);
	KTEST_EXPECT_EQ(t, up->port.uartclk, 1843200);
	KTEST_EXPECT(t, up->port.flags & UPF_SHARE_IRQ);
	KTEST_EXPECT(t, !(f.pdev->capabilities & PNP_CONSOLE));
	KTEST_EXPECT_EQ(t, serial_pnp_suspend(f.pdev, PMSG_SUSPEND), 0);
	KTEST_EXPECT_EQ(t, serial_pnp_resume(f.pdev), 0);
	serial_pnp_remove(f.pdev);
	/* The line is free: the same address registers again. */
	struct uart_8250_port again;
	memset(&again, 0, sizeof(again));
	again.port.iobase = 0x9b00;
	again.port.iotype = UPIO_PORT;
	again.port.uartclk = 1843200;
	int l2 = serial8250_register_8250_port(&again);
	KTEST_EXPECT(t, l2 >= 0);
	if (l2 >= 0)
		serial8250_unregister_port(l2);
	device_del(&f.pdev->dev);
}

KTEST_SUITE(serial_fintek_pnp, KTEST_CASE(fintek_chips_are_found_by_port_address),
	    KTEST_CASE(fintek_rs485_requests_program_the_chip), KTEST_CASE(pnp_ids_match_with_wildcards),
	    KTEST_CASE(unknown_pnp_devices_must_look_like_modems), KTEST_CASE(pnp_probe_refuses_what_it_cannot_use),
	    KTEST_CASE(pnp_ports_become_lines));
