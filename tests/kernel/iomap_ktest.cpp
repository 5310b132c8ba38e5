/*
 * I/O cookies: port and memory dispatch, byte-swapped and repeated access,
 * the word copies, and the managed mappings and claims.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/io.h>

#include "devres_ktest_dev.h"

namespace {

/* The first serial port's scratch register: a byte that reads back what was written. */
constexpr unsigned long COM1 = 0x3f8;
constexpr unsigned long SCRATCH = 7;

void port_cookies(struct ktest *t)
{
	void *cookie = ioport_map(COM1, 8);

	KTEST_EXPECT_EQ(t, (unsigned long)cookie, 0x103f8UL);
	KTEST_EXPECT(t, ioport_map(0x10000, 1) == nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)ioport_map(0xffff, 1), 0x1ffffUL);

	void *scratch = static_cast<char *>(cookie) + SCRATCH;
	const u8 saved = inb(COM1 + SCRATCH);

	iowrite8(0x5a, scratch);
	KTEST_EXPECT_EQ(t, inb(COM1 + SCRATCH), 0x5a);
	outb(0xa5, COM1 + SCRATCH);
	KTEST_EXPECT_EQ(t, ioread8(scratch), 0xa5U);

	/* The string forms: the last byte written is what the register holds. */
	static const u8 out[3] = { 1, 2, 3 };
	u8 in[3] = {};

	iowrite8_rep(scratch, out, 3);
	ioread8_rep(scratch, in, 3);
	KTEST_EXPECT(t, in[0] == 3 && in[1] == 3 && in[2] == 3);
	outb(saved, COM1 + SCRATCH);
}

void memory_cookies(struct ktest *t)
{
	auto *buf = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	/* A direct-map address is far above 0x40000: memory access. */
	iowrite32(0x11223344, buf);
	KTEST_EXPECT_EQ(t, buf[0], 0x44);
	KTEST_EXPECT_EQ(t, ioread32(buf), 0x11223344U);
	KTEST_EXPECT_EQ(t, ioread32be(buf), 0x44332211U);
	KTEST_EXPECT_EQ(t, ioread16(buf), 0x3344U);
	KTEST_EXPECT_EQ(t, ioread16be(buf), 0x4433U);
	iowrite16be(0x1234, buf + 8);
	KTEST_EXPECT(t, buf[8] == 0x12 && buf[9] == 0x34);
	iowrite32be(0x01020304, buf + 12);
	KTEST_EXPECT(t, buf[12] == 1 && buf[15] == 4);
	iowrite16(0xbeef, buf + 16);
	iowrite8(0x7f, buf + 18);
	KTEST_EXPECT_EQ(t, ioread16(buf + 16), 0xbeefU);
	KTEST_EXPECT_EQ(t, ioread8(buf + 18), 0x7fU);

	/* Repeated access hits the same address each time; a count of 0 does nothing. */
	static const u16 words[4] = { 1, 2, 3, 4 };
	u16 back[4] = { 9, 9, 9, 9 };

	iowrite16_rep(buf + 20, words, 4);
	KTEST_EXPECT_EQ(t, ioread16(buf + 20), 4U);
	KTEST_EXPECT_EQ(t, buf[22], 0);
	ioread16_rep(buf + 20, back, 3);
	KTEST_EXPECT(t, back[0] == 4 && back[2] == 4 && back[3] == 9);
	u32 l[2] = { 7, 7 };

	ioread32_rep(buf, l, 0);
	KTEST_EXPECT_EQ(t, l[0], 7U);

	/* Word copies, in ascending order. */
	static const u64 src[2] = { 0x1111111122222222ULL, 0x3333333344444444ULL };
	u32 dst[4];

	__iowrite64_copy(buf + 32, src, 2);
	__ioread32_copy(dst, buf + 32, 4);
	KTEST_EXPECT(t, dst[0] == 0x22222222 && dst[1] == 0x11111111 && dst[3] == 0x33333333);
	kfree(buf);
}

/* A free stretch of memory space for the managed mappings (nothing claims it meanwhile). */
bool free_mmio_range(struct resource *res)
{
	memset(res, 0, sizeof(*res));
	res->name = "iomap-test";
	res->flags = IORESOURCE_MEM;
	if (allocate_resource(&iomem_resource, res, 0x2000, 0xc0000000, 0xfebfffff, 0x1000, nullptr,
			      nullptr))
		return false;
	release_resource(res);
	return true;
}

void managed_mappings(struct ktest *t)
{
	TestDevice d;
	struct resource res;

	KTEST_ASSERT(t, d.dev);
	KTEST_ASSERT(t, free_mmio_range(&res));

	void *regs = devm_ioremap_resource(d.dev, &res);

	KTEST_ASSERT(t, !IS_ERR(regs));
	/* Claimed under the resource's name. */
	struct resource *claim = lookup_resource(&iomem_resource, res.start);

	KTEST_ASSERT(t, claim);
	KTEST_EXPECT_STREQ(t, claim->name, "iomap-test");
	/* The same range again: busy. */
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(d.dev, &res)), -EBUSY);

	/* Ports are not memory; neither is nothing. */
	struct resource port = { .start = 0x3f8, .end = 0x3ff, .name = "port", .flags = IORESOURCE_IO };

	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(d.dev, &port)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(d.dev, nullptr)), -EINVAL);

	void *cookie = devm_ioport_map(d.dev, COM1, 8);

	KTEST_EXPECT_EQ(t, (unsigned long)cookie, 0x103f8UL);
	devm_ioport_unmap(d.dev, cookie);
	void *extra = devm_ioremap(d.dev, res.start, 0x1000);

	KTEST_ASSERT(t, extra);
	devm_iounmap(d.dev, extra);

	/* Left: the claim and the mapping, released newest first. */
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 2);
	KTEST_EXPECT(t, lookup_resource(&iomem_resource, res.start) == nullptr);
}

void invalid_cookies_read_all_ones(struct ktest *t)
{
	if (!ktest_named("iomap_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	KTEST_EXPECT_EQ(t, ioread32((void *)0x10000), 0xffffffffU);
	KTEST_EXPECT_EQ(t, ioread16((void *)0x5000), 0xffffU);
	KTEST_EXPECT_EQ(t, ioread8(nullptr), 0xffU);
	iowrite32(1, (void *)0x5000);
	/* Reports stop after ten; reads keep failing the same way. */
	for (int i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, ioread32be((void *)0x10), 0xffffffffU);
}

} // namespace

KTEST_SUITE(iomap, KTEST_CASE(port_cookies), KTEST_CASE(memory_cookies),
	    KTEST_CASE(managed_mappings));
KTEST_SUITE(iomap_warn, KTEST_CASE(invalid_cookies_read_all_ones));
