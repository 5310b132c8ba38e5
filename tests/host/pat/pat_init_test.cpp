/* PAT start-up: the value chosen per processor, the tables it yields, the messages. */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_cpu.h"

#include "host_prefix.h"
#include <asm/pat.h>
#include "host_unprefix.h"

extern "C" void pat_host_reset(void);

namespace {

// Each byte is one PAT entry, entry 0 lowest: 6 is WB, 1 WC, 7 UC-, 0 UC and 4 WT. Here entry 7 is
// the one that gives WT.
constexpr uint64_t NORMAL = 0x0407010600070106ULL;
// Differs from NORMAL in entry 7 alone, which is UC, so no entry gives WT.
constexpr uint64_t LIMITED = 0x0007010600070106ULL;
// The processor's reset value: entries 1 and 5 are WT, and none gives WC.
constexpr uint64_t POWER_ON = 0x0007040600070406ULL;

enum { WB = _PAGE_CACHE_MODE_WB, WC = _PAGE_CACHE_MODE_WC, UCM = _PAGE_CACHE_MODE_UC_MINUS,
       UC = _PAGE_CACHE_MODE_UC, WT = _PAGE_CACHE_MODE_WT, WP = _PAGE_CACHE_MODE_WP };

// The two directions of the translation: c2p gives the page-table cache bits for a mode, p2c the
// mode for a PAT index. The bits are 0x08 for index bit 0, 0x10 for bit 1 and 0x80 for bit 2, so
// WT at index 7 is 0x98.
struct Tables {
	uint16_t c2p[6];	/* WB, WC, UC-, UC, WT, WP */
	uint8_t p2c[8];
};

/* What the two tables hold for each register value the kernel may meet. */
constexpr Tables NORMAL_TABLES = { { 0, 0x08, 0x10, 0x18, 0x98, 0x10 },
				   { WB, WC, UCM, UC, WB, WC, UCM, WT } };
// WT and WP have no entry here and fall back to the bits of UC-, 0x10.
constexpr Tables LIMITED_TABLES = { { 0, 0x08, 0x10, 0x18, 0x10, 0x10 },
				    { WB, WC, UCM, UC, WB, WC, UCM, UC } };
// WC has no entry and falls back to UC-, while WT is reached through entry 1, hence 0x08.
constexpr Tables POWER_ON_TABLES = { { 0, 0x10, 0x10, 0x18, 0x08, 0x10 },
				    { WB, WT, UCM, UC, WB, WT, UCM, UC } };

void expect_tables(const Tables &t)
{
	for (int m = 0; m < 6; m++)
		EXPECT_EQ(__cachemode2pte_tbl[m], t.c2p[m]) << "mode " << m;
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(__pte2cachemode_tbl[i], t.p2c[i]) << "index " << i;
}

std::vector<std::string> log_texts()
{
	std::vector<std::string> v;
	for (const auto &l : pat_log.lines())
		v.push_back(l.text);
	return v;
}

class PatInit : public ::testing::Test {
protected:
	void SetUp() override
	{
		pat_host_reset();
		fake_pat_cpu = FakePatCpu{};
		pat_log.clear();
		pat_warnings = 0;
	}
	void TearDown() override { EXPECT_EQ(fake_pat_cpu.faults, 0); }
};

// A processor's identity with the register value and tables it must lead to; a null line skips the
// comparison of the message text.
struct CpuCase {
	const char *what;
	uint32_t vendor, family, model;
	uint64_t programmed;
	const Tables *tables;
	const char *line;
};

// The rows sit on both sides of the limits: Intel family 6 changes between models 0xd and 0xe,
// family 15 between 6 and 7. The last row has the numbers of a limited Intel model under another
// vendor and gets the full value.
const CpuCase CPUS[] = {
	{ "AMD", 2, 0x19, 1, NORMAL, &NORMAL_TABLES,
	  "x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WC  UC- WT  " },
	{ "Intel 6/0x0d", 0, 6, 0xd, LIMITED, &LIMITED_TABLES,
	  "x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WC  UC- UC  " },
	{ "Intel 6/0x0e", 0, 6, 0xe, NORMAL, &NORMAL_TABLES, nullptr },
	{ "Intel 15/6", 0, 0xf, 6, LIMITED, &LIMITED_TABLES, nullptr },
	{ "Intel 15/7", 0, 0xf, 7, NORMAL, &NORMAL_TABLES, nullptr },
	{ "Intel 6/0x55", 0, 6, 0x55, NORMAL, &NORMAL_TABLES, nullptr },
	{ "non-Intel 6/0x0d", 5, 6, 0xd, NORMAL, &NORMAL_TABLES, nullptr },
};

TEST_F(PatInit, ValueAndTablesPerProcessor)
{
	for (const auto &c : CPUS) {
		SCOPED_TRACE(c.what);
		// The fixture prepares one case per test, so each row calls SetUp itself to drop the state
		// of the row before.
		SetUp();
		fake_pat_cpu.vendor = c.vendor;
		fake_pat_cpu.family = c.family;
		fake_pat_cpu.model = c.model;
		pat_init();
		EXPECT_TRUE(pat_enabled());
		EXPECT_EQ(fake_pat_cpu.msr, c.programmed);
		EXPECT_EQ(fake_pat_cpu.writes, 1);
		expect_tables(*c.tables);
		ASSERT_EQ(pat_log.lines().size(), 1u);
		EXPECT_EQ(pat_log.lines()[0].level, 6);
		if (c.line)
			EXPECT_EQ(pat_log.lines()[0].text, c.line);
		/* The tables are final: a later call of the architecture set-up keeps them. */
		init_cache_modes();
		EXPECT_EQ(pat_log.lines().size(), 1u);
	}
}

TEST_F(PatInit, SecondaryProcessorsCopyTheValue)
{
	pat_init();
	// The second pat_init has to write the value chosen by the first, without reading a new one
	// from this register or logging the configuration again.
	fake_pat_cpu.msr = POWER_ON;	/* another processor, fresh from reset */
	pat_init();
	EXPECT_EQ(fake_pat_cpu.msr, NORMAL);
	EXPECT_EQ(fake_pat_cpu.writes, 2);
	EXPECT_EQ(pat_log.lines().size(), 1u);
}

struct DisabledCase {
	const char *what;
	bool has_pat;
	uint64_t firmware;
	bool nopat;
	const char *reason;
	const Tables *tables;
};

// The first two rows offer no usable register value, so the tables follow the reset value. With
// "nopat" the register is readable and the tables follow what the firmware left there.
const DisabledCase DISABLED[] = {
	{ "no PAT", false, 0, false, "x86/PAT: PAT not supported by CPU.", &POWER_ON_TABLES },
	{ "register 0", true, 0, false, "x86/PAT: PAT MSR is 0, disabled.", &POWER_ON_TABLES },
	{ "nopat, firmware value", true, NORMAL, true, "x86/PAT: PAT support disabled.",
	  &NORMAL_TABLES },
	{ "nopat, power-on value", true, POWER_ON, true, "x86/PAT: PAT support disabled.",
	  &POWER_ON_TABLES },
};

TEST_F(PatInit, DisabledPatFillsTablesFromRegisterOrResetValue)
{
	for (const auto &c : DISABLED) {
		SCOPED_TRACE(c.what);
		SetUp();
		fake_pat_cpu.has_pat = c.has_pat;
		fake_pat_cpu.msr = c.firmware;
		if (c.nopat)	/* what the "nopat" option does; its parsing is a boot test */
			pat_disable("PAT support disabled.");
		pat_init();
		EXPECT_FALSE(pat_enabled());
		// A disabled PAT must leave the register as the firmware set it.
		EXPECT_EQ(fake_pat_cpu.writes, 0);
		init_cache_modes();
		expect_tables(*c.tables);
		auto texts = log_texts();
		ASSERT_EQ(texts.size(), 2u);
		EXPECT_EQ(texts[0], c.reason);
		EXPECT_EQ(texts[1].rfind("x86/PAT: Configuration [0-7]: ", 0), 0u);
		// The next row's SetUp replaces fake_pat_cpu, so TearDown would see the faults of the last
		// row alone.
		EXPECT_EQ(fake_pat_cpu.faults, 0);
	}
}

TEST_F(PatInit, DisableAfterBootWarnsOnceAndKeepsPat)
{
	pat_init();
	pat_disable("late");
	pat_disable("later");
	EXPECT_TRUE(pat_enabled());
	// Both late calls are refused, but the warning and its text appear once; the first log line is
	// the configuration.
	EXPECT_EQ(pat_warnings, 1);
	auto texts = log_texts();
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[1], "x86/PAT: PAT cannot be disabled after initialization");
	/* An earlier disable is final too: the second reason is not logged. */
	SetUp();
	pat_disable("first");
	pat_disable("second");
	EXPECT_EQ(log_texts(), std::vector<std::string>{ "x86/PAT: first" });
}

