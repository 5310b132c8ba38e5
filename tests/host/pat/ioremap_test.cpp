/* ioremap: the ISA window, RAM refusal, memory-type negotiation, failures and unmapping. */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/slab_host.h"
#include "fake_cpu.h"
#include "ioremap_env.h"

#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/vmalloc.h>
#include "../../../arch/x86/include/asm/io.h"	/* the host overlay lacks the mapping calls */
#include <asm/pat.h>
#include "../../../arch/x86/mm/pat_internal.h"
#include "host_unprefix.h"

extern "C" void pat_host_reset(void);

namespace {

constexpr unsigned long P = 4096;

size_t nr_records()
{
	struct memtype m;
	size_t n = 0;
	while (!rbt_memtype_copy_nth_element(&m, (loff_t)n + 1))
		n++;
	return n;
}

class Ioremap : public ::testing::Test {
protected:
	void SetUp() override
	{
		pat_host_reset();
		fake_pat_cpu = FakePatCpu{};
		pat_init();
		ioremap_env_reset();
		pat_log.clear();
		pat_warnings = 0;
		live_ = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(nr_records(), 0u);
		EXPECT_EQ(io_env.live_areas, 0);
		EXPECT_EQ(slab_host_live_objects(), live_);
	}
	std::string last_log() const { return pat_log.lines().empty() ? "" : pat_log.lines().back().text; }
	long live_ = 0;
};

TEST_F(Ioremap, IsaWindowIsTheDirectMap)
{
	void *p = ioremap_nocache(0xb8000, 4000);
	EXPECT_EQ(p, __va(0xb8000));
	EXPECT_TRUE(io_env.maps.empty());
	iounmap(p);
	EXPECT_TRUE(pat_log.lines().empty());
}

struct ModeCase {
	const char *what;
	void *(*map)(resource_size_t, unsigned long);
	uint64_t cache_bits;
};

void *map_prot_pcd(resource_size_t a, unsigned long s) { return ioremap_prot(a, s, _PAGE_PCD); }

const ModeCase MODES[] = {
	{ "nocache", ioremap_nocache, 0x10 },
	{ "uc", ioremap_uc, 0x18 },
	{ "wc", ioremap_wc, 0x08 },
	{ "wt", ioremap_wt, 0x98 },
	{ "prot with PCD is PAT index 2", map_prot_pcd, 0x10 },
};

TEST_F(Ioremap, ModesOffsetsAndUnmap)
{
	for (const auto &c : MODES) {
		SCOPED_TRACE(c.what);
		io_env.maps.clear();
		char *p = static_cast<char *>(c.map(IO_DEV + 0x10, 16));
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(io_env.maps.size(), 1u);
		const IoMapCall &m = io_env.maps[0];
		EXPECT_EQ((unsigned long)p, m.addr + 0x10);	/* offset into the one page */
		EXPECT_EQ(m.end - m.addr, P);
		EXPECT_EQ(m.phys, IO_DEV);
		EXPECT_EQ(m.prot, __PAGE_KERNEL | c.cache_bits);
		EXPECT_EQ(nr_records(), 1u);
		iounmap(p);	/* an address inside the page will do */
		EXPECT_EQ(nr_records(), 0u);
	}
}

TEST_F(Ioremap, TracerHearsOfMappingsWithTheCallersRange)
{
	/* The caller's unaligned range and the address it got, and the same address at unmapping. */
	char *p = static_cast<char *>(ioremap_nocache(IO_DEV + 0x1010, 0x20));
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(io_env.traced.size(), 1u);
	EXPECT_FALSE(io_env.traced[0].unmap);
	EXPECT_EQ(io_env.traced[0].phys, IO_DEV + 0x1010);
	EXPECT_EQ(io_env.traced[0].size, 0x20u);
	EXPECT_EQ(io_env.traced[0].addr, (unsigned long)p);
	iounmap(p);
	ASSERT_EQ(io_env.traced.size(), 2u);
	EXPECT_TRUE(io_env.traced[1].unmap);
	EXPECT_EQ(io_env.traced[1].addr, (unsigned long)p);
	/* The ISA window is the direct map: nothing mapped, nothing traced. */
	iounmap(ioremap_nocache(0xb8000, 4000));
	EXPECT_EQ(io_env.traced.size(), 2u);
}

TEST_F(Ioremap, OrdinaryRamIsRefusedReservedRamIsNot)
{
	EXPECT_EQ(ioremap_cache(IO_RAM + 8, 100), nullptr);
	EXPECT_EQ(pat_warnings, 1);
	EXPECT_EQ(last_log().rfind("ioremap on RAM at 0x", 0), 0u) << last_log();
	/* A range that only ends in RAM is refused too. */
	EXPECT_EQ(ioremap_nocache(0x9f000, 0x62000), nullptr);

	void *fw = ioremap_cache(IO_FW_RAM, 2 * P);
	ASSERT_NE(fw, nullptr);
	EXPECT_EQ(io_env.set_memory_calls, 1);	/* the direct map's alias follows the mode */
	EXPECT_EQ(lookup_memtype(IO_FW_RAM), _PAGE_CACHE_MODE_WB);
	iounmap(fw);
}

TEST_F(Ioremap, NegotiatedModes)
{
	void *uc = ioremap_nocache(IO_DEV, P);
	ASSERT_NE(uc, nullptr);
	/* WC over UC- is granted UC-, which a WC request accepts. */
	io_env.maps.clear();
	void *wc = ioremap_wc(IO_DEV, P);
	ASSERT_NE(wc, nullptr);
	EXPECT_EQ(io_env.maps[0].prot & _PAGE_CACHE_MASK, 0x10u);
	iounmap(wc);
	iounmap(uc);

	void *wc2 = ioremap_wc(IO_DEV + P, P);
	ASSERT_NE(wc2, nullptr);
	pat_log.clear();
	EXPECT_EQ(ioremap_wt(IO_DEV + P, P), nullptr);
	EXPECT_EQ(last_log(), "ioremap error for 0xfe001000-0xfe002000, requested 0x4, got 0x1");
	EXPECT_EQ(nr_records(), 1u);	/* the refused request left nothing */
	iounmap(wc2);
}

TEST_F(Ioremap, FailuresUndoEverything)
{
	EXPECT_EQ(ioremap_nocache(IO_DEV, 0), nullptr);
	EXPECT_EQ(ioremap_nocache(~0ULL - 10, 100), nullptr);	/* wraps */

	io_env.area_fails = true;
	EXPECT_EQ(ioremap_nocache(IO_DEV, P), nullptr);
	io_env.area_fails = false;

	io_env.map_result = -12;
	EXPECT_EQ(ioremap_wc(IO_DEV, 3 * P), nullptr);

	io_env.map_result = 0;
	void *wc = ioremap_wc(IO_DEV, P);
	ASSERT_NE(wc, nullptr);
	/* UC over WC is granted WC, which the acceptance rule lets through. */
	io_env.maps.clear();
	void *uc = ioremap_uc(IO_DEV, P);
	ASSERT_NE(uc, nullptr);
	EXPECT_EQ(io_env.maps[0].prot & _PAGE_CACHE_MASK, 0x08u);
	iounmap(uc);
	iounmap(wc);
}

/* The width the code reads, as the code reads it (the host processor's). */
unsigned int phys_bits()
{
	unsigned int a, b, c, d;
	__asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000U));
	if (a < 0x80000008U)
		return 36;
	__asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000008U));
	return a & 0xff;
}

