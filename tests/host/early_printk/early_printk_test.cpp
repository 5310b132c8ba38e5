#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "host_support.h"

namespace {

/* The option value in a buffer of exactly its size, so reading past its end is caught. */
int run(const char *value)
{
	size_t n = strlen(value) + 1;
	auto buf = std::make_unique<char[]>(n);
	memcpy(buf.get(), value, n);
	return setup_early_printk(buf.get());
}

/* The divisor programmed last into the UART at base, from its register writes. */
std::optional<unsigned> programmed_divisor(uint16_t base)
{
	const auto &ops = host::port_ops();
	std::optional<unsigned> div;
	for (size_t i = 0; i + 2 < ops.size(); i++) {
		if (ops[i].out && ops[i].port == base + 3 && (ops[i].value & 0x80) &&
		    ops[i + 1].out && ops[i + 1].port == base && ops[i + 2].out &&
		    ops[i + 2].port == base + 1)
			div = ops[i + 1].value | (ops[i + 2].value << 8);
	}
	return div;
}

std::vector<std::string> registered()
{
	std::vector<std::string> v;
	for (int i = 0; i < test_nr_registered(); i++)
		v.emplace_back(test_registered_name(i));
	return v;
}

class EarlyConsoleTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		test_reset_consoles();
		host::reset_ports();
		host::reset_log();
	}
};

} // namespace

/* --- serial option forms --- */

struct SerialCase {
	const char *value;
	uint16_t base;
	unsigned divisor;
};

void PrintTo(const SerialCase &c, std::ostream *os) { *os << '"' << c.value << '"'; }

class SerialOptionTest : public EarlyConsoleTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialOptionTest, ProgramsPortAndRate)
{
	const SerialCase &c = GetParam();

	EXPECT_EQ(run(c.value), 0);

	EXPECT_EQ(early_serial_base, c.base);
	EXPECT_EQ(programmed_divisor(c.base), c.divisor);
	EXPECT_EQ(registered(), std::vector<std::string>{ "earlyser" });
	EXPECT_STREQ(test_early_console_name(), "earlyser");
}

INSTANTIATE_TEST_SUITE_P(
	Forms, SerialOptionTest,
	::testing::Values(SerialCase{ "serial,ttyS1,115200", 0x2f8, 1 },
			  SerialCase{ "ttyS0", 0x3f8, 12 },
			  SerialCase{ "ttyS1,38400", 0x2f8, 3 },
			  SerialCase{ "serial,0x2e8,38400", 0x2e8, 3 },
			  SerialCase{ "ttyS5", 0x3f8, 12 },		/* only two legacy ports */
			  SerialCase{ "serial", 0x3f8, 12 },
			  SerialCase{ "serial,ttyS1", 0x2f8, 12 },
			  SerialCase{ "serial,1,57600", 0x2f8, 2 },
			  SerialCase{ "serial,ttyS", 0x3f8, 12 },		/* no port number */
			  SerialCase{ "serial,0x3e8,fast", 0x3e8, 12 },	/* bad rate: default */
			  SerialCase{ "serial,0,0", 0x3f8, 12 },		/* zero rate: default */
			  SerialCase{ "serial,0,0x4b00", 0x3f8, 6 },	/* rate base detected */
			  SerialCase{ "ttyS1,19200n8", 0x2f8, 6 },
			  SerialCase{ "serial,ttyS0,9600,keep", 0x3f8, 12 },
			  /* Rates above the base rate (a divisor of 0) and ports past 16 bits: defaults. */
			  SerialCase{ "serial,0x3f8,230400", 0x3f8, 12 },
			  SerialCase{ "ttyS1,1000000", 0x2f8, 12 },
			  SerialCase{ "serial,0x102f8,115200", 0x3f8, 1 },
			  SerialCase{ "serial,0x,38400", 0x3f8, 3 },		/* no digits: no port */
			  SerialCase{ "serial,0xg,38400", 0x3f8, 3 }));

/* Line 8N1, no interrupts, no FIFO, DTR+RTS, then the divisor behind the latch bit. */
TEST_F(EarlyConsoleTest, SerialHardwareSetupSequence)
{
	run("ttyS1,115200");

	const std::vector<host::PortOp> want = {
		{ true, 0x2fb, 0x03 }, { true, 0x2f9, 0x00 }, { true, 0x2fa, 0x00 }, { true, 0x2fc, 0x03 },
		{ false, 0x2fb, 0x03 }, { true, 0x2fb, 0x83 }, { true, 0x2f8, 0x01 }, { true, 0x2f9, 0x00 },
		{ true, 0x2fb, 0x03 },
	};
	EXPECT_EQ(host::port_ops(), want);
}

