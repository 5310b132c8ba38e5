/* The firmware map turned into I/O memory resources and firmware-map entries. */
#include "e820_fixture.h"

#include <cstdlib>

#include "host_prefix.h"
#include <varno/ioport.h>
#include "host_unprefix.h"

namespace {

// end is kept just as the call passes it and is exclusive here: RAM at [0, 0x9fc00) is expected as
// { 0, 0x9fc00 }, while the resource tree shows the same range as 0-0x9fbff.
struct FirmwareMapEntry {
	uint64_t start, end;
	std::string type;
	bool operator==(const FirmwareMapEntry &o) const
	{
		return start == o.start && end == o.end && type == o.type;
	}
};
std::vector<FirmwareMapEntry> fw_entries;
std::vector<void *> boot_blocks;
/* Frame ranges handed to hibernation as never saved. */
std::vector<std::pair<unsigned long, unsigned long>> nosave;

} // namespace

extern "C" {
int firmware_map_add_early(u64 start, u64 end, const char *type)
{
	fw_entries.push_back({ start, end, type });
	return 0;
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid)
{
	// calloc gives zeroed memory, which callers of the kernel's boot allocator rely on; alignment,
	// address limits and node are ignored.
	void *p = calloc(1, size);
	boot_blocks.push_back(p);
	return p;
}

void dump_stack(void) {}

void __register_nosave_region(unsigned long b, unsigned long e, int)
{
	nosave.push_back({ b, e });
}

int __preempt_count;
}

namespace {

// A resource flattened to values, so that trees compare without pointers. end is inclusive and
// depth 0 is a direct child of iomem_resource, so a node nested under another one fails the
// comparison even if its range is right.
struct Node {
	uint64_t start, end;
	std::string name;
	unsigned long flags, desc;
	int depth;
	bool operator==(const Node &o) const
	{
		return start == o.start && end == o.end && name == o.name && flags == o.flags &&
		       desc == o.desc && depth == o.depth;
	}
};

std::ostream &operator<<(std::ostream &os, const Node &n)
{
	return os << n.depth << ":" << std::hex << n.start << "-" << n.end << " " << n.name << " f"
		  << n.flags << " d" << n.desc << std::dec;
}

// Pre-order walk: a node comes before its children and siblings keep list order, so the position
// in the vector is part of what the tests check. The name is copied into a std::string and must
// not be null.
void collect(const struct resource *r, int depth, std::vector<Node> &out)
{
	for (const struct resource *p = r->child; p; p = p->sibling) {
		out.push_back({ p->start, p->end, p->name, p->flags, p->desc, depth });
		collect(p, depth + 1, out);
	}
}

std::vector<Node> iomem_tree()
{
	std::vector<Node> v;
	collect(&iomem_resource, 0, v);
	return v;
}

constexpr unsigned long MEM = IORES_F_MEM, BUSY = IORES_F_BUSY | IORES_F_MEM,
			RAM_RES = IORES_F_BUSY | IORES_F_MEM | IORES_F_SYSRAM;

class E820ResourcesTest : public E820Test {
protected:
	// Empties the global tree so that the next test starts from a bare root. A second run finds no
	// child and empty vectors and does nothing, which lets a test call it between rounds. nosave
	// is not cleared here.
	void TearDown() override
	{
		/* Nodes the late pass allocated itself go back to the allocator; the rest were ours. */
		while (struct resource *p = iomem_resource.child) {
			release_resource(p);
			if (p->name && std::string(p->name) == "RAM buffer")
				free_resource(p);
		}
		// These blocks can hold resource nodes, so they are freed once the loop has unlinked the
		// whole tree.
		for (void *b : boot_blocks)
			free(b);
		boot_blocks.clear();
		fw_entries.clear();
	}
};

TEST_F(E820ResourcesTest, EarlyPassClaimsAllButHighReservedAndPersistent)
{
	// Deferral goes by type and address: the reserved range at 0xfec00000 and both persistent ones
	// wait for the late pass, while those below 1 MiB and type 99, though also named "reserved",
	// are claimed at once.
	std::vector<Range> map = {
		span(0, 0x9fc00, RAM),
		span(0x9fc00, 0xa0000, RESERVED),
		span(0xf0000, 0x100000, RESERVED),
		span(1 * MiB, 0x7ffe0000, RAM),
		span(0x7ffe0000, 0x80000000, ACPI),
		span(0x80000000, 0x80100000, NVS),
		span(0xfec00000, 0xfec01000, RESERVED),
		span(0x100000000, 0x140000000, PMEM),
		span(0x140000000, 0x150000000, PRAM),
		span(0x150000000, 0x150100000, UNUSABLE),
		span(0x160000000, 0x160100000, RESERVED_KERN),
		span(0x170000000, 0x170001000, 99),
	};
	set_map(e820, map);
	// Holds just two ranges, so the two firmware-map entries expected below must come from
	// e820_saved and not from the twelve in e820.
	set_map(e820_saved, { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED) });

