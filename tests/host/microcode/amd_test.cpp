/*
 * AMD containers: the equivalence table, patch sections and the cache they
 * fill, the early loader's container search and patch application, and the
 * final patch levels that are never replaced.
 */
#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "common/slab_host.h"
#include "fake_cpu.h"

namespace {

const char AMD_PATH[] = "kernel/x86/microcode/AuthenticAMD.bin";
constexpr uint32_t SIG15 = 0x00600f12; /* family 0x15 */
constexpr uint32_t SIG15B = 0x00600f20;
constexpr uint32_t SIG16 = 0x00700f01; /* family 0x16 */

class Amd : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_reset();
		fake_cpu().vendor = "AuthenticAMD";
		fake_cpu().sig = SIG15;
	}
	void TearDown() override { fake_reset(); }
};

AmdPatch patch(uint16_t equiv, uint32_t id, uint32_t size = 96)
{
	AmdPatch p;
	p.equiv = equiv;
	p.patch_id = id;
	p.size = size;
	return p;
}

std::vector<std::pair<uint16_t, uint32_t>> cache()
{
	std::vector<std::pair<uint16_t, uint32_t>> v;
	ucode_patch *p;
	list_for_each_entry(p, &pcache, plist)
		v.push_back({ p->equiv_cpu, p->patch_id });
	return v;
}

using Cache = std::vector<std::pair<uint16_t, uint32_t>>;

TEST_F(Amd, LoadFillsCacheWithNewestPerEquivId)
{
	std::vector<AmdEquiv> eq = { { SIG15, 0x6012 }, { SIG15B, 0x6020 }, { SIG16, 0x7001 } };
	const struct {
		const char *what;
		std::vector<AmdPatch> patches;
		Cache want;
	} cases[] = {
		{ "older first", { patch(0x6012, 0x06000810), patch(0x6012, 0x06000822) },
		  { { 0x6012, 0x06000822 } } },
		{ "newer first", { patch(0x6012, 0x06000822), patch(0x6012, 0x06000810) },
		  { { 0x6012, 0x06000822 } } },
		{ "two ids, other family dropped",
		  { patch(0x6012, 0x06000822), patch(0x7001, 0x07000110), patch(0x6020, 0x06000900) },
		  { { 0x6012, 0x06000822 }, { 0x6020, 0x06000900 } } },
		{ "family 0x15 takes 4096 bytes", { patch(0x6012, 0x06000822, 4096) },
		  { { 0x6012, 0x06000822 } } },
	};
	for (const auto &c : cases) {
		exit_amd_microcode();
		Bytes f = make_amd(eq, c.patches);
		EXPECT_EQ(load_microcode_amd(0, 0x15, f.data(), f.size()), UCODE_OK) << c.what;
		EXPECT_EQ(cache(), c.want) << c.what;
	}
	EXPECT_TRUE(host_log_texts().empty());
	/* The cache is kept across loads: an older file does not replace a newer patch. */
	Bytes older = make_amd(eq, { patch(0x6012, 0x06000800) });
	EXPECT_EQ(load_microcode_amd(0, 0x15, older.data(), older.size()), UCODE_OK);
	EXPECT_EQ(cache(), (Cache{ { 0x6012, 0x06000822 } }));
}

