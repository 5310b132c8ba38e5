/*
 * Line speeds inside the control flags. The output speed field (CBAUD) is a
 * 4-bit code plus the extension bit; the input field (CIBAUD) is the same
 * shifted up by IBSHIFT, 0 meaning "as the output". A field of BOTHER alone
 * says the speed is the number kept in c_ospeed / c_ispeed.
 */
#include <varno/termios.h>
#include <varno/export.h>

namespace {

struct baud_code {
	speed_t speed;
	tcflag_t code;
};

constexpr baud_code BAUD_TABLE[] = {
	{0, B0},		{50, B50},		{75, B75},		{110, B110},
	{134, B134},		{150, B150},		{200, B200},		{300, B300},
	{600, B600},		{1200, B1200},		{1800, B1800},		{2400, B2400},
	{4800, B4800},		{9600, B9600},		{19200, B19200},	{38400, B38400},
	{57600, B57600},	{115200, B115200},	{230400, B230400},	{460800, B460800},
	{500000, B500000},	{576000, B576000},	{921600, B921600},	{1000000, B1000000},
	{1152000, B1152000},	{1500000, B1500000},	{2000000, B2000000},	{2500000, B2500000},
	{3000000, B3000000},	{3500000, B3500000},	{4000000, B4000000},
};
constexpr int N_BAUD_TABLE = sizeof(BAUD_TABLE) / sizeof(BAUD_TABLE[0]);
static_assert(N_BAUD_TABLE == 31);

/* A speed field other than BOTHER to its speed. */
speed_t decode_field(tcflag_t field)
{
	if (field & CBAUDEX)
		return BAUD_TABLE[(field & 0xf) + 15].speed;
	return BAUD_TABLE[field].speed;
}

} // namespace

extern "C" speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	tcflag_t field = termios->c_cflag & CBAUD;
	if (field == BOTHER)
		return termios->c_ospeed;
	return decode_field(field);
}
EXPORT_SYMBOL(tty_termios_baud_rate);

extern "C" speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	tcflag_t field = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (field == B0)
		return tty_termios_baud_rate(termios);
	if (field == BOTHER)
		return termios->c_ispeed;
	return decode_field(field);
}
EXPORT_SYMBOL(tty_termios_input_baud_rate);

/*
 * Records the speeds actually set: each becomes the table code within 2% of
 * it, or BOTHER with the exact number. An output speed of 0 (hang up) takes
 * the input speed with it. A line whose input field is 0 keeps it 0 when the
 * input speed matches the output code.
 */
extern "C" void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int ofound = -1, ifound = -1;
	speed_t oclose = obaud / 50;
	speed_t iclose = ibaud / 50;
	bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	/* An exact speed asked for with BOTHER is kept exact. */
	if ((termios->c_cflag & CBAUD) == BOTHER)
		oclose = 0;
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	/*
	 * The input field is rewritten whenever it was in use (ibinput) and
	 * stays 0 otherwise; clearing it first keeps the new code from being
	 * ORed into the old one (B9600 | B115200 would read as B4000000).
	 */
	termios->c_cflag &= ~(CBAUD | CIBAUD);

	for (int i = 0; i < N_BAUD_TABLE; i++) {
		speed_t s = BAUD_TABLE[i].speed;
		if (obaud - oclose <= s && obaud + oclose >= s) {
			termios->c_cflag |= BAUD_TABLE[i].code;
			ofound = i;
		}
		if (ibaud - iclose <= s && ibaud + iclose >= s) {
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= BAUD_TABLE[i].code << IBSHIFT;
			}
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= BOTHER << IBSHIFT;
}
EXPORT_SYMBOL(tty_termios_encode_baud_rate);

/* Only HUPCL, CREAD and CLOCAL follow the new settings; speeds and the rest stay. */
extern "C" void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
	new_termios->c_cflag &= TERMIOS_SOFT_CFLAGS;
	new_termios->c_cflag |= old->c_cflag & ~TERMIOS_SOFT_CFLAGS;
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}
EXPORT_SYMBOL(tty_termios_copy_hw);

extern "C" int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	if ((a->c_cflag ^ b->c_cflag) & ~TERMIOS_SOFT_CFLAGS)
		return 1;
	return 0;
}
EXPORT_SYMBOL(tty_termios_hw_change);