	e820_reserve_resources();

	EXPECT_EQ(iomem_tree(), (std::vector<Node>{
		{ 0, 0x9fbff, "System RAM", RAM_RES, 0, 0 },
		{ 0x9fc00, 0x9ffff, "reserved", BUSY, 0, 0 },
		{ 0xf0000, 0xfffff, "reserved", BUSY, 0, 0 },
		{ 0x100000, 0x7ffdffff, "System RAM", RAM_RES, 0, 0 },
		{ 0x7ffe0000, 0x7fffffff, "ACPI Tables", BUSY, IORES_DESC_ACPI_TABLES, 0 },
		{ 0x80000000, 0x800fffff, "ACPI Non-volatile Storage", BUSY, IORES_DESC_ACPI_NV_STORAGE, 0 },
		{ 0x150000000, 0x1500fffff, "Unusable memory", BUSY, 0, 0 },
		{ 0x160000000, 0x1600fffff, "System RAM", RAM_RES, 0, 0 },
		{ 0x170000000, 0x170000fff, "reserved", BUSY, 0, 0 },
	}));
	EXPECT_EQ(fw_entries, (std::vector<FirmwareMapEntry>{ { 0, 0x9fc00, "System RAM" },
							      { 0x9fc00, 0xa0000, "reserved" } }));

	/* The late pass adds the deferred ranges (not busy) and the RAM buffers. */
	host::reset_log();
	// Kernel-reserved RAM gets no buffer: it ends at 0x160100000, off a 64 MiB boundary, yet no
	// log line is expected for it. The buffer at 0x9fc00 is logged but adds no node, as the
	// reserved range already holds 0x9fc00-0x9ffff.
	e820_reserve_resources_late();
	EXPECT_EQ(iomem_tree(), (std::vector<Node>{
		{ 0, 0x9fbff, "System RAM", RAM_RES, 0, 0 },
		{ 0x9fc00, 0x9ffff, "reserved", BUSY, 0, 0 },
		{ 0xf0000, 0xfffff, "reserved", BUSY, 0, 0 },
		{ 0x100000, 0x7ffdffff, "System RAM", RAM_RES, 0, 0 },
		{ 0x7ffe0000, 0x7fffffff, "ACPI Tables", BUSY, IORES_DESC_ACPI_TABLES, 0 },
		{ 0x80000000, 0x800fffff, "ACPI Non-volatile Storage", BUSY, IORES_DESC_ACPI_NV_STORAGE, 0 },
		{ 0xfec00000, 0xfec00fff, "reserved", MEM, 0, 0 },
		{ 0x100000000, 0x13fffffff, "Persistent Memory", MEM, IORES_DESC_PERSISTENT_MEMORY, 0 },
		{ 0x140000000, 0x14fffffff, "Persistent Memory (legacy)", MEM,
		  IORES_DESC_PERSISTENT_MEMORY_LEGACY, 0 },
		{ 0x150000000, 0x1500fffff, "Unusable memory", BUSY, 0, 0 },
		{ 0x160000000, 0x1600fffff, "System RAM", RAM_RES, 0, 0 },
		{ 0x170000000, 0x170000fff, "reserved", BUSY, 0, 0 },
	}));
	/* RAM ending on its boundary needs no buffer; the low one is covered by the reserved range. */
	EXPECT_EQ(log_texts(7), (std::vector<std::string>{
		"e820: reserve RAM buffer [mem 0x0009fc00-0x0009ffff]",
		"e820: reserve RAM buffer [mem 0x7ffe0000-0x7fffffff]" }));
}