TEST_F(Amd, SkippedPatches)
{
	std::vector<AmdEquiv> eq = { { SIG15, 0x6012 }, { SIG16, 0x7001 } };
	AmdPatch chipset = patch(0x6012, 0x06000830);
	chipset.nb_dev_id = 0x1022;
	const struct {
		const char *what;
		u8 family;
		AmdPatch p;
		std::vector<std::string> msgs;
	} cases[] = {
		{ "family 0x16 limit", 0x16, patch(0x7001, 0x07000110, 4096),
		  { "microcode: patch size mismatch", "microcode: Patch-ID 0x07000110: size mismatch." } },
		{ "chipset-specific", 0x15, chipset,
		  { "microcode: Patch-ID 0x06000830: chipset-specific code unsupported." } },
		{ "unknown equivalence ID", 0x15, patch(0x6099, 0x06000840),
		  { "microcode: No patch family for equiv ID: 0x6099" } },
		{ "zero-length patch", 0x15, patch(0x6012, 0x06000850, 0),
		  { "microcode: Patch-ID 0x00000000: size mismatch." } },
	};
	for (const auto &c : cases) {
		exit_amd_microcode();
		host_log_reset();
		AmdPatch good = c.family == 0x15 ? patch(0x6012, 0x06000801) : patch(0x7001, 0x07000101);
		Bytes f = make_amd(eq, { c.p, good });
		EXPECT_EQ(load_microcode_amd(0, c.family, f.data(), f.size()), UCODE_OK) << c.what;
		/* The rest of the file is still read. */
		EXPECT_EQ(cache(), (Cache{ { good.equiv, good.patch_id } })) << c.what;
		EXPECT_EQ(log_texts(), c.msgs) << c.what;
		for (const auto &m : c.msgs)
			EXPECT_EQ(log_level_of(m), 3) << c.what;
	}
}

TEST_F(Amd, FailedLoadsEmptyEverything)
{
	std::vector<AmdEquiv> eq = { { SIG15, 0x6012 } };
	Bytes good = make_amd(eq, { patch(0x6012, 0x06000822) });
	Bytes no_table = good;
	memset(&no_table[8], 0, 4);
	Bytes bad_type = good;
	bad_type[4] = 1;
	Bytes first_section = good;
	first_section[12 + 32] = 2;
	Bytes only_table(good.begin(), good.begin() + 12 + 32);
	Bytes overlong = good;
	uint32_t huge = 0x10000;
	memcpy(&overlong[12 + 32 + 4], &huge, 4);
	Bytes table_past_end = good;
	uint32_t tsize = 0x1000;
	memcpy(&table_past_end[8], &tsize, 4);

	const std::string table_msg = "microcode: failed to create equivalent cpu table";
	const std::string empty_msg =
		"microcode: empty section/invalid type field in container file section header";
	const std::string type_msg = "microcode: invalid type field in container file section header";
	const struct {
		const char *what;
		Bytes f;
		std::vector<std::string> msgs;
	} cases[] = {
		{ "empty table", no_table, { empty_msg, table_msg } },
		{ "table section type", bad_type, { empty_msg, table_msg } },
		{ "table past the end", table_past_end, { table_msg } },
		{ "first section type", first_section, { type_msg } },
		{ "nothing after the table", only_table, { type_msg } },
		{ "section past the end", overlong, {} },
	};
	for (const auto &c : cases) {
		Bytes f = make_amd(eq, { patch(0x6012, 0x06000800) });
		ASSERT_EQ(load_microcode_amd(0, 0x15, f.data(), f.size()), UCODE_OK);
		ASSERT_FALSE(cache().empty());
		/* Two processors selected the cached patch, as applying it does. */
		for (int cpu : { 0, 3 }) {
			ucode_cpu_info[cpu].cpu_sig.sig = SIG15;
			ucode_cpu_info[cpu].mc = find_patch((unsigned int)cpu)->data;
		}
		host_log_reset();
		EXPECT_EQ(load_microcode_amd(0, 0x15, c.f.data(), c.f.size()), UCODE_ERROR) << c.what;
		EXPECT_TRUE(cache().empty()) << c.what;
		EXPECT_EQ(equiv_cpu_table, nullptr) << c.what;
		/* No selection points into the freed cache. */
		EXPECT_EQ(ucode_cpu_info[0].mc, nullptr) << c.what;
		EXPECT_EQ(ucode_cpu_info[3].mc, nullptr) << c.what;
		EXPECT_EQ(log_texts(), c.msgs) << c.what;
	}
	exit_amd_microcode();
}

