/*
 * The MP configuration table over crafted low memory: finding the floating
 * pointer, refusing broken tables, feeding processors, buses, IO-APICs and
 * interrupt sources to the registries, the default configurations and the
 * rewrite of interrupt routes ("update_mptable").
 */
#include "mp_env.h"
#include "ioapic_env.h"
#include "common/kmalloc_host.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include "host_unprefix.h"

extern "C" {
extern struct mpf_intel *mpf_found;
extern int alloc_mptable;
extern unsigned long mpc_new_length;
extern unsigned long mpc_new_phys;
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t POINTER = 0xF5BA0, TABLE = 0xF5BB0;
constexpr uint32_t IOAPIC_ADDR = 0xFEC00000;

template <typename T> void put(Bytes &b, T v)
{
	const uint8_t *p = (const uint8_t *)&v;
	b.insert(b.end(), p, p + sizeof(T));
}

uint8_t sum(const uint8_t *p, size_t n)
{
	uint8_t s = 0;
	while (n--)
		s = (uint8_t)(s + *p++);
	return s;
}

Bytes cpu(uint8_t id, uint8_t flags = CPU_ENABLED, uint8_t ver = 0x14)
{
	Bytes e{ MP_PROCESSOR, id, ver, flags };
	put<uint32_t>(e, 0x600);
	put<uint32_t>(e, 0);
	e.resize(20, 0);
	return e;
}

Bytes bus(uint8_t id, const char *type)
{
	Bytes e{ MP_BUS, id };
	std::string t(type);
	t.resize(6, ' ');
	e.insert(e.end(), t.begin(), t.end());
	return e;
}

Bytes ioapic(uint8_t id, uint32_t addr, uint8_t flags = MPC_APIC_USABLE)
{
	Bytes e{ MP_IOAPIC, id, 0x11, flags };
	put(e, addr);
	return e;
}

Bytes intsrc(uint8_t bus_id, uint8_t irq, uint8_t pin, uint16_t flags = 0, uint8_t type = mp_INT,
	     uint8_t entry = MP_INTSRC)
{
	Bytes e{ entry, type };
	put(e, flags);
	Bytes rest{ bus_id, irq, 0, pin };
	e.insert(e.end(), rest.begin(), rest.end());
	return e;
}

struct Table {
	std::vector<Bytes> entries;
	std::string sig = "PCMP";
	uint8_t spec = 4;
	uint32_t lapic = 0xFEE00000;
	int count = -1;        /* entry count field; -1: the real count */
	int length = -1;       /* base table length; -1: the real length */
	int checksum_off = 0;  /* added to the correct checksum */
};

Bytes build(const Table &t)
{
	Bytes b(t.sig.begin(), t.sig.end());
	put<uint16_t>(b, 0);
	b.push_back(t.spec);
	b.push_back(0);
	const char oem[9] = "VARNOOEM", prod[13] = "PRODUCT-ID12";
	b.insert(b.end(), oem, oem + 8);
	b.insert(b.end(), prod, prod + 12);
	put<uint32_t>(b, 0);
	put<uint16_t>(b, 0);
	put<uint16_t>(b, (uint16_t)(t.count >= 0 ? t.count : (int)t.entries.size()));
	put(b, t.lapic);
	put<uint32_t>(b, 0);
	for (const Bytes &e : t.entries)
		b.insert(b.end(), e.begin(), e.end());
	uint16_t len = (uint16_t)(t.length >= 0 ? t.length : (int)b.size());
	memcpy(&b[4], &len, 2);
	b[7] = (uint8_t)(0 - sum(b.data(), std::min<size_t>(len, b.size())) + t.checksum_off);
	return b;
}

void put_at(uint64_t pa, const Bytes &b)
{
	memcpy(low_mem() + pa, b.data(), b.size());
}

struct Pointer {
	uint32_t physptr = TABLE;
	uint8_t length = 1;
	uint8_t spec = 4;
	uint8_t feature1 = 0;
	int checksum_off = 0;
};

void put_pointer(uint64_t pa, const Pointer &p)
{
	Bytes b{ '_', 'M', 'P', '_' };
	put(b, p.physptr);
	b.push_back(p.length);
	b.push_back(p.spec);
	b.push_back(0);
	b.push_back(p.feature1);
	b.resize(16, 0);
	b[10] = (uint8_t)(0 - sum(b.data(), 16) + p.checksum_off);
	put_at(pa, b);
}

bool logged(const std::string &text)
{
	for (const std::string &l : host_log_texts())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

std::string log_dump()
{
	std::string s;
	for (const std::string &l : host_log_texts())
		s += l + "\n";
	return s;
}

class MpTest : public ::testing::Test {
protected:
	void SetUp() override { fresh(); }

	/* Clean memory, registries and log, with QEMU's IO-APIC (hardware ID 0, 24 pins). */
	static void fresh()
	{
		mp_env_reset();
		kmalloc_host_reset();
		host_log_reset();
		host_ioapic::add(IOAPIC_ADDR, 0, 0x20, 24);
	}

	/* Firmware with this table behind a pointer in the BIOS area, scanned and read. */
	void boot(const Table &t, unsigned int early = 0)
	{
		put_pointer(POINTER, Pointer{});
		put_at(TABLE, build(t));
		default_find_smp_config();
		default_get_smp_config(early);
	}

	static Table qemu_like()
	{
		Table t;
		t.entries = { cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR), cpu(1), cpu(2, 0),
			      bus(0, "PCI"), bus(1, "ISA"), ioapic(0, IOAPIC_ADDR),
			      intsrc(0, 0x2c, 11, 0x0f), intsrc(1, 0, 2), intsrc(1, 1, 1),
			      intsrc(1, 0, 0, 0, mp_ExtINT, MP_LINTSRC) };
		return t;
	}
};

TEST_F(MpTest, GoodTableRegistersEverything)
{
	apic_verbosity = APIC_VERBOSE;
	Table t = qemu_like();
	t.entries.push_back(bus(2, "XYZ"));
	t.entries.push_back(ioapic(5, 0xFEC10000, 0)); /* not usable */
	boot(t);

	EXPECT_TRUE(logged("Scan for SMP in [mem 0x00000000-0x000003ff]"));
	EXPECT_TRUE(logged("found SMP MP-table at [mem 0x000f5ba0-0x000f5baf] mapped at"));
	EXPECT_TRUE(logged("Intel MultiProcessor Specification v1.4"));
	EXPECT_TRUE(logged("MPTABLE: OEM ID: VARNOOEM"));
	EXPECT_TRUE(logged("MPTABLE: Product ID: PRODUCT-ID12"));
	EXPECT_TRUE(logged("MPTABLE: APIC at: 0xFEE00000"));
	EXPECT_TRUE(logged("Processor #0 (Bootup-CPU)")) << log_dump();
	EXPECT_TRUE(logged("Processor #1"));
	EXPECT_FALSE(logged("Processor #2"));
	EXPECT_TRUE(logged("Bus #0 is PCI   "));
	EXPECT_TRUE(logged("Unknown bustype XYZ    - ignoring"));
	EXPECT_TRUE(logged("Int: type 0, pol 3, trig 3, bus 00, IRQ 2c, APIC ID 0, APIC INT 0b"));
	EXPECT_TRUE(logged("Lint: type 3, pol 0, trig 0, bus 01, IRQ 00, APIC ID 0, APIC LINT 00"));
	EXPECT_TRUE(logged("Processors: 2"));
	EXPECT_FALSE(logged("BIOS bug"));

	EXPECT_EQ(smp_found_config, 1);
	EXPECT_EQ(mp_env().processors, (std::vector<std::pair<int, int>>{ { 0, 0x14 }, { 1, 0x14 } }));
	EXPECT_EQ(disabled_cpus, 1u);
	EXPECT_EQ(boot_cpu_physical_apicid, 0u);
	EXPECT_EQ(mp_env().lapic_addresses, std::vector<unsigned long>{ 0xFEE00000 });
	EXPECT_FALSE(test_bit(0, mp_bus_not_pci));
	EXPECT_TRUE(test_bit(1, mp_bus_not_pci));
	EXPECT_TRUE(test_bit(2, mp_bus_not_pci));
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mpc_ioapic_addr(0), IOAPIC_ADDR);
	EXPECT_EQ(gsi_top, 24u);
	ASSERT_EQ(mp_irq_entries, 3);
	EXPECT_EQ(mp_irqs[0].srcbusirq, 0x2c);
	EXPECT_EQ(mp_irqs[1].dstirq, 2);
	/* The pointer and the whole table are kept from the boot allocator. */
	const size_t len = build(t).size();
	EXPECT_NE(std::find(mp_env().reserved.begin(), mp_env().reserved.end(),
			    std::make_pair(POINTER, (uint64_t)16)), mp_env().reserved.end());
	EXPECT_NE(std::find(mp_env().reserved.begin(), mp_env().reserved.end(),
			    std::make_pair(TABLE, (uint64_t)len)), mp_env().reserved.end());
	EXPECT_EQ(mp_env().live_maps, 0);
}