TEST_F(EarlyConsoleTest, SlowRateUsesDivisorHighByte)
{
	run("serial,0,50");
	EXPECT_EQ(programmed_divisor(0x3f8), 2304u);
}

/* --- registration --- */

TEST_F(EarlyConsoleTest, BootFlagUnlessKeep)
{
	const struct {
		const char *value;
		int flags;
	} cases[] = {
		{ "ttyS0", CONSOLE_REPLAY | CONSOLE_BOOT },
		{ "ttyS0,keep", CONSOLE_REPLAY },
		{ "keep,ttyS0", CONSOLE_REPLAY },
	};
	for (const auto &c : cases) {
		SetUp();
		run(c.value);
		ASSERT_EQ(test_nr_registered(), 1) << c.value;
		EXPECT_EQ(test_registered_flags(0), c.flags) << c.value;
	}
}

TEST_F(EarlyConsoleTest, VgaRegistersOnlyOnVgaScreen)
{
	test_set_screen(0, 80, 25, 0);
	run("vga");
	EXPECT_EQ(test_nr_registered(), 0);
	EXPECT_EQ(test_early_console_name(), nullptr);

	test_set_screen(1, 80, 25, 0);
	run("vga,keep");
	EXPECT_EQ(registered(), std::vector<std::string>{ "earlyvga" });
	EXPECT_EQ(test_registered_flags(0), CONSOLE_REPLAY);
}

/* A screen size that does not fit the 32 KiB text buffer (or has no cells) is not written to. */
TEST_F(EarlyConsoleTest, VgaNeedsAScreenThatFitsTheTextBuffer)
{
	static const struct { int cols, lines; bool fits; } cases[] = {
		{ 0, 25, false }, { 80, 0, false }, { 255, 255, false }, { 200, 82, false },
		{ 132, 60, true }, { 80, 50, true },
	};
	for (const auto &c : cases) {
		SetUp();
		test_set_screen(1, c.cols, c.lines, 0);
		EXPECT_EQ(run("vga"), 0);
		EXPECT_EQ(test_nr_registered(), c.fits ? 1 : 0) << c.cols << "x" << c.lines;
	}
}

TEST_F(EarlyConsoleTest, OneValueCanBringUpSeveralConsoles)
{
	test_set_screen(1, 80, 25, 0);
	run("serial,ttyS0,115200,vga");
	EXPECT_EQ(registered(), (std::vector<std::string>{ "earlyser", "earlyvga" }));
	EXPECT_STREQ(test_early_console_name(), "earlyvga");
}

TEST_F(EarlyConsoleTest, SecondRegistrationOfSameConsoleRefused)
{
	run("ttyS0,ttyS1");
	EXPECT_EQ(registered(), std::vector<std::string>{ "earlyser" });
	EXPECT_EQ(host::log_lines(), std::vector<std::string>{ "ERROR: earlyprintk= earlyser already used\n" });
}

TEST_F(EarlyConsoleTest, NothingWhenEarlyConsoleExists)
{
	test_set_early_console_serial();
	EXPECT_EQ(run("ttyS1"), 0);
	EXPECT_EQ(test_nr_registered(), 0);
	EXPECT_TRUE(host::port_ops().empty());
}

TEST_F(EarlyConsoleTest, NoValueDoesNothing)
{
	EXPECT_EQ(setup_early_printk(nullptr), 0);
	EXPECT_EQ(test_nr_registered(), 0);
}

/* Values whose keywords end right at the terminator: the scan must stop there. */
TEST_F(EarlyConsoleTest, ScanStopsAtEndOfValue)
{
	for (const char *v : { "serial", "serial,ttyS", "pciserial", "vga", "x" }) {
		SetUp();
		test_set_screen(1, 80, 25, 0);
		EXPECT_EQ(run(v), 0) << v;
	}
}

/*
 * "pciserial": a 16550 found in configuration space gets its BAR's space decoded and, unless
 * "nocfg", its rate programmed; anything else leaves the default port untouched, and the
 * console registers either way.
 */
struct PciSerialCase {
	const char *value;
	uint32_t classcode, bar0;
	uint16_t cmd_after;     /* 0x0100 before */
	unsigned long base;     /* 0: the mapping of the memory BAR */
	bool mem;
	std::optional<unsigned> divisor;
};

void PrintTo(const PciSerialCase &c, std::ostream *os) { *os << '"' << c.value << '"'; }

