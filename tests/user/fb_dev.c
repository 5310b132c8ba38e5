/*
 * A frame buffer (minor argv[1], 0 by default, through a node made here)
 * from user space: the
 * screen descriptions, drawing through a mapping and reading the pixels
 * back with read(), writes and reads at the end of the memory, the mode,
 * blank, colour-map and console-map requests, the 32-bit forms, and
 * /proc/fb. Optionally argv[2] is a fill colour left on the screen for a
 * screen dump. Prints "fb_dev: passed".
 *
 * "fb_dev <minor> gone" instead asks the test's made-up driver (request
 * FB_TEST_UNREGISTER) to unregister its frame buffer while the file is
 * open: every call on the file then fails with -ENODEV, and close works.
 */
#include "proc_common.h"
#include "compat32.h"
#include "../../include/uapi/varno/fb.h"
#include "../../include/uapi/varno/kd.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#define NR32_IOCTL 54

static long xioctl(int fd, unsigned long cmd, void *arg)
{
	return syscall(SYS_ioctl, fd, cmd, arg) < 0 ? -errno : 0;
}

/*
 * A 32-bit ioctl made with the stack below 4 GiB, as a 32-bit program has
 * it: the kernel builds the native colour-map record for the translated
 * call in user memory under the 32-bit stack pointer.
 */
static long ioctl32_lowstack(int fd, unsigned long cmd, unsigned long arg, void *stack_top)
{
	long ret;
	__asm__ volatile("mov %%rsp, %%r12\n\t"
			 "mov %5, %%rsp\n\t"
			 "int $0x80\n\t"
			 "mov %%r12, %%rsp"
			 : "=a"(ret)
			 : "a"((long)NR32_IOCTL), "b"((long)fd), "c"(cmd), "d"(arg), "r"(stack_top)
			 : "memory", "r8", "r9", "r10", "r11", "r12", "cc");
	return (long)(int)ret;
}

/* The made-up driver of the kernel test unregisters its frame buffer on this. */
#define FB_TEST_UNREGISTER 0x46F0

static int gone(int fd)
{
	struct fb_var_screeninfo var;
	CHECK_EQ(xioctl(fd, FB_IOC_GET_VAR, &var), 0);
	CHECK_EQ(xioctl(fd, FB_TEST_UNREGISTER, 0), 0);
	/* The driver unregisters from a work item: wait for it. */
	int tries = 0;
	while (xioctl(fd, FB_IOC_GET_VAR, &var) == 0 && tries++ < 500)
		usleep(10000);
	CHECK_EQ(xioctl(fd, FB_IOC_GET_VAR, &var), -ENODEV);
	CHECK_EQ(xioctl(fd, FB_IOC_BLANK, 0), -ENODEV);
	char b[16];
	CHECK_EQ(read(fd, b, sizeof(b)) < 0 ? -errno : 0, -ENODEV);
	CHECK_EQ(write(fd, b, sizeof(b)) < 0 ? -errno : 0, -ENODEV);
	CHECK(mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENODEV);
	CHECK_EQ(close(fd), 0);
	put("fb_dev: calls on a removed frame buffer fail\n");
	return 0;
}

static long pread_err(int fd, void *buf, size_t n, off_t off)
{
	long r = pread(fd, buf, n, off);
	return r < 0 ? -errno : r;
}

static long pwrite_err(int fd, const void *buf, size_t n, off_t off)
{
	long r = pwrite(fd, buf, n, off);
	return r < 0 ? -errno : r;
}