TEST_F(MpTest, EarlyCallOnlyFetchesTheLocalApicAddress)
{
	boot(qemu_like(), 1);
	EXPECT_EQ(mp_env().lapic_addresses, std::vector<unsigned long>{ 0xFEE00000 });
	EXPECT_TRUE(mp_env().processors.empty());
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(smp_found_config, 1);
	EXPECT_FALSE(logged("Processors:"));
}

TEST_F(MpTest, AcpiInformationWins)
{
	/* ACPI gave the processors: the table only adds IO-APICs and routes. */
	acpi_lapic = 1;
	num_processors = 1;
	boot(qemu_like());
	EXPECT_TRUE(mp_env().processors.empty());
	EXPECT_TRUE(mp_env().lapic_addresses.empty());
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mp_irq_entries, 3);

	/* ... and with its IO-APICs too, the table is not read at all. */
	fresh();
	acpi_lapic = acpi_ioapic = 1;
	boot(qemu_like());
	EXPECT_FALSE(logged("Intel MultiProcessor Specification"));
	EXPECT_EQ(nr_ioapics, 0);
}

struct BadTable {
	const char *name;
	void (*spoil)(Table &);
	const char *message;
};

class BadTableTest : public MpTest, public ::testing::WithParamInterface<BadTable> {};

