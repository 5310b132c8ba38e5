/*
 * The initial root file system: the archive built into the image and the
 * boot loader's image are unpacked into "rootfs" before any disk is
 * looked at.
 *
 * The unpacker is a streaming reader of the cpio "newc" format. Its input
 * may be any mix of plain archives, zero padding between them and
 * compressed segments; compressed data is handed to the decompressor the
 * leading magic bytes select, which feeds its output back through
 * flush_buffer into the same state machine. Every entry is created through
 * the ordinary file-system calls, relative to the current directory of the
 * calling task, with kernel addresses (the caller sets KERNEL_DS).
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/list.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/kdev_t.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/namei.h>
#include <varno/rw.h>
#include <varno/fdtable.h>
#include <varno/fs_name_calls.h>
#include <varno/fs_attr_calls.h>
#include <varno/time64.h>
#include <varno/uaccess.h>
#include <varno/initramfs.h>
#include <varno/decompress/generic.h>
#include <uapi/varno/stat.h>
#include <varno/elevator.h>
#include <asm/setup.h>
#include <asm/pgtable.h>
#include <varno/kexec.h>

/* The padded length of a name of len bytes (header plus name end on a multiple of 4). */
#define N_ALIGN(len) ((((len) + 1) & ~3) + 2)

#define CPIO_HEADER_LEN 110

static char *message __initdata;

/* The first error wins; the ones after it are ignored. */
static void __init error(char *x)
{
	if (!message)
		message = x;
}

static ssize_t __init xwrite(int fd, const char *p, size_t count)
{
	ssize_t out = 0;

	while (count) {
		ssize_t rv = sys_write(fd, (const char __user *)p, count);

		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return out ? out : rv;
		}
		if (rv == 0)
			break;
		p += rv;
		out += rv;
		count -= rv;
	}
	return out;
}

/* Hard links: the names of entries seen with nlink >= 2, by (major, minor, ino). */
struct hash {
	int ino, minor, major;
	umode_t mode;
	struct hash *next;
	char name[N_ALIGN(PATH_MAX)];
};

static struct hash *head[32] __initdata;

static inline unsigned int __init hash(int major, int minor, int ino)
{
	unsigned int tmp = (unsigned int)ino + (unsigned int)minor + ((unsigned int)major << 3);

	tmp += tmp >> 5;
	return tmp & 31;
}

/* The name recorded for the entry, or nullptr after recording this one. */
static char *__init find_link(int major, int minor, int ino, umode_t mode, const char *name)
{
	struct hash **p, *q;

	for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	q = (struct hash *)kmalloc(sizeof(struct hash), GFP_KERNEL);
	if (!q)
		panic("can't allocate link hash entry");
	q->major = major;
	q->minor = minor;
	q->ino = ino;
	q->mode = mode;
	q->next = nullptr;
	strcpy(q->name, name);
	*p = q;
	return nullptr;
}

static void __init free_hash(void)
{
	for (struct hash **p = head; p < head + ARRAY_SIZE(head); p++) {
		while (*p) {
			struct hash *q = *p;

			*p = q->next;
			kfree(q);
		}
	}
}

static long __init do_utime(const char *filename, time64_t mtime)
{
	struct timespec64 t[2] = { { mtime, 0 }, { mtime, 0 } };

	return do_utimes(AT_FDCWD, (const char __user *)filename, t, AT_SYMLINK_NOFOLLOW);
}

/* Directories get their time stamps last: filling them changes their mtime. */
struct dir_entry {
	struct list_head list;
	char *name;
	time64_t mtime;
};

static LIST_HEAD(dir_list);

