/*
 * The PCI serial driver against made-up cards: the board and ID tables,
 * quirk selection, board guessing, port placement, and what the quirks'
 * init and RS-485 hooks leave in configuration space.
 */
#include <varno/ktest.h>
#include <varno/serial_8250.h>
#include <varno/serial_core.h>
#include <varno/string.h>
#include "fake_pci_ktest.h"
#include "../../drivers/tty/serial/8250/8250_pci_internal.h"

static constexpr u32 ANY = PCI_ANY_ID;

/* A template port and a record for one card, as pciserial_init_ports makes them. */
struct Placement {
	struct serial_private *priv;
	struct uart_8250_port port;

	explicit Placement(struct pci_dev *dev)
		: priv(static_cast<struct serial_private *>(kzalloc(sizeof(struct serial_private) + 32 * sizeof(int),
								       GFP_KERNEL)))
	{
		memset(&port, 0, sizeof(port));
		if (priv)
			priv->dev = dev;
	}
	~Placement() { kfree(priv); }
};

static void tables_have_their_sizes(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, pbn_count, 120);
	KTEST_EXPECT_EQ(t, pci_serial_quirks_count, 85);
	KTEST_EXPECT_EQ(t, serial_pci_tbl_count, 383);
	/* The last quirk matches everything. */
	const struct pci_serial_quirk *last = &pci_serial_quirks[pci_serial_quirks_count - 1];
	KTEST_EXPECT(t, last->vendor == ANY && last->device == ANY && last->subvendor == ANY &&
				last->subdevice == ANY && last->setup == pci_default_setup);
	/* Every table entry names a board that exists. */
	for (size_t i = 0; i < serial_pci_tbl_count; i++)
		KTEST_EXPECT(t, serial_pci_tbl[i].driver_data < pbn_count);
}

static void boards_have_their_layouts(struct ktest *t)
{
	static const struct {
		unsigned int board;
		struct pciserial_board want;
	} cases[] = {
		{pbn_default, {0, 1, 115200, 8, 0, 0}},
		{pbn_b0_bt_4_921600, {FL_BASE0 | FL_BASE_BARS, 4, 921600, 8, 0, 0}},
		{pbn_b2_8_1152000, {FL_BASE2, 8, 1152000, 8, 0, 0}},
		{pbn_b0_8_1843200_200, {FL_BASE0, 8, 1843200, 512, 0, 0}},
		{pbn_b4_bt_8_921600, {FL_BASE4, 8, 921600, 8, 0, 0}}, /* BAR 4 without own BARs */
		{pbn_panacom2, {FL_BASE2 | FL_BASE_BARS, 2, 921600, 1024, 7, 0}},
		{pbn_plx_romulus, {FL_BASE2, 4, 921600, 32, 2, 3}},
		{pbn_oxsemi, {FL_REGION_SZ_CAP, 32, 115200, 8, 0, 0}},
		{pbn_sgi_ioc3, {FL_NOIRQ, 1, 458333, 8, 0, 131448}},
		{pbn_exar_XR17V8358, {0, 16, 7812500, 1024, 0, 0}},
		{pbn_pericom_PI7C9X7958, {0, 8, 921600, 8, 0, 0}},
	};
	for (const auto &c : cases) {
		const struct pciserial_board *b = &pci_boards[c.board];
		KTEST_EXPECT_EQ(t, b->flags, c.want.flags);
		KTEST_EXPECT_EQ(t, b->num_ports, c.want.num_ports);
		KTEST_EXPECT_EQ(t, b->base_baud, c.want.base_baud);
		KTEST_EXPECT_EQ(t, b->uart_offset, c.want.uart_offset);
		KTEST_EXPECT_EQ(t, b->reg_shift, c.want.reg_shift);
		KTEST_EXPECT_EQ(t, b->first_offset, c.want.first_offset);
	}
}

