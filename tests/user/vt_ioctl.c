/*
 * The virtual-terminal requests as programs make them on /dev/ttyN: the
 * state and first-free queries, switching and waiting for it, the switch
 * lock, console events, process-controlled switching (release and
 * acquire signals, a refused release, an owner that died), a console in
 * graphics mode that keeps the display, deallocation, the resize requests
 * and their checks, and the permission rules for an unprivileged user.
 * Requests are made with raw numbers and records declared by the uapi
 * header. argv[1] is a directory of device nodes that follows the consoles
 * (a devtmpfs mount; default /dev). Prints "vt_ioctl: ok".
 */
#include "uprog.h"
#include "compat32.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include "../../include/uapi/varno/vt.h"

#define R_KDGKBTYPE 0x4B33
#define R_KDSETMODE 0x4B3A
#define R_KDGETMODE 0x4B3B
#define R_GIO_CMAP 0x4B70
#define R_KDFONTOP 0x4B72
#define R_GIO_UNIMAP 0x4B66
#define R_GIO_FONTX 0x4B6B
#define NR32_IOCTL 54

struct k_font_op {
	unsigned int op, flags, width, height, charcount;
	unsigned char *data;
};

static long rawioctl(int fd, unsigned long req, unsigned long arg)
{
	long r = syscall(SYS_ioctl, fd, req, arg);
	return r < 0 ? -errno : r;
}

static const char *devdir = "/dev";

static void node(char *path, const char *name, int n)
{
	size_t l = strlen(devdir);
	memcpy(path, devdir, l);
	path[l++] = '/';
	memcpy(path + l, name, strlen(name) + 1);
	if (n >= 0)
		fmt_num(path + strlen(path), (unsigned long)n, 0);
}

static int open_vt(int n)
{
	char path[256];
	node(path, "tty", n);
	return open(path, O_RDWR | O_NOCTTY);
}

/* Whether console n has its screen-memory node. */
static int has_vcs(int n)
{
	char path[256];
	node(path, "vcs", n);
	return access(path, F_OK) == 0;
}

static int active(int fd)
{
	struct vt_stat st;
	CHECK_EQ(rawioctl(fd, VT_GETSTATE, (unsigned long)&st), 0);
	return st.v_active;
}

static void switch_to(int fd, int n)
{
	CHECK_EQ(rawioctl(fd, VT_ACTIVATE, (unsigned long)n), 0);
	CHECK_EQ(rawioctl(fd, VT_WAITACTIVE, (unsigned long)n), 0);
	CHECK_EQ(active(fd), n);
}

/* A switch that must not happen: the console in front after a while. */
static int active_after_a_while(int fd)
{
	usleep(300 * 1000);
	return active(fd);
}

static volatile sig_atomic_t got_rel, got_acq;
static void on_rel(int s) { (void)s; got_rel++; }
static void on_acq(int s) { (void)s; got_acq++; }

/*
 * The owner of tty2 in process mode. Commands on cmd: 'y' answer the next
 * release with yes, 'n' with no; every answer and acquisition is reported
 * on rep as one byte.
 */
static void owner(int cmd, int rep)
{
	int fd = open_vt(2);
	CHECK(fd >= 0);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_rel;
	sigaction(SIGUSR1, &sa, 0);
	sa.sa_handler = on_acq;
	sigaction(SIGUSR2, &sa, 0);
	struct vt_mode m = { VT_PROCESS, 0, SIGUSR1, SIGUSR2, 7 };
	CHECK_EQ(rawioctl(fd, VT_SETMODE, (unsigned long)&m), 0);
	CHECK(write(rep, "r", 1) == 1);
	char answer = 'y';
	for (;;) {
		/* The signals only set flags; they are looked at between short polls. */
		struct pollfd pfd = { cmd, POLLIN, 0 };
		if (poll(&pfd, 1, 20) == 1) {
			char c;
			ssize_t n = read(cmd, &c, 1);
			if (n == 0)
				_exit(0);
			if (n == 1) {
				answer = c;
				CHECK(write(rep, "k", 1) == 1);
			}
		}
		if (got_acq) {
			got_acq = 0;
			CHECK_EQ(rawioctl(fd, VT_RELDISP, VT_ACKACQ), 0);
			CHECK(write(rep, "a", 1) == 1);
		}
		if (got_rel) {
			got_rel = 0;
			CHECK_EQ(rawioctl(fd, VT_RELDISP, answer == 'y' ? 1 : 0), 0);
			CHECK(write(rep, answer == 'y' ? "Y" : "N", 1) == 1);
		}
	}
}

