#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_prefix.h"
#include <asm/paravirt.h>
#include "host_unprefix.h"

/* Tables with stand-in members: only their addresses matter to the patcher. */
extern "C" {
static u64 fake_read_msr(u32) { return 0; }
static void fake_iret(void) {}
static void fake_unlock(void) {}
static void fake_safe_halt(void) {}
void __raw_callee_save___native_queued_spin_unlock(struct qspinlock *) {}

struct pv_init_ops pv_init_ops = { native_patch };
struct pv_time_ops pv_time_ops;
struct pv_cpu_ops pv_cpu_ops;
struct pv_irq_ops pv_irq_ops;
struct pv_mmu_ops pv_mmu_ops;
struct pv_lock_ops pv_lock_ops;
}

namespace {

using Bytes = std::vector<u8>;

class Paravirt : public ::testing::Test {
protected:
	void SetUp() override
	{
		pv_cpu_ops = {};
		pv_irq_ops = {};
		pv_mmu_ops = {};
		pv_lock_ops = {};
		pv_cpu_ops.read_msr = fake_read_msr;
		pv_cpu_ops.iret = fake_iret;
		pv_cpu_ops.usergs_sysret64 = fake_iret;
		pv_cpu_ops.swapgs = fake_iret;
		pv_cpu_ops.alloc_ldt = (void (*)(struct desc_struct *, unsigned))(void *)_paravirt_nop;
		pv_irq_ops.safe_halt = fake_safe_halt;
		pv_irq_ops.irq_disable.func = (void *)fake_unlock;
		pv_irq_ops.adjust_exception_frame = _paravirt_nop;
		pv_mmu_ops.pte_val.func = (void *)_paravirt_ident_64;
		pv_lock_ops.queued_spin_unlock.func = (void *)__raw_callee_save___native_queued_spin_unlock;
	}

	/* Patches a site of len bytes holding 0xaa at addr; the result and the bytes used. */
	std::pair<unsigned, Bytes> patch(unsigned type, u16 clobbers, unsigned long addr, unsigned len)
	{
		Bytes buf(len, 0xaa);
		unsigned used = native_patch((u8)type, clobbers, buf.data(), addr, len);
		return { used, Bytes(buf.begin(), buf.begin() + (used <= len ? used : len)) };
	}
};

Bytes rel32_insn(u8 op, const void *target, unsigned long site)
{
	s32 d = (s32)((unsigned long)target - (site + 5));
	Bytes b = { op, 0, 0, 0, 0 };
	memcpy(&b[1], &d, 4);
	return b;
}

TEST_F(Paravirt, SlotNumbersFollowTheTemplate)
{
	EXPECT_EQ(PARAVIRT_PATCH(pv_cpu_ops.get_debugreg), 3u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_cpu_ops.read_msr), 30u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64), 35u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_cpu_ops.iret), 36u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_irq_ops.save_fl), 40u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_irq_ops.adjust_exception_frame), 46u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_mmu_ops.read_cr2), 47u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_mmu_ops.pte_val), 73u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_mmu_ops.set_pgd), 82u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_mmu_ops.set_fixmap), 86u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_lock_ops.queued_spin_unlock), 88u);
	EXPECT_EQ(PARAVIRT_PATCH(pv_lock_ops.kick), 90u);
}

TEST_F(Paravirt, NativeTemplatesReplaceTheirSites)
{
	struct Case {
		unsigned type;
		u16 clobbers;
		unsigned len;
		Bytes want;
	};
	const Case cases[] = {
		{ PARAVIRT_PATCH(pv_irq_ops.irq_disable), CLBR_NONE, 8, { 0xfa } },
		{ PARAVIRT_PATCH(pv_irq_ops.irq_enable), CLBR_RAX, 7, { 0xfb } },
		{ PARAVIRT_PATCH(pv_irq_ops.save_fl), CLBR_RAX, 7, { 0x9c, 0x58 } },
		{ PARAVIRT_PATCH(pv_irq_ops.restore_fl), CLBR_RAX, 7, { 0x57, 0x9d } },
		{ PARAVIRT_PATCH(pv_cpu_ops.swapgs), CLBR_NONE, 3, { 0x0f, 0x01, 0xf8 } },
		{ PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64), CLBR_NONE, 6,
		  { 0x0f, 0x01, 0xf8, 0x48, 0x0f, 0x07 } },
		{ PARAVIRT_PATCH(pv_cpu_ops.clts), CLBR_ANY, 7, { 0x0f, 0x06 } },
		{ PARAVIRT_PATCH(pv_cpu_ops.wbinvd), CLBR_ANY, 7, { 0x0f, 0x09 } },
		{ PARAVIRT_PATCH(pv_mmu_ops.read_cr2), CLBR_ANY, 7, { 0x0f, 0x20, 0xd0 } },
		{ PARAVIRT_PATCH(pv_mmu_ops.read_cr3), CLBR_ANY, 7, { 0x0f, 0x20, 0xd8 } },
		{ PARAVIRT_PATCH(pv_mmu_ops.write_cr3), CLBR_ANY, 7, { 0x0f, 0x22, 0xdf } },
		{ PARAVIRT_PATCH(pv_lock_ops.queued_spin_unlock), CLBR_RAX, 7, { 0xc6, 0x07, 0x00 } },
		/* Identity members become a register move; a nop member vanishes. */
		{ PARAVIRT_PATCH(pv_mmu_ops.pte_val), CLBR_RAX, 7, { 0x48, 0x89, 0xf8 } },
		{ PARAVIRT_PATCH(pv_irq_ops.adjust_exception_frame), CLBR_ANY, 7, {} },
		{ PARAVIRT_PATCH(pv_cpu_ops.alloc_ldt), CLBR_ANY, 7, {} },
		/* A missing member traps. */
		{ PARAVIRT_PATCH(pv_cpu_ops.load_tr_desc), CLBR_ANY, 7, { 0x0f, 0x0b } },
	};
	for (const Case &c : cases) {
		auto [used, bytes] = patch(c.type, c.clobbers, 0x1000, c.len);
		EXPECT_EQ(used, c.want.size()) << "type " << c.type;
		EXPECT_EQ(bytes, c.want) << "type " << c.type;
	}
}