/* The first matching ID entry gives the board; subsystem-specific entries come first. */
static void id_table_picks_boards(struct ktest *t)
{
	static const struct {
		u16 v, d, sv, sd;
		u32 class_;
		long board; /* -1: no match */
	} cases[] = {
		{0x13a8, 0x0152, 0x12c4, 0x0300, 0, pbn_b0_2_1843200_200},
		{0x13a8, 0x0152, 0x1234, 0x5678, 0, pbn_exar_XR17C152},
		{0x1415, 0x9501, 0x131f, 0x2050, 0, pbn_b0_4_1152000},
		{0x1415, 0x9501, 0x0000, 0x0000, 0, pbn_b0_4_115200},
		{0x103c, 0x1048, 0x103c, 0x1301, 0, pbn_b1_1_115200},
		{0x103c, 0x1048, 0x103c, 0x1049, 0, pbn_b0_5_115200},
		{0x1fd4, 0x1999, 0x1fd4, 0x0001, 0x070002, pbn_b0_bt_1_921600},
		{0x1fd4, 0x1999, 0x1fd4, 0x0001, 0x078000, -1}, /* the class has to match too */
		{0x1c29, 0x1112, 0, 0, 0, pbn_fintek_12},
		{0xabcd, 0x0001, 0, 0, 0x070002, pbn_default},  /* serial class */
		{0xabcd, 0x0001, 0, 0, 0x070300, pbn_default},  /* modem */
		{0xabcd, 0x0001, 0, 0, 0x070200, pbn_default},  /* multiport */
		{0xabcd, 0x0001, 0, 0, 0x070100, -1},           /* parallel port */
	};
	for (const auto &c : cases) {
		FakePciDev d(c.v, c.d, c.sv, c.sd, c.class_);
		KTEST_ASSERT(t, d.f);
		const struct pci_device_id *id = pci_match_id(serial_pci_tbl, d.dev());
		KTEST_EXPECT_EQ(t, id ? (long)id->driver_data : -1, c.board);
	}
}

/* The first quirk whose IDs match wins; 0xFFFFFFFF in a quirk matches any ID. */
static void quirks_are_found_by_id(struct ktest *t)
{
	static const struct {
		u16 v, d, sv, sd;
		u32 qv, qd, qsv; /* the IDs of the entry that must win */
		bool has_init;
	} cases[] = {
		{0x9710, 0x9865, 0xa000, 0x1000, 0x9710, ANY, ANY, true},  /* NetMos before the unreachable ASIX row */
		{0x1409, 0x7168, 0x1409, 0x4078, 0x1409, 0x7168, 0x1409, true},
		{0x1409, 0x7168, 0x1234, 0x4078, 0x1409, ANY, ANY, false}, /* other subsystem: setup only */
		{0x8086, 0x1960, 0xe4bf, 0x1000, 0x8086, 0x1960, 0xe4bf, true},
		{0x8086, 0x1960, 0x8086, 0x1000, ANY, ANY, ANY, false},
		{0x1093, 0xd2b0, 0, 0, 0x1093, 0xd2b0, ANY, true},         /* NI 8420 before the NI catch-all */
		{0x1093, 0x7080, 0, 0, 0x1093, ANY, ANY, true},
		{0x10b5, 0x9050, 0xd84d, 0x4055, 0x10b5, 0x9050, 0xd84d, true},
		{0x10b5, 0x9050, 0x10b5, 0x1584, ANY, ANY, ANY, false},
		{0x1c29, 0x1108, 0, 0, 0x1c29, 0x1108, ANY, true},
		{0xabcd, 0x0001, 0, 0, ANY, ANY, ANY, false},
	};
	for (const auto &c : cases) {
		FakePciDev d(c.v, c.d, c.sv, c.sd);
		KTEST_ASSERT(t, d.f);
		const struct pci_serial_quirk *q = find_quirk(d.dev());
		KTEST_ASSERT(t, q);
		KTEST_EXPECT_EQ(t, q->vendor, c.qv);
		KTEST_EXPECT_EQ(t, q->device, c.qd);
		KTEST_EXPECT_EQ(t, q->subvendor, c.qsv);
		KTEST_EXPECT_EQ(t, q->init != nullptr, c.has_init);
		KTEST_EXPECT(t, q->setup != nullptr);
	}
}