static char expect_from(int rep)
{
	char c = 0;
	CHECK(read(rep, &c, 1) == 1);
	return c;
}

static void process_mode(int fd1)
{
	int cmd[2], rep[2];
	CHECK(pipe(cmd) == 0 && pipe(rep) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(cmd[1]);
		close(rep[0]);
		owner(cmd[0], rep[1]);
	}
	close(cmd[0]);
	close(rep[1]);
	CHECK_EQ(expect_from(rep[0]), 'r');

	int fd2 = open_vt(2);
	CHECK(fd2 >= 0);
	struct vt_mode m;
	CHECK_EQ(rawioctl(fd2, VT_GETMODE, (unsigned long)&m), 0);
	CHECK_EQ(m.mode, VT_PROCESS);
	CHECK_EQ(m.relsig, SIGUSR1);
	CHECK_EQ(m.acqsig, SIGUSR2);
	CHECK_EQ(m.frsig, 0);	/* never kept */

	/* Into tty2: the owner hears of it and acknowledges. */
	switch_to(fd1, 2);
	CHECK_EQ(expect_from(rep[0]), 'a');

	/* Away: the owner agrees, and the switch completes. */
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 1), 0);
	CHECK_EQ(expect_from(rep[0]), 'Y');
	CHECK_EQ(rawioctl(fd1, VT_WAITACTIVE, 1), 0);
	CHECK_EQ(active(fd1), 1);

	/* Back in, then a release the owner refuses: tty2 stays. */
	switch_to(fd1, 2);
	CHECK_EQ(expect_from(rep[0]), 'a');
	CHECK(write(cmd[1], "n", 1) == 1);
	CHECK_EQ(expect_from(rep[0]), 'k');
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 3), 0);
	CHECK_EQ(expect_from(rep[0]), 'N');
	CHECK_EQ(active_after_a_while(fd1), 2);

	/* The owner dies: the next switch finds it gone and completes at once. */
	close(cmd[1]);
	int st;
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 1), 0);
	CHECK_EQ(rawioctl(fd1, VT_WAITACTIVE, 1), 0);
	CHECK_EQ(rawioctl(fd2, VT_GETMODE, (unsigned long)&m), 0);
	CHECK_EQ(m.mode, VT_AUTO);
	close(rep[0]);
	close(fd2);
}

/* Waits in a child for one event of mask; returns the child, which reports the record on out. */
static pid_t event_waiter(unsigned int mask, int out)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int fd = open_vt(1);
		CHECK(fd >= 0);
		struct vt_event ev;
		memset(&ev, 0, sizeof(ev));
		ev.event = mask;
		ev.pad[0] = 0x5a5a;
		CHECK_EQ(rawioctl(fd, VT_WAITEVENT, (unsigned long)&ev), 0);
		CHECK(write(out, &ev, sizeof(ev)) == sizeof(ev));
		_exit(0);
	}
	usleep(300 * 1000);	/* let it queue itself */
	return pid;
}

static void events(int fd1)
{
	struct vt_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.event = 0x10;
	CHECK_EQ(rawioctl(fd1, VT_WAITEVENT, (unsigned long)&ev), -EINVAL);

	int p[2];
	CHECK(pipe(p) == 0);
	pid_t w = event_waiter(VT_EVENT_SWITCH, p[1]);
	switch_to(fd1, 3);
	CHECK(read(p[0], &ev, sizeof(ev)) == sizeof(ev));
	CHECK_EQ(ev.event, VT_EVENT_SWITCH);
	CHECK_EQ(ev.oldev, 1);
	CHECK_EQ(ev.newev, 3);
	CHECK_EQ(ev.pad[0], 0x5a5a);	/* left alone */
	CHECK(waitpid(w, 0, 0) == w);
	switch_to(fd1, 1);

	/* A resize of every console: the waiter for resizes hears of one, numbered from 1. */
	w = event_waiter(VT_EVENT_RESIZE, p[1]);
	struct vt_sizes sz = { 24, 80, 0 };
	CHECK_EQ(rawioctl(fd1, VT_RESIZE, (unsigned long)&sz), 0);
	CHECK(read(p[0], &ev, sizeof(ev)) == sizeof(ev));
	CHECK_EQ(ev.event, VT_EVENT_RESIZE);
	CHECK(ev.newev >= 1 && ev.newev <= MAX_NR_CONSOLES);
	CHECK_EQ(ev.oldev, ev.newev);
	CHECK(waitpid(w, 0, 0) == w);
	struct winsize ws;
	CHECK_EQ(rawioctl(fd1, TIOCGWINSZ, (unsigned long)&ws), 0);
	CHECK_EQ(ws.ws_row, 24);
	sz.v_rows = 25;
	CHECK_EQ(rawioctl(fd1, VT_RESIZE, (unsigned long)&sz), 0);
	CHECK_EQ(rawioctl(fd1, TIOCGWINSZ, (unsigned long)&ws), 0);
	CHECK_EQ(ws.ws_row, 25);
	close(p[0]);
	close(p[1]);
}