TEST_P(BadTableTest, RefusedAndSmpDisabled)
{
	Table t = qemu_like();
	GetParam().spoil(t);
	boot(t);
	EXPECT_TRUE(logged(GetParam().message)) << log_dump();
	EXPECT_TRUE(logged("BIOS bug, MP table errors detected!..."));
	EXPECT_TRUE(logged("... disabling SMP support. (tell your hw vendor)"));
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_FALSE(logged("Processors:"));
	EXPECT_EQ(mp_env().live_maps, 0);
}

const BadTable BAD_TABLES[] = {
	{ "signature", [](Table &t) { t.sig = "PCMX"; }, "MPTABLE: bad signature [PCMX]!" },
	{ "checksum", [](Table &t) { t.checksum_off = 1; }, "MPTABLE: checksum error!" },
	{ "version", [](Table &t) { t.spec = 2; }, "MPTABLE: bad table version (2)!!" },
	{ "null_lapic", [](Table &t) { t.lapic = 0; }, "MPTABLE: null local APIC address!" },
	{ "short", [](Table &t) { t.length = 40; }, "MPTABLE: bad table length (40)!" },
	{ "no_processors", [](Table &t) { t.entries = { bus(0, "ISA"), ioapic(0, IOAPIC_ADDR) }; },
	  "MPTABLE: no processors registered!" },
	{ "only_disabled_processors", [](Table &t) { t.entries = { cpu(0, 0) }; },
	  "MPTABLE: no processors registered!" },
};

INSTANTIATE_TEST_SUITE_P(Mp, BadTableTest, ::testing::ValuesIn(BAD_TABLES),
			 [](const ::testing::TestParamInfo<BadTable> &i) { return std::string(i.param.name); });

TEST_F(MpTest, BadHeaderRegistersNothing)
{
	Table t = qemu_like();
	t.checksum_off = 1;
	boot(t);
	EXPECT_TRUE(mp_env().processors.empty());
	EXPECT_TRUE(mp_env().lapic_addresses.empty());
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(mp_irq_entries, 0);
}