TEST_F(Amd, AllocationFailures)
{
	Bytes f = make_amd({ { SIG15, 0x6012 } }, { patch(0x6012, 0x06000822) });
	const struct {
		long ok;
		const char *msg;
	} cases[] = {
		{ 0, "microcode: failed to allocate equivalent CPU table" },
		{ 1, "microcode: Patch allocation failure." },
		{ 2, "microcode: Patch data allocation failure." },
	};
	long live = slab_host_live_objects();
	for (const auto &c : cases) {
		host_log_reset();
		{
			SlabHostFailAfter fail(c.ok);
			EXPECT_EQ(load_microcode_amd(0, 0x15, f.data(), f.size()), UCODE_ERROR) << c.msg;
		}
		EXPECT_EQ(log_level_of(c.msg), 3);
		EXPECT_EQ(slab_host_live_objects(), live) << c.msg;
	}
}

void initrd_with(const Bytes &file)
{
	fake_cpu().initrd = make_cpio({ { AMD_PATH, file } });
}

TEST_F(Amd, EarlyLoadFindsSecondContainer)
{
	Bytes f = make_amd({ { SIG16, 0x7001 } }, { patch(0x7001, 0x07000110) });
	append(f, make_amd({ { SIG15B, 0x6020 }, { SIG15, 0x6012 } },
			   { patch(0x6020, 0x06000900), patch(0x6012, 0x06000810), patch(0x6012, 0x06000822) }));
	initrd_with(f);
	fake_cpu().rev = 0x06000800;

	load_ucode_bsp();
	EXPECT_EQ(fake_cpu().rev, 0x06000822u);
	EXPECT_EQ(fake_cpu().loads.size(), 2u);
	EXPECT_EQ(ucode_new_rev, 0x06000822u);
	EXPECT_EQ(this_equiv_id, 0x6012);
	ASSERT_NE(container, nullptr);
	EXPECT_EQ(rd32(container + 12), SIG15B);
	EXPECT_EQ(container_size, 12u + 48 + 3 * (8 + 96));
	EXPECT_EQ(rd32(amd_ucode_patch + 4), 0x06000822u);
	EXPECT_TRUE(host_log_texts().empty());

	/* An application processor of the same stepping applies the saved patch. */
	fake_cpu().cpu = 1;
	fake_cpu().rev = 0x06000800;
	load_ucode_ap();
	EXPECT_EQ(fake_cpu().rev, 0x06000822u);

	/* One of another stepping scans the file again; the saved patch stays. */
	fake_cpu().sig = SIG15B;
	fake_cpu().rev = 0x06000800;
	load_ucode_ap();
	EXPECT_EQ(fake_cpu().rev, 0x06000900u);
	EXPECT_EQ(rd32(amd_ucode_patch + 4), 0x06000822u);
	EXPECT_EQ(this_equiv_id, 0x6012);

	/* The "fs" level turns the container into the cache. */
	fake_cpu().sig = SIG15;
	fake_cpu().cpu = 0;
	fake_cpu().initrd_now = (unsigned long)fake_cpu().initrd.data();
	fake_identify_boot_cpu();
	EXPECT_EQ(save_microcode_in_initrd(), 0);
	EXPECT_EQ(container, nullptr);
	EXPECT_EQ(cache(), (Cache{ { 0x6020, 0x06000900 }, { 0x6012, 0x06000822 } }));
	EXPECT_EQ(save_microcode_in_initrd(), -EINVAL);

	/* Resume re-applies the saved patch. */
	fake_cpu().rev = 0x06000800;
	reload_early_microcode();
	EXPECT_EQ(fake_cpu().rev, 0x06000822u);
	EXPECT_EQ(log_level_of("microcode: reload patch_level=0x06000822"), 6);
}

TEST_F(Amd, EarlyLoadWithoutMatchingContainer)
{
	initrd_with(make_amd({ { SIG16, 0x7001 } }, { patch(0x7001, 0x07000110) }));
	load_ucode_bsp();
	EXPECT_EQ(container, nullptr);
	EXPECT_TRUE(fake_cpu().loads.empty());

	Bytes bad = make_amd({ { SIG15, 0x6012 } }, { patch(0x6012, 0x06000822) });
	bad[0] = 'X';
	fake_reset();
	fake_cpu().vendor = "AuthenticAMD";
	fake_cpu().sig = SIG15;
	initrd_with(bad);
	load_ucode_bsp();
	EXPECT_TRUE(fake_cpu().loads.empty());
}

