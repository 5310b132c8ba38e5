/*
 * STAND-IN: the terminal layer. Until it exists, the console node
 * (character device 5:1) is served here: reads take input from the first
 * serial port (COM1), polled once per tick while a reader waits, through a
 * small line discipline (canonical lines with echo, erase and kill, or raw
 * bytes when the program turns canonical mode off); writes go to the
 * kernel's consoles. The terminal ioctls a shell needs to see a terminal
 * (TCGETS, TCSETS*, TIOCGWINSZ) are answered; process-group control is
 * not, so shells run without job control. The terminal layer replaces this
 * file and the hook in init_special_inode.
 */
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/console.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/uaccess.h>
#include <varno/rw.h>
#include <varno/console_standin.h>
#include <asm/io.h>

namespace {

constexpr u16 COM1_BASE = 0x3f8;
constexpr u16 UART_RX = 0;
constexpr u16 UART_LSR = 5;
constexpr u8 UART_LSR_DR = 0x01;

/* The terminal ABI's control words (struct termios of the ioctls). */
constexpr unsigned int NCCS = 19;
struct kernel_termios {
	u32 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
};
struct winsize {
	u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};

constexpr unsigned int TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404;
constexpr unsigned int TCXONC = 0x540a, TCFLSH = 0x540b, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414;
constexpr u32 ICRNL = 0000400, IXON = 0002000;
constexpr u32 OPOST = 0000001, ONLCR = 0000004;
constexpr u32 ISIG = 0000001, ICANON = 0000002, ECHO = 0000010, ECHOE = 0000020, ECHOK = 0000040,
	      IEXTEN = 0100000;
constexpr u32 B38400_CS8_CREAD = 0000017 | 0000060 | 0000200;
enum { VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6 };

constinit struct kernel_termios termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400_CS8_CREAD,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN,
	.c_line = 0,
	.c_cc = { 3, 28, 127, 21, 4, 0, 1 },
};
constinit struct winsize winsize = { 24, 80, 0, 0 };

/* One reader at a time owns the line being edited. */
DEFINE_MUTEX(console_read_mutex);
constexpr size_t LINE_MAX_LEN = 256;
constinit char line[LINE_MAX_LEN];
constinit size_t line_len, line_pos;
constinit bool line_ready;

void console_out(const char *s, size_t n)
{
	struct console *con;

	console_lock();
	for_each_console(con) {
		if ((con->flags & CONSOLE_ENABLED) && con->write)
			con->write(con, s, (unsigned int)n);
	}
	console_unlock();
}

void echo(const char *s, size_t n)
{
	if (termios.c_lflag & ECHO)
		console_out(s, n);
}

/* The next input byte, or a negative error when a signal interrupts the wait. */
int next_byte(void)
{
	while (!(inb(COM1_BASE + UART_LSR) & UART_LSR_DR)) {
		if (signal_pending(current))
			return -ERESTARTSYS;
		schedule_timeout_interruptible(1);
	}
	u8 c = inb(COM1_BASE + UART_RX);

	if (c == '\r' && (termios.c_iflag & ICRNL))
		c = '\n';
	return c;
}

/* Canonical input: edit one line, with echo, until its end or end-of-file. */
int fill_line(void)
{
	line_len = line_pos = 0;
	for (;;) {
		int c = next_byte();

		if (c < 0)
			return c;
		if (c == termios.c_cc[VERASE] || c == '\b') {
			if (line_len) {
				line_len--;
				if (termios.c_lflag & ECHOE)
					echo("\b \b", 3);
			}
			continue;
		}
		if (c == termios.c_cc[VKILL]) {
			while (line_len) {
				line_len--;
				echo("\b \b", 3);
			}
			continue;
		}
		if (c == termios.c_cc[VEOF]) {
			line_ready = true;
			return 0;
		}
		if (c == '\n' || line_len == LINE_MAX_LEN - 1) {
			line[line_len++] = (char)c;
			echo("\n", 1);
			line_ready = true;
			return 0;
		}
		line[line_len++] = (char)c;
		echo(line + line_len - 1, 1);
	}
}

ssize_t console_standin_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	if (!count)
		return 0;
	MutexGuard guard(console_read_mutex);

	if (!(termios.c_lflag & ICANON)) {
		/* Raw: whatever has arrived, at least one byte. */
		size_t n = 0;
		char tmp[64];

		do {
			int c = n ? ((inb(COM1_BASE + UART_LSR) & UART_LSR_DR) ? next_byte() : -EAGAIN)
				  : next_byte();

			if (c < 0) {
				if (n)
					break;
				return c;
			}
			tmp[n++] = (char)c;
			echo(tmp + n - 1, 1);
		} while (n < count && n < sizeof(tmp));
		if (copy_to_user(buf, tmp, n))
			return -EFAULT;
		return (ssize_t)n;
	}

	if (!line_ready) {
		int err = fill_line();

		if (err)
			return err;
	}
	size_t n = min(count, line_len - line_pos);

	if (copy_to_user(buf, line + line_pos, n))
		return -EFAULT;
	line_pos += n;
	if (line_pos == line_len)
		line_ready = false;
	return (ssize_t)n;
}

ssize_t console_standin_write(struct file *file, const char __user *buf, size_t count,
			      loff_t *ppos)
{
	char tmp[128];
	size_t done = 0;

	while (done < count) {
		size_t n = min(count - done, sizeof(tmp));

		if (copy_from_user(tmp, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		console_out(tmp, n);
		done += n;
	}
	return (ssize_t)done;
}

long console_standin_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;

	switch (cmd) {
	case TCGETS:
		return copy_to_user(argp, &termios, sizeof(termios)) ? -EFAULT : 0;
	case TCSETS:
	case TCSETSW:
	case TCSETSF: {
		struct kernel_termios t;

		if (copy_from_user(&t, argp, sizeof(t)))
			return -EFAULT;
		MutexGuard guard(console_read_mutex);
		termios = t;
		return 0;
	}
	case TIOCGWINSZ:
		return copy_to_user(argp, &winsize, sizeof(winsize)) ? -EFAULT : 0;
	case TIOCSWINSZ:
		return copy_from_user(&winsize, argp, sizeof(winsize)) ? -EFAULT : 0;
	case TCXONC:
	case TCFLSH:
		return 0;
	}
	return -ENOTTY;
}

int console_standin_open(struct inode *inode, struct file *file)
{
	return 0;
}

constinit const struct file_operations console_standin_fops = {
	.llseek = no_llseek,
	.read = console_standin_read,
	.write = console_standin_write,
	.unlocked_ioctl = console_standin_ioctl,
	.compat_ioctl = console_standin_ioctl,
	.open = console_standin_open,
};

} // namespace

extern "C" const struct file_operations *console_standin_fops_for(dev_t rdev)
{
	return rdev == MKDEV(5, 1) ? &console_standin_fops : nullptr;
}
