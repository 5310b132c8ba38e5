/*
 * Terminal settings requests as a program makes them, on the slave of a
 * pseudo terminal (argv[1] is the master multiplexer, /dev/ptmx): the
 * three record layouts and their speeds, the locked-settings mask, the
 * discipline number, flow control and flush selectors, and the errors of
 * wild pointers and unknown requests. The records are declared here with
 * their ABI sizes and the requests made with raw numbers, so that the C
 * library's own termios layout plays no part. Prints "tty_modes: ok".
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/ioctl.h>

struct k_termios {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line, c_cc[19];
};
struct k_termios2 {
	unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line, c_cc[19];
	unsigned int c_ispeed, c_ospeed;
};
struct k_termio {
	unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line, c_cc[8];
};

#define R_TCGETS 0x5401
#define R_TCSETS 0x5402
#define R_TCGETA 0x5405
#define R_TCSETA 0x5406
#define R_TCXONC 0x540A
#define R_TCFLSH 0x540B
#define R_TIOCSETD 0x5423
#define R_TIOCGETD 0x5424
#define R_TCGETS2 0x802C542A
#define R_TCSETS2 0x402C542B
#define R_TIOCGPTN 0x80045430
#define R_TIOCSPTLCK 0x40045431
#define R_TIOCGLCKTRMIOS 0x5456
#define R_TIOCSLCKTRMIOS 0x5457
#define R_TCGETX 0x5432

#define K_ECHO 0x8
#define K_ICANON 0x2

static long rawioctl(int fd, unsigned long req, void *arg)
{
	long r = syscall(SYS_ioctl, fd, req, arg);
	return r < 0 ? -errno : r;
}

int main(int argc, char **argv)
{
	const char *ptmx = argc > 1 ? argv[1] : "/dev/ptmx";
	int m = open(ptmx, O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	unsigned int n = 0;
	int unlock = 0;
	CHECK_EQ(rawioctl(m, R_TIOCGPTN, &n), 0);
	CHECK_EQ(rawioctl(m, R_TIOCSPTLCK, &unlock), 0);
	char path[32] = "/dev/pts/";
	char *p = path + 9;
	char digits[12];
	int nd = 0;
	do {
		digits[nd++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	while (nd)
		*p++ = digits[--nd];
	*p = 0;
	int s = open(path, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);

	/* termios2 and termios agree; the termios layout leaves the speed words alone */
	struct k_termios2 t2;
	struct k_termios t1;
	CHECK_EQ(rawioctl(s, R_TCGETS2, &t2), 0);
	CHECK_EQ(rawioctl(s, R_TCGETS, &t1), 0);
	CHECK_EQ(t1.c_cflag, t2.c_cflag);
	CHECK_EQ(t1.c_lflag, t2.c_lflag);
	t1.c_lflag &= ~(unsigned)(K_ECHO | K_ICANON);
	CHECK_EQ(rawioctl(s, R_TCSETS, &t1), 0);
	CHECK_EQ(rawioctl(s, R_TCGETS2, &t2), 0);
	CHECK_EQ(t2.c_lflag & (K_ECHO | K_ICANON), 0);

	/* termio: the upper halves and the characters past the eighth survive */
	struct k_termio to;
	CHECK_EQ(rawioctl(s, R_TCGETS, &t1), 0);
	unsigned char susp = t1.c_cc[10];
	CHECK_EQ(rawioctl(s, R_TCGETA, &to), 0);
	CHECK_EQ(to.c_lflag, (unsigned short)t1.c_lflag);
	to.c_cc[0] = 7;
	CHECK_EQ(rawioctl(s, R_TCSETA, &to), 0);
	CHECK_EQ(rawioctl(s, R_TCGETS, &t1), 0);
	CHECK_EQ(t1.c_cc[0], 7);
	CHECK_EQ(t1.c_cc[10], susp);

	/* a locked field keeps its value; unlocked ones still change */
	struct k_termios lk;
	memset(&lk, 0, sizeof(lk));
	CHECK_EQ(rawioctl(s, R_TIOCGLCKTRMIOS, &lk), 0);
	CHECK_EQ(lk.c_lflag, 0);
	lk.c_lflag = K_ECHO;
	CHECK_EQ(rawioctl(s, R_TIOCSLCKTRMIOS, &lk), 0);
	CHECK_EQ(rawioctl(s, R_TCGETS, &t1), 0);
	t1.c_lflag |= K_ECHO | K_ICANON;
	CHECK_EQ(rawioctl(s, R_TCSETS, &t1), 0);
	CHECK_EQ(rawioctl(s, R_TCGETS, &t1), 0);
	CHECK_EQ(t1.c_lflag & (K_ECHO | K_ICANON), K_ICANON);
	lk.c_lflag = 0;
	CHECK_EQ(rawioctl(s, R_TIOCSLCKTRMIOS, &lk), 0);

	/* the discipline number */
	int disc = -1;
	CHECK_EQ(rawioctl(s, R_TIOCGETD, &disc), 0);
	CHECK_EQ(disc, 0);
	int bad_disc = 30;
	CHECK_EQ(rawioctl(s, R_TIOCSETD, &bad_disc), -EINVAL);
	bad_disc = -1;
	CHECK_EQ(rawioctl(s, R_TIOCSETD, &bad_disc), -EINVAL);
	disc = 0;
	CHECK_EQ(rawioctl(s, R_TIOCSETD, &disc), 0);

	/* selectors out of range, wild pointers, requests nobody answers */
	CHECK_EQ(syscall(SYS_ioctl, s, R_TCXONC, 9) < 0 ? -errno : 0, -EINVAL);
	CHECK_EQ(syscall(SYS_ioctl, s, R_TCFLSH, 3) < 0 ? -errno : 0, -EINVAL);
	CHECK_EQ(syscall(SYS_ioctl, s, R_TCFLSH, 2) < 0 ? -errno : 0, 0);
	CHECK_EQ(rawioctl(s, R_TCGETX, &to), -EINVAL);
	CHECK_EQ(rawioctl(s, R_TCGETS, (void *)16), -EFAULT);
	CHECK_EQ(rawioctl(s, R_TCSETS2, (void *)16), -EFAULT);
	CHECK_EQ(rawioctl(s, R_TCGETA, (void *)16), -EFAULT);
	CHECK_EQ(rawioctl(s, R_TIOCGETD, (void *)16), -EFAULT);
	CHECK_EQ(rawioctl(s, 0x54FF, &to), -ENOTTY);

	close(s);
	close(m);
	put("tty_modes: ok\n");
	return 0;
}
