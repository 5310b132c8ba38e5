/*
 * Mounting the root device. When the initial root file system holds no
 * program to run, process 1 waits for devices, turns "root=" into a device
 * number, mounts that device on "/root" with the first file-system type
 * that takes it, and moves the mount over "/" as its new root.
 *
 * Disk and partition names resolve through the block layer's disk
 * registry. No disk driver or disk file system is delivered, so on a
 * delivered system every mount of a root device fails into the "VFS:
 * Unable to mount root fs" panic.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/hexdump.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/delay.h>
#include <varno/async.h>
#include <varno/gfp.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/genhd.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/fs_name_calls.h>
#include <varno/root_dev.h>
#include <asm/page.h>
#include "do_mounts.h"

dev_t ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;
char saved_root_name[64] __initdata;
char *root_fs_names __initdata;

static char *root_device_name __initdata;
/* Read by name_to_dev_t, which outlives start-up. */
static int root_wait;
static int root_delay __initdata;
static char *root_mount_data __initdata;
static int mount_initrd __initdata = 1;
static int rd_doload __initdata;

static int __init root_dev_setup(char *line)
{
	strscpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}

/* Seconds of "rootdelay=", held at INT_MAX: more than the delay can count waits for ever in practice. */
extern "C" int root_delay_from_option(const char *str)
{
	unsigned long secs = simple_strtoul(str, nullptr, 0);

	return secs > INT_MAX ? INT_MAX : (int)secs;
}

/*
 * The next sleep of a wait of *secs seconds, in milliseconds msleep can
 * take, the sleep's seconds taken off *secs: a long delay is slept in
 * pieces instead of as a product that wraps.
 */
extern "C" unsigned int root_delay_piece_ms(unsigned int *secs)
{
	const unsigned int most = UINT_MAX / 1000;
	unsigned int n = *secs < most ? *secs : most;

	*secs -= n;
	return n * 1000;
}

static int __init root_delay_setup(char *str)
{
	root_delay = root_delay_from_option(str);
	return 1;
}

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}

static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}

static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}

static int __init no_initrd(char *str)
{
	mount_initrd = 0;
	return 1;
}

static int __init load_ramdisk(char *str)
{
	rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
	return 1;
}