static void __init dir_add(const char *name, time64_t mtime)
{
	struct dir_entry *de = (struct dir_entry *)kmalloc(sizeof(*de), GFP_KERNEL);

	if (!de)
		panic("can't allocate dir_entry buffer");
	INIT_LIST_HEAD(&de->list);
	de->name = kstrdup(name, GFP_KERNEL);
	de->mtime = mtime;
	list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
	struct dir_entry *de, *tmp;

	list_for_each_entry_safe(de, tmp, &dir_list, list) {
		list_del(&de->list);
		if (de->name)
			do_utime(de->name, de->mtime);
		kfree(de->name);
		kfree(de);
	}
}

static time64_t mtime __initdata;

/* Fields of the current member's header. */
static unsigned long ino __initdata, major __initdata, minor __initdata, nlink __initdata;
static umode_t mode __initdata;
static unsigned long body_len __initdata, name_len __initdata;
static uid_t uid __initdata;
static gid_t gid __initdata;
static unsigned int rdev __initdata;

static void __init parse_header(const char *s)
{
	unsigned long parsed[12];
	char buf[9];

	buf[8] = '\0';
	s += 6;
	for (int i = 0; i < 12; i++, s += 8) {
		memcpy(buf, s, 8);
		parsed[i] = simple_strtoul(buf, nullptr, 16);
	}
	ino = parsed[0];
	mode = (umode_t)parsed[1];
	uid = (uid_t)parsed[2];
	gid = (gid_t)parsed[3];
	nlink = parsed[4];
	mtime = (time64_t)parsed[5];
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	/* The device number of a node, in the external encoding the mknod call takes. */
	unsigned long rmajor = parsed[9] & 0xfff, rminor = parsed[10] & 0xfffff;
	rdev = (unsigned int)((rminor & 0xff) | (rmajor << 8) | ((rminor & ~0xffUL) << 12));
	name_len = parsed[11];
}

static enum state {
	Start,
	Collect,
	GotHeader,
	SkipIt,
	GotName,
	CopyFile,
	GotSymlink,
	Reset
} state __initdata, next_state __initdata;

static char *victim __initdata;
static unsigned long byte_count __initdata;
static loff_t this_header __initdata, next_header __initdata;

static inline void __init eat(unsigned long n)
{
	victim += n;
	this_header += n;
	byte_count -= n;
}

static char *vcollected __initdata;
static char *collected __initdata;
static long remains __initdata;
static char *collect __initdata;

static void __init read_into(char *buf, unsigned long size, enum state next)
{
	if (byte_count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = (long)size;
		next_state = next;
		state = Collect;
	}
}

static char *header_buf __initdata, *symlink_buf __initdata, *name_buf __initdata;

static int __init do_start(void)
{
	read_into(header_buf, CPIO_HEADER_LEN, GotHeader);
	return 0;
}

static int __init do_collect(void)
{
	unsigned long n = min((unsigned long)remains, byte_count);

	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= (long)n) != 0)
		return 1;
	state = next_state;
	return 0;
}

static int __init do_header(void)
{
	if (memcmp(collected, "070707", 6) == 0) {
		error(const_cast<char *>("incorrect cpio method used: use -H newc option"));
		return 1;
	}
	if (memcmp(collected, "070701", 6)) {
		error(const_cast<char *>("no cpio magic"));
		return 1;
	}
	parse_header(collected);
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3;
	state = SkipIt;
	/*
	 * A member skipped whole ends like any other, in the padding before the
	 * next header; next_state may still hold GotHeader from collecting
	 * this header across two windows, which would parse it again.
	 */
	next_state = Reset;
	if (name_len <= 0 || name_len > PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > PATH_MAX)
			return 0;
		/* Always copied: the target is terminated in place. */
		collect = collected = symlink_buf;
		remains = (long)(N_ALIGN(name_len) + body_len);
		next_state = GotSymlink;
		state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), GotName);
	return 0;
}

static int __init do_skip(void)
{
	if (this_header + (loff_t)byte_count < next_header) {
		eat(byte_count);
		return 1;
	}
	eat((unsigned long)(next_header - this_header));
	state = next_state;
	return 0;
}

