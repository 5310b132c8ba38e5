/*
 * The keyboard requests of a virtual console as a program makes them, on
 * the console node given as argv[1] (one that is not in the foreground):
 * keyboard and meta modes, keymap entries and missing maps, a function-key
 * string, the compose table, the LED flags and lights and the repeat rate.
 * The records are declared here with their ABI sizes and the requests are
 * made with raw numbers. Every setting changed is put back. Prints
 * "kbd_ioctl: ok".
 */
#include "uprog.h"
#include <fcntl.h>

struct k_kbentry {
	unsigned char kb_table, kb_index;
	unsigned short kb_value;
};
struct k_kbsentry {
	unsigned char kb_func;
	unsigned char kb_string[512];
};
struct k_kbdiacrs {
	unsigned int kb_cnt;
	struct {
		unsigned char diacr, base, result;
	} d[256];
};
struct k_kbd_repeat {
	int delay, period;
};

#define R_KDGETLED 0x4B31
#define R_KDSETLED 0x4B32
#define R_KDGKBMODE 0x4B44
#define R_KDSKBMODE 0x4B45
#define R_KDGKBENT 0x4B46
#define R_KDSKBENT 0x4B47
#define R_KDGKBSENT 0x4B48
#define R_KDGKBDIACR 0x4B4A
#define R_KDKBDREP 0x4B52
#define R_KDGKBMETA 0x4B62
#define R_KDSKBMETA 0x4B63
#define R_KDGKBLED 0x4B64
#define R_KDSKBLED 0x4B65

static long rawioctl(int fd, unsigned long req, unsigned long arg)
{
	long r = syscall(SYS_ioctl, fd, req, arg);
	return r < 0 ? -errno : r;
}

static unsigned short getent(int fd, unsigned char table, unsigned char index)
{
	struct k_kbentry e = { table, index, 0xffff };
	CHECK_EQ(rawioctl(fd, R_KDGKBENT, (unsigned long)&e), 0);
	return e.kb_value;
}

int main(int argc, char **argv)
{
	_Static_assert(sizeof(struct k_kbentry) == 4, "kbentry");
	_Static_assert(sizeof(struct k_kbsentry) == 513, "kbsentry");
	_Static_assert(sizeof(struct k_kbdiacrs) == 772, "kbdiacrs");
	const char *node = argc > 1 ? argv[1] : "/dev/tty3";
	int fd = open(node, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);

	/* Keyboard mode: the user codes go round; 5 is no mode. */
	int mode = -1;
	CHECK_EQ(rawioctl(fd, R_KDGKBMODE, (unsigned long)&mode), 0);
	CHECK(mode == 1 || mode == 3);
	CHECK_EQ(rawioctl(fd, R_KDSKBMODE, 2), 0);
	int now = -1;
	CHECK_EQ(rawioctl(fd, R_KDGKBMODE, (unsigned long)&now), 0);
	CHECK_EQ(now, 2);
	CHECK_EQ(rawioctl(fd, R_KDSKBMODE, 5), -EINVAL);
	CHECK_EQ(rawioctl(fd, R_KDSKBMODE, (unsigned long)mode), 0);

	/* Meta sends ESC by default. */
	int meta = -1;
	CHECK_EQ(rawioctl(fd, R_KDGKBMETA, (unsigned long)&meta), 0);
	CHECK_EQ(meta, 4);
	CHECK_EQ(rawioctl(fd, R_KDSKBMETA, 3), 0);
	CHECK_EQ(rawioctl(fd, R_KDGKBMETA, (unsigned long)&meta), 0);
	CHECK_EQ(meta, 3);
	CHECK_EQ(rawioctl(fd, R_KDSKBMETA, 4), 0);

	/* Keymap entries: "a" is a letter; map 3 does not exist. */
	CHECK_EQ(getent(fd, 0, 30), 0x0b61);
	CHECK_EQ(getent(fd, 1, 30), 0x0b41);
	CHECK_EQ(getent(fd, 8, 59), 0x0500);	/* Alt+F1: console 1 */
	CHECK_EQ(getent(fd, 3, 5), 0x0200);
	CHECK_EQ(getent(fd, 3, 0), 0x027f);
	struct k_kbentry bad = { 0, 84, 0x0214 };
	CHECK_EQ(rawioctl(fd, R_KDSKBENT, (unsigned long)&bad), -EINVAL);

	/* F1's string. */
	static struct k_kbsentry s;
	s.kb_func = 0;
	CHECK_EQ(rawioctl(fd, R_KDGKBSENT, (unsigned long)&s), 0);
	CHECK(strcmp((char *)s.kb_string, "\033[[A") == 0);

	/* The compose table in its 8-bit form. */
	static struct k_kbdiacrs d;
	CHECK_EQ(rawioctl(fd, R_KDGKBDIACR, (unsigned long)&d), 0);
	CHECK_EQ(d.kb_cnt, 68);
	CHECK(d.d[0].diacr == '`' && d.d[0].base == 'A' && d.d[0].result == 0xc0);

	/* LED flags: bit 3 is refused; the byte holds flags and defaults. */
	unsigned char leds = 0xee;
	CHECK_EQ(rawioctl(fd, R_KDGKBLED, (unsigned long)&leds), 0);
	CHECK((leds & ~0x77) == 0);
	CHECK_EQ(rawioctl(fd, R_KDSKBLED, 0x08), -EINVAL);
	CHECK_EQ(rawioctl(fd, R_KDSKBLED, 0x24), 0);
	unsigned char now_leds = 0;
	CHECK_EQ(rawioctl(fd, R_KDGKBLED, (unsigned long)&now_leds), 0);
	CHECK_EQ(now_leds, 0x24);
	CHECK_EQ(rawioctl(fd, R_KDSKBLED, leds), 0);
	unsigned char lights = 0;
	CHECK_EQ(rawioctl(fd, R_KDGETLED, (unsigned long)&lights), 0);

	/* The repeat rate: zeroes only read it. */
	struct k_kbd_repeat rep = { 0, 0 };
	CHECK_EQ(rawioctl(fd, R_KDKBDREP, (unsigned long)&rep), 0);
	CHECK(rep.delay >= 0 && rep.period >= 0);

	close(fd);
	put("kbd_ioctl: ok\n");
	return 0;
}