int main(int argc, char **argv)
{
	int minor = argc > 1 ? atoi(argv[1]) : 0;
	const char *node = "/fb_dev_node";
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(FB_MAJOR, minor)), 0);
	int fd = open(node, O_RDWR);
	CHECK(fd >= 0);
	unlink(node);
	if (argc > 2 && !strcmp(argv[2], "gone"))
		return gone(fd);
	/*
	 * The console in front stops drawing on the frame buffer while we do
	 * (its blinking cursor would write between our writes and the read
	 * back), as any program that owns the screen does; it gets the screen
	 * back at the end unless a pattern is left for a screen dump.
	 */
	const char *tty_node = "/fb_dev_tty0";
	unlink(tty_node);
	int tty = mknod(tty_node, S_IFCHR | 0600, makedev(4, 0)) == 0 ? open(tty_node, O_RDWR) : -1;
	unlink(tty_node);
	if (tty >= 0)
		CHECK_EQ(xioctl(tty, KDSETMODE, (void *)KD_GRAPHICS), 0);
	/* Minors past the 32 frame buffers, and a slot nobody registered. */
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(FB_MAJOR, 32)), 0);
	CHECK_EQ(open(node, O_RDWR) < 0 ? -errno : 0, -ENODEV);
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(FB_MAJOR, 31)), 0);
	CHECK_EQ(open(node, O_RDWR) < 0 ? -errno : 0, -ENODEV);
	unlink(node);

	struct fb_var_screeninfo var;
	struct fb_fix_screeninfo fix;
	CHECK_EQ(xioctl(fd, FB_IOC_GET_VAR, &var), 0);
	CHECK_EQ(xioctl(fd, FB_IOC_GET_FIX, &fix), 0);
	CHECK(var.xres > 0 && var.yres > 0);
	CHECK(var.bits_per_pixel == 8 || var.bits_per_pixel == 16 || var.bits_per_pixel == 24 ||
	      var.bits_per_pixel == 32);
	CHECK(fix.line_length >= var.xres * var.bits_per_pixel / 8);
	CHECK(fix.smem_len >= fix.line_length * var.yres);
	CHECK_EQ(xioctl(fd, FB_IOC_GET_VAR, (void *)8), -EFAULT);
	put("fb_dev: screen descriptions\n");

	/* Draw a pattern through a mapping; read() gives the same bytes. */
	size_t len = fix.line_length * var.yres;
	unsigned char *fb = mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(fb != MAP_FAILED);
	for (size_t i = 0; i < len; i++)
		fb[i] = (unsigned char)(i * 13 + (i >> 9));
	unsigned char *buf = malloc(len);
	CHECK(buf);
	CHECK_EQ(pread_err(fd, buf, len, 0), (long)len);
	for (size_t i = 0; i < len; i++)
		if (buf[i] != (unsigned char)(i * 13 + (i >> 9))) {
			say("FAIL: read back differs at ", (long)i, "");
			_exit(1);
		}
	/* And what write() puts there shows in the mapping. */
	for (size_t i = 0; i < 8192 && i < len; i++)
		buf[i] = (unsigned char)~i;
	CHECK_EQ(pwrite_err(fd, buf, 8192, 100), 8192);
	for (size_t i = 0; i < 8192; i++)
		CHECK_EQ(fb[100 + i], (unsigned char)~i);
	put("fb_dev: mapped, written and read back\n");

	/* The ends of the screen memory. */
	long size = fix.smem_len;
	CHECK_EQ(pread_err(fd, buf, 1, size), 0);
	CHECK_EQ(pread_err(fd, buf, 16, size - 4), 4);
	CHECK_EQ(pwrite_err(fd, buf, 1, size), -ENOSPC);
	CHECK_EQ(pwrite_err(fd, buf, 1, size + 1), -EFBIG);
	CHECK_EQ(pwrite_err(fd, buf, 16, size - 4), 4);
	/* Beyond the screen memory lie the registers: this one has none. */
	void *past = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, ((size + 4095) & ~4095L));
	CHECK(past == MAP_FAILED);
	put("fb_dev: reads and writes at the end\n");

	/* A test of the current mode changes nothing and hands back the mode. */
	struct fb_var_screeninfo v2 = var;
	v2.activate = FB_ACT_TEST;
	CHECK_EQ(xioctl(fd, FB_IOC_PUT_VAR, &v2), 0);
	CHECK_EQ(v2.xres, var.xres);
	CHECK_EQ(v2.yres, var.yres);
	/* Panning within the screen of a frame buffer that cannot pan. */
	v2 = var;
	v2.yoffset = var.yres_virtual - var.yres + 1;
	CHECK_EQ(xioctl(fd, FB_IOC_PAN_DISPLAY, &v2), -EINVAL);
	CHECK_EQ(xioctl(fd, FB_IOC_CURSOR, &v2), -EINVAL);
	put("fb_dev: mode requests\n");

	/* Colour maps: what was put is got back. */
	unsigned short r[4] = { 1, 2, 3, 4 }, g[4] = { 5, 6, 7, 8 }, b[4] = { 9, 10, 11, 12 };
	unsigned short r2[4], g2[4], b2[4];
	struct fb_cmap cmap = { 4, 4, r, g, b, 0 };
	long put_res = xioctl(fd, FB_IOC_PUT_CMAP, &cmap);
	CHECK_EQ(put_res, 0);
	struct fb_cmap get = { 4, 4, r2, g2, b2, 0 };
	CHECK_EQ(xioctl(fd, FB_IOC_GET_CMAP, &get), 0);
	CHECK(!memcmp(r, r2, sizeof(r)) && !memcmp(g, g2, sizeof(g)) && !memcmp(b, b2, sizeof(b)));
	struct fb_cmap huge = { 0, 0x80000000u, r, g, b, 0 };
	CHECK_EQ(xioctl(fd, FB_IOC_PUT_CMAP, &huge), -E2BIG);
	struct fb_cmap outside = { 300, 4, r2, g2, b2, 0 };
	CHECK_EQ(xioctl(fd, FB_IOC_GET_CMAP, &outside), -EINVAL);
	put("fb_dev: colour maps\n");

	/* Console map: the console number is checked first. */
	struct fb_con2fbmap c2f = { 0, 0 };
	CHECK_EQ(xioctl(fd, FB_IOC_GET_CON2FB, &c2f), -EINVAL);
	c2f.console = 64;
	CHECK_EQ(xioctl(fd, FB_IOC_GET_CON2FB, &c2f), -EINVAL);
	c2f.console = 1;
	c2f.framebuffer = 32;
	CHECK_EQ(xioctl(fd, FB_IOC_PUT_CON2FB, &c2f), -EINVAL);
	CHECK_EQ(xioctl(fd, 0x46ff, 0), -ENOTTY);
	put("fb_dev: console map and other requests\n");

	/* 32-bit callers: the fixed description in its 68-byte form. */
	unsigned char *low = low32_alloc(4096);
	memset(low, 0xEE, 4096);
	CHECK_EQ(SYS32_3(NR32_IOCTL, fd, FB_IOC_GET_FIX, (long)(uintptr_t)low), 0);
	CHECK(!memcmp(low, fix.id, 16));
	unsigned int w;
	memcpy(&w, low + 16, 4);
	CHECK_EQ(w, (unsigned int)fix.smem_start);
	memcpy(&w, low + 20, 4);
	CHECK_EQ(w, fix.smem_len);
	memcpy(&w, low + 44, 4);
	CHECK_EQ(w, fix.line_length);
	CHECK_EQ(low[68], 0xEE);
	/* The colour map with 32-bit pointers. */
	unsigned int *c32 = (unsigned int *)low;
	unsigned short *arrs = (unsigned short *)(low + 256);
	memset(arrs, 0, 24);
	c32[0] = 4;
	c32[1] = 4;
	c32[2] = (unsigned int)(uintptr_t)arrs;
	c32[3] = (unsigned int)(uintptr_t)(arrs + 4);
	c32[4] = (unsigned int)(uintptr_t)(arrs + 8);
	c32[5] = 0;
	unsigned char *stack32 = low32_alloc(16384);
	CHECK_EQ(ioctl32_lowstack(fd, FB_IOC_GET_CMAP, (unsigned long)(uintptr_t)low, stack32 + 16384), 0);
	CHECK(!memcmp(arrs, r, 8) && !memcmp(arrs + 4, g, 8) && !memcmp(arrs + 8, b, 8));
	CHECK_EQ(c32[0], 4);
	CHECK_EQ(c32[1], 4);
	CHECK_EQ(SYS32_3(NR32_IOCTL, fd, FB_IOC_GET_VAR, (long)(uintptr_t)low), 0);
	CHECK(!memcmp(low, &var, 16));
	put("fb_dev: 32-bit requests\n");

	/* /proc/fb lists this frame buffer by its number and name. */
	proc_mount();
	{
		char text[2048];
		CHECK(read_file("/proc/fb", text, sizeof(text)) > 0);
		char want[40];
		char *p = fmt_num(want, (unsigned long)minor, 0);
		*p++ = ' ';
		memcpy(p, fix.id, 16);
		p[16] = 0;
		strcat(want, "\n");
		CHECK(strstr(text, want));
		put("fb_dev: /proc/fb\n");
	}
	proc_unmount();

	/* Blanking: this frame buffer cannot, whatever the level. */
	long blank = xioctl(fd, FB_IOC_BLANK, (void *)7);
	CHECK(blank == -EINVAL || blank == 0);

	if (argc > 2) {
		/* Leave a pattern for a screen dump: left half the colour, right half its complement. */
		unsigned long color = strtoul(argv[2], 0, 0);
		unsigned int bpp = var.bits_per_pixel / 8;
		for (unsigned int y = 0; y < var.yres; y++)
			for (unsigned int x = 0; x < var.xres; x++) {
				unsigned long c = x < var.xres / 2 ? color : ~color;
				memcpy(fb + y * fix.line_length + x * bpp, &c, bpp);
			}
	}
	munmap(fb, len);
	close(fd);
	if (tty >= 0 && argc <= 2)
		CHECK_EQ(xioctl(tty, KDSETMODE, (void *)KD_TEXT), 0);
	put("fb_dev: passed\n");
	return 0;
}
