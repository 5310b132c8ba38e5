/*
 * The early entry points: which processors qualify, the hypervisor and
 * "dis_ucode_ldr" switches, and the built-in firmware look-up.
 */
#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "fake_cpu.h"

namespace {

class Core : public ::testing::Test {
protected:
	void SetUp() override { fake_reset(); }
	void TearDown() override { fake_reset(); }
};

IntelUpdate intel_update()
{
	IntelUpdate u;
	u.rev = 0x30;
	return u;
}

TEST_F(Core, WhoLoadsEarly)
{
	const struct {
		const char *what;
		const char *vendor;
		uint32_t sig;
		uint32_t ecx1;
		const char *cmdline;
		bool enabled;
	} cases[] = {
		{ "Intel family 6", "GenuineIntel", 0x000306c3, 0, "", true },
		{ "option among others", "GenuineIntel", 0x000306c3, 0, "quiet dis_ucode_ldr ro", false },
		{ "option as a prefix only", "GenuineIntel", 0x000306c3, 0, "dis_ucode_ldrx", true },
		{ "hypervisor", "GenuineIntel", 0x000306c3, 1u << 31, "", false },
		{ "Intel family 5", "GenuineIntel", 0x00000543, 0, "", false },
		{ "AMD family 0xf", "AuthenticAMD", 0x00000f41, 0, "", false },
		{ "AMD family 0x10", "AuthenticAMD", 0x00100f22, 0, "", true },
		{ "other vendor", "CentaurHauls", 0x000006f2, 0, "", false },
	};
	for (const auto &c : cases) {
		fake_reset();
		fake_cpu().vendor = c.vendor;
		fake_cpu().sig = c.sig;
		fake_cpu().ecx1 = c.ecx1;
		fake_cpu().cmdline = c.cmdline;
		IntelUpdate u = intel_update();
		u.sig = c.sig;
		fake_cpu().initrd = make_cpio({ { "kernel/x86/microcode/GenuineIntel.bin", make_intel(u) } });
		load_ucode_bsp();
		EXPECT_EQ(dis_ucode_ldr, !c.enabled) << c.what;
		bool intel = !strcmp(c.vendor, "GenuineIntel");
		EXPECT_EQ(fake_cpu().rev == 0x30, c.enabled && intel) << c.what;

		/* Application processors follow the boot processor's decision. */
		fake_cpu().rev = 0;
		fake_cpu().cpu = 1;
		load_ucode_ap();
		EXPECT_EQ(fake_cpu().rev == 0x30, c.enabled && intel) << c.what;
		EXPECT_TRUE(host_log_texts().size() <= 1) << c.what;
	}
}

TEST_F(Core, SaveInInitrdNeedsQualifyingVendor)
{
	const struct {
		const char *vendor;
		uint32_t sig;
		int ret;
	} cases[] = {
		{ "GenuineIntel", 0x000306c3, 0 },     /* nothing saved: nothing to do */
		{ "GenuineIntel", 0x00000543, -EINVAL },
		{ "AuthenticAMD", 0x00100f22, -EINVAL }, /* no container */
		{ "AuthenticAMD", 0x00000f41, -EINVAL },
		{ "CentaurHauls", 0x000006f2, -EINVAL },
	};
	for (const auto &c : cases) {
		fake_reset();
		fake_cpu().vendor = c.vendor;
		fake_cpu().sig = c.sig;
		fake_identify_boot_cpu();
		EXPECT_EQ(save_microcode_in_initrd(), c.ret) << c.vendor << std::hex << c.sig;
	}
}

TEST_F(Core, NoBuiltinFirmware)
{
	cpio_data cd{};
	EXPECT_FALSE(get_builtin_firmware(&cd, "intel-ucode/06-3c-03"));
	EXPECT_FALSE(get_builtin_firmware(&cd, "amd-ucode/microcode_amd_fam15h.bin"));
	EXPECT_EQ(cd.data, nullptr);
}

} // namespace