class PciSerialTest : public EarlyConsoleTest, public ::testing::WithParamInterface<PciSerialCase> {};

TEST_P(PciSerialTest, FindsAndProgramsTheUart)
{
	const PciSerialCase &c = GetParam();
	test_set_pci_uart(c.classcode, c.bar0, 0x0100);

	EXPECT_EQ(run(c.value), 0);

	EXPECT_EQ(registered(), std::vector<std::string>{ "earlyser" });
	EXPECT_EQ(test_pci_cmd(), c.cmd_after);
	if (c.mem) {
		EXPECT_EQ(test_mapped_phys(), c.bar0 & ~0xfull);
		EXPECT_EQ(test_mapped_size(), 16ul);
		EXPECT_EQ(early_serial_base, reinterpret_cast<unsigned long>(test_mapped_regs()));
		/* The divisor latch, as memory writes: DLAB set in LCR, then the two divisor bytes. */
		uint32_t *regs = test_mapped_regs();
		if (c.divisor)
			EXPECT_EQ(regs[0] | (regs[1] << 8), *c.divisor);
		EXPECT_TRUE(host::port_ops().empty());
	} else {
		EXPECT_EQ(test_mapped_size(), 0ul);
		EXPECT_EQ(early_serial_base, c.base);
		EXPECT_EQ(programmed_divisor(static_cast<uint16_t>(c.base)), c.divisor);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Devices, PciSerialTest,
	::testing::Values(
		PciSerialCase{ "pciserial,0:16.3,115200", 0x07000200, 0xe001, 0x0101, 0xe000, false, 1 },
		PciSerialCase{ "pciserial0:16.3,9600", 0x07030200, 0xe0a1, 0x0101, 0xe0a0, false, 12 },
		PciSerialCase{ "pciserial,0:16.3,junk", 0x07000200, 0xe001, 0x0101, 0xe000, false, 12 },
		PciSerialCase{ "pciserial,0:16.3,230400", 0x07000200, 0xe001, 0x0101, 0xe000, false, 12 },
		PciSerialCase{ "pciserial,0:16.3,nocfg", 0x07000200, 0xe001, 0x0101, 0xe000, false, std::nullopt },
		PciSerialCase{ "pciserial,0:16.3", 0x07000200, 0xe001, 0x0101, 0xe000, false, std::nullopt },
		PciSerialCase{ "pciserial,0:16.3,57600", 0x07000201, 0xfebf100c, 0x0102, 0, true, 2 },
		/* No 16550: another interface, another class, nothing there, a malformed address. */
		PciSerialCase{ "pciserial,0:16.3,115200", 0x07000100, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		PciSerialCase{ "pciserial,0:16.3,115200", 0x02000000, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		PciSerialCase{ "pciserial,0:17.0,115200", 0x07000200, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		PciSerialCase{ "pciserial,0:16,115200", 0x07000200, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		/* Numbers too large for their field name no device (cut to 8 bits they would). */
		PciSerialCase{ "pciserial,100:16.3,115200", 0x07000200, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		PciSerialCase{ "pciserial,0:116.3,115200", 0x07000200, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		PciSerialCase{ "pciserial,0:16.103,115200", 0x07000200, 0xe001, 0x0100, 0x3f8, false, std::nullopt },
		PciSerialCase{ "pciserial", 0x07000200, 0xe001, 0x0100, 0x3f8, false, std::nullopt }));

/* --- serial output --- */

TEST_F(EarlyConsoleTest, PutcWaitsForTransmitterThenSends)
{
	host::set_line_status(0x60);
	EXPECT_EQ(early_serial_putc('x'), 0);
	EXPECT_EQ(host::line_status_reads(), 1u);
	EXPECT_EQ(host::port_ops().back(), (host::PortOp{ true, 0x3f8, 'x' }));
}

TEST_F(EarlyConsoleTest, PutcGivesUpAfterBoundedPollsAndSendsAnyway)
{
	host::set_line_status(0x00);
	EXPECT_EQ(early_serial_putc('x'), -1);
	EXPECT_EQ(host::line_status_reads(), 65535u);
	EXPECT_EQ(host::port_ops().back(), (host::PortOp{ true, 0x3f8, 'x' }));
}

TEST_F(EarlyConsoleTest, SerialWriteTranslatesNewlineAndHonoursLimits)
{
	const struct {
		const char *text;
		unsigned n;
		std::string sent;
	} cases[] = {
		{ "a\nb", 3, "a\r\nb" },
		{ "abc", 2, "ab" },
		{ "a\0b", 3, "a" },
		{ "\n\n", 2, "\r\n\r\n" },
		{ "", 5, "" },
	};
	for (const auto &c : cases) {
		host::reset_ports();
		test_serial_write(c.text, c.n);
		std::string sent;
		for (const auto &op : host::port_ops())
			if (op.out && op.port == 0x3f8)
				sent += static_cast<char>(op.value);
		EXPECT_EQ(sent, c.sent) << '"' << c.text << '"';
	}
}

/* Memory-mapped UARTs: one 32-bit word per register. */
TEST_F(EarlyConsoleTest, Mem32AccessorsSpaceRegistersFourBytesApart)
{
	uint32_t regs[8] = {};
	regs[5] = 0x20;
	test_use_mem32(reinterpret_cast<unsigned long>(regs));

	EXPECT_EQ(early_serial_putc('Q'), 0);
	EXPECT_EQ(regs[0], static_cast<uint32_t>('Q'));
	mem32_serial_out(reinterpret_cast<unsigned long>(regs), 3, 0x83);
	EXPECT_EQ(regs[3], 0x83u);
	EXPECT_EQ(mem32_serial_in(reinterpret_cast<unsigned long>(regs), 5), 0x20u);
}

/* --- VGA text output --- */

class VgaTest : public EarlyConsoleTest {
protected:
	static constexpr int COLS = 80, ROWS = 25;
	std::vector<uint16_t> screen = std::vector<uint16_t>(COLS * ROWS);

	/* Register the VGA console with the cursor at column 0 of row `row` (1..ROWS). */
	void start_at_row(int row)
	{
		page_offset_base = reinterpret_cast<unsigned long>(screen.data()) - 0xb8000;
		test_set_screen(1, COLS, ROWS, row - 1);
		ASSERT_EQ(run("vga"), 0);
		/* Puts the column at 0 whatever earlier tests left; moves down one row. */
		test_vga_write("\n", 1);
		for (int r = 0; r < ROWS; r++)
			for (int c = 0; c < COLS; c++)
				screen[r * COLS + c] = 0x0700 | ('a' + r % 26);
	}

	std::string row_text(int r, int len) const
	{
		std::string s;
		for (int c = 0; c < len; c++)
			s += static_cast<char>(screen[r * COLS + c] & 0xff);
		return s;
	}
};

TEST_F(VgaTest, WritesCellsWithAttributeSeven)
{
	start_at_row(3);
	test_vga_write("Hi\r\xe9", 4);
	EXPECT_EQ(screen[3 * COLS + 0], 0x0748);
	EXPECT_EQ(screen[3 * COLS + 1], 0x0769);
	/* Carriage return ignored; a byte above 0x7f keeps attribute 7. */
	EXPECT_EQ(screen[3 * COLS + 2], 0x07e9);
	EXPECT_EQ(screen[3 * COLS + 3], 0x0700 | 'd');
}

TEST_F(VgaTest, LineFeedAndWrapMoveToNextRow)
{
	start_at_row(1);
	test_vga_write("ab\ncd", 5);
	EXPECT_EQ(row_text(1, 3), "abb");
	EXPECT_EQ(row_text(2, 3), "cdc");

	std::string full(COLS + 1, 'x');
	test_vga_write(full.c_str(), full.size());
	EXPECT_EQ(row_text(2, COLS), "cd" + std::string(COLS - 2, 'x'));
	EXPECT_EQ(row_text(3, 4), "xxxd");	/* the last three wrap to the next row */
}

TEST_F(VgaTest, LineBeyondLastRowScrollsByOne)
{
	start_at_row(1);
	/* 24 lines fill rows 1..24; the 25th needs a row below the screen. */
	for (int i = 0; i < ROWS - 1; i++)
		test_vga_write("L\n", 2);
	EXPECT_EQ(row_text(0, 1), "a");
	EXPECT_EQ(row_text(24, 1), "L");

	test_vga_write("Z", 1);

	EXPECT_EQ(row_text(0, 2), "Lb");	/* old row 1 moved up; 'b' filler kept past column 0 */
	EXPECT_EQ(row_text(23, 1), "L");
	EXPECT_EQ(row_text(24, 1), "Z");
	for (int c = 1; c < COLS; c++)
		ASSERT_EQ(screen[24 * COLS + c], 0x0720) << c;
}

TEST_F(VgaTest, StopsAtNulOrCount)
{
	start_at_row(1);
	test_vga_write("ab\0cd", 5);
	test_vga_write("xyz", 1);
	EXPECT_EQ(row_text(1, 4), "abxb");
}
