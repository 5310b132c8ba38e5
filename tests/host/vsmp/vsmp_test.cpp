#include <gtest/gtest.h>
#include <cstdint>
#include <map>
#include <tuple>

#include "host_prefix.h"
#include "vsmp_internal.h"
#include "host_unprefix.h"

namespace {

using namespace vsmp_detail;

/* A made-up configuration space: (bus, slot, func, offset) -> dword, all ones elsewhere. */
struct ConfigSpace {
	std::map<std::tuple<int, int, int, int>, uint32_t> regs;
	int reads = 0;
	uint32_t operator()(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset)
	{
		reads++;
		auto it = regs.find({ bus, slot, func, offset });
		return it == regs.end() ? 0xffffffffu : it->second;
	}
};

TEST(VsmpDetect, ControlDeviceAtItsSlotOnly)
{
	struct Case {
		const char *name;
		int bus, slot, func;
		uint32_t id;
		bool access, vsmp;
	} cases[] = {
		{ "the control device", 0, 0x1f, 0, 0x10108686, true, true },
		{ "no early config access", 0, 0x1f, 0, 0x10108686, false, false },
		{ "another device of the vendor", 0, 0x1f, 0, 0x10118686, true, false },
		{ "the id swapped", 0, 0x1f, 0, 0x86861010, true, false },
		{ "right id, function 1", 0, 0x1f, 1, 0x10108686, true, false },
		{ "right id, slot 0x1e", 0, 0x1e, 0, 0x10108686, true, false },
		{ "right id, bus 1", 1, 0x1f, 0, 0x10108686, true, false },
	};
	for (const Case &c : cases) {
		ConfigSpace cs;
		cs.regs[{ c.bus, c.slot, c.func, 0 }] = c.id;
		auto read = [&cs](uint8_t b, uint8_t s, uint8_t f, uint8_t o) { return cs(b, s, f, o); };
		EXPECT_EQ(is_ctl_device(c.access, read), c.vsmp) << c.name;
		if (!c.access)
			EXPECT_EQ(cs.reads, 0) << c.name << ": config space read without access";
	}
}

TEST(VsmpTopology, FirstNodeCpus)
{
	struct Case {
		uint32_t topology;
		unsigned int cpus;
	} cases[] = {
		{ 0x0000000f, 16 },          /* shift 0 means 8 bits */
		{ 0x000000ff, 256 },
		{ 0x0000ff0f, 16 },          /* bits above the shift are other nodes' */
		{ 0x00040007, 8 },           /* shift 4: low 4 bits */
		{ 0x0004001f, 16 },
		{ 0x00010001, 2 },           /* shift 1 */
		{ 0x00070000, 1 },
		{ 0x0007007f, 128 },
		{ 0xfff8000f, 16 },          /* bits above 18 do not count in the shift */
	};
	for (const Case &c : cases)
		EXPECT_EQ(first_node_cpus(c.topology), c.cpus) << std::hex << c.topology;
}

TEST(VsmpControl, TakesWhatIsOfferedAndOn)
{
	struct Case {
		uint32_t caps, control, written;
		bool free_routing, irq_flag_pv;
	} cases[] = {
		{ 0x000, 0x000, 0x000, false, false },
		{ 0x110, 0x110, 0x000, true, true },
		{ 0x100, 0x110, 0x010, true, false },   /* fast path switched on but not offered */
		{ 0x110, 0x100, 0x000, true, false },   /* offered but switched off */
		{ 0x010, 0x011, 0x001, false, true },   /* other control bits kept */
		{ 0xfff, 0x000, 0x000, false, false },
		{ 0x000, 0xfff, 0xfff, false, false },  /* nothing offered: nothing changed */
	};
	for (const Case &c : cases) {
		ctl_plan p = plan_control(c.caps, c.control);
		EXPECT_EQ(p.control, c.written) << std::hex << c.caps << " " << c.control;
		EXPECT_EQ(p.free_routing, c.free_routing) << std::hex << c.caps << " " << c.control;
		EXPECT_EQ(p.irq_flag_pv, c.irq_flag_pv) << std::hex << c.caps << " " << c.control;
	}
}

TEST(VsmpIrqFlags, AcShadowsIf)
{
	constexpr unsigned long IF = FLAG_IF, AC = FLAG_AC, OTHER = 0x46; /* ZF, PF, reserved bit 1 */
	struct Case {
		unsigned long flags, saved, restored, disabled, enabled;
	} cases[] = {
		/* flags          save_fl        restore_fl         irq_disable              irq_enable */
		{ IF | OTHER, IF | OTHER, IF | OTHER, AC | OTHER, IF | OTHER },
		{ IF | AC | OTHER, AC | OTHER, IF | OTHER, AC | OTHER, IF | OTHER },
		{ AC | OTHER, AC | OTHER, AC | OTHER, AC | OTHER, IF | OTHER },
		{ OTHER, OTHER, AC | OTHER, AC | OTHER, IF | OTHER },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(save_fl(c.flags), c.saved) << std::hex << c.flags;
		EXPECT_EQ(restore_fl(c.flags), c.restored) << std::hex << c.flags;
		EXPECT_EQ(irq_disable(c.flags), c.disabled) << std::hex << c.flags;
		EXPECT_EQ(irq_enable(c.flags), c.enabled) << std::hex << c.flags;
	}
	/* What is saved while "off" restores to "off": the protocol round-trips. */
	for (const Case &c : cases) {
		unsigned long after = restore_fl(save_fl(irq_disable(c.flags)));
		EXPECT_FALSE(save_fl(after) & IF) << std::hex << c.flags;
		after = restore_fl(save_fl(irq_enable(c.flags)));
		EXPECT_TRUE(save_fl(after) & IF) << std::hex << c.flags;
	}
}

} // namespace