TEST_F(Amd, FinalLevelsAreNeverReplaced)
{
	Bytes f = make_amd({ { SIG15, 0x6012 } }, { patch(0x6012, 0x06000822) });
	for (uint32_t lvl : { 0x01000098u, 0x0100009fu, 0x010000afu }) {
		fake_reset();
		fake_cpu().vendor = "AuthenticAMD";
		fake_cpu().sig = SIG15;
		fake_cpu().rev = lvl;
		initrd_with(f);
		load_ucode_bsp();
		EXPECT_TRUE(fake_cpu().loads.empty()) << std::hex << lvl;

		ASSERT_EQ(load_microcode_amd(0, 0x15, f.data(), f.size()), UCODE_OK);
		ucode_cpu_info[0].cpu_sig.sig = SIG15;
		EXPECT_EQ(apply_microcode_amd(0), -1);
		EXPECT_TRUE(fake_cpu().loads.empty());
		u32 rev = 1;
		EXPECT_TRUE(check_current_patch_level(&rev, false));
		EXPECT_EQ(rev, 0u);
	}
}

TEST_F(Amd, LateApply)
{
	Bytes f = make_amd({ { SIG15, 0x6012 } }, { patch(0x6012, 0x06000822) });
	ASSERT_EQ(load_microcode_amd(0, 0x15, f.data(), f.size()), UCODE_OK);
	ucode_cpu_info[0].cpu_sig.sig = SIG15;

	fake_cpu().rev = 0x06000822; /* already running it */
	per_cpu(cpu_info, 0).microcode = 0;
	EXPECT_EQ(apply_microcode_amd(0), 0);
	EXPECT_TRUE(fake_cpu().loads.empty());
	EXPECT_EQ(ucode_cpu_info[0].cpu_sig.rev, 0x06000822u);
	EXPECT_EQ(per_cpu(cpu_info, 0).microcode, 0x06000822u);

	fake_cpu().rev = 0x06000800;
	fake_cpu().accept = false;
	EXPECT_EQ(apply_microcode_amd(0), -1);
	EXPECT_EQ(log_level_of("microcode: CPU0: update failed for patch_level=0x06000822"), 3);

	fake_cpu().accept = true;
	EXPECT_EQ(apply_microcode_amd(0), 0);
	EXPECT_EQ(fake_cpu().rev, 0x06000822u);
	EXPECT_EQ(ucode_cpu_info[0].cpu_sig.rev, 0x06000822u);
	EXPECT_EQ(per_cpu(cpu_info, 0).microcode, 0x06000822u);
	EXPECT_EQ(ucode_cpu_info[0].mc, find_patch(0)->data);
	EXPECT_EQ(log_level_of("microcode: CPU0: new patch_level=0x06000822"), 6);
	microcode_fini_cpu_amd(0);
	EXPECT_EQ(ucode_cpu_info[0].mc, nullptr);
}

TEST_F(Amd, CollectSelectsTheRunningPatch)
{
	Bytes f = make_amd({ { SIG15, 0x6012 } }, { patch(0x6012, 0x06000822) });
	ASSERT_EQ(load_microcode_amd(0, 0x15, f.data(), f.size()), UCODE_OK);
	fake_cpu().sig = SIG15;

	struct {
		const char *what;
		u32 running;
		bool selects;
	} cases[] = {
		{ "runs the cached patch", 0x06000822, true },
		{ "runs an older level", 0x06000800, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		host_log_reset();
		ucode_cpu_info[0] = {};
		per_cpu(cpu_info, 0).microcode = c.running;
		EXPECT_EQ(collect_cpu_info_amd(0, &ucode_cpu_info[0].cpu_sig), 0);
		EXPECT_EQ(ucode_cpu_info[0].cpu_sig.sig, SIG15);
		EXPECT_EQ(ucode_cpu_info[0].cpu_sig.pf, 0u);
		EXPECT_EQ(ucode_cpu_info[0].cpu_sig.rev, c.running);
		EXPECT_EQ(ucode_cpu_info[0].mc, c.selects ? find_patch(0)->data : nullptr);
		char line[64];
		snprintf(line, sizeof(line), "microcode: CPU0: patch_level=0x%08x", c.running);
		EXPECT_EQ(log_level_of(line), 6);
	}
}

} // namespace

