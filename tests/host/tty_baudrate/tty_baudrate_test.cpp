/* Speed fields of the control flags against the table of standard speeds. */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/termios.h>
#include "host_unprefix.h"

namespace {

ktermios with_cflag(tcflag_t cflag, speed_t ispeed = 0, speed_t ospeed = 0)
{
	ktermios t{};
	t.c_cflag = cflag;
	t.c_ispeed = ispeed;
	t.c_ospeed = ospeed;
	return t;
}

/* Every code of the table decodes to its speed, as output and as input field. */
TEST(TtyBaud, DecodesEveryCode)
{
	const struct {
		tcflag_t code;
		speed_t speed;
	} table[] = {
		{B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200},
		{B300, 300}, {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800},
		{B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
		{B230400, 230400}, {B460800, 460800}, {B500000, 500000}, {B576000, 576000},
		{B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
		{B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
		{B4000000, 4000000},
	};
	for (auto &c : table) {
		ktermios t = with_cflag(CS8 | CREAD | c.code | (B9600 << IBSHIFT));
		EXPECT_EQ(tty_termios_baud_rate(&t), c.speed) << std::hex << c.code;
		if (c.code != B0) {
			/* as input field (an input field of 0 means "as output") */
			ktermios in = with_cflag(B9600 | (c.code << IBSHIFT));
			EXPECT_EQ(tty_termios_input_baud_rate(&in), c.speed) << std::hex << c.code;
		}
		/* encoding the table speed gives the code back */
		ktermios e = with_cflag(CS8);
		tty_termios_encode_baud_rate(&e, c.speed, c.speed);
		EXPECT_EQ(e.c_cflag & CBAUD, c.code) << c.speed;
		EXPECT_EQ(e.c_cflag & CIBAUD, 0u) << c.speed;
	}
}

TEST(TtyBaud, InputFieldZeroFollowsOutputAndBotherUsesSpeedWords)
{
	ktermios t = with_cflag(B115200);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 115200u);

	ktermios other = with_cflag(BOTHER | (BOTHER << IBSHIFT), 1234, 4321);
	EXPECT_EQ(tty_termios_baud_rate(&other), 4321u);
	EXPECT_EQ(tty_termios_input_baud_rate(&other), 1234u);
}

/* Encoding: codes within 2%, exact speeds otherwise, input field rules. */
TEST(TtyBaud, Encodes)
{
	const struct {
		const char *what;
		tcflag_t cflag_before;
		speed_t ibaud, obaud;
		tcflag_t speed_fields;	/* CBAUD | CIBAUD bits after */
		speed_t ispeed, ospeed;
	} cases[] = {
		{"same speeds, input field 0 stays 0", CS8, 115200, 115200, B115200, 115200, 115200},
		{"different input speed", CS8, 9600, 115200, B115200 | (B9600 << IBSHIFT), 9600, 115200},
		{"input field set stays set", CS8 | (B9600 << IBSHIFT), 115200, 115200,
		 B115200 | (B115200 << IBSHIFT), 115200, 115200},
		{"odd speed becomes BOTHER", CS8, 1234, 1234, BOTHER, 1234, 1234},
		{"odd input speed", CS8, 1234, 9600, B9600 | (BOTHER << IBSHIFT), 1234, 9600},
		{"within 2% rounds to the code", CS8, 116000, 116000, B115200, 116000, 116000},
		{"BOTHER asked keeps the output exact", CS8 | BOTHER, 116000, 116000,
		 BOTHER | (B115200 << IBSHIFT), 116000, 116000},
		{"output 0 hangs up both", CS8 | B9600 | (B9600 << IBSHIFT), 9600, 0,
		 B0 | (BOTHER << IBSHIFT), 0, 0},
	};
	for (auto &c : cases) {
		ktermios t = with_cflag(c.cflag_before);
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & (CBAUD | CIBAUD), c.speed_fields) << c.what;
		EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), c.cflag_before & ~(CBAUD | CIBAUD)) << c.what;
		EXPECT_EQ(t.c_ispeed, c.ispeed) << c.what;
		EXPECT_EQ(t.c_ospeed, c.ospeed) << c.what;
	}
}

/* What is encoded decodes to the same speeds (termios2 round trip). */
TEST(TtyBaud, EncodeDecodeRoundTrip)
{
	const speed_t speeds[] = {50, 300, 1234, 9600, 31250, 38400, 100000, 115200, 250000, 3000000, 4000000};
	for (speed_t o : speeds) {
		for (speed_t i : speeds) {
			ktermios t = with_cflag(CS8 | CREAD | BOTHER | (BOTHER << IBSHIFT));
			tty_termios_encode_baud_rate(&t, i, o);
			EXPECT_EQ(tty_termios_baud_rate(&t), o) << i << "/" << o;
			EXPECT_EQ(tty_termios_input_baud_rate(&t), i) << i << "/" << o;
		}
	}
}

TEST(TtyBaud, HardwareBits)
{
	ktermios old = with_cflag(B9600 | CS7 | PARENB | HUPCL, 9600, 9600);
	ktermios req = with_cflag(B115200 | CS8 | CLOCAL | CREAD, 115200, 115200);
	EXPECT_EQ(tty_termios_hw_change(&old, &req), 1);

	tty_termios_copy_hw(&req, &old);
	EXPECT_EQ(req.c_cflag, B9600 | CS7 | PARENB | CLOCAL | CREAD);
	EXPECT_EQ(req.c_ospeed, 9600u);
	EXPECT_EQ(req.c_ispeed, 9600u);

	/* only the soft bits differ: no hardware change */
	ktermios soft = old;
	soft.c_cflag ^= HUPCL | CLOCAL | CREAD;
	EXPECT_EQ(tty_termios_hw_change(&old, &soft), 0);
	soft.c_ospeed = 9601;
	EXPECT_EQ(tty_termios_hw_change(&old, &soft), 1);
}

} // namespace
