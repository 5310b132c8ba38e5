/*
 * Intel updates: format checks and their messages, signature matching,
 * selection of the newest update from a file, the copies saved for early
 * use, and the early loader over a crafted initial RAM disk.
 */
#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "common/slab_host.h"
#include "fake_cpu.h"

#include "host_prefix.h"
#include <varno/uaccess.h>
#include "host_unprefix.h"

namespace {

const char INTEL_PATH[] = "kernel/x86/microcode/GenuineIntel.bin";

class Intel : public ::testing::Test {
protected:
	void SetUp() override { fake_reset(); }
	void TearDown() override { fake_reset(); }
};

void set_u32(Bytes &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

struct SanityCase {
	const char *what;
	IntelUpdate u;
	void (*damage)(Bytes &);
	int ret;
	const char *msg;
	int level;
};

TEST_F(Intel, SanityCheck)
{
	IntelUpdate ext;
	ext.ext = { { 0x000306c4, 2 }, { 0x000306d0, 4 } };
	IntelUpdate dflt;
	dflt.datasize = 0;
	IntelUpdate v2;
	v2.hdrver = 2;
	IntelUpdate l0;
	l0.ldrver = 0;
	const SanityCase cases[] = {
		{ "plain", {}, nullptr, 0, nullptr, 0 },
		{ "default sizes", dflt, nullptr, 0, nullptr, 0 },
		{ "extended table", ext, nullptr, 0, nullptr, 0 },
		{ "total below data + header", {}, [](Bytes &b) { set_u32(b, 32, 48 + 12); }, -EINVAL,
		  "Error: bad microcode data file size.", 3 },
		{ "header version", v2, nullptr, -EINVAL, "Error: invalid/unknown microcode update format.", 3 },
		{ "loader version", l0, nullptr, -EINVAL, "Error: invalid/unknown microcode update format.", 3 },
		{ "truncated extended table", {}, [](Bytes &b) { set_u32(b, 32, 48 + 16 + 8); },
		  -EINVAL, "Error: truncated extended signature table.", 3 },
		{ "extended count mismatch", ext, [](Bytes &b) { set_u32(b, 48 + 16, 3); }, -EFAULT,
		  "Error: extended signature table size mismatch.", 3 },
		{ "huge extended count", ext, [](Bytes &b) { set_u32(b, 48 + 16, 0x80000000u); }, -EFAULT,
		  "Error: extended signature table size mismatch.", 3 },
		{ "extended table checksum", ext, [](Bytes &b) { b[48 + 16 + 20] ^= 1; }, -EINVAL,
		  "Bad extended signature table checksum, aborting.", 4 },
		{ "data checksum", {}, [](Bytes &b) { b[50] ^= 1; }, -EINVAL,
		  "Bad microcode data checksum, aborting.", 3 },
		{ "data size not whole dwords", {},
		  [](Bytes &b) {
			  /* A 17th data byte no dword of the checksum covers; the sum still 0. */
			  b.push_back(0xab);
			  set_u32(b, 28, 17);
			  set_u32(b, 32, 48 + 17);
			  set_u32(b, 16, rd32(&b[16]) - 2);
		  },
		  -EINVAL, "Error: bad microcode data file size.", 3 },
		{ "extended entry checksum", ext,
		  [](Bytes &b) {
			  /* Shift a sum between two entries: the table still sums to 0. */
			  size_t e = 48 + 16 + 20;
			  set_u32(b, e + 8, rd32(&b[e + 8]) + 1);
			  set_u32(b, e + 12 + 8, rd32(&b[e + 12 + 8]) - 1);
		  },
		  -EINVAL, "Bad extended signature checksum, aborting.", 3 },
	};
	for (const auto &c : cases) {
		Bytes b = make_intel(c.u);
		if (c.damage)
			c.damage(b);
		host_log_reset();
		EXPECT_EQ(microcode_sanity_check(b.data(), 0), c.ret) << c.what;
		EXPECT_TRUE(host_log_texts().empty()) << c.what;
		EXPECT_EQ(microcode_sanity_check(b.data(), 1), c.ret) << c.what;
		if (c.msg) {
			EXPECT_EQ(log_level_of(c.msg), c.level) << c.what;
		} else {
			EXPECT_TRUE(host_log_texts().empty()) << c.what;
		}
	}
}

TEST_F(Intel, SignatureMatching)
{
	struct Case {
		uint32_t upf, csig;
		int cpf;
		int match;
	} cases[] = {
		{ 0, 0x000306c3, 0, 1 },    /* both masks 0 */
		{ 0, 0x000306c3, 2, 0 },    /* update for no platform */
		{ 2, 0x000306c3, 0, 0 },
		{ 0x12, 0x000306c3, 2, 1 }, /* shared bit */
		{ 0x12, 0x000306c3, 4, 0 },
		{ 0x12, 0x000306c4, 2, 0 }, /* other stepping, no extended table */
	};
	for (const auto &c : cases) {
		IntelUpdate u;
		u.pf = c.upf;
		Bytes b = make_intel(u);
		EXPECT_EQ(find_matching_signature(b.data(), c.csig, c.cpf), c.match)
			<< std::hex << c.upf << " " << c.csig << " " << c.cpf;
	}

	IntelUpdate u;
	u.ext = { { 0x000306c4, 8 } };
	Bytes b = make_intel(u);
	EXPECT_EQ(find_matching_signature(b.data(), 0x000306c4, 8), 1);
	EXPECT_EQ(find_matching_signature(b.data(), 0x000306c4, 1), 0);
	EXPECT_EQ(has_newer_microcode(b.data(), 0x000306c4, 8, 0x0f), 1);
	EXPECT_EQ(has_newer_microcode(b.data(), 0x000306c4, 8, 0x10), 0);
	EXPECT_EQ(has_newer_microcode(b.data(), 0x000306c4, 8, 0xffffffffu), 0);
}

struct Loaded {
	enum ucode_state st;
	uint32_t rev;
	uint8_t fill;
};

Loaded load(const Bytes &file, uint32_t running = 0x5)
{
	ucode_cpu_info[1].cpu_sig = { 0x000306c3, 1, running };
	enum ucode_state st = generic_load_microcode(1, (void *)file.data(), file.size(), get_ucode_fw);
	auto *mc = (microcode_intel *)ucode_cpu_info[1].mc;
	if (!mc)
		return { st, 0, 0 };
	return { st, mc->hdr.rev, ((uint8_t *)mc)[48] };
}

IntelUpdate upd(uint32_t sig, uint32_t rev, uint8_t fill = 0x5a)
{
	IntelUpdate u;
	u.sig = sig;
	u.rev = rev;
	u.fill = fill;
	return u;
}

TEST_F(Intel, GenericLoadSelectsNewest)
{
	Bytes f;
	append(f, make_intel(upd(0x000306c3, 0x20, 1)));
	append(f, make_intel(upd(0x000306c3, 0x20, 2))); /* same revision: the first stays */
	append(f, make_intel(upd(0x000306c4, 0x90)));    /* other stepping */
	Loaded l = load(f);
	EXPECT_EQ(l.st, UCODE_OK);
	EXPECT_EQ(l.rev, 0x20u);
	EXPECT_EQ(l.fill, 1);

	append(f, make_intel(upd(0x000306c3, 0x21, 3)));
	l = load(f);
	EXPECT_EQ(l.st, UCODE_OK);
	EXPECT_EQ(l.rev, 0x21u);
	EXPECT_EQ(l.fill, 3);

	/* The selection is saved for processors that start later. */
	ASSERT_EQ(mc_saved_data.num_saved, 1u);
	EXPECT_EQ(mc_saved_data.mc_saved[0]->hdr.rev, 0x21u);
}

TEST_F(Intel, GenericLoadNothingNewer)
{
	Bytes f = make_intel(upd(0x000306c3, 0x20));
	EXPECT_EQ(load(f, 0x20).st, UCODE_NFOUND);
	EXPECT_EQ(load({}, 0x20).st, UCODE_NFOUND);
	EXPECT_EQ(ucode_cpu_info[1].mc, nullptr);
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(Intel, GenericLoadMalformedFiles)
{
	Bytes good = make_intel(upd(0x000306c3, 0x20));
	struct Case {
		const char *what;
		Bytes file;
		const char *msg;
	};
	Bytes tail = good;
	tail.resize(good.size() + 47, 0);
	Bytes tail1 = good;
	tail1.push_back(0);
	Bytes big = good;
	set_u32(big, 32, (uint32_t)good.size() + 4);
	Bytes bad = good;
	bad[60] ^= 0xff;
	/* A total size below the header's 48 bytes, alone and after an update that is not newer. */
	Bytes tiny = good;
	set_u32(tiny, 32, 4);
	/*
	 * The 4-byte update's header reads its sizes from the update after it
	 * (pf 1 as data size, data size 4 as total size), which is well formed
	 * and newer: the whole file must still be refused.
	 */
	Bytes reused = make_intel(upd(0x000306c3, 0x4));
	Bytes one = { 1, 0, 0, 0 };
	append(reused, one);
	IntelUpdate newer = upd(0x000306c3, 0x30);
	newer.datasize = 4;
	append(reused, make_intel(newer));
	const Case cases[] = {
		{ "short file", Bytes(good.begin(), good.begin() + 40),
		  "microcode: error! Truncated header in microcode data file" },
		{ "47 bytes left", tail, "microcode: error! Truncated header in microcode data file" },
		{ "1 byte left", tail1, "microcode: error! Truncated header in microcode data file" },
		{ "total past the end", big, "microcode: error! Bad data in microcode data file" },
		{ "bad checksum", bad, "Bad microcode data checksum, aborting." },
		{ "total below the header", tiny, "Error: bad microcode data file size." },
		{ "total below the header after an older update", reused,
		  "Error: bad microcode data file size." },
	};
	for (const auto &c : cases) {
		host_log_reset();
		EXPECT_EQ(load(c.file).st, UCODE_ERROR) << c.what;
		EXPECT_EQ(log_level_of(c.msg), 3) << c.what << " " << ::testing::PrintToString(log_texts());
		EXPECT_EQ(ucode_cpu_info[1].mc, nullptr) << c.what;
	}
	EXPECT_EQ(mc_saved_data.num_saved, 0u);
}

TEST_F(Intel, GenericLoadAllocationFailure)
{
	Bytes f = make_intel(upd(0x000306c3, 0x20));
	long live = slab_host_live_objects();
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(load(f).st, UCODE_ERROR);
	}
	EXPECT_EQ(slab_host_live_objects(), live);
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(Intel, SaveKeepsNewestPerSignature)
{
	Bytes a = make_intel(upd(0x000306c3, 0x20));
	Bytes b = make_intel(upd(0x000306c3, 0x10));
	Bytes c = make_intel(upd(0x000306c4, 0x30));
	Bytes d = make_intel(upd(0x000306c3, 0x22));
	for (Bytes *x : { &a, &b, &c, &d })
		save_mc_for_early(x->data());
	ASSERT_EQ(mc_saved_data.num_saved, 2u);
	EXPECT_EQ(mc_saved_data.mc_saved[0]->hdr.rev, 0x22u);
	EXPECT_EQ(mc_saved_data.mc_saved[1]->hdr.rev, 0x30u);

	/* A failed save keeps the old list. */
	Bytes e = make_intel(upd(0x000306c5, 0x40));
	{
		SlabHostFailAfter fail(1);
		save_mc_for_early(e.data());
	}
	EXPECT_EQ(log_level_of("microcode: Cannot save microcode patch."), 3);
	EXPECT_EQ(mc_saved_data.num_saved, 2u);
}

/* The initial RAM disk with the Intel file. */
void initrd_with(const Bytes &file)
{
	fake_cpu().initrd = make_cpio({ { "kernel/", {} }, { INTEL_PATH, file } });
}

TEST_F(Intel, EarlyLoadFromInitrd)
{
	IntelUpdate other = upd(0x000306c4, 0x40); /* other stepping, same model: kept */
	IntelUpdate mine = upd(0x000306c3, 0x19);
	mine.date = 0x07042014;
	Bytes f;
	append(f, make_intel(upd(0x000206a7, 0x90))); /* other model: dropped */
	append(f, make_intel(other));
	append(f, make_intel(mine));
	initrd_with(f);
	fake_cpu().platform_id = 0ull << 50; /* platform 0: pf = 1 */
	fake_cpu().rev = 0x12;

	load_ucode_bsp();
	EXPECT_FALSE(dis_ucode_ldr);
	EXPECT_EQ(fake_cpu().rev, 0x19u);
	EXPECT_EQ(fake_cpu().tlb_flushes, 1);
	EXPECT_EQ(mc_saved_data.num_saved, 2u);
	EXPECT_TRUE(blobs.valid);
	EXPECT_EQ(log_level_of("microcode: microcode updated early to revision 0x19, date = 2014-07-04"), 6);

	/* An application processor of the other stepping, from the disk's positions. */
	fake_cpu().sig = 0x000306c4;
	fake_cpu().rev = 0x1;
	fake_cpu().cpu = 1;
	load_ucode_ap();
	EXPECT_EQ(fake_cpu().rev, 0x40u);
	/* The success line is printed once per boot. */
	EXPECT_EQ(host_log_texts().size(), 1u);

	/* Copies replace the positions before the disk is freed. */
	fake_cpu().initrd_now = (unsigned long)fake_cpu().initrd.data();
	fake_identify_boot_cpu();
	EXPECT_EQ(save_microcode_in_initrd(), 0);
	ASSERT_NE(mc_saved_data.mc_saved, nullptr);
	Bytes gone(fake_cpu().initrd.size(), 0);
	fake_cpu().initrd.swap(gone);
	fake_cpu().rev = 0x1;
	reload_early_microcode();
	EXPECT_EQ(fake_cpu().rev, 0x40u);
}

TEST_F(Intel, EarlyLoadRejectsOrRefuses)
{
	Bytes bad = make_intel(upd(0x000306c3, 0x19));
	bad[55] ^= 1;
	Bytes tail = make_intel(upd(0x000306c3, 0x19));
	tail.resize(tail.size() + 20, 0);
	for (const Bytes &f : { bad, tail }) {
		fake_reset();
		initrd_with(f);
		fake_cpu().rev = 0x12;
		load_ucode_bsp();
		EXPECT_EQ(fake_cpu().rev, 0x12u);
		EXPECT_TRUE(fake_cpu().loads.empty());
		EXPECT_EQ(mc_saved_data.num_saved, 0u);
		EXPECT_TRUE(host_log_texts().empty()); /* the early scan is silent */
	}

	/* A processor refusing the update: no message, revision unchanged. */
	fake_reset();
	initrd_with(make_intel(upd(0x000306c3, 0x19)));
	fake_cpu().rev = 0x12;
	fake_cpu().accept = false;
	load_ucode_bsp();
	EXPECT_EQ(fake_cpu().loads.size(), 1u);
	EXPECT_EQ(fake_cpu().rev, 0x12u);
	EXPECT_EQ(fake_cpu().tlb_flushes, 0);
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(Intel, EarlyScanLimit)
{
	/* Distinct signatures of one family and model: stepping, type and reserved bits. */
	auto sig_of = [](uint32_t i) {
		return 0x000306c0u | (i & 0xf) | ((i >> 4) & 3) << 12 | ((i >> 6) & 3) << 14 | (i >> 8) << 28;
	};
	Bytes f;
	for (uint32_t i = 0; i < 128; i++)
		append(f, make_intel(upd(sig_of(i), 0x100 + i, (uint8_t)i)));
	struct ucode_cpu_info uci{};
	uci.cpu_sig.sig = 0x000306c3;
	EXPECT_EQ(get_matching_model_microcode(0, f.data(), f.size(), &uci), UCODE_OK);
	EXPECT_EQ(mc_saved_data.num_saved, 128u);

	append(f, make_intel(upd(sig_of(128), 0x200)));
	mc_saved_data.num_saved = 0;
	EXPECT_EQ(get_matching_model_microcode(0, f.data(), f.size(), &uci), UCODE_ERROR);
	EXPECT_EQ(mc_saved_data.num_saved, 0u);
}

/* The selected update of CPU 1 as a heap copy, the way the request operations leave it. */
void select_for_cpu1(const Bytes &update)
{
	void *mc = vmalloc(update.size());
	memcpy(mc, update.data(), update.size());
	vfree(ucode_cpu_info[1].mc);
	ucode_cpu_info[1].mc = mc;
}

bool logged(const std::string &text)
{
	for (const auto &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

TEST_F(Intel, LateApplyOnItsOwnProcessor)
{
	struct Case {
		const char *what;
		bool selected;   /* CPU 1 has a selected update (revision 0x30) */
		uint32_t running;
		bool accept;
		int this_cpu;
		int ret;
		uint32_t rev_after;
		size_t writes;
		const char *msg;
	} cases[] = {
		{ "newer, taken", true, 0x20, true, 1, 0, 0x30, 1,
		  "microcode: updated to revision 0x30, date = 2015-03-15" },
		{ "newer, refused", true, 0x20, false, 1, -1, 0x20, 1,
		  "microcode: CPU1 update to revision 0x30 failed" },
		{ "already running it", true, 0x30, true, 1, 0, 0x30, 0, nullptr },
		{ "nothing selected", false, 0x20, true, 1, 0, 0x20, 0, nullptr },
		{ "called on another processor", true, 0x20, true, 0, -1, 0x20, 0, nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_reset();
		fake_cpu().rev = c.running;
		fake_cpu().accept = c.accept;
		fake_cpu().cpu = c.this_cpu;
		per_cpu(cpu_info, 1).x86 = 6;
		per_cpu(cpu_info, 1).x86_model = 0x3c;
		per_cpu(cpu_info, 1).microcode = c.running;
		if (c.selected)
			select_for_cpu1(make_intel(upd(0x000306c3, 0x30)));

		EXPECT_EQ(apply_microcode_intel(1), c.ret);
		EXPECT_EQ(host_warnings().size(), c.this_cpu == 1 ? 0u : 1u);
		EXPECT_EQ(fake_cpu().loads.size(), c.writes);
		EXPECT_EQ(per_cpu(cpu_info, 1).microcode, c.rev_after);
		if (c.ret == 0 && c.writes)
			EXPECT_EQ(ucode_cpu_info[1].cpu_sig.rev, c.rev_after);
		if (c.msg)
			EXPECT_TRUE(logged(c.msg));
	}
}

TEST_F(Intel, CollectReportsOnlyChanges)
{
	struct cpu_signature csig;
	per_cpu(cpu_info, 2).x86 = 6;
	per_cpu(cpu_info, 2).x86_model = 0x3c;
	per_cpu(cpu_info, 2).microcode = 0x77;
	fake_cpu().platform_id = 2ULL << 50;

	EXPECT_EQ(collect_cpu_info(2, &csig), 0);
	EXPECT_EQ(csig.sig, 0x000306c3u);
	EXPECT_EQ(csig.pf, 4u);
	EXPECT_EQ(csig.rev, 0x77u);
	EXPECT_TRUE(logged("microcode: sig=0x306c3, pf=0x4, revision=0x77"));

	/* The same triple again is not reported; another one is. */
	host_log_reset();
	collect_cpu_info(2, &csig);
	EXPECT_TRUE(host_log_texts().empty());
	per_cpu(cpu_info, 2).microcode = 0x78;
	collect_cpu_info(2, &csig);
	EXPECT_TRUE(logged("microcode: sig=0x306c3, pf=0x4, revision=0x78"));

	/* Old models have no platform flags. */
	per_cpu(cpu_info, 2).x86_model = 3;
	collect_cpu_info(2, &csig);
	EXPECT_EQ(csig.pf, 0u);
}

TEST_F(Intel, UserRequestSelectsAndHonoursErratum)
{
	Bytes f;
	append(f, make_intel(upd(0x000306c3, 0x40)));
	append(f, make_intel(upd(0x000306c3, 0x41)));
	ucode_cpu_info[1].cpu_sig = { 0x000306c3, 1, 0x5 };
	per_cpu(cpu_info, 1) = {};
	per_cpu(cpu_info, 1).x86 = 6;
	per_cpu(cpu_info, 1).x86_model = 0x3c;
	/* Memory the caller may not read fails the copy. */
	EXPECT_EQ(request_microcode_user(1, (const void __user *)f.data(), f.size()), UCODE_ERROR);
	EXPECT_EQ(ucode_cpu_info[1].mc, nullptr);

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	EXPECT_EQ(request_microcode_user(1, (const void __user *)f.data(), f.size()), UCODE_OK);
	set_fs(old_fs);
	ASSERT_NE(ucode_cpu_info[1].mc, nullptr);
	EXPECT_EQ(((microcode_intel *)ucode_cpu_info[1].mc)->hdr.rev, 0x41u);

	/* Broadwell-EP stepping 1 with a large cache and an old revision: late loading is off. */
	const int saved_llc = llc_size_per_core;
	struct cpuinfo_x86 &c = per_cpu(cpu_info, 1);
	c.x86_model = 0x4F;
	c.x86_mask = 1;
	c.microcode = 0x0b000020;
	llc_size_per_core = 2621440 + 1;
	host_log_reset();
	EXPECT_EQ(request_microcode_user(1, (const void __user *)f.data(), f.size()), UCODE_NFOUND);
	EXPECT_TRUE(logged("microcode: Erratum BDF90: late loading with revision < 0x0b000021 (0xb000020) disabled."));
	EXPECT_TRUE(logged("microcode: Please consider either early loading through initrd/built-in or a potential BIOS update."));
	/* Reported once per boot. */
	host_log_reset();
	EXPECT_TRUE(is_blacklisted(1));
	EXPECT_TRUE(host_log_texts().empty());

	/* Each condition alone lifts it. */
	struct {
		const char *what;
		void (*change)(struct cpuinfo_x86 &);
	} lifts[] = {
		{ "fixed revision", [](struct cpuinfo_x86 &x) { x.microcode = 0x0b000021; } },
		{ "other stepping", [](struct cpuinfo_x86 &x) { x.x86_mask = 2; } },
		{ "other model", [](struct cpuinfo_x86 &x) { x.x86_model = 0x4E; } },
	};
	for (const auto &l : lifts) {
		SCOPED_TRACE(l.what);
		struct cpuinfo_x86 keep = c;
		l.change(c);
		EXPECT_FALSE(is_blacklisted(1));
		c = keep;
	}
	llc_size_per_core = 2621440;
	EXPECT_FALSE(is_blacklisted(1));
	llc_size_per_core = saved_llc;
}

} // namespace

namespace {

TEST_F(Intel, FirmwareRequestByProcessorName)
{
	struct cpuinfo_x86 &c = per_cpu(cpu_info, 1);
	Bytes bad = make_intel(upd(0x000306c3, 0x40));
	bad[60] ^= 1; /* body byte: the checksum no longer holds */
	struct {
		const char *what;
		const Bytes *file; /* null: no file */
		enum ucode_state st;
		uint32_t selected; /* revision selected for CPU 1, 0 for none */
	} cases[] = {
		{ "no file", nullptr, UCODE_NFOUND, 0 },
		{ "newer update", nullptr, UCODE_OK, 0x40 },
		{ "only older", nullptr, UCODE_NFOUND, 0 },
		{ "bad checksum", &bad, UCODE_ERROR, 0 },
	};
	Bytes newer = make_intel(upd(0x000306c3, 0x40));
	Bytes older = make_intel(upd(0x000306c3, 0x4));
	cases[1].file = &newer;
	cases[2].file = &older;
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		fake_reset();
		c = {};
		c.x86 = 6;
		c.x86_model = 0x3c;
		c.x86_mask = 3;
		ucode_cpu_info[1].cpu_sig = { 0x000306c3, 1, 0x5 };
		if (t.file)
			fake_cpu().firmware.push_back({ "intel-ucode/06-3c-03", *t.file });

		EXPECT_EQ(request_microcode_fw(1, nullptr, false), t.st);
		ASSERT_EQ(fake_cpu().fw_requests.size(), 1u);
		EXPECT_EQ(fake_cpu().fw_requests[0], "intel-ucode/06-3c-03");
		EXPECT_EQ(fake_cpu().fw_held, 0);
		if (t.selected) {
			ASSERT_NE(ucode_cpu_info[1].mc, nullptr);
			EXPECT_EQ(((microcode_intel *)ucode_cpu_info[1].mc)->hdr.rev, t.selected);
		} else {
			EXPECT_EQ(ucode_cpu_info[1].mc, nullptr);
		}
	}

	/* The erratum keeps the loader away from the file altogether. */
	fake_reset();
	c = {};
	c.x86 = 6;
	c.x86_model = 0x4F;
	c.x86_mask = 1;
	c.microcode = 0x0b000020;
	const int saved_llc = llc_size_per_core;
	llc_size_per_core = 2621440 + 1;
	EXPECT_EQ(request_microcode_fw(1, nullptr, true), UCODE_NFOUND);
	EXPECT_TRUE(fake_cpu().fw_requests.empty());
	llc_size_per_core = saved_llc;
}

TEST_F(Intel, InitChoosesTheOperationsOrRefuses)
{
	struct {
		const char *what;
		int vendor;
		u8 family;
		bool ia64;
		bool ok;
	} cases[] = {
		{ "Intel family 6", X86_VENDOR_INTEL, 6, false, true },
		{ "Intel family 5", X86_VENDOR_INTEL, 5, false, false },
		{ "IA-64 bit", X86_VENDOR_INTEL, 6, true, false },
		{ "AMD", X86_VENDOR_AMD, 0x17, false, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake_reset();
		boot_cpu_data = {};
		boot_cpu_data.x86_vendor = (u8)c.vendor;
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_cache_size = 8192;
		boot_cpu_data.x86_max_cores = 4;
		if (c.ia64)
			boot_cpu_data.x86_capability[0] |= 1u << 30;
		llc_size_per_core = 0;
		const struct microcode_ops *ops = init_intel_microcode();
		EXPECT_EQ(ops != nullptr, c.ok);
		if (c.ok) {
			EXPECT_EQ(ops->apply_microcode, apply_microcode_intel);
			EXPECT_EQ(ops->request_microcode_fw, request_microcode_fw);
			EXPECT_EQ(llc_size_per_core, 8192 * 1024 / 4);
		} else {
			char line[64];
			snprintf(line, sizeof(line), "microcode: Intel CPU family 0x%x not supported",
				 c.family);
			EXPECT_EQ(log_level_of(line), 3);
		}
	}
}

} // namespace
