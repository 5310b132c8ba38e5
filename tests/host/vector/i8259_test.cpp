/* The 8259 pair over a port-level model of the two controllers. */
#include <gtest/gtest.h>

#include "vector_env.h"
#include "common/printk_host.h"

using namespace pic_env;
using W = std::pair<u16, u8>;

namespace {

class I8259Test : public ::testing::Test {
protected:
	void SetUp() override
	{
		vec_env::reset(1);
		pic_env::reset();
	}
	static struct irq_data *data(unsigned int irq) { return &vec_env::descs[irq].irq_data; }
};

TEST_F(I8259Test, InitProgramsBothControllersAndKeepsAllMasked)
{
	cached_irq_mask = 0xfffb;
	init_8259A(0);
	const std::vector<W> expected = {
		{ 0x21, 0xff },
		{ 0x20, 0x11 }, { 0x21, 0x30 }, { 0x21, 0x04 }, { 0x21, 0x01 },
		{ 0xa0, 0x11 }, { 0xa1, 0x38 }, { 0xa1, 0x02 }, { 0xa1, 0x01 },
		{ 0x21, 0xfb }, { 0xa1, 0xff },
	};
	EXPECT_EQ(writes, expected);
	EXPECT_EQ(master.imr, 0xfb);
	EXPECT_EQ(slave.imr, 0xff);
	EXPECT_EQ(i8259A_chip.irq_mask_ack, mask_and_ack_8259A);
	EXPECT_STREQ(i8259A_chip.name, "XT-PIC");
}

TEST_F(I8259Test, AutoEoiModeMakesMaskAckAPlainMask)
{
	init_8259A(1);
	EXPECT_EQ(writes[4], W(0x21, 0x03));
	EXPECT_EQ(writes[8], W(0xa1, 0x01)) << "the slave is never in auto-EOI mode";
	EXPECT_EQ(i8259A_chip.irq_mask_ack, disable_8259A_irq);
	EXPECT_EQ(i8259A_auto_eoi, 1);

	i8259A_resume();
	EXPECT_EQ(i8259A_chip.irq_mask_ack, disable_8259A_irq);
	init_8259A(0);
	EXPECT_EQ(i8259A_chip.irq_mask_ack, mask_and_ack_8259A);
}

TEST_F(I8259Test, MaskAndUnmaskWriteOnlyTheirHalf)
{
	struct {
		unsigned int irq;
		u16 port;
		u8 unmasked;
	} cases[] = { { 0, 0x21, 0xfe }, { 5, 0x21, 0xdf }, { 8, 0xa1, 0xfe }, { 15, 0xa1, 0x7f } };
	for (auto &c : cases) {
		pic_env::reset();
		enable_8259A_irq(data(c.irq));
		ASSERT_EQ(writes.size(), 1u);
		EXPECT_EQ(writes[0], W(c.port, c.unmasked));
		EXPECT_EQ(cached_irq_mask, 0xffffu & ~(1u << c.irq));
		disable_8259A_irq(data(c.irq));
		EXPECT_EQ(writes[1], W(c.port, 0xff));
		EXPECT_EQ(cached_irq_mask, 0xffffu);
	}
}

TEST_F(I8259Test, MaskAllAndRestoreLeaveTheCacheAlone)
{
	unmask_8259A_irq(1);
	unmask_8259A_irq(12);
	mask_8259A();
	EXPECT_EQ(master.imr, 0xff);
	EXPECT_EQ(slave.imr, 0xff);
	EXPECT_EQ(cached_irq_mask, 0xeffdu);
	unmask_8259A();
	EXPECT_EQ(master.imr, 0xfd);
	EXPECT_EQ(slave.imr, 0xef);
}

TEST_F(I8259Test, MaskAckSendsSpecificEois)
{
	unmask_8259A_irq(3);
	unmask_8259A_irq(12);
	writes.clear();

	mask_and_ack_8259A(data(3));
	EXPECT_EQ(writes, (std::vector<W>{ { 0x21, 0xff }, { 0x20, 0x63 } }));
	EXPECT_TRUE(cached_irq_mask & (1u << 3));

	writes.clear();
	mask_and_ack_8259A(data(12));
	EXPECT_EQ(writes, (std::vector<W>{ { 0xa1, 0xff }, { 0xa0, 0x64 }, { 0x20, 0x62 } }));
	EXPECT_EQ(atomic_read(&irq_err_count), 0);
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(I8259Test, SpuriousIrq7IsReportedOnceCountedAlwaysAndStillAcknowledged)
{
	for (int i = 0; i < 2; i++) {
		writes.clear();
		mask_and_ack_8259A(data(7));
		EXPECT_EQ(writes.back(), W(0x20, 0x67));
		EXPECT_FALSE(master.read_isr) << "the request register must be selected again";
	}
	EXPECT_EQ(atomic_read(&irq_err_count), 2);
	auto lines = host_log().lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, 7);
	EXPECT_EQ(lines[0].text, "spurious 8259A interrupt: IRQ7.");

	/* Masked but really in service: not spurious. */
	master.isr = 1u << 6;
	mask_and_ack_8259A(data(6));
	EXPECT_EQ(atomic_read(&irq_err_count), 2);
	EXPECT_EQ(master.isr, 0);
}

TEST_F(I8259Test, ProbeFallsBackToNullPicWhenMaskDoesNotReadBack)
{
	EXPECT_EQ(probe_8259A(), 16);
	EXPECT_EQ(legacy_pic, &default_legacy_pic);
	EXPECT_TRUE(host_log_texts().empty());

	present = false;
	EXPECT_EQ(probe_8259A(), 0);
	EXPECT_EQ(legacy_pic, &null_legacy_pic);
	EXPECT_EQ(nr_legacy_irqs(), 0);
	EXPECT_EQ(host_log_texts(), std::vector<std::string>{ "Using NULL legacy PIC" });
	/* The null table does nothing and reports nothing pending. */
	writes.clear();
	legacy_pic->mask_all();
	legacy_pic->unmask(3);
	legacy_pic->init(0);
	EXPECT_EQ(legacy_pic->irq_pending(3), 0);
	EXPECT_TRUE(writes.empty());
}

TEST_F(I8259Test, IrqPendingReadsTheRightRequestRegister)
{
	master.irr = 1u << 4;
	slave.irr = 1u << 2;
	EXPECT_NE(i8259A_irq_pending(4), 0);
	EXPECT_EQ(i8259A_irq_pending(3), 0);
	EXPECT_NE(i8259A_irq_pending(10), 0);
	EXPECT_EQ(i8259A_irq_pending(11), 0);
}

TEST_F(I8259Test, ResumeRestoresLevelBitsExceptEdgeOnlyInputs)
{
	elcr[0] = 0xff;
	elcr[1] = 0xff;
	EXPECT_EQ(i8259A_suspend(), 0);
	elcr[0] = elcr[1] = 0;
	i8259A_resume();
	EXPECT_EQ(elcr[0], 0xf8);	/* 0, 1, 2 edge */
	EXPECT_EQ(elcr[1], 0xde);	/* 8, 13 edge */

	i8259A_shutdown();
	EXPECT_EQ(master.imr, 0xff);
	EXPECT_EQ(slave.imr, 0xff);
}

TEST_F(I8259Test, HandingBackALineGivesItTheXtPicChip)
{
	io_apic_irqs = 0xfffb;
	make_8259A_irq(9);
	EXPECT_EQ(io_apic_irqs, 0xfdfbu);
	EXPECT_EQ(data(9)->chip, &i8259A_chip);
	EXPECT_EQ(vec_env::descs[9].handle_irq, handle_level_irq);
}

TEST_F(I8259Test, BootDumpShowsPicRegistersOnlyWhenVerbose)
{
	master.imr = 0xfb;
	slave.imr = 0xff;
	master.irr = 0x01;
	master.isr = 0x02;
	slave.isr = 0x10;
	elcr[0] = 0x20;
	elcr[1] = 0x0e;
	EXPECT_EQ(print_ICs(), 0);
	EXPECT_TRUE(host_log_texts().empty());

	apic_verbosity = APIC_VERBOSE;
	EXPECT_EQ(print_ICs(), 0);
	const std::vector<std::string> expected = {
		"", "printing PIC contents", "... PIC  IMR: fffb", "... PIC  IRR: 0001",
		"... PIC  ISR: 1002", "... PIC ELCR: 0e20",
	};
	EXPECT_EQ(host_log_texts(), expected);
	EXPECT_FALSE(master.read_isr);
	EXPECT_FALSE(slave.read_isr);
}

} // namespace