static int __init do_reset(void)
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		error(const_cast<char *>("broken padding"));
	return 1;
}

/*
 * The name must end in its NUL inside namesize bytes; a name running on into
 * the padding or the body would be read past the end of what was collected.
 */
static bool __init name_terminated(void)
{
	if (collected[name_len - 1] == '\0')
		return true;
	error(const_cast<char *>("malformed archive: name without its NUL"));
	return false;
}

static void __init clean_path(const char *path, umode_t fmode)
{
	struct stat st;

	if (!sys_newlstat((const char __user *)path, (struct stat __user *)&st) &&
	    ((st.st_mode ^ fmode) & S_IFMT)) {
		if (S_ISDIR(st.st_mode))
			sys_rmdir((const char __user *)path);
		else
			sys_unlink((const char __user *)path);
	}
}

/* 1 when a hard link was made, -1 when it failed, 0 when the entry is new. */
static int __init maybe_link(void)
{
	if (nlink >= 2) {
		char *old = find_link((int)major, (int)minor, (int)ino, mode, collected);

		if (old)
			return sys_link((const char __user *)old, (const char __user *)collected) < 0 ? -1
														: 1;
	}
	return 0;
}

static int wfd __initdata;

static int __init do_name(void)
{
	state = SkipIt;
	next_state = Reset;
	if (!name_terminated())
		return 1;
	if (strcmp(collected, "TRAILER!!!") == 0) {
		free_hash();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();

		if (ml >= 0) {
			int openflags = O_WRONLY | O_CREAT;

			if (ml != 1)
				openflags |= O_TRUNC;
			wfd = (int)sys_open((const char __user *)collected, openflags, mode);
			if (wfd >= 0) {
				sys_fchown(wfd, uid, gid);
				sys_fchmod(wfd, mode);
				if (body_len)
					sys_ftruncate(wfd, body_len);
				vcollected = kstrdup(collected, GFP_KERNEL);
				state = CopyFile;
			}
		}
	} else if (S_ISDIR(mode)) {
		sys_mkdir((const char __user *)collected, mode);
		sys_chown((const char __user *)collected, uid, gid);
		sys_chmod((const char __user *)collected, mode);
		dir_add(collected, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			sys_mknod((const char __user *)collected, mode, rdev);
			sys_chown((const char __user *)collected, uid, gid);
			sys_chmod((const char __user *)collected, mode);
			do_utime(collected, mtime);
		}
	}
	return 0;
}

static int __init do_copy(void)
{
	if (byte_count >= body_len) {
		if (xwrite(wfd, victim, body_len) != (ssize_t)body_len)
			error(const_cast<char *>("write error"));
		sys_close(wfd);
		if (vcollected)
			do_utime(vcollected, mtime);
		kfree(vcollected);
		vcollected = nullptr;
		eat(body_len);
		state = SkipIt;
		return 0;
	}
	if (xwrite(wfd, victim, byte_count) != (ssize_t)byte_count)
		error(const_cast<char *>("write error"));
	body_len -= byte_count;
	eat(byte_count);
	return 1;
}

static int __init do_symlink(void)
{
	state = SkipIt;
	next_state = Reset;
	if (!name_terminated())
		return 1;
	collected[N_ALIGN(name_len) + body_len] = '\0';
	clean_path(collected, 0);
	sys_symlink((const char __user *)(collected + N_ALIGN(name_len)),
		    (const char __user *)collected);
	sys_lchown((const char __user *)collected, uid, gid);
	do_utime(collected, mtime);
	return 0;
}

static int (*const actions[])(void) __initconst = {
	[Start] = do_start,
	[Collect] = do_collect,
	[GotHeader] = do_header,
	[SkipIt] = do_skip,
	[GotName] = do_name,
	[CopyFile] = do_copy,
	[GotSymlink] = do_symlink,
	[Reset] = do_reset,
};

static long __init write_buffer(char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;

	while (!actions[state]())
		;
	return (long)(len - byte_count);
}