static void resizex(int fd1)
{
	struct row {
		unsigned short rows, cols, vlin, clin, vcol, ccol;
		int result;
	} rows[] = {
		{ 0, 0, 400, 16, 0, 0, 0 },		/* rows become 25: nothing changes */
		{ 24, 0, 400, 16, 0, 0, -EINVAL },	/* 400 / 16 is not 24 */
		{ 0, 81, 0, 0, 640, 8, -EINVAL },	/* 640 / 8 is not 81 */
		{ 0, 0, 0, 33, 0, 0, -EINVAL },		/* font too tall */
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct vt_consize c = { rows[i].rows, rows[i].cols, rows[i].vlin, rows[i].clin,
					rows[i].vcol, rows[i].ccol };
		say("resizex case ", i, "");
		CHECK_EQ(rawioctl(fd1, VT_RESIZEX, (unsigned long)&c), rows[i].result);
	}
	struct winsize ws;
	CHECK_EQ(rawioctl(fd1, TIOCGWINSZ, (unsigned long)&ws), 0);
	CHECK_EQ(ws.ws_row, 25);
	CHECK_EQ(ws.ws_col, 80);
}

static void deallocation(int fd1)
{
	/* A console that was opened and closed is freed, with its screen devices. */
	int fd5 = open_vt(5);
	CHECK(fd5 >= 0);
	close(fd5);
	CHECK(has_vcs(5));
	CHECK_EQ(rawioctl(fd1, VT_DISALLOCATE, 5), 0);
	usleep(100 * 1000);
	CHECK(!has_vcs(5));

	int fd3 = open_vt(3);
	CHECK(fd3 >= 0);
	CHECK_EQ(rawioctl(fd1, VT_DISALLOCATE, 3), -EBUSY);	/* open */
	CHECK_EQ(rawioctl(fd1, VT_DISALLOCATE, 1), -EBUSY);	/* open, and in front */
	CHECK_EQ(rawioctl(fd1, VT_DISALLOCATE, 64), -ENXIO);

	/* Console 1 is never freed: from tty3, with tty1 closed, it answers 0 and stays. */
	switch_to(fd3, 3);
	close(fd1);
	CHECK_EQ(rawioctl(fd3, VT_DISALLOCATE, 1), 0);
	CHECK_EQ(rawioctl(fd3, VT_DISALLOCATE, 0), 0);	/* every unused one */
	CHECK(has_vcs(1));
	CHECK(has_vcs(3));
	switch_to(fd3, 1);
	close(fd3);
}

static void open_counts(void)
{
	static int fds[MAX_NR_CONSOLES + 1];
	for (int i = 1; i <= 20; i++) {
		fds[i] = open_vt(i);
		CHECK(fds[i] >= 0);
	}
	struct vt_stat st;
	CHECK_EQ(rawioctl(fds[1], VT_GETSTATE, (unsigned long)&st), 0);
	CHECK_EQ(st.v_state, 0xffff);	/* bit 0, and consoles 1-15 only */
	int first = 0;
	CHECK_EQ(rawioctl(fds[1], VT_OPENQRY, (unsigned long)&first), 0);
	CHECK_EQ(first, 21);
	for (int i = 21; i <= MAX_NR_CONSOLES; i++) {
		fds[i] = open_vt(i);
		CHECK(fds[i] >= 0);
	}
	CHECK_EQ(rawioctl(fds[1], VT_OPENQRY, (unsigned long)&first), 0);
	CHECK_EQ(first, -1);
	CHECK(open_vt(MAX_NR_CONSOLES + 1) < 0);
	for (int i = 2; i <= MAX_NR_CONSOLES; i++)
		close(fds[i]);
	CHECK_EQ(rawioctl(fds[1], VT_DISALLOCATE, 0), 0);
	CHECK_EQ(rawioctl(fds[1], VT_OPENQRY, (unsigned long)&first), 0);
	CHECK_EQ(first, 2);
	close(fds[1]);
}