/*
 * A range that starts at a valid address but runs past the processor's
 * physical width is refused like a start beyond it, with nothing reserved;
 * one that reaches the top of the address space, whose page-rounded end
 * would wrap to 0, included.
 */
TEST_F(Ioremap, RangePastThePhysicalWidthIsRefused)
{
	const uint64_t top = 1ULL << phys_bits();
	struct {
		const char *what;
		uint64_t phys;
		unsigned long size;
		uint64_t reported;
	} cases[] = {
		{ "start beyond the width", top, P, top },
		{ "last page beyond the width", top - P, 2 * P, top + P - 1 },
		{ "up to the last byte of the address space", IO_DEV, (unsigned long)(0 - IO_DEV), ~0ULL },
		{ "into the last page of the address space", IO_DEV, (unsigned long)(0 - IO_DEV - 0xffe), ~0ULL - 0xffe },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		pat_log.clear();
		io_env.maps.clear();
		EXPECT_EQ(ioremap_nocache(c.phys, c.size), nullptr);
		char want[64];
		snprintf(want, sizeof(want), "ioremap: invalid physical address %llx", (unsigned long long)c.reported);
		ASSERT_FALSE(pat_log.lines().empty());
		EXPECT_EQ(pat_log.lines().front().text, want);
		EXPECT_TRUE(io_env.maps.empty());
		EXPECT_EQ(nr_records(), 0u);
	}
	EXPECT_EQ(pat_warnings, 1);	/* the warning comes once */
	/* The last page below the width is still device memory that may be mapped. */
	void *p = ioremap_nocache(top - P, P);
	EXPECT_NE(p, nullptr);
	iounmap(p);
}

TEST_F(Ioremap, UnknownAddressIsReported)
{
	iounmap((void *)0xffffc900deadb000UL);
	EXPECT_EQ(last_log().rfind("iounmap: bad address ", 0), 0u) << last_log();
	EXPECT_EQ(io_env.dump_stacks, 1);
	/* Direct-map addresses are ignored. */
	iounmap(__va(IO_RAM));
	EXPECT_EQ(io_env.dump_stacks, 1);

	/* An area of another kind is no ioremap mapping: reported, and left to its owner. */
	struct vm_struct *other = get_vm_area_caller(2 * P, VM_ALLOC, nullptr);
	ASSERT_NE(other, nullptr);
	pat_log.clear();
	iounmap(other->addr);
	EXPECT_EQ(last_log().rfind("iounmap: bad address ", 0), 0u) << last_log();
	EXPECT_EQ(io_env.dump_stacks, 2);
	EXPECT_EQ(io_env.live_areas, 1);
	EXPECT_EQ(find_vm_area(other->addr), other);
	free_vm_area(other);
}

} // namespace

/* Warnings without text are counted with the others; a BUG ends the test where it hit. */
extern "C" void host_warn_hit(const char *file, int line)
{
	pat_warnings++;
}

extern "C" [[noreturn]] void host_bug_hit(const char *file, int line)
{
	ADD_FAILURE() << "BUG at " << file << ":" << line;
	abort();
}