/* Output of a decompressor: more of the same stream of archives. */
static long __init flush_buffer(void *bufv, unsigned long len)
{
	char *buf = (char *)bufv;
	long written;
	long origLen = (long)len;

	if (message)
		return -1;
	while ((written = write_buffer(buf, len)) < (long)len && !message) {
		char c = buf[written];

		if (c == '0') {
			buf += written;
			len -= written;
			state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			state = Reset;
		} else {
			error(const_cast<char *>("junk in compressed archive"));
		}
	}
	return origLen;
}

static long my_inptr __initdata;

extern "C" char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
	long written;
	decompress_fn decompress;
	const char *compress_name;
	static char msg_buf[64] __initdata;

	header_buf = (char *)kmalloc(CPIO_HEADER_LEN, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL);
	name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf)
		panic("can't allocate buffers");

	state = Start;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		loff_t saved_offset = this_header;

		if (*buf == '0' && !(this_header & 3)) {
			state = Start;
			written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		my_inptr = 0;
		decompress = decompress_method((const unsigned char *)buf, (long)len, &compress_name);
		pr_debug("Detected %s compressed data\n", compress_name);
		if (decompress) {
			int res = decompress((unsigned char *)buf, (long)len, nullptr, flush_buffer,
					     nullptr, &my_inptr, error);
			if (res)
				error(const_cast<char *>("decompressor failed"));
		} else if (compress_name) {
			if (!message) {
				snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
					 compress_name);
				message = msg_buf;
			}
		} else {
			error(const_cast<char *>("junk in compressed archive"));
		}
		if (state != Reset)
			error(const_cast<char *>("junk in compressed archive"));
		/*
		 * A decompressor may count input it never saw (a trailer cut
		 * off): never step past the end of the buffer.
		 */
		if (my_inptr < 0 || (unsigned long)my_inptr > len)
			my_inptr = (long)len;
		this_header = saved_offset + my_inptr;
		buf += my_inptr;
		len -= my_inptr;
	}
	/*
	 * Input that ends inside a file's body (a cut-off archive, or an error
	 * in mid-file) leaves that file open: close it, or the descriptor
	 * stays with process 1 and takes the place the console expects.
	 */
	if (state == CopyFile) {
		sys_close(wfd);
		kfree(vcollected);
		vcollected = nullptr;
		state = Reset;
	}
	dir_utime();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	name_buf = symlink_buf = header_buf = nullptr;
	return message;
}

static int do_retain_initrd __initdata;

static int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

static void __init free_initrd(void)
{
	if (!do_retain_initrd) {
		/*
		 * Pages the crash kernel has reserved are not ours to free;
		 * the image's bytes there are wiped so that the crash kernel
		 * never finds stale archive data in its memory.
		 */
		unsigned long crashk_start = crashk_res.end ? (unsigned long)__va(crashk_res.start) : 0;
		unsigned long crashk_end = crashk_res.end ? (unsigned long)__va(crashk_res.end + 1) : 0;

		if (crashk_end && initrd_start < crashk_end && initrd_end > crashk_start) {
			memset((void *)initrd_start, 0, initrd_end - initrd_start);
			if (initrd_start < crashk_start)
				free_initrd_mem(initrd_start, crashk_start);
			if (initrd_end > crashk_end)
				free_initrd_mem(crashk_end, initrd_end);
		} else {
			free_initrd_mem(initrd_start, initrd_end);
		}
	}
	initrd_start = 0;
	initrd_end = 0;
}

static int __init populate_rootfs(void)
{
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
	if (err)
		panic("%s", err);
	if (initrd_start) {
		pr_info("Unpacking initramfs...\n");
		err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
		if (err)
			printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
		free_initrd();
		flush_delayed_fput();
		load_default_elevator_module();
	}
	set_fs(old_fs);
	return 0;
}
rootfs_initcall(populate_rootfs);