static void unknown_cards_are_guessed_from_their_bars(struct ktest *t)
{
	enum { IO8, IO32, MEM };
	struct bar {
		int kind; /* -1: none */
		resource_size_t start;
	};
	static const struct {
		u16 v, d;
		u32 class_;
		struct bar bars[6];
		int rc;
		u32 flags, ports;
	} cases[] = {
		/* One 8-byte I/O BAR, no memory: one port there. */
		{0xabcd, 1, 0x070002, {{IO8, 0x9000}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, 0, 0, 1},
		/* One 32-byte I/O BAR and one memory BAR: four ports in the I/O BAR. */
		{0xabcd, 1, 0x070002, {{MEM, 0}, {IO32, 0x9000}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, 0, 1, 4},
		/* Four consecutive 8-byte I/O BARs: a port in each. */
		{0xabcd, 1, 0x070300, {{IO8, 0x9000}, {IO8, 0x9008}, {IO8, 0x9010}, {IO8, 0x9018}, {-1, 0}, {-1, 0}},
		 0, FL_BASE_BARS | 0, 4},
		/* Two 8-byte I/O BARs with a gap: no layout to trust. */
		{0xabcd, 1, 0x070002, {{IO8, 0x9000}, {MEM, 0}, {IO8, 0x9010}, {MEM, 0}, {-1, 0}, {-1, 0}}, -ENODEV, 0, 0},
		/* Programming interface 7, a multiport class, a blacklisted device: never guessed. */
		{0xabcd, 1, 0x070007, {{IO8, 0x9000}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, -ENODEV, 0, 0},
		{0xabcd, 1, 0x070200, {{IO8, 0x9000}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, -ENODEV, 0, 0},
		{0x4348, 0x7053, 0x070002, {{IO8, 0x9000}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, -ENODEV, 0, 0},
	};
	for (const auto &c : cases) {
		FakePciDev d(c.v, c.d, 0, 0, c.class_);
		KTEST_ASSERT(t, d.f);
		for (int i = 0; i < 6; i++) {
			if (c.bars[i].kind == IO8)
				d.f->io_bar(i, c.bars[i].start, 8);
			else if (c.bars[i].kind == IO32)
				d.f->io_bar(i, c.bars[i].start, 32);
			else if (c.bars[i].kind == MEM)
				d.f->mem_bar(i, 0xc0000000 + i * 0x1000, 0x1000);
		}
		struct pciserial_board b = pci_boards[pbn_default];
		KTEST_EXPECT_EQ(t, serial_pci_guess_board(d.dev(), &b), c.rc);
		if (c.rc == 0) {
			KTEST_EXPECT_EQ(t, b.flags, c.flags);
			KTEST_EXPECT_EQ(t, b.num_ports, c.ports);
		}
	}
}

/* Where the quirk of a card puts port idx of its board (I/O BARs: iobase = BAR start + offset). */
static void ports_are_placed_per_board(struct ktest *t)
{
	static const struct {
		u16 v, d, sv, sd;
		unsigned int board;
		int idx;
		int rc;
		unsigned long iobase;
	} cases[] = {
		/* Ports one after another in the base BAR. */
		{0xabcd, 0x0010, 0, 0, pbn_b1_4_115200, 2, 0, 0x1100 + 2 * 8},
		/* _200: 512 bytes apart. */
		{0xabcd, 0x000b, 0, 0, pbn_b0_8_1152000_200, 1, 0, 0x1000 + 512},
		/* One BAR per port. */
		{0x1407, 0x0180, 0, 0, pbn_b0_bt_4_460800, 3, 0, 0x1300},
		/* A first offset. */
		{0x1c00, 0x3253, 0, 0, pbn_wch382_2, 1, 0, 0x1000 + 192 + 8},
		/* Region-capped board: a 64-byte BAR holds 8 ports, not 32. */
		{0x1415, 0x9511, 0, 0, pbn_oxsemi, 7, 0, 0x1000 + 7 * 8},
		{0x1415, 0x9511, 0, 0, pbn_oxsemi, 8, 1, 0},
		/* HP Diva 0x1282: ports 0, 2 and 4 of the UART block; above 2 from offset 0x18. */
		{0x103c, 0x1048, 0x103c, 0x1282, pbn_b0_5_115200, 1, 0, 0x1000 + 2 * 8},
		{0x103c, 0x1048, 0x103c, 0x1282, pbn_b0_5_115200, 2, 0, 0x1000 + 0x18 + 4 * 8},
		/* Titan 400L/800L: BARs 1 and 2, then BAR 4. */
		{0x14d2, 0x8080, 0, 0, pbn_b0_bt_8_921600, 1, 0, 0x1200},
		{0x14d2, 0x8080, 0, 0, pbn_b0_bt_8_921600, 3, 0, 0x1400 + 8},
		/* Timedia: two ports per BAR for the first four. */
		{0x1409, 0x7168, 0x1409, 0x4036, pbn_b0_bt_1_921600, 3, 0, 0x1100 + 8},
		{0x1409, 0x7168, 0x1409, 0x4065, pbn_b0_bt_1_921600, 5, 0, 0x1300},
		/* SIIG: one BAR per port up to 4, then 8 bytes apart in BAR 4. */
		{0x131f, 0x2050, 0, 0, pbn_b0_bt_4_921600, 5, 0, 0x1400 + 8},
		/* Omega: BAR 2, 8 bytes apart. */
		{0x10b5, 0xc001, 0, 0, pbn_omegapci, 3, 0, 0x1200 + 24},
		/* SBS XR-SIO: ports 4-7 lie 0xC00 further on; 8 has no room. */
		{0x124b, 0x0001, 0x124b, 0x0408, pbn_sbsxrsio, 5, 0, 0x1000 + 5 * 256 + 0xc00},
		{0x124b, 0x0001, 0x124b, 0x0408, pbn_sbsxrsio, 8, 1, 0},
	};
	for (const auto &c : cases) {
		FakePciDev d(c.v, c.d, c.sv, c.sd);
		KTEST_ASSERT(t, d.f);
		for (int bar = 0; bar < 6; bar++)
			d.f->io_bar(bar, 0x1000 + bar * 0x100, bar == 0 && c.board == pbn_oxsemi ? 64 : 0x100);
		Placement pl(d.dev());
		KTEST_ASSERT(t, pl.priv);
		const struct pci_serial_quirk *q = find_quirk(d.dev());
		int rc = q->setup(pl.priv, &pci_boards[c.board], &pl.port, c.idx);
		KTEST_EXPECT_EQ(t, rc, c.rc);
		if (rc == 0) {
			KTEST_EXPECT_EQ(t, pl.port.port.iobase, c.iobase);
			KTEST_EXPECT_EQ(t, pl.port.port.iotype, UPIO_PORT);
			KTEST_EXPECT_EQ(t, pl.port.port.regshift, 0);
		}
	}
}

/* Memory BARs are mapped once; the port gets the bus address and the register spacing. */
static void memory_bars_keep_their_register_shift(struct ktest *t)
{
	FakePciDev d(0x10b5, 0x106a, 0x10b5, 0x106a);
	KTEST_ASSERT(t, d.f);
	d.f->mem_bar(2, 0xc0000000, 0x1000); /* address space without RAM or devices */
	Placement pl(d.dev());
	KTEST_ASSERT(t, pl.priv);
	const struct pciserial_board *b = &pci_boards[pbn_plx_romulus];
	KTEST_EXPECT_EQ(t, pci_default_setup(pl.priv, b, &pl.port, 1), 0);
	KTEST_EXPECT_EQ(t, pl.port.port.iotype, UPIO_MEM);
	KTEST_EXPECT_EQ(t, pl.port.port.mapbase, 0xc0000000 + 3 + 32);
	KTEST_EXPECT_EQ(t, pl.port.port.regshift, 2);
	KTEST_EXPECT_EQ(t, pl.port.port.iobase, 0);
	unsigned char *first = pl.port.port.membase;
	KTEST_EXPECT(t, first != nullptr);
	KTEST_EXPECT_EQ(t, pci_default_setup(pl.priv, b, &pl.port, 2), 0);
	KTEST_EXPECT_EQ(t, pl.port.port.membase - first, 32);
	/* A BAR number beyond the six is refused. */
	FakePciDev e(0xabcd, 1);
	KTEST_ASSERT(t, e.f);
	Placement pe(e.dev());
	KTEST_ASSERT(t, pe.priv);
	struct pciserial_board wide = {FL_BASE4 | FL_BASE_BARS, 4, 115200, 8, 0, 0};
	KTEST_EXPECT_EQ(t, pci_default_setup(pe.priv, &wide, &pe.port, 2), -EINVAL);
}

/* Port counts some cards' init hooks report (0: the board's count). */
static void init_hooks_count_ports(struct ktest *t)
{
	static const struct {
		u16 v, d, sv, sd;
		u32 class_;
		int want;
	} cases[] = {
		{0x103c, 0x1048, 0x103c, 0x1282, 0, 3}, /* HP Diva */
		{0x103c, 0x1048, 0x103c, 0x104b, 0, 4},
		{0x103c, 0x1048, 0x103c, 0x1301, 0, 0},
		{0x1fd4, 0x1999, 0x1fd4, 0x4078, 0, 2}, /* Timedia by subsystem */
		{0x1fd4, 0x1999, 0x1fd4, 0x9168, 0, 8},
		{0x1fd4, 0x1999, 0x1fd4, 0x1234, 0, 0},
		{0x9710, 0x9865, 0xa000, 0x3004, 0, 0}, /* NetMos: the board's count */
		{0x9710, 0x9835, 0x1014, 0x0299, 0, 0},
		{0x9710, 0x9835, 0xa000, 0x1002, 0, 2}, /* subsystem nibble */
		{0x9710, 0x9900, 0xa000, 0x1000, 0x070002, 1},
		{0x9710, 0x9900, 0xa000, 0x3002, 0x070000, 2},
		{0x9710, 0x9900, 0xa000, 0x3000, 0x070000, -ENODEV}, /* ambiguous */
		{0x9710, 0x9904, 0xa000, 0x1001, 0x070003, -ENODEV}, /* unknown interface */
	};
	for (const auto &c : cases) {
		FakePciDev d(c.v, c.d, c.sv, c.sd, c.class_);
		KTEST_ASSERT(t, d.f);
		const struct pci_serial_quirk *q = find_quirk(d.dev());
		KTEST_ASSERT(t, q->init);
		KTEST_EXPECT_EQ(t, q->init(d.dev()), c.want);
	}
	FakePciDev nf(0x1c29, 0x1100); /* not a Fintek serial chip */
	KTEST_ASSERT(t, nf.f);
	KTEST_EXPECT_EQ(t, pci_fintek_init(nf.dev()), -EINVAL);
	/* Timedia serial+parallel cards go to the parallel-port driver. */
	FakePciDev tm(0x1409, 0x7168, 0x1409, 0x4078);
	KTEST_ASSERT(t, tm.f);
	KTEST_EXPECT_EQ(t, find_quirk(tm.dev())->probe(tm.dev()), -ENODEV);
	FakePciDev ok(0x1409, 0x7168, 0x1409, 0x4036);
	KTEST_ASSERT(t, ok.f);
	KTEST_EXPECT_EQ(t, find_quirk(ok.dev())->probe(ok.dev()), 0);
}

/* Quirks that program configuration space. */
static void init_hooks_program_config_space(struct ktest *t)
{
	/* SIIG 20x: bit 4 of byte 0x6f, and of 0x73 on the 2030/2060 families, is cleared. */
	static const struct {
		u16 d;
		u8 want6f, want73;
		int rc;
	} siig[] = {
		{0x2010, 0xef, 0xff, 0},
		{0x2031, 0xef, 0xef, 0},
		{0x2061, 0xef, 0xef, 0},
		{0x3000, 0xff, 0xff, -ENODEV},
	};
	for (const auto &c : siig) {
		FakePciDev d(0x131f, c.d);
		KTEST_ASSERT(t, d.f);
		d.f->cfg[0x6f] = 0xff;
		d.f->cfg[0x73] = 0xff;
		KTEST_EXPECT_EQ(t, find_quirk(d.dev())->init(d.dev()), c.rc);
		KTEST_EXPECT_EQ(t, d.f->cfg8(0x6f), c.want6f);
		KTEST_EXPECT_EQ(t, d.f->cfg8(0x73), c.want73);
	}

	/* Intel i960: refused while its firmware is not running (dword 0x44 at its reset value). */
	static const struct {
		u16 sd;
		u32 reg44;
		int rc;
	} i960[] = {{0x1000, 0x1000, -ENODEV}, {0x1000, 0x2000, 0}, {0x0800, 0x2000, -ENODEV}};
	for (const auto &c : i960) {
		FakePciDev d(0x8086, 0x1960, 0xe4bf, c.sd);
		KTEST_ASSERT(t, d.f);
		d.f->set32(0x44, c.reg44);
		KTEST_EXPECT_EQ(t, find_quirk(d.dev())->init(d.dev()), c.rc);
	}

	/* Fintek F81508: eight UARTs placed in the I/O windows at 0x24 (ports 0-3) and 0x20 (4-7). */
	FakePciDev f(0x1c29, 0x1108);
	KTEST_ASSERT(t, f.f);
	f.f->set32(0x24, 0xe001);
	f.f->set32(0x20, 0xe101);
	f.f->set32(0x1c, 0xe201);
	f->irq = 10;
	KTEST_EXPECT_EQ(t, pci_fintek_init(f.dev()), 8);
	for (int i = 0; i < 8; i++) {
		int c = 0x40 + 8 * i;
		u16 want = (i < 4 ? 0xe000 : 0xe100) + (i % 4) * 8;
		KTEST_EXPECT_EQ(t, f.f->cfg8(c), 0x01);
		KTEST_EXPECT_EQ(t, f.f->cfg8(c + 1), 0x33);
		KTEST_EXPECT_EQ(t, f.f->cfg16(c + 4), want);
		KTEST_EXPECT_EQ(t, f.f->cfg8(c + 6), 10);
		KTEST_EXPECT_EQ(t, f.f->cfg8(c + 7), 0x01); /* RS-232 */
	}
	KTEST_EXPECT_EQ(t, f.f->cfg8(0x40 + 8 * 8), 0); /* no ninth port */

	/* Its placement reads the address back from configuration space. */
	Placement pl(f.dev());
	KTEST_ASSERT(t, pl.priv);
	KTEST_EXPECT_EQ(t, find_quirk(f.dev())->setup(pl.priv, &pci_boards[pbn_fintek_8], &pl.port, 5), 0);
	KTEST_EXPECT_EQ(t, pl.port.port.iobase, 0xe108);
	KTEST_EXPECT_EQ(t, pl.port.port.iotype, UPIO_PORT);
	KTEST_ASSERT(t, pl.port.port.private_data);
	KTEST_EXPECT_EQ(t, *static_cast<u8 *>(pl.port.port.private_data), 5);
}

static void fintek_rs485_settings_reach_config_space(struct ktest *t)
{
	static const struct {
		u32 flags, before, after;
		u8 old;   /* byte c + 7 before */
		u8 want;  /* and after */
		u32 stored_flags;
	} cases[] = {
		/* RTS high while sending: hardware control on, not inverted. */
		{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 10, 20, 0x21, 0x11, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND},
		/* RTS low while sending: inverted; bits other than enable and RTS-on-send dropped. */
		{SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 0, 0, 0x01, 0x31, SER_RS485_ENABLED},
		/* Off: both bits cleared and the setting zeroed. */
		{SER_RS485_RTS_ON_SEND, 5, 5, 0x31, 0x01, 0},
	};
	for (const auto &c : cases) {
		FakePciDev d(0x1c29, 0x1104);
		KTEST_ASSERT(t, d.f);
		u8 index = 2;
		d.f->cfg[0x40 + 8 * index + 7] = c.old;
		struct uart_8250_port up;
		memset(&up, 0, sizeof(up));
		up.port.dev = &d->dev;
		up.port.private_data = &index;
		struct serial_rs485 rs = {};
		rs.flags = c.flags;
		rs.delay_rts_before_send = c.before;
		rs.delay_rts_after_send = c.after;
		rs.padding[0] = 7;
		KTEST_EXPECT_EQ(t, pci_fintek_rs485_config(&up.port, &rs), 0);
		KTEST_EXPECT_EQ(t, d.f->cfg8(0x40 + 8 * index + 7), c.want);
		KTEST_EXPECT_EQ(t, up.port.rs485.flags, c.stored_flags);
		KTEST_EXPECT_EQ(t, up.port.rs485.delay_rts_before_send, 0);
		KTEST_EXPECT_EQ(t, up.port.rs485.delay_rts_after_send, 0);
		KTEST_EXPECT_EQ(t, up.port.rs485.padding[0], 0);
	}
}

/* Binding fails before any port is registered: bad board, refused card, unguessable class match. */
static void binding_refuses_bad_cards(struct ktest *t)
{
	FakePciDev a(0xabcd, 1, 0, 0, 0x070002);
	KTEST_ASSERT(t, a.f);
	struct pci_device_id bad = {0xabcd, 1, ANY, ANY, 0, 0, pbn_count};
	KTEST_EXPECT_EQ(t, pciserial_init_one(a.dev(), &bad), -EINVAL);

	FakePciDev b(0x1409, 0x7168, 0x1409, 0x4075);
	KTEST_ASSERT(t, b.f);
	const struct pci_device_id *id = pci_match_id(serial_pci_tbl, b.dev());
	KTEST_ASSERT(t, id);
	KTEST_EXPECT_EQ(t, pciserial_init_one(b.dev(), id), -ENODEV);
	KTEST_EXPECT(t, !pci_get_drvdata(b.dev()));

	FakePciDev c(0x4348, 0x7053, 0, 0, 0x070002); /* blacklisted */
	KTEST_ASSERT(t, c.f);
	c.f->io_bar(0, 0x9000, 8);
	id = pci_match_id(serial_pci_tbl, c.dev());
	KTEST_ASSERT(t, id && id->driver_data == pbn_default);
	KTEST_EXPECT_EQ(t, pciserial_init_one(c.dev(), id), -ENODEV);
	KTEST_EXPECT(t, !pci_get_drvdata(c.dev()));
}

/*
 * A whole life of a bound card: a Fintek F81504 whose four UARTs sit at I/O
 * addresses nothing answers at; lines registered, kept over suspend and
 * resume (which programs the card again), renewed by error recovery, and
 * all gone at unbind. UARTs that are not there are not detected, and the
 * 8250 core hands each the same free line in turn, so only the last port
 * stays on it.
 */
static void a_bound_card_lives_and_goes(struct ktest *t)
{
	FakePciDev d(0x1c29, 0x1104);
	KTEST_ASSERT(t, d.f && d.add());
	d.f->set32(0x24, 0x9a01); /* ports 0-3 at 0x9a00 */
	const struct pci_device_id *id = pci_match_id(serial_pci_tbl, d.dev());
	KTEST_ASSERT(t, id && id->driver_data == pbn_fintek_4);
	KTEST_ASSERT(t, pciserial_init_one(d.dev(), id) == 0);
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(d.dev()));
	KTEST_ASSERT(t, priv);
	KTEST_EXPECT_EQ(t, priv->nr, 4);
	KTEST_EXPECT(t, priv->board == &pci_boards[pbn_fintek_4]);
	KTEST_EXPECT(t, pci_is_enabled(d.dev()));
	int lines[4];
	for (int i = 0; i < 4; i++) {
		lines[i] = priv->line[i];
		KTEST_ASSERT(t, lines[i] >= 0);
	}
	struct uart_8250_port *last = serial8250_get_port(lines[3]);
	KTEST_EXPECT_EQ(t, last->port.iobase, 0x9a18);
	KTEST_EXPECT_EQ(t, last->port.uartclk, 115200 * 16);
	KTEST_EXPECT_EQ(t, last->port.irq, 11);
	KTEST_EXPECT(t, last->port.rs485_config == pci_fintek_rs485_config);
	KTEST_ASSERT(t, last->port.private_data);
	KTEST_EXPECT_EQ(t, *static_cast<u8 *>(last->port.private_data), 3);

	/* Resume programs the card again and puts back the line's RS-485 setting. */
	last->port.rs485.flags = SER_RS485_ENABLED;
	d.f->cfg[0x40 + 8 * 3 + 7] = 0x01;
	d.f->cfg[0x40 + 8 * 2 + 1] = 0;
	KTEST_EXPECT_EQ(t, pciserial_suspend_one(&d->dev), 0);
	KTEST_EXPECT_EQ(t, pciserial_resume_one(&d->dev), 0);
	KTEST_EXPECT_EQ(t, d.f->cfg8(0x40 + 8 * 2 + 1), 0x33);
	KTEST_EXPECT_EQ(t, d.f->cfg8(0x40 + 8 * 3 + 7), 0x31);
	KTEST_EXPECT(t, pci_get_drvdata(d.dev()) == priv);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, priv->line[i], lines[i]);

	/* Error recovery: the ports go, the slot comes back, the ports are made again. */
	KTEST_EXPECT_EQ(t, serial8250_io_error_detected(d.dev(), pci_channel_io_perm_failure),
			PCI_ERS_RESULT_DISCONNECT);
	KTEST_EXPECT_EQ(t, serial8250_io_error_detected(d.dev(), pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
	for (unsigned int i = 0; i < priv->nr; i++)
		KTEST_EXPECT_EQ(t, priv->line[i], -1);
	/* Meanwhile a port of no PCI card takes a freed line: the card's set-up must not treat it as its own. */
	struct uart_8250_port other;
	memset(&other, 0, sizeof(other));
	other.port.iobase = 0x9a40;
	other.port.iotype = UPIO_PORT;
	other.port.uartclk = 1843200;
	other.port.flags = UPF_SKIP_TEST;
	int other_line = serial8250_register_8250_port(&other);
	KTEST_EXPECT(t, other_line >= 0);
	KTEST_EXPECT_EQ(t, serial8250_io_slot_reset(d.dev()), PCI_ERS_RESULT_RECOVERED);
	KTEST_EXPECT(t, pci_is_enabled(d.dev()));
	serial8250_io_resume(d.dev());
	/* No UART answers there either, so the card's ports may have taken the line over in turn. */
	if (other_line >= 0 && serial8250_get_port(other_line)->port.iobase == 0x9a40)
		serial8250_unregister_port(other_line);
	auto *fresh = static_cast<struct serial_private *>(pci_get_drvdata(d.dev()));
	KTEST_ASSERT(t, fresh);
	KTEST_EXPECT_EQ(t, fresh->nr, 4);
	for (unsigned int i = 0; i < fresh->nr; i++)
		KTEST_EXPECT(t, fresh->line[i] >= 0);
	KTEST_EXPECT_EQ(t, serial8250_get_port(fresh->line[3])->port.iobase, 0x9a18);

	pciserial_remove_one(d.dev());
	KTEST_EXPECT(t, pci_get_drvdata(d.dev()) == nullptr);
	/* The line is free again: the address registers anew. */
	struct uart_8250_port up;
	memset(&up, 0, sizeof(up));
	up.port.iobase = 0x9a18;
	up.port.iotype = UPIO_PORT;
	up.port.uartclk = 1843200;
	up.port.flags = UPF_SKIP_TEST;
	int line = serial8250_register_8250_port(&up);
	KTEST_EXPECT(t, line >= 0);
	if (line >= 0)
		serial8250_unregister_port(line);
}

KTEST_SUITE(serial_pci, KTEST_CASE(tables_have_their_sizes), KTEST_CASE(boards_have_their_layouts),
	    KTEST_CASE(id_table_picks_boards), KTEST_CASE(quirks_are_found_by_id),
	    KTEST_CASE(unknown_cards_are_guessed_from_their_bars), KTEST_CASE(ports_are_placed_per_board),
	    KTEST_CASE(memory_bars_keep_their_register_shift), KTEST_CASE(init_hooks_count_ports),
	    KTEST_CASE(init_hooks_program_config_space), KTEST_CASE(fintek_rs485_settings_reach_config_space),
	    KTEST_CASE(binding_refuses_bad_cards), KTEST_CASE(a_bound_card_lives_and_goes));