TEST_F(PatInit, ReservedTypesReadAsWriteBack)
{
	/* PA1 = 2, PA5 = 3 (reserved), PA7 = WP. */
	__init_cache_modes(0x0507030600070206ULL);
	EXPECT_EQ(log_texts().back(), "x86/PAT: Configuration [0-7]: WB  WB  UC- UC  WB  WB  UC- WP  ");
	EXPECT_EQ(__pte2cachemode_tbl[1], WB);
	EXPECT_EQ(__pte2cachemode_tbl[5], WB);
	// Entry 7 is the one that gives WP, so its bits are those of index 7: 0x80 + 0x10 + 0x08.
	EXPECT_EQ(__cachemode2pte_tbl[WP], 0x98);
	/* Nothing gives WC: it keeps its UC- bits. */
	EXPECT_EQ(__cachemode2pte_tbl[WC], 0x10);
}

TEST_F(PatInit, CacheModeRoundTrips)
{
	pat_init();
	// WP is left out because NORMAL has no entry for it: its bits are those of UC- and would read
	// back as UC-.
	for (int m : { WB, WC, UCM, UC, WT }) {
		pgprot_t p = cachemode2pgprot((enum page_cache_mode)m);
		EXPECT_EQ(pgprot2cachemode(p), m) << "mode " << m;
		/* Other bits of the protection do not disturb the lookup. */
		EXPECT_EQ(pgprot2cachemode(__pgprot(pgprot_val(p) | __PAGE_KERNEL)), m);
	}
	EXPECT_EQ(pgprot_val(pgprot_writecombine(PAGE_KERNEL)), __PAGE_KERNEL | 0x08);
	EXPECT_EQ(pgprot_val(pgprot_writethrough(PAGE_KERNEL)), __PAGE_KERNEL | 0x98);
	/* Existing cache bits stay: the caller starts from a protection without any. */
	EXPECT_EQ(pgprot_val(pgprot_writecombine(__pgprot(0x10))), 0x18u);
}

} // namespace