TEST_F(E820ResourcesTest, RamBufferFillsUpToTheBoundary)
{
	// The end of RAM is rounded up to the step for its address, and the buffer stops one byte
	// before: 0x2f000 goes to 0x30000, giving 0x2ffff; 0x500800 goes to 0x600000, giving 0x5fffff.
	struct Case {
		Range ram;
		uint64_t start, end;
	} cases[] = {
		{ span(0x10000, 0x2f000, RAM), 0x2f000, 0x2ffff },           /* 64 KiB below 1 MiB */
		{ span(1 * MiB, 0x500800, RAM), 0x500800, 0x5fffff },        /* 1 MiB below 16 MiB */
		{ span(16 * MiB, 0x7ffe0000, RAM), 0x7ffe0000, 0x7fffffff }, /* 64 MiB above */
	};
	for (const Case &c : cases) {
		set_map(e820, { c.ram });
		set_map(e820_saved, {});
		host::reset_log();
		e820_reserve_resources();
		e820_reserve_resources_late();
		ASSERT_NE(iomem_resource.child, nullptr);
		struct resource *buf = iomem_resource.child->sibling;
		ASSERT_NE(buf, nullptr);
		EXPECT_STREQ(buf->name, "RAM buffer");
		EXPECT_EQ(buf->start, c.start);
		EXPECT_EQ(buf->end, c.end);
		EXPECT_EQ(buf->flags, (unsigned long)IORES_F_BUSY);
		// Each round needs an empty tree: RAM left from the first case would stay the root's first
		// child, and the sibling check would look at the old buffer.
		TearDown();
	}
}

} // namespace

/*
 * Holes and non-RAM ranges below the limit are never saved, in whole frames
 * (a partly covered frame counts as not RAM); RAM and kernel-reserved RAM are.
 */
TEST_F(E820ResourcesTest, NosaveRegionsAreTheHolesAndFirmwareRangesBelowTheLimit)
{
	set_map(e820, { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED), span(0xf0000, 0x100000, RESERVED),
			span(0x100000, 0x1000000, RAM), span(0x1000000, 0x1800000, RESERVED_KERN),
			span(0x1800000, 0x7fe0000, RAM), span(0x7fe0000, 0x8000000, ACPI),
			span(0xfffc0000, 0x100000000, RESERVED) });
	nosave.clear();
	// The limit is a frame number: 0x8000 frames of 4 KiB are 128 MiB, so the range at 0xfffc0000
	// lies beyond it.
	e820_mark_nosave_regions(0x8000);
	const std::vector<std::pair<unsigned long, unsigned long>> want = {
		{ 0x9f, 0xa0 }, /* the frame RAM only partly covers */
		{ 0xa0, 0xf0 }, /* the hole below the BIOS */
		{ 0xf0, 0x100 },
		{ 0x7fe0, 0x8000 }, /* ACPI tables; the limit stops the walk there */
	};
	// Empty ranges mark no frame and are dropped. The range 0x9fc00-0xa0000 holds no whole frame:
	// its start rounds up to frame 0xa0, which is also its end.
	std::vector<std::pair<unsigned long, unsigned long>> got;
	for (const auto &r : nosave)
		if (r.first < r.second)
			got.push_back(r);
	EXPECT_EQ(got, want);
}
