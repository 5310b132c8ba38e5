/*
 * The PC platform pieces on the running machine: the legacy-feature
 * defaults of a plain PC, the ROM scan's entries in the resource tree, and
 * the I/O delay chosen by "io_delay=" (the boot entries pass the option).
 */
#include <varno/ktest.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/x86_init.h>

namespace {

/* Anywhere in the tree: the firmware map's reserved ranges adopt the ROMs later in start-up. */
const struct resource *find_resource(const struct resource *root, const char *name)
{
	for (const struct resource *r = root->child; r; r = r->sibling) {
		if (r->name && !strcmp(r->name, name))
			return r;
		if (const struct resource *found = find_resource(r, name))
			return found;
	}
	return nullptr;
}

void pc_legacy_defaults(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, x86_platform.legacy.rtc, 1);
	KTEST_EXPECT_EQ(t, x86_platform.legacy.reserve_bios_regions, 1);
	KTEST_EXPECT_EQ(t, x86_platform.legacy.devices.pnpbios, 1);
	KTEST_EXPECT(t, x86_init.resources.probe_roms != nullptr);
}

void roms_are_claimed(struct ktest *t)
{
	const struct resource *sys = find_resource(&iomem_resource, "System ROM");
	KTEST_ASSERT(t, sys != nullptr);
	KTEST_EXPECT_EQ(t, sys->start, 0xf0000ULL);
	KTEST_EXPECT_EQ(t, sys->end, 0xfffffULL);
	/* The machine's VGA BIOS sits at 0xC0000. */
	const struct resource *video = find_resource(&iomem_resource, "Video ROM");
	KTEST_ASSERT(t, video != nullptr);
	KTEST_EXPECT_EQ(t, video->start, 0xc0000ULL);
	KTEST_EXPECT(t, video->end > video->start && video->end < 0xe0000ULL);
}

void io_delay_follows_the_option(struct ktest *t)
{
	struct {
		const char *option;
		int type;
	} cases[] = {
		{ "io_delay=0xed", IO_DELAY_TYPE_0XED },
		{ "io_delay=udelay", IO_DELAY_TYPE_UDELAY },
		{ "io_delay=none", IO_DELAY_TYPE_NONE },
	};
	int want = IO_DELAY_TYPE_0X80;
	for (const auto &c : cases)
		if (strstr(saved_command_line, c.option))
			want = c.type;
	KTEST_EXPECT_EQ(t, io_delay_type, want);
	/* A port access with its delay still works whichever way was chosen. */
	u8 v = inb_p(0x61);
	(void)v;
}

} // namespace

KTEST_SUITE(platform_boot, KTEST_CASE(pc_legacy_defaults), KTEST_CASE(roms_are_claimed),
	    KTEST_CASE(io_delay_follows_the_option));