namespace {

TEST_F(Amd, FirmwareRequestFillsTheCacheOnce)
{
	Bytes f15 = make_amd({ { SIG15, 0x6012 } }, { patch(0x6012, 0x06000822) });
	Bytes bad = f15;
	bad[0] ^= 0xff;
	/* The host keeps one record for every CPU: CPU 1 is told apart by the boot processor's index. */
	struct cpuinfo_x86 &rec1 = per_cpu(cpu_info, 1);

	struct {
		const char *what;
		bool refresh;
		u16 boot_index;
		u8 family;
		const char *name;  /* the file present, or null */
		const Bytes *file;
		enum ucode_state st;
		const char *asked; /* the name asked for, or null when nothing is read */
		size_t cached;
	} cases[] = {
		{ "no refresh: the cache as it is", false, 1, 0x15, nullptr, nullptr, UCODE_OK, nullptr, 0 },
		{ "not the boot processor", true, 0, 0x15, nullptr, nullptr, UCODE_OK, nullptr, 0 },
		{ "family 0x15 file", true, 1, 0x15, "amd-ucode/microcode_amd_fam15h.bin", &f15, UCODE_OK,
		  "amd-ucode/microcode_amd_fam15h.bin", 1 },
		{ "older families share one file", true, 1, 0x10, nullptr, nullptr, UCODE_NFOUND,
		  "amd-ucode/microcode_amd.bin", 0 },
		{ "bad magic", true, 1, 0x15, "amd-ucode/microcode_amd_fam15h.bin", &bad, UCODE_ERROR,
		  "amd-ucode/microcode_amd_fam15h.bin", 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_reset();
		boot_cpu_data = {};
		boot_cpu_data.cpu_index = c.boot_index;
		rec1 = {};
		rec1.x86 = c.family;
		rec1.cpu_index = 1;
		if (c.name)
			fake_cpu().firmware.push_back({ c.name, *c.file });

		EXPECT_EQ(request_microcode_amd(1, nullptr, c.refresh), c.st);
		if (c.asked) {
			ASSERT_EQ(fake_cpu().fw_requests.size(), 1u);
			EXPECT_EQ(fake_cpu().fw_requests[0], c.asked);
		} else {
			EXPECT_TRUE(fake_cpu().fw_requests.empty());
		}
		EXPECT_EQ(fake_cpu().fw_held, 0);
		EXPECT_EQ(cache().size(), c.cached);
		if (c.file == &bad) {
			char line[64];
			snprintf(line, sizeof(line), "microcode: invalid magic value (0x%08x)", rd32(bad.data()));
			EXPECT_EQ(log_level_of(line), 3);
		}
	}
}

TEST_F(Amd, InitChoosesTheOperationsOrRefuses)
{
	boot_cpu_data = {};
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_cpu_data.x86 = 0xf;
	EXPECT_EQ(init_amd_microcode(), nullptr);
	EXPECT_EQ(log_level_of("microcode: AMD CPU family 0xf not supported"), 4);

	boot_cpu_data.x86 = 0x15;
	ucode_new_rev = 0x06000822;
	host_log_reset();
	const struct microcode_ops *ops = init_amd_microcode();
	ASSERT_NE(ops, nullptr);
	EXPECT_EQ(ops->apply_microcode, apply_microcode_amd);
	EXPECT_EQ(ops->request_microcode_fw, request_microcode_amd);
	/* Writes to the device are refused on AMD. */
	EXPECT_EQ(ops->request_microcode_user(0, nullptr, 16), UCODE_ERROR);
	EXPECT_EQ(log_level_of("microcode: microcode updated early to new patch_level=0x06000822"), 6);
	host_log_reset();
	init_amd_microcode();
	EXPECT_TRUE(host_log_texts().empty());
}

} // namespace
