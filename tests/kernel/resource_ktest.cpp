/*
 * The resource trees as start-up leaves them on a real machine, and claims on the kernel's own
 * allocator and lock (which the host build replaces with malloc and a host mutex).
 */
#include <varno/ktest.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/mm_space.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

namespace {

constexpr unsigned long RAM = IORES_F_BUSY | IORES_F_MEM | IORES_F_SYSRAM;

struct resource *find_named(struct resource *root, const char *name)
{
	for (struct resource *p = root->child; p;) {
		if (p->name && !strcmp(p->name, name))
			return p;
		if (p->child) {
			p = p->child;
			continue;
		}
		while (!p->sibling && p->parent && p->parent != root)
			p = p->parent;
		p = p->sibling;
	}
	return nullptr;
}

void memory_root_spans_physical_address_bits(struct ktest *t)
{
	unsigned int bits = 36;

	if (cpuid_eax(0x80000000) >= 0x80000008)
		bits = cpuid_eax(0x80000008) & 0xff;
	KTEST_EXPECT_EQ(t, iomem_resource.start, 0ULL);
	KTEST_EXPECT_EQ(t, iomem_resource.end, (1ULL << bits) - 1);
	KTEST_EXPECT_EQ(t, ioport_resource.end, 0xffffULL);
}

void kernel_image_sits_in_system_ram(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long start, end;
	} cases[] = {
		{ "Kernel code", __pa_symbol(_text), __pa_symbol(_etext) - 1 },
		{ "Kernel data", __pa_symbol(_etext), __pa_symbol(_edata) - 1 },
		{ "Kernel bss", __pa_symbol(__bss_start), __pa_symbol(__bss_stop) - 1 },
	};
	for (const auto &c : cases) {
		struct resource *r = find_named(&iomem_resource, c.name);

		KTEST_ASSERT(t, r);
		KTEST_EXPECT_EQ(t, r->start, (resource_size_t)c.start);
		KTEST_EXPECT_EQ(t, r->end, (resource_size_t)c.end);
		KTEST_EXPECT_EQ(t, r->flags, RAM);
		/* The firmware's RAM range adopted it when the map became resources. */
		KTEST_ASSERT(t, r->parent && r->parent != &iomem_resource);
		KTEST_EXPECT_STREQ(t, r->parent->name, "System RAM");
		KTEST_EXPECT_EQ(t, r->parent->flags, RAM);
		KTEST_EXPECT_EQ(t, r->parent->parent, &iomem_resource);
	}
}

int kernel_data_marker = 1;

/* The kernel's own address space records where its code, data and break area lie. */
void kernel_space_bounds_the_image(struct ktest *t)
{
	const unsigned long code = (unsigned long)&kernel_space_bounds_the_image;
	const unsigned long data = (unsigned long)&kernel_data_marker;

	KTEST_EXPECT(t, init_mm.start_code <= code && code < init_mm.end_code);
	KTEST_EXPECT(t, init_mm.end_code <= data && data < init_mm.end_data);
	KTEST_EXPECT(t, init_mm.brk >= (unsigned long)__brk_base && init_mm.brk <= (unsigned long)__brk_limit);
}

void queries_see_the_kernel_as_ram(struct ktest *t)
{
	resource_size_t text = __pa_symbol(_text);
	resource_size_t size = __pa_symbol(_etext) - text;

	KTEST_EXPECT_EQ(t, region_intersects(text, size, RAM, IORES_DESC_NONE), REGION_INTERSECTS);
	KTEST_EXPECT_EQ(t, page_is_ram(text >> PAGE_SHIFT), 1);
	KTEST_EXPECT_EQ(t, iomem_is_exclusive(text), 1);
	/* The legacy VGA window is not RAM on a PC. */
	KTEST_EXPECT_EQ(t, page_is_ram(0xa0000 >> PAGE_SHIFT), 0);
}

void request_and_release_on_the_kernel_allocator(struct ktest *t)
{
	/* Far above any RAM this machine has, but inside the root. */
	resource_size_t base = iomem_resource.end - 0xffff;
	struct resource *a = __request_region(&iomem_resource, base, 0x100, "ktest", 0);

	KTEST_ASSERT(t, a);
	KTEST_EXPECT(t, slab_owns_object(a));
	KTEST_EXPECT_EQ(t, a->flags, (unsigned long)(IORES_F_BUSY | IORES_F_MEM));
	KTEST_EXPECT(t, !__request_region(&iomem_resource, base + 0x80, 0x100, "ktest", 0));
	/* A firmware range the machine reserves up there holds the region as its child. */
	struct resource *parent = a->parent;
	KTEST_EXPECT_EQ(t, lookup_resource(parent, base), a);
	__release_region(&iomem_resource, base, 0x100);
	KTEST_EXPECT(t, !lookup_resource(parent, base));
}

void reserve_option_claims_ports(struct ktest *t)
{
	if (!strstr(boot_command_line, "reserve=0x3f8,8"))
		KTEST_SKIP(t, "needs reserve=0x3f8,8");
	struct resource *r = lookup_resource(&ioport_resource, 0x3f8);

	KTEST_ASSERT(t, r);
	KTEST_EXPECT_STREQ(t, r->name, "reserved");
	KTEST_EXPECT_EQ(t, r->end, 0x3ffULL);
	KTEST_EXPECT_EQ(t, r->flags, (unsigned long)IORES_F_BUSY);
}

/* The fixed ports every PC decodes are claimed at set-up, so no driver can take them by mistake. */
void legacy_ports_are_claimed(struct ktest *t)
{
	static const struct {
		resource_size_t start, end;
		const char *name;
	} ports[] = {
		{ 0x00, 0x1f, "dma1" },   { 0x20, 0x21, "pic1" },     { 0x40, 0x43, "timer0" },
		{ 0x50, 0x53, "timer1" }, { 0x60, 0x60, "keyboard" }, { 0x64, 0x64, "keyboard" },
		{ 0x80, 0x8f, "dma page reg" }, { 0xa0, 0xa1, "pic2" }, { 0xc0, 0xdf, "dma2" },
		{ 0xf0, 0xff, "fpu" },
	};

	for (const auto &p : ports) {
		struct resource *r = lookup_resource(&ioport_resource, p.start);

		KTEST_ASSERT(t, r);
		KTEST_EXPECT_STREQ(t, r->name, p.name);
		KTEST_EXPECT_EQ(t, r->end, p.end);
		KTEST_EXPECT_EQ(t, r->flags, (unsigned long)(IORES_F_BUSY | IORESOURCE_IO));
	}
	/* A claim overlapping one of them fails. */
	KTEST_EXPECT(t, !__request_region(&ioport_resource, 0x60, 1, "ktest", 0));
}

} // namespace

KTEST_SUITE(resource,
	    KTEST_CASE(memory_root_spans_physical_address_bits),
	    KTEST_CASE(kernel_image_sits_in_system_ram),
	    KTEST_CASE(kernel_space_bounds_the_image),
	    KTEST_CASE(queries_see_the_kernel_as_ram),
	    KTEST_CASE(request_and_release_on_the_kernel_allocator),
	    KTEST_CASE(reserve_option_claims_ports),
	    KTEST_CASE(legacy_ports_are_claimed));