__setup("root=", root_dev_setup);
__setup("rootwait", rootwait_setup);
__setup("rootdelay=", root_delay_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootflags=", root_data_setup);
__setup("ro", readonly);
__setup("rw", readwrite);
__setup("noinitrd", no_initrd);
__setup("load_ramdisk=", load_ramdisk);

/*
 * True when the digits at s in base (after blanks and, for a signed field,
 * a "-") stay at or below limit. The scanners keep only the low bits of a
 * longer number, which would name another device or partition.
 */
static bool number_fits(const char *s, unsigned int base, unsigned long long limit, bool is_signed)
{
	unsigned long long v = 0;
	int digit;

	s = skip_spaces(s);
	if (is_signed && *s == '-')
		s++;
	/* The hexadecimal scanner takes a "0x" in front: the digits start after it. */
	if (base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
		s += 2;
	for (; (digit = hex_to_bin(*s)) >= 0 && (unsigned int)digit < base; s++) {
		v = v * base + (unsigned long long)digit;
		if (v > limit)
			return false;
	}
	return true;
}

static bool decimal_fits(const char *s, unsigned long long limit, bool is_signed)
{
	return number_fits(s, 10, limit, is_signed);
}

static dev_t partuuid_to_dev_t(const char *uuid)
{
	const char *slash = strchr(uuid, '/');
	int offset = 0;
	int len;

	if (slash) {
		char c = 0;

		/* Exactly "PARTNROFF=" and a number after the UUID. */
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1 ||
		    !decimal_fits(slash + 1 + 10, INT_MAX, true))
			goto clear_root_wait;
		len = (int)(slash - uuid);
	} else {
		len = (int)strlen(uuid);
	}
	if (!len)
		goto clear_root_wait;
	return root_find_partuuid(uuid, len, offset);

clear_root_wait:
	pr_err("VFS: PARTUUID= is invalid.\n"
	       "Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	if (root_wait)
		pr_err("Disabling rootwait; root= is invalid.\n");
	root_wait = 0;
	return 0;
}

/*
 * A device number from "PARTUUID=<uuid>[/PARTNROFF=<n>]", "<major>:<minor>",
 * a hexadecimal number in the external encoding, or "/dev/<disk><part>";
 * 0 when the name does not resolve now.
 */
extern "C" dev_t name_to_dev_t(const char *name)
{
	char s[32];
	char *p;
	dev_t res = 0;
	int part;

	if (strncmp(name, "PARTUUID=", 9) == 0)
		return partuuid_to_dev_t(name + 9);

	if (strncmp(name, "/dev/", 5) != 0) {
		unsigned int maj, min, offset;
		char dummy;

		if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
		    sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
			if (maj > 0xfff || min > MINORMASK || !decimal_fits(name, 0xfff, false) ||
			    !decimal_fits(strchr(name, ':') + 1, MINORMASK, false))
				return 0;
			return MKDEV(maj, min);
		}
		unsigned long external = simple_strtoul(name, &p, 16);
		if (*p || !number_fits(name, 16, 0xffffffffULL, false))
			return 0;
		return root_dev_decode((u32)external);
	}

	name += 5;
	if (strcmp(name, "nfs") == 0)
		return MKDEV(0, 255);
	if (strcmp(name, "ram") == 0)
		return MKDEV(1, 0);
	if (strlen(name) > 31)
		return 0;
	strcpy(s, name);
	for (p = s; *p; p++) {
		if (*p == '/')
			*p = '!';
	}
	res = blk_lookup_devt(s, 0);
	if (res)
		return res;

	/* A partition: the trailing digits are its number. */
	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	if (!decimal_fits(p, INT_MAX, false))
		return 0;
	part = (int)simple_strtoul(p, nullptr, 10);
	*p = '\0';
	res = blk_lookup_devt(s, part);
	if (res)
		return res;

	/* A disk name ending in a digit puts a "p" before the partition number. */
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}

static int __init create_dev(const char *name, dev_t dev)
{
	sys_unlink((const char __user *)name);
	return (int)sys_mknod((const char __user *)name, S_IFBLK | 0600, root_dev_encode(dev));
}

/* The type names to try, each NUL-terminated, the list ended by an empty name. */
static void __init get_fs_names(char *page)
{
	if (root_fs_names) {
		size_t n = strnlen(root_fs_names, PAGE_SIZE - 2);

		memcpy(page, root_fs_names, n);
		page[n] = '\0';
		page[n + 1] = '\0';
		for (size_t i = 0; i < n; i++) {
			if (page[i] == ',')
				page[i] = '\0';
		}
		return;
	}

	/* Only types that need a device: their lines start with a tab. */
	int len = get_filesystem_list(page);
	char *out = page;

	page[len] = '\0';
	for (char *p = page; p < page + len;) {
		char *end = strchr(p, '\n');

		if (!end)
			end = page + len;
		if (*p == '\t') {
			size_t n = (size_t)(end - p - 1);

			memmove(out, p + 1, n);
			out += n;
			*out++ = '\0';
		}
		p = end + 1;
	}
	*out = '\0';
}

static int __init do_mount_root(const char *name, const char *fs, int flags, void *data)
{
	int err = (int)sys_mount((char __user *)name, (char __user *)"/root", (char __user *)fs,
				 (unsigned long)flags, (void __user *)data);
	if (err)
		return err;

	sys_chdir((const char __user *)"/root");
	struct super_block *s = current->fs->pwd.dentry->d_sb;
	ROOT_DEV = s->s_dev;
	pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
		(s->s_flags & SB_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	return 0;
}

extern "C" void __init mount_block_root(const char *name, int flags)
{
	char *fs_names = (char *)__get_free_page(GFP_KERNEL);
	char b[BDEVNAME_SIZE];
	char *p;

	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
	get_fs_names(fs_names);
retry:
	for (p = fs_names; *p; p += strlen(p) + 1) {
		int err = do_mount_root(name, p, flags, root_mount_data);

		switch (err) {
		case 0:
			free_page((unsigned long)fs_names);
			return;
		case -EACCES:
		case -EINVAL:
			continue;
		}
		/* Any other error: the device itself is not there. */
		__bdevname(ROOT_DEV, b);
		printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b,
		       err);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	if (!(flags & SB_RDONLY)) {
		flags |= SB_RDONLY;
		goto retry;
	}

	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (p = fs_names; *p; p += strlen(p) + 1)
		pr_cont(" %s", p);
	pr_cont("\n");
	__bdevname(ROOT_DEV, b);
	panic("VFS: Unable to mount root fs on %s", b);
}

extern "C" void __init mount_root(void)
{
	int err = create_dev("/dev/root", ROOT_DEV);

	if (err < 0)
		pr_emerg("Failed to create /dev/root: %d\n", err);
	mount_block_root("/dev/root", root_mountflags);
}

/* No RAM-disk loader in this system: the boot loader's image was unpacked as rootfs. */
extern "C" bool __init initrd_load(void)
{
	if (mount_initrd)
		create_dev("/dev/ram", MKDEV(1, 0));
	sys_unlink((const char __user *)"/initrd.image");
	return false;
}

extern "C" void __init prepare_namespace(void)
{
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	if (root_delay) {
		pr_info("Waiting %d sec before mounting root device...\n", root_delay);
		for (unsigned int left = (unsigned int)root_delay; left;)
			msleep(root_delay_piece_ms(&left));
	}

	/* Probing started so far must finish first: the root may be on one of those devices. */
	wait_for_device_probe();

	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
			mount_block_root(root_device_name, root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (strncmp(root_device_name, "/dev/", 5) == 0)
			root_device_name += 5;
	}

	if (initrd_load())
		goto out;

	/* No time limit: the device may appear at any time. */
	if (ROOT_DEV == 0 && root_wait) {
		pr_info("Waiting for root device %s...\n", saved_root_name);
		while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
			msleep(100);
		async_synchronize_full();
	}

	mount_root();
out:
	devtmpfs_mount("dev");
	sys_mount((char __user *)".", (char __user *)"/", nullptr, MS_MOVE, nullptr);
	sys_chroot((const char __user *)".");
	set_fs(old_fs);
}