TEST_F(MpTest, WalkStopsAtAnEntryItCannotRead)
{
	struct Case {
		const char *name;
		Bytes last;
		int length_cut; /* bytes cut off the end of the base table */
		const char *type;
	} cases[] = {
		{ "unknown type", Bytes{ 7, 0, 0, 0, 0, 0, 0, 0 }, 0, "type 7" },
		{ "type 0x80", Bytes{ 0x80, 0, 0, 0, 0, 0, 0, 0 }, 0, "type 80" },
		{ "truncated processor", cpu(3), 8, "type 0" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		Table t;
		t.entries = { cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR), ioapic(0, IOAPIC_ADDR), c.last,
			      intsrc(1, 4, 4) };
		size_t full = build(t).size();
		t.length = (int)(full - sizeof(struct mpc_intsrc) - c.length_cut);
		if (c.length_cut)
			t.entries.pop_back();
		boot(t);
		EXPECT_TRUE(logged("Your mptable is wrong, contact your HW vendor!")) << log_dump();
		EXPECT_TRUE(logged(c.type));
		/* The entries before it stay registered; nothing after is read. */
		EXPECT_EQ(mp_env().processors.size(), 1u);
		EXPECT_EQ(nr_ioapics, 1);
		EXPECT_TRUE(logged("Processors: 1"));
		EXPECT_EQ(smp_found_config, 1);
	}
}

TEST_F(MpTest, EntryCountBeyondTheLengthIsNotRead)
{
	Table t = qemu_like();
	t.count = 500;
	put_at(TABLE + build(t).size(), cpu(9)); /* lies just past the table */
	boot(t);
	EXPECT_EQ(mp_env().processors.size(), 2u);
	EXPECT_FALSE(logged("Processor #9"));
	EXPECT_FALSE(logged("BIOS bug"));
}

TEST_F(MpTest, TableWithoutInterruptSourcesGetsDefaultIsaRoutes)
{
	Table t;
	t.entries = { cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR), bus(0, "ISA"), ioapic(0, IOAPIC_ADDR) };
	boot(t);
	EXPECT_TRUE(logged("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)"));
	/* IRQ 0-15 without the cascade, then the 8259 on pin 0. */
	ASSERT_EQ(mp_irq_entries, 16);
	EXPECT_EQ(mp_irqs[0].srcbusirq, 0);
	EXPECT_EQ(mp_irqs[0].dstirq, 2);
	EXPECT_EQ(mp_irqs[1].srcbusirq, 1);
	EXPECT_EQ(mp_irqs[2].srcbusirq, 3);
	EXPECT_EQ(mp_irqs[15].irqtype, mp_ExtINT);
	EXPECT_EQ(mp_irqs[15].dstirq, 0);
}