/* The font and map requests in their 32-bit layouts answer as the 64-bit ones do. */
static void compat_layouts(int fd1)
{
	struct c_font_op {
		unsigned int op, flags, width, height, charcount, data;
	} *op = low32_alloc(sizeof(*op));
	struct c_fontdesc {
		unsigned short charcount, charheight;
		unsigned int chardata;
	} *fdesc = low32_alloc(sizeof(*fdesc));
	struct c_unimapdesc {
		unsigned short entry_ct;
		unsigned int entries;
	} *ud = low32_alloc(sizeof(*ud));
	unsigned char *font32 = low32_alloc(512 * 32 * 4);
	unsigned char *fontx = low32_alloc(512 * 32);
	static unsigned char font64[512 * 32 * 4];

	struct k_font_op op64 = { 1, 0, 32, 32, 512, font64 };
	CHECK_EQ(rawioctl(fd1, R_KDFONTOP, (unsigned long)&op64), 0);
	*op = (struct c_font_op){ 1, 0, 32, 32, 512, (unsigned int)(uintptr_t)font32 };
	CHECK_EQ(SYS32_3(NR32_IOCTL, fd1, R_KDFONTOP, op), 0);
	CHECK_EQ(op->width, op64.width);
	CHECK_EQ(op->height, op64.height);
	CHECK_EQ(op->charcount, op64.charcount);
	CHECK_EQ(op->data, (unsigned int)(uintptr_t)font32);
	CHECK(memcmp(font32, font64, op64.charcount * 32) == 0);

	*fdesc = (struct c_fontdesc){ 512, 32, (unsigned int)(uintptr_t)fontx };
	CHECK_EQ(SYS32_3(NR32_IOCTL, fd1, R_GIO_FONTX, fdesc), 0);
	CHECK_EQ(fdesc->charcount, op64.charcount);
	CHECK_EQ(fdesc->charheight, op64.height);
	CHECK(memcmp(fontx, font64, op64.charcount * 32) == 0);

	/* No room for the map: the count of its entries comes back. */
	*ud = (struct c_unimapdesc){ 0, 0 };
	CHECK_EQ(SYS32_3(NR32_IOCTL, fd1, R_GIO_UNIMAP, ud), -ENOMEM);
	CHECK(ud->entry_ct > 0);

	struct vt_stat *st = low32_alloc(sizeof(*st));
	CHECK_EQ(SYS32_3(NR32_IOCTL, fd1, VT_GETSTATE, st), 0);
	CHECK_EQ(st->v_active, 1);
}