TEST_F(Paravirt, OrdinaryMembersBecomeDirectCallsAndJumps)
{
	const unsigned long near_msr = (unsigned long)fake_read_msr - 0x400;
	auto [used, bytes] = patch(PARAVIRT_PATCH(pv_cpu_ops.read_msr), CLBR_ANY, near_msr, 7);
	EXPECT_EQ(used, 5u);
	EXPECT_EQ(bytes, rel32_insn(0xe8, (void *)fake_read_msr, near_msr));

	const unsigned long near_iret = (unsigned long)fake_iret + 0x80;
	std::tie(used, bytes) = patch(PARAVIRT_PATCH(pv_cpu_ops.iret), CLBR_NONE, near_iret, 6);
	EXPECT_EQ(used, 5u);
	EXPECT_EQ(bytes, rel32_insn(0xe9, (void *)fake_iret, near_iret));
}

TEST_F(Paravirt, SitesThatCannotTakeThePatchKeepTheirBytes)
{
	const unsigned long site = (unsigned long)fake_read_msr - 0x400;
	struct Case {
		const char *what;
		unsigned type;
		u16 clobbers;
		unsigned len;
	};
	pv_lock_ops.queued_spin_unlock.func = (void *)fake_unlock;
	pv_cpu_ops.set_iopl_mask = (void (*)(unsigned))(void *)fake_unlock;
	const Case cases[] = {
		{ "call site too short", PARAVIRT_PATCH(pv_cpu_ops.read_msr), CLBR_ANY, 4 },
		{ "call site keeps registers live", PARAVIRT_PATCH(pv_cpu_ops.set_iopl_mask), CLBR_RAX, 7 },
		{ "replaced unlock of a callee-save site", PARAVIRT_PATCH(pv_lock_ops.queued_spin_unlock),
		  CLBR_RAX, 7 },
		{ "template longer than the site", PARAVIRT_PATCH(pv_irq_ops.save_fl), CLBR_RAX, 1 },
		{ "jump site too short", PARAVIRT_PATCH(pv_cpu_ops.iret), CLBR_NONE, 4 },
		{ "missing member, 1-byte site", PARAVIRT_PATCH(pv_cpu_ops.load_tr_desc), CLBR_ANY, 1 },
	};
	for (const Case &c : cases) {
		auto [used, bytes] = patch(c.type, c.clobbers, site, c.len);
		EXPECT_EQ(used, c.len) << c.what;
		EXPECT_EQ(bytes, Bytes(c.len, 0xaa)) << c.what;
	}
	EXPECT_FALSE(pv_is_native_spin_unlock());
}

TEST_F(Paravirt, ReplacedUnlockOfAnOrdinarySiteBecomesACall)
{
	pv_lock_ops.queued_spin_unlock.func = (void *)fake_unlock;
	const unsigned long site = (unsigned long)fake_unlock + 0x40;
	auto [used, bytes] = patch(PARAVIRT_PATCH(pv_lock_ops.queued_spin_unlock), CLBR_ANY, site, 7);
	EXPECT_EQ(used, 5u);
	EXPECT_EQ(bytes, rel32_insn(0xe8, (void *)fake_unlock, site));
}

TEST_F(Paravirt, TemplateCopyHonoursTheSiteLength)
{
	u8 buf[4] = { 1, 2, 3, 4 };
	const char tmpl[] = { 'a', 'b', 'c' };
	EXPECT_EQ(paravirt_patch_insns(buf, 4, tmpl, tmpl + 3), 3u);
	EXPECT_EQ(buf[2], 'c');
	EXPECT_EQ(paravirt_patch_insns(buf, 2, tmpl, tmpl + 3), 2u);
	EXPECT_EQ(paravirt_patch_insns(buf, 4, nullptr, nullptr), 4u);
	EXPECT_EQ(paravirt_patch_ident_32(buf, 4), 2u);
	EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{ 0x89, 0xf8 }));
	EXPECT_EQ(paravirt_patch_ident_64(buf, 2), 2u); /* does not fit: untouched */
}

} // namespace