TEST_F(MpTest, PointerScan)
{
	struct Case {
		const char *name;
		std::vector<std::pair<uint64_t, Pointer>> pointers;
		uint16_t ebda_segment;
		uint64_t found; /* 0: none */
	} cases[] = {
		{ "bad checksum skipped", { { 0xF0000, { .checksum_off = 1 } }, { 0xF0010, {} } }, 0, 0xF0010 },
		{ "length 2 skipped", { { 0xF0000, { .length = 2 } }, { 0xF0020, {} } }, 0, 0xF0020 },
		{ "revision 2 skipped", { { 0xF0000, { .spec = 2 } }, { 0xFFFF0, {} } }, 0, 0xFFFF0 },
		{ "revision 1 accepted", { { 0xF8000, { .spec = 1 } } }, 0, 0xF8000 },
		{ "first KiB first", { { 0xF0000, {} }, { 0x3F0, {} } }, 0, 0x3F0 },
		{ "base memory top before BIOS", { { 0xF0000, {} }, { 0x9FC00, {} } }, 0, 0x9FC00 },
		{ "unaligned not seen", { { 0xF0008, {} } }, 0, 0 },
		{ "EBDA last", { { 0x80000, {} } }, 0x8000, 0x80000 },
		{ "EBDA only when set", { { 0x80000, {} } }, 0, 0 },
		{ "nothing", {}, 0, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		for (const auto &[pa, p] : c.pointers)
			put_pointer(pa, p);
		memcpy(low_mem() + 0x40E, &c.ebda_segment, 2);
		default_find_smp_config();
		if (!c.found) {
			EXPECT_EQ(smp_found_config, 0);
			EXPECT_EQ(mpf_found, nullptr);
			continue;
		}
		EXPECT_EQ(smp_found_config, 1);
		EXPECT_EQ((uint8_t *)mpf_found, low_mem() + c.found);
	}
}

struct DefaultCase {
	int type;
	uint16_t elcr;
	const char *bus0;   /* expected bus-type line */
	bool pci_bus;
	int version;
	std::vector<int> irqs; /* source IRQs routed, in order, before the 8259 record */
	const char *message;
	std::vector<int> level; /* IRQs marked level (flags 13) */
};

class DefaultConfigTest : public MpTest, public ::testing::WithParamInterface<DefaultCase> {};

std::vector<int> irqs_except(std::initializer_list<int> skip)
{
	std::vector<int> v;
	for (int i = 0; i < 16; i++)
		if (std::find(skip.begin(), skip.end(), i) == skip.end())
			v.push_back(i);
	return v;
}

TEST_P(DefaultConfigTest, Synthesised)
{
	const DefaultCase &c = GetParam();
	apic_verbosity = APIC_VERBOSE;
	boot_cpu_data.x86 = 6;
	boot_cpu_data.x86_model = 2;
	boot_cpu_data.x86_mask = 3;
	boot_cpu_data.x86_capability[0] = 0x1234;
	mp_env().elcr = c.elcr;
	put_pointer(POINTER, Pointer{ .physptr = 0, .feature1 = (uint8_t)c.type });
	default_find_smp_config();
	default_get_smp_config(0);

	EXPECT_TRUE(logged("Default MP configuration #" + std::to_string(c.type))) << log_dump();
	EXPECT_EQ(mp_lapic_addr, 0xFEE00000ul);
	EXPECT_EQ(mp_env().processors,
		  (std::vector<std::pair<int, int>>{ { 0, c.version }, { 1, c.version } }));
	EXPECT_TRUE(logged(c.bus0));
	EXPECT_EQ(logged("Bus #1 is PCI   "), c.pci_bus);
	EXPECT_EQ(test_bit(1, mp_bus_not_pci), false);
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mpc_ioapic_addr(0), IOAPIC_ADDR);
	if (c.message)
		EXPECT_TRUE(logged(c.message));
	ASSERT_EQ(mp_irq_entries, (int)c.irqs.size() + 1);
	for (size_t i = 0; i < c.irqs.size(); i++) {
		const struct mpc_intsrc &r = mp_irqs[i];
		EXPECT_EQ(r.irqtype, mp_INT);
		EXPECT_EQ(r.srcbusirq, c.irqs[i]);
		EXPECT_EQ(r.dstirq, c.irqs[i] ? c.irqs[i] : 2);
		EXPECT_EQ(r.dstapic, mpc_ioapic_id(0));
		bool level = std::find(c.level.begin(), c.level.end(), c.irqs[i]) != c.level.end();
		EXPECT_EQ(r.irqflag, level ? 13 : 0) << "IRQ " << c.irqs[i];
	}
	EXPECT_EQ(mp_irqs[c.irqs.size()].irqtype, mp_ExtINT);
	EXPECT_EQ(mp_irqs[c.irqs.size()].irqflag, 0);
	EXPECT_TRUE(logged("Lint: type 3, pol 0, trig 0, bus 00, IRQ 00, APIC ID ff, APIC LINT 00"));
	EXPECT_TRUE(logged("Lint: type 1, pol 0, trig 0, bus 00, IRQ 00, APIC ID ff, APIC LINT 01"));
	EXPECT_TRUE(logged("Processors: 2"));
}