static void unprivileged(void)
{
	int fd = open_vt(3);
	CHECK(fd >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK(setgid(65534) == 0 && setuid(65534) == 0);
		struct vt_mode m = { VT_AUTO, 0, 0, 0, 0 };
		CHECK_EQ(rawioctl(fd, VT_ACTIVATE, 2), -EPERM);
		CHECK_EQ(rawioctl(fd, VT_WAITACTIVE, 1), -EPERM);
		CHECK_EQ(rawioctl(fd, VT_SETMODE, (unsigned long)&m), -EPERM);
		CHECK_EQ(rawioctl(fd, VT_RELDISP, 1), -EPERM);
		CHECK_EQ(rawioctl(fd, VT_LOCKSWITCH, 0), -EPERM);
		CHECK_EQ(rawioctl(fd, R_KDSETMODE, 1), -EPERM);
		CHECK_EQ(rawioctl(fd, VT_GETMODE, (unsigned long)&m), 0);	/* reading is allowed */
		int first;
		CHECK_EQ(rawioctl(fd, VT_OPENQRY, (unsigned long)&first), 0);
		_exit(0);
	}
	int st;
	CHECK(waitpid(pid, &st, 0) == pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(fd);
}

int main(int argc, char **argv)
{
	if (argc > 1)
		devdir = argv[1];
	int fd1 = open_vt(1);
	CHECK(fd1 >= 0);
	unsigned char kbtype = 0;
	CHECK_EQ(rawioctl(fd1, R_KDGKBTYPE, (unsigned long)&kbtype), 0);
	CHECK_EQ(kbtype, 2);
	int mode = -1;
	CHECK_EQ(rawioctl(fd1, R_KDGETMODE, (unsigned long)&mode), 0);
	CHECK_EQ(mode, 0);
	CHECK_EQ(active(fd1), 1);
	unsigned short mask = 0xffff;
	CHECK_EQ(rawioctl(fd1, VT_GETHIFONTMASK, (unsigned long)&mask), 0);
	CHECK_EQ(mask, 0);
	CHECK_EQ(rawioctl(fd1, 0x56ff, 0), -ENOTTY);

	/* Waiting for the console in front returns at once; numbers outside 1-63 are refused. */
	CHECK_EQ(rawioctl(fd1, VT_WAITACTIVE, 1), 0);
	CHECK_EQ(rawioctl(fd1, VT_WAITACTIVE, 0), -ENXIO);
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 64), -ENXIO);
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 0), -ENXIO);

	/* The switching mode: checked, frsig never kept; release answers without a switch. */
	struct vt_mode m = { 2, 0, 0, 0, 0 };
	CHECK_EQ(rawioctl(fd1, VT_SETMODE, (unsigned long)&m), -EINVAL);
	CHECK_EQ(rawioctl(fd1, VT_RELDISP, VT_ACKACQ), -EINVAL);	/* automatic */
	m = (struct vt_mode){ VT_PROCESS, 0, SIGUSR1, SIGUSR2, 9 };
	CHECK_EQ(rawioctl(fd1, VT_SETMODE, (unsigned long)&m), 0);
	CHECK_EQ(rawioctl(fd1, VT_GETMODE, (unsigned long)&m), 0);
	CHECK_EQ(m.mode, VT_PROCESS);
	CHECK_EQ(m.frsig, 0);
	CHECK_EQ(rawioctl(fd1, VT_RELDISP, VT_ACKACQ), 0);
	CHECK_EQ(rawioctl(fd1, VT_RELDISP, 1), -EINVAL);
	m = (struct vt_mode){ VT_AUTO, 0, 0, 0, 0 };
	CHECK_EQ(rawioctl(fd1, VT_SETMODE, (unsigned long)&m), 0);

	/* Switching, and the switch lock. */
	switch_to(fd1, 2);
	switch_to(fd1, 1);
	CHECK_EQ(rawioctl(fd1, VT_LOCKSWITCH, 0), 0);
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 2), 0);
	CHECK_EQ(active_after_a_while(fd1), 1);
	CHECK_EQ(rawioctl(fd1, VT_UNLOCKSWITCH, 0), 0);
	switch_to(fd1, 2);

	/* A console in graphics mode keeps the display while in automatic mode. */
	int fd2 = open_vt(2);
	CHECK(fd2 >= 0);
	CHECK_EQ(rawioctl(fd2, R_KDSETMODE, 5), -EINVAL);
	CHECK_EQ(rawioctl(fd2, R_KDSETMODE, 1), 0);
	CHECK_EQ(rawioctl(fd2, R_KDGETMODE, (unsigned long)&mode), 0);
	CHECK_EQ(mode, 1);
	CHECK_EQ(rawioctl(fd1, VT_ACTIVATE, 1), 0);
	CHECK_EQ(active_after_a_while(fd1), 2);
	CHECK_EQ(rawioctl(fd2, R_KDSETMODE, 3), 0);	/* counts as text */
	CHECK_EQ(rawioctl(fd2, R_KDGETMODE, (unsigned long)&mode), 0);
	CHECK_EQ(mode, 0);
	close(fd2);
	switch_to(fd1, 1);

	/* The font and the colour map of the console in front. */
	static unsigned char font[512 * 32 * 4];
	struct k_font_op op = { 1, 0, 32, 32, 512, font };
	CHECK_EQ(rawioctl(fd1, R_KDFONTOP, (unsigned long)&op), 0);
	CHECK_EQ(op.width, 8);
	CHECK_EQ(op.charcount, 256);
	unsigned char cmap[48];
	memset(cmap, 0, sizeof(cmap));
	CHECK_EQ(rawioctl(fd1, R_GIO_CMAP, (unsigned long)cmap), 0);
	CHECK(cmap[3] | cmap[4] | cmap[5]);

	compat_layouts(fd1);
	process_mode(fd1);
	events(fd1);
	resizex(fd1);
	unprivileged();
	deallocation(fd1);	/* closes fd1 */
	open_counts();
	put("vt_ioctl: ok\n");
	return 0;
}