INSTANTIATE_TEST_SUITE_P(Mp, DefaultConfigTest, ::testing::Values(
	DefaultCase{ 1, 0, "Bus #0 is ISA   ", false, 0x01, irqs_except({ 2 }), nullptr, {} },
	DefaultCase{ 2, 0, "Bus #0 is EISA  ", false, 0x01, irqs_except({ 0, 2, 13 }),
		     "Unknown bustype EISA   - ignoring", {} },
	DefaultCase{ 5, 0x0c00, "Bus #0 is ISA   ", true, 0x10, irqs_except({ 2 }),
		     "Using ELCR to identify PCI interrupts", { 10, 11 } },
	DefaultCase{ 5, 0x2c00, "Bus #0 is ISA   ", true, 0x10, irqs_except({ 2 }),
		     "ELCR contains invalid data... not using ELCR", {} },
	DefaultCase{ 6, 0, "Bus #0 is EISA  ", true, 0x10, irqs_except({ 2 }), nullptr, {} },
	DefaultCase{ 9, 0, "Bus #0 is ISA   ", true, 0x10, irqs_except({ 2 }),
		     "Unknown standard configuration 9", {} }));

TEST_F(MpTest, DefaultConfigurationEarlyCall)
{
	put_pointer(POINTER, Pointer{ .physptr = 0, .feature1 = 5 });
	default_find_smp_config();
	default_get_smp_config(1);
	EXPECT_EQ(mp_lapic_addr, 0xFEE00000ul);
	EXPECT_TRUE(mp_env().processors.empty());
	EXPECT_EQ(mp_irq_entries, 0);
}

TEST_F(MpTest, PointerWithNeitherTableNorDefaultIsRefused)
{
	put_pointer(POINTER, Pointer{ .physptr = 0, .feature1 = 0 });
	default_find_smp_config();
	EXPECT_EQ(smp_found_config, 1);
	default_get_smp_config(0);
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_TRUE(logged("BIOS bug, MP table errors detected!..."));
	EXPECT_TRUE(mp_env().processors.empty());
}

/* ---- the rewrite ---- */

class UpdateTest : public MpTest {
protected:
	/* A table whose PCI route for bus 0 IRQ 0x2c says pin 11; ACPI knows better. */
	void prepare(Table t, const std::vector<struct mpc_intsrc> &acpi_routes)
	{
		boot(t);
		mp_irq_entries = 0;
		for (struct mpc_intsrc r : acpi_routes)
			mp_save_irq(&r);
		host_log_reset();
		enable_update_mptable = 1;
	}

	static struct mpc_intsrc route(uint8_t bus_id, uint8_t irq, uint8_t pin, uint16_t flags = 0x0f)
	{
		struct mpc_intsrc r = {};
		r.type = MP_INTSRC;
		r.irqtype = mp_INT;
		r.irqflag = flags;
		r.srcbus = bus_id;
		r.srcbusirq = irq;
		r.dstirq = pin;
		return r;
	}

	struct mpc_table *table_at(uint64_t pa) { return (struct mpc_table *)(low_mem() + pa); }

	std::vector<struct mpc_intsrc> routes_in(const struct mpc_table *mpc)
	{
		std::vector<struct mpc_intsrc> v;
		const uint8_t *p = (const uint8_t *)mpc;
		for (size_t off = sizeof(*mpc); off < mpc->length;) {
			if (p[off] == MP_INTSRC) {
				struct mpc_intsrc r;
				memcpy(&r, p + off, sizeof(r));
				v.push_back(r);
			}
			off += p[off] == MP_PROCESSOR ? 20 : 8;
		}
		return v;
	}
};

TEST_F(UpdateTest, InPlaceReplacesLevelLowRoutes)
{
	Table t = qemu_like();
	/* The first saved record is the one that matches. */
	prepare(t, { route(0, 0x2c, 16), route(1, 4, 4, 0) });
	const uint16_t len = table_at(TABLE)->length;
	update_mp_table();
	EXPECT_TRUE(logged("mpf: f5ba0"));
	EXPECT_TRUE(logged("physptr: f5bb0"));
	EXPECT_TRUE(logged("use in-position replacing"));
	EXPECT_TRUE(logged("mpc_length " + ([&] { char b[8]; snprintf(b, 8, "%x", len); return std::string(b); })()));
	auto routes = routes_in(table_at(TABLE));
	ASSERT_EQ(routes.size(), 3u);
	EXPECT_EQ(routes[0].dstirq, 16);
	EXPECT_EQ(routes[1].dstirq, 2); /* not level-low: left alone */
	EXPECT_EQ(table_at(TABLE)->length, len);
	EXPECT_EQ(sum((uint8_t *)table_at(TABLE), len), 0);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(UpdateTest, NewRouteTakesASpareSlot)
{
	Table t = qemu_like();
	/* The table's level-low route has no ACPI counterpart: its slot is free. */
	prepare(t, { route(0, 0x30, 17) });
	update_mp_table();
	auto routes = routes_in(table_at(TABLE));
	ASSERT_EQ(routes.size(), 3u);
	EXPECT_EQ(routes[0].srcbusirq, 0x30);
	EXPECT_EQ(routes[0].dstirq, 17);
	EXPECT_EQ(sum((uint8_t *)table_at(TABLE), table_at(TABLE)->length), 0);
}

TEST_F(UpdateTest, AppendingWithoutReservedAreaWarns)
{
	Table t = qemu_like();
	prepare(t, { route(0, 0x2c, 16), route(0, 0x30, 17) });
	const uint16_t len = table_at(TABLE)->length;
	update_mp_table();
	ASSERT_EQ(host_warnings().size(), 1u);
	char want[64];
	snprintf(want, sizeof(want), "update_mptable: No spare slots (length: %x)", len + 8);
	EXPECT_NE(host_warnings()[0].find(want), std::string::npos) << host_warnings()[0];
	EXPECT_EQ(table_at(TABLE)->length, len);
	EXPECT_EQ(sum((uint8_t *)table_at(TABLE), len), 0);
}

TEST_F(UpdateTest, ReservedAreaTakesTheGrownCopy)
{
	constexpr uint64_t NEW = 0x80000;
	Table t = qemu_like();
	prepare(t, { route(0, 0x2c, 16), route(0, 0x30, 17) });
	mpc_new_phys = NEW;
	mpc_new_length = 4096;
	const uint16_t len = table_at(TABLE)->length;
	const uint16_t count = table_at(TABLE)->oemcount;
	update_mp_table();
	EXPECT_TRUE(host_warnings().empty());
	EXPECT_TRUE(logged("physptr new: 80000"));
	/* The pointer names the copy and still sums to zero; the original is untouched. */
	EXPECT_EQ(mpf_found->physptr, NEW);
	EXPECT_EQ(sum((uint8_t *)mpf_found, 16), 0);
	EXPECT_EQ(routes_in(table_at(TABLE))[0].dstirq, 11);
	struct mpc_table *copy = table_at(NEW);
	EXPECT_EQ(copy->length, len + 8);
	EXPECT_EQ(copy->oemcount, count + 1);
	EXPECT_EQ(sum((uint8_t *)copy, copy->length), 0);
	auto routes = routes_in(copy);
	ASSERT_EQ(routes.size(), 4u);
	EXPECT_EQ(routes[0].dstirq, 16);
	EXPECT_EQ(routes[3].srcbusirq, 0x30);
	EXPECT_EQ(routes[3].dstirq, 17);
}

TEST_F(UpdateTest, TooShortReservedAreaIsForgotten)
{
	Table t = qemu_like();
	prepare(t, { route(0, 0x2c, 16) });
	mpc_new_phys = 0x80000;
	mpc_new_length = 16;
	update_mp_table();
	EXPECT_TRUE(logged("mpc_new_length is 16, please use alloc_mptable=8k"));
	EXPECT_TRUE(logged("use in-position replacing"));
	EXPECT_EQ(mpf_found->physptr, TABLE);
}

TEST_F(UpdateTest, NothingWithoutTheOptionOrATable)
{
	Table t = qemu_like();
	prepare(t, { route(0, 0x2c, 16) });
	enable_update_mptable = 0;
	update_mp_table();
	EXPECT_EQ(routes_in(table_at(TABLE))[0].dstirq, 11);

	/* A default configuration has no table to rewrite. */
	fresh();
	put_pointer(POINTER, Pointer{ .physptr = 0, .feature1 = 1 });
	default_find_smp_config();
	enable_update_mptable = 1;
	update_mp_table();
	EXPECT_FALSE(logged("mpf:"));
}

} // namespace
