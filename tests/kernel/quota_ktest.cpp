/*
 * Disk quotas on the test module's file system (tests/modules/quotatest.cpp,
 * mounted on a RAM disk of the suite's own) through the quotactl call:
 * usage charged and released by create, write, truncate and unlink; soft
 * limits, grace periods and hard limits with the warnings a generic-netlink
 * listener hears; chown moving usage, and handing the old owner's record
 * back only once no charge still uses it; turning quotas off and on, suspend
 * and resume; reservations; the record cache and its /proc/sys/fs/quota
 * counters; the conversions of the reporting commands and who may call
 * which command.
 *
 * Grace periods are 0 (expired at once) or a day, so no host stall can
 * change a verdict.
 */
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/genetlink.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/quotaops.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/srcu.h>
#include <varno/stat.h>
#include <varno/timekeeping.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/quota.h>
#include "../../kernel/module_internal.h"
#include "ktest_nlsock.h"
#include "ktest_procfs.h"
#include "ktest_swapdev.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

/* The lock the quota layer changes its on/off bits under. */
extern spinlock_t dq_state_lock;
/* What charging reads the inodes' record pointers under. */
extern struct srcu_struct dquot_srcu;

namespace {

constexpr int QT_FMT_ID = 0x7154;
constexpr const char *MNT = "/ktquota";
constexpr u32 USER = 1000, OTHER = 2000;
constexpr u32 DAY = 86400;

struct module_image {
	const char *name;
	const u8 *start, *end;
};
extern "C" const struct module_image module_images[];

struct KernelDs {
	mm_segment_t old = get_fs();
	KernelDs() { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old); }
};

bool module_loaded(const char *name)
{
	mutex_lock(&module_mutex);
	bool ret = find_module(name) != nullptr;
	mutex_unlock(&module_mutex);
	return ret;
}

long load_module(const char *name)
{
	for (const struct module_image *m = module_images; m->name; m++) {
		if (strcmp(m->name, name))
			continue;
		KernelDs ds;
		return sys_init_module((void *)m->start, m->end - m->start, "");
	}
	return -ENOENT;
}

/* A task without the administration and resource-override capabilities, of the given ids. */
class [[nodiscard]] As {
public:
	explicit As(u32 uid, bool chown_ok = false)
	{
		cred_ = prepare_creds();
		cred_->uid = cred_->euid = cred_->fsuid = KUIDT_INIT(uid);
		cred_->gid = cred_->egid = cred_->fsgid = KGIDT_INIT(uid);
		cap_lower(&cred_->cap_effective, CAP_SYS_RESOURCE);
		cap_lower(&cred_->cap_effective, CAP_SYS_ADMIN);
		if (!chown_ok) {
			cap_lower(&cred_->cap_effective, CAP_CHOWN);
			cap_lower(&cred_->cap_effective, CAP_FOWNER);
		}
		old_ = override_creds(cred_);
	}
	~As()
	{
		revert_creds(old_);
		put_cred(cred_);
	}
	As(const As &) = delete;
	As &operator=(const As &) = delete;

private:
	struct cred *cred_;
	const struct cred *old_;
};

/* The module's file system mounted on a RAM disk at MNT. */
class [[nodiscard]] QuotaFs {
public:
	explicit QuotaFs(const char *options = nullptr) : disk_(256, false, 11)
	{
		if (!disk_.ok()) {
			printk("quota_ktest: no disk\n");
			return;
		}
		if (!module_loaded("quotatest")) {
			long err = load_module("quotatest");
			if (err) {
				printk("quota_ktest: module: %ld\n", err);
				return;
			}
			loaded_ = true;
		}
		int err = ktest_vfs::make_dir(MNT);
		if (err && err != -EEXIST) {
			printk("quota_ktest: mount point: %d\n", err);
			return;
		}
		{
			KernelDs ds;
			/* Mount data is a page. */
			char *opts = options ? static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL)) : nullptr;
			if (opts)
				strscpy(opts, options, PAGE_SIZE);
			err = (int)do_mount(disk_.path(), MNT, "quotatestfs", 0, opts);
			kfree(opts);
		}
		if (err) {
			printk("quota_ktest: mount: %d\n", err);
			return;
		}
		mounted_ = true;
		struct path p;
		if (kern_path(MNT, LK_FOLLOW, &p))
			return;
		sb_ = p.mnt->mnt_sb;
		path_put(&p);
	}
	~QuotaFs()
	{
		if (mounted_) {
			KernelDs ds;
			sys_umount(const_cast<char *>(MNT), 0);
		}
		ktest_vfs::settle();
		(void)do_rmdir(AT_FDCWD, MNT);
		if (loaded_) {
			KernelDs ds;
			sys_delete_module("quotatest", 0);
		}
	}
	QuotaFs(const QuotaFs &) = delete;
	QuotaFs &operator=(const QuotaFs &) = delete;

	bool ok() const { return sb_ != nullptr; }
	struct super_block *sb() const { return sb_; }
	dev_t dev() const { return disk_.dev(); }
	const char *dev_path() const { return disk_.path(); }

	long quotactl(unsigned int cmd, int type, u32 id, void *addr) const
	{
		KernelDs ds;
		return sys_quotactl(QCMD(cmd, type), disk_.path(), id, addr);
	}

	/* A quota file of the format with the given grace periods, and quota on for type. */
	long on(int type, u32 bgrace = DAY, u32 igrace = DAY) const
	{
		char name[64];
		snprintf(name, sizeof(name), "%s/aquota.%d", MNT, type);
		int err = write_quota_file(name, bgrace, igrace);
		if (err)
			return err;
		return quotactl(Q_QUOTAON, type, QT_FMT_ID, name);
	}
	/* An empty quota file of the format with the given grace periods. */
	static int write_quota_file(const char *name, u32 bgrace = DAY, u32 igrace = DAY)
	{
		struct {
			char magic[4];
			u32 version, bgrace, igrace;
		} h = { { 'V', 'Q', 'T', 'F' }, 1, bgrace, igrace };
		return write_file(name, &h, sizeof(h));
	}
	long off(int type) const { return quotactl(Q_QUOTAOFF, type, 0, nullptr); }

	struct if_dqblk get(int type, u32 id, long *err = nullptr) const
	{
		struct if_dqblk d = {};
		long e = quotactl(Q_GETQUOTA, type, id, &d);
		if (err)
			*err = e;
		return d;
	}
	long limits(int type, u32 id, u64 bsoft_kib, u64 bhard_kib, u64 isoft, u64 ihard) const
	{
		struct if_dqblk d = {};
		d.dqb_bsoftlimit = bsoft_kib;
		d.dqb_bhardlimit = bhard_kib;
		d.dqb_isoftlimit = isoft;
		d.dqb_ihardlimit = ihard;
		d.dqb_valid = QIF_LIMITS;
		return quotactl(Q_SETQUOTA, type, id, &d);
	}
	long grace(int type, u64 bgrace, u64 igrace) const
	{
		struct if_dqinfo i = {};
		i.dqi_bgrace = bgrace;
		i.dqi_igrace = igrace;
		i.dqi_valid = IIF_BGRACE | IIF_IGRACE;
		return quotactl(Q_SETINFO, type, 0, &i);
	}

	static int write_file(const char *path, const void *data, size_t len)
	{
		struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = __kernel_write(f, static_cast<const char *>(data), len, &pos);
		fput(f);
		ktest_vfs::settle();
		return n == (ssize_t)len ? 0 : (n < 0 ? (int)n : -EIO);
	}

private:
	ktest_swap::Disk disk_;
	bool loaded_ = false, mounted_ = false;
	struct super_block *sb_ = nullptr;
};

/* Creates MNT/name with len bytes: 0, or the error of the creation or the write. */
long make(const char *name, size_t len = 0)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	struct file *f = filp_open(path, O_CREAT | O_WRONLY, 0644);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long ret = 0;
	if (len) {
		char *buf = static_cast<char *>(kzalloc(len, GFP_KERNEL));
		loff_t pos = f->f_pos;
		ssize_t n = buf ? __kernel_write(f, buf, len, &pos) : -ENOMEM;
		kfree(buf);
		ret = n < 0 ? n : (n == (ssize_t)len ? 0 : -EIO);
	}
	fput(f);
	ktest_vfs::settle();
	return ret;
}

/* Appends len bytes to MNT/name. */
long append(const char *name, size_t len)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	struct file *f = filp_open(path, O_WRONLY | O_APPEND, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	char *buf = static_cast<char *>(kzalloc(len, GFP_KERNEL));
	loff_t pos = f->f_inode->i_size;
	ssize_t n = buf ? __kernel_write(f, buf, len, &pos) : -ENOMEM;
	kfree(buf);
	fput(f);
	ktest_vfs::settle();
	return n < 0 ? n : (n == (ssize_t)len ? 0 : -EIO);
}

long remove(const char *name)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	long ret;
	{
		KernelDs ds;
		ret = do_unlinkat(AT_FDCWD, path);
	}
	ktest_vfs::settle();
	return ret;
}

long chown(const char *name, u32 uid, u32 gid)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	struct path p;
	int err = kern_path(path, 0, &p);
	if (err)
		return err;
	err = chown_common(&p, uid, gid);
	path_put(&p);
	return err;
}

long truncate(const char *name, loff_t len)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	struct path p;
	int err = kern_path(path, 0, &p);
	if (err)
		return err;
	err = (int)vfs_truncate(&p, len);
	path_put(&p);
	return err;
}

struct inode *inode_of(const char *name)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", MNT, name);
	struct path p;
	if (kern_path(path, 0, &p))
		return nullptr;
	struct inode *inode = igrab(d_inode(p.dentry));
	path_put(&p);
	return inode;
}

/* A listener of the quota family's "events" group. */
struct Warning {
	u32 seq, qtype, warning, major, minor;
	u64 excess_id, caused_id;
};

class [[nodiscard]] Listener {
public:
	Listener() : sock_(NETLINK_GENERIC)
	{
		struct genl_family *f = genl_family_find_byname("VFS_DQUOT");
		if (!sock_.ok() || !f)
			return;
		ok_ = sock_.join((int)f->mcgrp_offset) == 0;
	}
	bool ok() const { return ok_; }
	/* The next warning, or false when none is queued. */
	bool next(Warning *w)
	{
		char buf[256];
		int n = sock_.recv(buf, sizeof(buf));
		if (n <= 0)
			return false;
		struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf);
		memset(w, 0, sizeof(*w));
		len_ = h->nlmsg_len;
		type_ = h->nlmsg_type;
		w->seq = h->nlmsg_seq;
		struct genlmsghdr *g = static_cast<struct genlmsghdr *>(nlmsg_data(h));
		cmd_ = g->cmd;
		struct nlattr *a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(g) + GENL_HDRLEN);
		int rem = (int)h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
		order_ok_ = true;
		int expect = QUOTA_NL_A_QTYPE;
		for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
			if (nla_type(a) != expect++)
				order_ok_ = false;
			switch (nla_type(a)) {
			case QUOTA_NL_A_QTYPE:
				w->qtype = nla_get_u32(a);
				break;
			case QUOTA_NL_A_EXCESS_ID:
				w->excess_id = nla_get_u64(a);
				break;
			case QUOTA_NL_A_WARNING:
				w->warning = nla_get_u32(a);
				break;
			case QUOTA_NL_A_DEV_MAJOR:
				w->major = nla_get_u32(a);
				break;
			case QUOTA_NL_A_DEV_MINOR:
				w->minor = nla_get_u32(a);
				break;
			case QUOTA_NL_A_CAUSED_ID:
				w->caused_id = nla_get_u64(a);
				break;
			}
		}
		return true;
	}
	/* Whether the last message had the family's type, command 1, 76 bytes and its attributes in order. */
	bool well_formed() const
	{
		return type_ == GENL_ID_VFS_DQUOT && cmd_ == QUOTA_NL_C_WARNING && len_ == 76 && order_ok_;
	}
	void drain()
	{
		Warning w;
		while (next(&w))
			;
	}

private:
	ktest_nl::UserSock sock_;
	bool ok_ = false, order_ok_ = false;
	u32 len_ = 0, cmd_ = 0;
	u16 type_ = 0;
};

long stat_of(const char *name)
{
	char path[64], buf[32];
	snprintf(path, sizeof(path), "sys/fs/quota/%s", name);
	long v = -1;
	if (kstrtol(ktest_procfs::read(path, buf, sizeof(buf), true), 10, &v))
		return -1;
	return v;
}

void usage_follows_create_write_truncate_unlink(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* A file made before quota is on and kept open for writing gets records when it comes on. */
	KTEST_ASSERT(t, make("early") == 0);
	struct file *early = filp_open("/ktquota/early", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(early));
	KTEST_ASSERT(t, make("closed") == 0);
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.on(GRPQUOTA) == 0);
	struct inode *closed = inode_of("closed");
	KTEST_EXPECT(t, dquot_get_dqptr(file_inode(early), USRQUOTA) != nullptr);
	KTEST_EXPECT(t, dquot_get_dqptr(closed, USRQUOTA) == nullptr);
	/* ... and the other on its next open for writing. */
	struct file *later = filp_open("/ktquota/closed", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(later));
	KTEST_EXPECT(t, dquot_get_dqptr(closed, USRQUOTA) != nullptr);
	fput(later);
	iput(closed);
	fput(early);
	KTEST_ASSERT(t, remove("early") == 0);
	KTEST_ASSERT(t, remove("closed") == 0);

	long err;
	u64 inodes0[2], space0[2];
	struct if_dqblk d;
	for (int type = USRQUOTA; type <= GRPQUOTA; type++) {
		d = fs.get(type, 0, &err);
		KTEST_ASSERT(t, err == 0);
		inodes0[type] = d.dqb_curinodes;
		space0[type] = d.dqb_curspace;
	}

	static const struct {
		const char *step;
		long (*run)();
		s64 space, inodes; /* root's usage after it, relative to the start */
	} steps[] = {
		{ "create", [] { return make("a"); }, 0, 1 },
		{ "write 10000", [] { return append("a", 10000); }, 10000, 1 },
		{ "second file", [] { return make("b", 3000); }, 13000, 2 },
		{ "truncate to 4000", [] { return truncate("a", 4000); }, 7000, 2 },
		{ "unlink a", [] { return remove("a"); }, 3000, 1 },
		{ "unlink b", [] { return remove("b"); }, 0, 0 },
	};
	for (const auto &s : steps) {
		KTEST_EXPECT_EQ(t, s.run(), 0L);
		for (int type = USRQUOTA; type <= GRPQUOTA; type++) {
			d = fs.get(type, 0);
			s64 space = (s64)(d.dqb_curspace - space0[type]), inodes = (s64)(d.dqb_curinodes - inodes0[type]);
			if (space != s.space || inodes != s.inodes)
				ktest_fail(t, __FILE__, __LINE__, "after %s, type %d: %lld bytes, %lld inodes", s.step, type,
					   (long long)space, (long long)inodes);
		}
	}
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	KTEST_EXPECT_EQ(t, fs.off(GRPQUOTA), 0L);
}

void limits_grace_and_warnings(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA, DAY, 0) == 0);
	/* Soft 2, hard 5 inodes; soft 4 KiB, hard 8 KiB. */
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 4, 8, 2, 5) == 0);
	Listener nl;
	KTEST_ASSERT(t, nl.ok());
	nl.drain();
	Warning w;
	u32 seq = 0;
	auto expect_warning = [&](const char *what, u32 type, u32 causer = USER) {
		if (!nl.next(&w)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no warning %u", what, type);
			return;
		}
		if (w.warning != type || w.qtype != USRQUOTA || w.excess_id != USER || w.caused_id != causer ||
		    w.major != MAJOR(fs.dev()) || w.minor != MINOR(fs.dev()) || !nl.well_formed())
			ktest_fail(t, __FILE__, __LINE__, "%s: warning %u for %llu by %llu on %u:%u", what, w.warning,
				   (unsigned long long)w.excess_id, (unsigned long long)w.caused_id, w.major, w.minor);
		if (seq && w.seq != seq + 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: sequence %u after %u", what, w.seq, seq);
		seq = w.seq;
	};
	{
		As user(USER);
		KTEST_EXPECT_EQ(t, make("f1"), 0L);
		KTEST_EXPECT_EQ(t, make("f2"), 0L);
		KTEST_EXPECT(t, !nl.next(&w));
		/* Past the soft limit: allowed, and the (zero) grace period starts. */
		KTEST_EXPECT_EQ(t, make("f3"), 0L);
		expect_warning("third inode", QUOTA_NL_ISOFTWARN);
		/* The grace period is over at once. */
		KTEST_EXPECT_EQ(t, make("f4"), (long)-EDQUOT);
		expect_warning("grace over", QUOTA_NL_ISOFTLONGWARN);
	}
	/* A day of grace, started again by setting the limits; the hard limit is 3 now. */
	KTEST_ASSERT(t, fs.grace(USRQUOTA, DAY, DAY) == 0);
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 4, 8, 2, 3) == 0);
	{
		As user(USER);
		/* Refused at the hard limit, but the expired-grace warning was the one given until usage falls back. */
		KTEST_EXPECT_EQ(t, make("f4"), (long)-EDQUOT);
		KTEST_EXPECT(t, !nl.next(&w));
		KTEST_EXPECT_EQ(t, remove("f3"), 0L);
		expect_warning("back to the soft limit", QUOTA_NL_ISOFTBELOW);
		/* Past the soft limit again: a new grace period (a day); then the hard limit, warned once. */
		KTEST_EXPECT_EQ(t, make("f3"), 0L);
		expect_warning("third inode again", QUOTA_NL_ISOFTWARN);
		KTEST_EXPECT_EQ(t, make("f4"), (long)-EDQUOT);
		expect_warning("hard limit", QUOTA_NL_IHARDWARN);
		KTEST_EXPECT_EQ(t, make("f4"), (long)-EDQUOT);
		KTEST_EXPECT(t, !nl.next(&w));

		/* Space: up to the soft limit quietly, past it with a warning, never past the hard limit. */
		KTEST_EXPECT_EQ(t, append("f1", 3000), 0L);
		KTEST_EXPECT(t, !nl.next(&w));
		KTEST_EXPECT_EQ(t, append("f1", 3000), 0L);
		expect_warning("space soft limit", QUOTA_NL_BSOFTWARN);
		KTEST_EXPECT_EQ(t, append("f1", 3000), (long)-EDQUOT);
		expect_warning("space hard limit", QUOTA_NL_BHARDWARN);
	}
	struct if_dqblk d = fs.get(USRQUOTA, USER);
	KTEST_EXPECT_EQ(t, d.dqb_curspace, 6000ull);
	KTEST_EXPECT_EQ(t, d.dqb_curinodes, 3ull);
	KTEST_EXPECT(t, d.dqb_btime > 0 && d.dqb_itime > 0);
	/* Root passes the hard limit on the user's file. */
	KTEST_EXPECT_EQ(t, append("f1", 3000), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_curspace, 9000ull);
	nl.drain();
	/* Falling below the hard limit, then to the soft limit. */
	KTEST_EXPECT_EQ(t, truncate("f1", 6000), 0L);
	expect_warning("below the space hard limit", QUOTA_NL_BHARDBELOW, 0);
	KTEST_EXPECT_EQ(t, truncate("f1", 1000), 0L);
	expect_warning("below the space soft limit", QUOTA_NL_BSOFTBELOW, 0);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_btime, 0ull);
	KTEST_EXPECT_EQ(t, remove("f1"), 0L);
	KTEST_EXPECT_EQ(t, remove("f2"), 0L);
	KTEST_EXPECT_EQ(t, remove("f3"), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_curinodes, 0ull);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

void chown_moves_usage(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.on(GRPQUOTA) == 0);
	u64 root0 = fs.get(USRQUOTA, 0).dqb_curspace;
	KTEST_ASSERT(t, make("c", 5000) == 0);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, root0 + 5000);
	KTEST_EXPECT_EQ(t, chown("c", USER, USER), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, root0);
	struct if_dqblk u = fs.get(USRQUOTA, USER), g = fs.get(GRPQUOTA, USER);
	KTEST_EXPECT(t, u.dqb_curspace == 5000 && u.dqb_curinodes == 1);
	KTEST_EXPECT(t, g.dqb_curspace == 5000 && g.dqb_curinodes == 1);

	/* A new owner at the inode hard limit refuses it; nothing moves. */
	KTEST_ASSERT(t, fs.limits(USRQUOTA, OTHER, 0, 0, 1, 1) == 0);
	KTEST_ASSERT(t, make("o") == 0);
	KTEST_ASSERT(t, chown("o", OTHER, 0) == 0);
	{
		As chowner(0, true);
		KTEST_EXPECT_EQ(t, chown("c", OTHER, (u32)-1), (long)-EDQUOT);
	}
	struct inode *c = inode_of("c");
	KTEST_ASSERT(t, c);
	KTEST_EXPECT_EQ(t, from_kuid(&init_user_ns, c->i_uid), USER);
	iput(c);
	u = fs.get(USRQUOTA, USER);
	KTEST_EXPECT(t, u.dqb_curspace == 5000 && u.dqb_curinodes == 1);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, OTHER).dqb_curinodes, 1ull);
	KTEST_EXPECT_EQ(t, remove("c"), 0L);
	KTEST_EXPECT_EQ(t, remove("o"), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_curinodes, 0ull);
	KTEST_EXPECT_EQ(t, fs.get(GRPQUOTA, USER).dqb_curspace, 0ull);
}

/* A charge that has loaded an inode's user record and is slow to mark it dirty, as a preempted one is. */
struct slow_charge {
	struct inode *inode;
	struct dquot *dq;
	struct completion loaded, marked;
};

int slow_charge_fn(void *arg)
{
	auto *c = static_cast<slow_charge *>(arg);
	int idx = srcu_read_lock(&dquot_srcu);
	c->dq = dquot_get_dqptr(c->inode, USRQUOTA);
	complete(&c->loaded);
	/* Time enough for a chown that does not wait for this charge to end first. */
	msleep(300);
	if (c->dq)
		c->dq->dq_sb->dq_op->mark_dirty(c->dq);
	srcu_read_unlock(&dquot_srcu, idx);
	complete(&c->marked);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* Runs act while a slow charge holds inode's user record loaded; the record it loaded (null: none), or an error. */
template <typename Act> struct dquot *during_slow_charge(struct inode *inode, Act act)
{
	slow_charge c = { inode, nullptr, {}, {} };
	init_completion(&c.loaded);
	init_completion(&c.marked);
	struct task_struct *tsk = kthread_run(slow_charge_fn, &c, "slow_charge");
	if (IS_ERR(tsk))
		return reinterpret_cast<struct dquot *>(tsk);
	wait_for_completion(&c.loaded);
	act();
	wait_for_completion(&c.marked);
	kthread_stop(tsk);
	return c.dq;
}

void chown_waits_for_charges_to_the_old_owner(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	/* The file is the only user of its owner's record. */
	KTEST_ASSERT(t, make("s", 3000) == 0);
	KTEST_ASSERT(t, chown("s", 4243, 0) == 0);
	struct inode *inode = inode_of("s");
	KTEST_ASSERT(t, inode);
	struct dquot *dq = during_slow_charge(inode, [&] { KTEST_EXPECT_EQ(t, chown("s", 4244, 0), 0L); });
	iput(inode);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(dq));
	KTEST_EXPECT_EQ(t, from_kqid(&init_user_ns, dq->dq_id), 4243u);
	/* The old record went idle only after the charge was over: clean, not dirty on the free list. */
	KTEST_EXPECT_EQ(t, atomic_read(&dq->dq_count), 0);
	KTEST_EXPECT(t, !test_bit(DQ_MOD_B, &dq->dq_flags));
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 4243).dqb_curspace, 0ull);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 4244).dqb_curspace, 3000ull);
	KTEST_EXPECT_EQ(t, remove("s"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

/* A file that becomes a quota file while a write to it is being charged gives its records back after that charge. */
void quota_on_waits_for_charges_to_the_file(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	/* A valid group quota file, the only user of its owner's record. */
	KTEST_ASSERT(t, QuotaFs::write_quota_file("/ktquota/g") == 0);
	KTEST_ASSERT(t, chown("g", 4245, 0) == 0);
	struct inode *inode = inode_of("g");
	KTEST_ASSERT(t, inode);
	long on = 0;
	struct dquot *dq = during_slow_charge(
		inode, [&] { on = fs.quotactl(Q_QUOTAON, GRPQUOTA, QT_FMT_ID, const_cast<char *>("/ktquota/g")); });
	KTEST_EXPECT(t, !dquot_get_dqptr(inode, USRQUOTA));
	iput(inode);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(dq));
	KTEST_EXPECT_EQ(t, on, 0L);
	/* Released after the charge was over: clean on the free list, not dirty there. */
	KTEST_EXPECT_EQ(t, from_kqid(&init_user_ns, dq->dq_id), 4245u);
	KTEST_EXPECT_EQ(t, atomic_read(&dq->dq_count), 0);
	KTEST_EXPECT(t, !test_bit(DQ_MOD_B, &dq->dq_flags));
	KTEST_EXPECT_EQ(t, fs.off(GRPQUOTA), 0L);
	KTEST_EXPECT_EQ(t, remove("g"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

void off_on_suspend_and_resume(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct super_block *sb = fs.sb();
	struct quota_info *dqopt = sb_dqopt(sb);

	/* Refused loads leave nothing behind. */
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_QUOTAON, USRQUOTA, QT_FMT_ID, const_cast<char *>(MNT)), (long)-EACCES);
	KTEST_ASSERT(t, QuotaFs::write_file("/ktquota/bad", "XXXXXXXXXXXXXXXX", 16) == 0);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_QUOTAON, USRQUOTA, QT_FMT_ID, const_cast<char *>("/ktquota/bad")),
			(long)-EINVAL);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_QUOTAON, USRQUOTA, 3, const_cast<char *>("/ktquota/bad")), (long)-ESRCH);
	/* The quota file must be on the file system itself; a missing one is the path's error. */
	KTEST_ASSERT(t, QuotaFs::write_file("/ktquota_elsewhere", "VQTF\1\0\0\0\0\0\0\0\0\0\0\0", 16) == 0);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_QUOTAON, USRQUOTA, QT_FMT_ID, const_cast<char *>("/ktquota_elsewhere")),
			(long)-EXDEV);
	{
		KernelDs ds;
		(void)do_unlinkat(AT_FDCWD, "/ktquota_elsewhere");
	}
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_QUOTAON, USRQUOTA, QT_FMT_ID, const_cast<char *>("/ktquota/none")),
			(long)-ENOENT);
	KTEST_EXPECT_EQ(t, dqopt->flags, 0u);
	struct inode *bad = inode_of("bad");
	KTEST_ASSERT(t, bad);
	KTEST_EXPECT_EQ(t, bad->i_flags & (IFL_NOQUOTA | IFL_IMMUTABLE | IFL_NOATIME), 0u);
	iput(bad);

	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	u32 fmt = 0;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETFMT, USRQUOTA, 0, &fmt), 0L);
	KTEST_EXPECT_EQ(t, fmt, (u32)QT_FMT_ID);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETFMT, GRPQUOTA, 0, &fmt), (long)-ESRCH);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_QUOTAON, USRQUOTA, QT_FMT_ID, const_cast<char *>("/ktquota/aquota.0")),
			(long)-EBUSY);
	struct inode *qf = inode_of("aquota.0");
	KTEST_ASSERT(t, qf);
	KTEST_EXPECT_EQ(t, qf->i_flags & (IFL_NOQUOTA | IFL_IMMUTABLE | IFL_NOATIME),
			(unsigned int)(IFL_NOQUOTA | IFL_IMMUTABLE | IFL_NOATIME));

	KTEST_ASSERT(t, make("s", 2000) == 0);
	u64 used = fs.get(USRQUOTA, 0).dqb_curspace;

	/* Suspended: loaded but inactive, and charges leave the records alone. */
	unsigned int bits = dqopt->flags;
	/* As a remount would: under the super block's lock. */
	down_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dquot_disable(sb, -1, DQUOT_SUSPENDED), 0);
	up_read(&sb->s_umount);
	KTEST_EXPECT(t, sb_has_quota_suspended(sb, USRQUOTA) && sb_has_quota_loaded(sb, USRQUOTA));
	KTEST_EXPECT(t, !sb_has_quota_active(sb, USRQUOTA));
	/* A second suspend, as a repeated read-only remount would ask: nothing more to do. */
	unsigned int suspended_bits = dqopt->flags;
	down_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dquot_disable(sb, -1, DQUOT_SUSPENDED), 0);
	up_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dqopt->flags, suspended_bits);
	long err;
	fs.get(USRQUOTA, 0, &err);
	KTEST_EXPECT_EQ(t, err, (long)-ESRCH);
	KTEST_EXPECT_EQ(t, append("s", 1000), 0L);
	down_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dquot_resume(sb, -1), 0);
	up_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dqopt->flags, bits);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, used);

	/* Off: the file is an ordinary file again, and the usage it holds comes back with it. */
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	KTEST_EXPECT_EQ(t, qf->i_flags & (IFL_NOQUOTA | IFL_IMMUTABLE | IFL_NOATIME), 0u);
	fs.get(USRQUOTA, 0, &err);
	KTEST_EXPECT_EQ(t, err, (long)-ESRCH);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	iput(qf);
	/* On again by the file's name in the root, as a mount would. */
	down_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dquot_quota_on_mount(sb, const_cast<char *>("none"), QT_FMT_ID, USRQUOTA), -ENOENT);
	KTEST_EXPECT_EQ(t, dquot_quota_on_mount(sb, const_cast<char *>("aquota.0"), QT_FMT_ID, USRQUOTA), 0);
	up_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, used);
	/* The limits alone cannot go off without usage; the generic form has no file-system-style enable. */
	down_read(&sb->s_umount);
	KTEST_EXPECT_EQ(t, dquot_disable(sb, USRQUOTA, DQUOT_USAGE_ENABLED), -EINVAL);
	up_read(&sb->s_umount);
	u32 flags = FS_QUOTA_UDQ_ENFD;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XQUOTAON, USRQUOTA, 0, &flags), (long)-ENOSYS);
	KTEST_EXPECT_EQ(t, dquot_quota_enable(sb, FS_QUOTA_UDQ_ENFD), -ENOSYS);
	KTEST_EXPECT_EQ(t, remove("s"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

/*
 * A quota-off that begins while an inode's record is being looked up: the
 * format's acquisition is where the lookup sleeps, so the test's own
 * acquisition turns the type off there, as quota-off does first of all.
 */
struct super_block *racing_sb;
int (*real_acquire)(struct dquot *);

int acquire_then_quota_off(struct dquot *dquot)
{
	int ret = real_acquire(dquot);

	spin_lock(&dq_state_lock);
	sb_dqopt(racing_sb)->flags &= ~dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, USRQUOTA);
	spin_unlock(&dq_state_lock);
	return ret;
}

void attach_racing_quota_off(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct super_block *sb = fs.sb();
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	/* A file whose owner's record has no other user: detached, the record goes idle. */
	KTEST_ASSERT(t, make("q") == 0);
	KTEST_ASSERT(t, chown("q", 4242, 0) == 0);
	struct inode *inode = inode_of("q");
	KTEST_ASSERT(t, inode);
	__dquot_drop(inode);
	KTEST_ASSERT(t, !dquot_get_dqptr(inode, USRQUOTA));

	const struct dquot_operations *ops = sb->dq_op;
	static struct dquot_operations racing;
	racing = *ops;
	real_acquire = ops->acquire_dquot;
	racing.acquire_dquot = acquire_then_quota_off;
	racing_sb = sb;
	unsigned int bits = sb_dqopt(sb)->flags;
	sb->dq_op = &racing;
	KTEST_EXPECT_EQ(t, __dquot_initialize(inode, USRQUOTA), 0);
	sb->dq_op = ops;
	/* The type went off after the lookup: the record is not attached, and goes back. */
	KTEST_EXPECT(t, !dquot_get_dqptr(inode, USRQUOTA));
	if (dquot_get_dqptr(inode, USRQUOTA))
		__dquot_drop(inode);
	spin_lock(&dq_state_lock);
	sb_dqopt(sb)->flags = bits;
	spin_unlock(&dq_state_lock);
	/* With quota on the same lookup attaches it, and off finds no user left behind. */
	KTEST_EXPECT_EQ(t, __dquot_initialize(inode, USRQUOTA), 0);
	KTEST_EXPECT(t, dquot_get_dqptr(inode, USRQUOTA) != nullptr);
	iput(inode);
	KTEST_EXPECT_EQ(t, remove("q"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

void reservations(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, make("r") == 0);
	struct file *f = filp_open("/ktquota/r", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	struct dquot *dq = dquot_get_dqptr(inode, USRQUOTA);
	KTEST_ASSERT(t, dq);
	KTEST_ASSERT(t, dquot_writeback_dquots(fs.sb(), -1) == 0);
	s64 space0 = dq->dq_dqb.dqb_curspace;

	/* A reservation is counted but does not dirty the record. */
	KTEST_EXPECT_EQ(t, dquot_reserve_space(inode, 8192), 0);
	KTEST_EXPECT_EQ(t, dq->dq_dqb.dqb_rsvspace, 8192);
	KTEST_EXPECT(t, !test_bit(DQ_MOD_B, &dq->dq_flags));
	KTEST_EXPECT_EQ(t, inode_get_rsv_space(inode), 8192);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, (u64)(space0 + 8192));
	/* Claiming moves it to used space and dirties the record. */
	KTEST_EXPECT_EQ(t, dquot_claim_space_nodirty(inode, 4096), 0);
	KTEST_EXPECT(t, dq->dq_dqb.dqb_rsvspace == 4096 && dq->dq_dqb.dqb_curspace == space0 + 4096);
	KTEST_EXPECT(t, test_bit(DQ_MOD_B, &dq->dq_flags));
	KTEST_EXPECT_EQ(t, inode_get_bytes(inode), 4096);
	dquot_reclaim_space_nodirty(inode, 4096);
	KTEST_EXPECT(t, dq->dq_dqb.dqb_rsvspace == 8192 && dq->dq_dqb.dqb_curspace == space0);
	dquot_release_reservation_space(inode, 8192);
	KTEST_EXPECT(t, dq->dq_dqb.dqb_rsvspace == 0 && inode_get_rsv_space(inode) == 0);

	/* A pre-allocation never passes the soft limit and warns nobody; the no-fail charge does. */
	KTEST_ASSERT(t, fs.limits(USRQUOTA, 0, 4, 8, 0, 0) == 0);
	KTEST_EXPECT_EQ(t, dquot_prealloc_space_nodirty(inode, 5000), -EDQUOT);
	KTEST_EXPECT_EQ(t, dq->dq_dqb.dqb_curspace, space0);
	KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 9000, DQUOT_SPACE_WARN | DQUOT_SPACE_NOFAIL), 0);
	KTEST_EXPECT_EQ(t, dq->dq_dqb.dqb_curspace, space0 + 9000);
	dquot_free_space_nodirty(inode, 9000);
	{
		/* Without the override: past the hard limit nothing changes, unless the charge may not fail. */
		As unprivileged(0);
		KTEST_EXPECT_EQ(t, dquot_alloc_space_nodirty(inode, 9000), -EDQUOT);
		KTEST_EXPECT_EQ(t, dq->dq_dqb.dqb_curspace, space0);
		KTEST_EXPECT_EQ(t, inode_get_bytes(inode), 0);
		KTEST_EXPECT_EQ(t, __dquot_alloc_space(inode, 9000, DQUOT_SPACE_WARN | DQUOT_SPACE_NOFAIL), -EDQUOT);
		KTEST_EXPECT_EQ(t, dq->dq_dqb.dqb_curspace, space0 + 9000);
		KTEST_EXPECT_EQ(t, inode_get_bytes(inode), 9000);
	}
	dquot_free_space_nodirty(inode, 9000);
	fput(f);
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, remove("r"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

void record_cache_and_statistics(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	long allocated0 = stat_of("allocated_dquots");
	KTEST_ASSERT(t, allocated0 >= 0);
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	struct super_block *sb = fs.sb();

	/* One record per id, shared; gone to the free list with its last user. */
	long lookups0 = stat_of("lookups"), hits0 = stat_of("cache_hits"), drops0 = stat_of("drops");
	struct dquot *a = dqget(sb, make_kqid_uid(KUIDT_INIT(3000)));
	KTEST_ASSERT(t, !IS_ERR(a));
	struct dquot *b = dqget(sb, make_kqid_uid(KUIDT_INIT(3000)));
	KTEST_EXPECT(t, a == b);
	KTEST_EXPECT_EQ(t, atomic_read(&a->dq_count), 2);
	KTEST_EXPECT_EQ(t, stat_of("lookups") - lookups0, 2L);
	KTEST_EXPECT_EQ(t, stat_of("cache_hits") - hits0, 1L);
	KTEST_EXPECT_EQ(t, stat_of("allocated_dquots"), allocated0 + 1);
	long free0 = stat_of("free_dquots");
	dqput(b);
	dqput(a);
	KTEST_EXPECT_EQ(t, stat_of("drops") - drops0, 2L);
	KTEST_EXPECT_EQ(t, stat_of("free_dquots"), free0 + 1);
	/* Cached but inactive types are not served. */
	struct dquot *g = dqget(sb, make_kqid_gid(KGIDT_INIT(3000)));
	KTEST_EXPECT_EQ(t, PTR_ERR(g), (long)-ESRCH);
	struct dquot *inval = dqget(sb, make_kqid_invalid(USRQUOTA));
	KTEST_EXPECT_EQ(t, PTR_ERR(inval), (long)-EINVAL);

	/* A dirty record is written by the sync; reads and writes are the format's. */
	long syncs0 = stat_of("syncs"), writes0 = stat_of("writes");
	KTEST_ASSERT(t, fs.limits(USRQUOTA, 3000, 1, 2, 0, 0) == 0);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SYNC, USRQUOTA, 0, nullptr), 0L);
	KTEST_EXPECT_EQ(t, stat_of("syncs") - syncs0, 1L);
	KTEST_EXPECT(t, stat_of("writes") > writes0);
	/* No device: only the sync of every file system. */
	{
		KernelDs ds;
		KTEST_EXPECT_EQ(t, sys_quotactl(QCMD(Q_SYNC, USRQUOTA), nullptr, 0, nullptr), 0L);
		KTEST_EXPECT_EQ(t, sys_quotactl(QCMD(Q_SYNC, 3), nullptr, 0, nullptr), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, sys_quotactl(QCMD(Q_GETQUOTA, USRQUOTA), nullptr, 0, nullptr), (long)-ENODEV);
	}
	KTEST_EXPECT(t, stat_of("syncs") - syncs0 >= 2);
	/* The warnings switch is a plain integer setting. */
	KTEST_EXPECT_EQ(t, stat_of("warnings"), 1L);

	/* The active records (those in use) of the file system, one call each; a negative result ends the walk. */
	struct dquot *held[2] = { dqget(sb, make_kqid_uid(KUIDT_INIT(3000))), dqget(sb, make_kqid_uid(KUIDT_INIT(3001))) };
	KTEST_ASSERT(t, !IS_ERR(held[0]) && !IS_ERR(held[1]));
	static int seen;
	seen = 0;
	KTEST_EXPECT_EQ(t, dquot_scan_active(sb, [](struct dquot *, unsigned long) { seen++; return 0; }, 0), 0);
	KTEST_EXPECT(t, seen >= 2);
	seen = 0;
	KTEST_EXPECT_EQ(t, dquot_scan_active(sb, [](struct dquot *, unsigned long) { return ++seen > 1 ? -EIO : 0; }, 0),
			-EIO);
	KTEST_EXPECT_EQ(t, seen, 2);
	dqput(held[0]);
	dqput(held[1]);

	/* Reclaim frees idle records; they are read again when next asked for. */
	KTEST_EXPECT(t, stat_of("free_dquots") > 0);
	drop_slab();
	KTEST_EXPECT_EQ(t, stat_of("free_dquots"), 0L);
	long reads0 = stat_of("reads");
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 3000).dqb_bhardlimit, 2ull);
	KTEST_EXPECT_EQ(t, stat_of("reads") - reads0, 1L);

	/* Off destroys every record of the type. */
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	KTEST_EXPECT_EQ(t, stat_of("allocated_dquots"), allocated0);
	KTEST_EXPECT(t, stat_of("free_dquots") >= 0);
}

void reporting_conversions(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.on(GRPQUOTA) == 0);

	/* 100 KiB through the classic record is 102400 bytes and 200 basic blocks. */
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 50, 100, 5, 10) == 0);
	struct fs_disk_quota x = {};
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XGETQUOTA, USRQUOTA, USER, &x), 0L);
	KTEST_EXPECT(t, x.d_version == FS_DQUOT_VERSION && x.d_flags == FS_USER_QUOTA && x.d_id == USER);
	KTEST_EXPECT_EQ(t, x.d_blk_hardlimit, 200ull);
	KTEST_EXPECT_EQ(t, x.d_blk_softlimit, 100ull);
	KTEST_EXPECT(t, x.d_ino_hardlimit == 10 && x.d_ino_softlimit == 5);
	struct dquot *dq = dqget(fs.sb(), make_kqid_uid(KUIDT_INIT(USER)));
	KTEST_ASSERT(t, !IS_ERR(dq));
	KTEST_EXPECT_EQ(t, dq->dq_dqb.dqb_bhardlimit, 102400);
	KTEST_EXPECT(t, !test_bit(DQ_FAKE_B, &dq->dq_flags));
	/* A limit of one byte reads back as one KiB; usage is in bytes. */
	struct fs_disk_quota set = {};
	set.d_version = FS_DQUOT_VERSION;
	set.d_fieldmask = FS_DQ_BHARD;
	set.d_blk_hardlimit = 1;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XSETQLIM, USRQUOTA, USER, &set), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_bhardlimit, 1ull);
	/* Real-time limits are not the generic layer's; limits past the format's are out of range. */
	set.d_fieldmask = FS_DQ_RTBHARD;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XSETQLIM, USRQUOTA, USER, &set), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, fs.limits(USRQUOTA, USER, 0, 1ull << 40, 0, 0), (long)-ERANGE);
	/* So are limits whose bytes pass 64 bits, rather than what their low bits make; the limit stays. */
	KTEST_EXPECT_EQ(t, fs.limits(USRQUOTA, USER, 0, (1ull << 54) + 1, 0, 0), (long)-ERANGE);
	set.d_fieldmask = FS_DQ_BHARD;
	set.d_blk_hardlimit = (1ull << 55) + 2;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XSETQLIM, USRQUOTA, USER, &set), (long)-ERANGE);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_bhardlimit, 1ull);
	/* All four limits 0: usage only. */
	KTEST_EXPECT_EQ(t, fs.limits(USRQUOTA, USER, 0, 0, 0, 0), 0L);
	KTEST_EXPECT(t, test_bit(DQ_FAKE_B, &dq->dq_flags));
	dqput(dq);

	/* A soft limit below the usage starts the grace period at once, unless the call gives its end. */
	struct if_dqblk d = {};
	d.dqb_curspace = 5000;
	d.dqb_bsoftlimit = 1;
	d.dqb_valid = QIF_SPACE | QIF_BLIMITS;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SETQUOTA, USRQUOTA, OTHER, &d), 0L);
	struct if_dqblk r = fs.get(USRQUOTA, OTHER);
	KTEST_EXPECT(t, r.dqb_curspace == 5000 && r.dqb_btime >= (u64)ktime_get_real_seconds() + DAY - 10);
	d.dqb_btime = 12345;
	d.dqb_valid |= QIF_BTIME;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SETQUOTA, USRQUOTA, OTHER, &d), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, OTHER).dqb_btime, 12345ull);

	/* The next existing record at or after an id. */
	struct if_nextdqblk nd = {};
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETNEXTQUOTA, USRQUOTA, USER + 1, &nd), 0L);
	KTEST_EXPECT_EQ(t, nd.dqb_id, OTHER);
	KTEST_EXPECT_EQ(t, nd.dqb_curspace, 5000ull);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETNEXTQUOTA, USRQUOTA, OTHER + 1, &nd), (long)-ENOENT);

	/* Info: grace periods and flags. */
	struct if_dqinfo info = {};
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETINFO, USRQUOTA, 0, &info), 0L);
	KTEST_EXPECT(t, info.dqi_bgrace == DAY && info.dqi_igrace == DAY && info.dqi_valid == IIF_ALL);
	KTEST_EXPECT_EQ(t, info.dqi_flags, 0u);
	info.dqi_valid = 8;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SETINFO, USRQUOTA, 0, &info), (long)-EINVAL);
	info.dqi_valid = IIF_FLAGS;
	info.dqi_flags = DQF_ROOT_SQUASH_UAPI;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SETINFO, USRQUOTA, 0, &info), (long)-EINVAL);
	info.dqi_flags = 2;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SETINFO, USRQUOTA, 0, &info), (long)-EINVAL);

	/* State. */
	struct fs_quota_stat st = {};
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XGETQSTAT, USRQUOTA, 0, &st), 0L);
	KTEST_EXPECT_EQ(t, st.qs_version, FS_QSTAT_VERSION);
	KTEST_EXPECT_EQ(t, st.qs_flags, (u16)(FS_QUOTA_UDQ_ACCT | FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ACCT |
					       FS_QUOTA_GDQ_ENFD));
	KTEST_EXPECT(t, st.qs_uquota.qfs_ino != 0 && st.qs_gquota.qfs_ino != 0 && st.qs_uquota.qfs_nextents == 1);
	KTEST_EXPECT_EQ(t, st.qs_btimelimit, (s32)DAY);
	struct fs_quota_statv sv = {};
	sv.qs_version = 2;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XGETQSTATV, USRQUOTA, 0, &sv), (long)-EINVAL);
	sv.qs_version = FS_QSTATV_VERSION1;
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XGETQSTATV, USRQUOTA, 0, &sv), 0L);
	KTEST_EXPECT(t, sv.qs_uquota.qfs_ino == st.qs_uquota.qfs_ino && sv.qs_pquota.qfs_ino == 0);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XQUOTASYNC, USRQUOTA, 0, nullptr), 0L);
	/* The file system takes no project quota; no type past the three; no such command. */
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETQUOTA, PRJQUOTA, 0, &r), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETQUOTA, 3, 0, &r), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, fs.quotactl(0x800010, USRQUOTA, 0, &r), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XQUOTARM, USRQUOTA, 0, &info.dqi_valid), (long)-ENOSYS);
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETQUOTA, USRQUOTA, 0, (void *)16), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	KTEST_EXPECT_EQ(t, fs.off(GRPQUOTA), 0L);
}

void unprivileged_callers(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.on(GRPQUOTA) == 0);
	struct if_dqblk d = {};
	struct if_dqinfo info = {};
	struct fs_disk_quota x = {};
	struct fs_quota_stat st = {};
	u32 fmt = 0, flags = FS_QUOTA_UDQ_ENFD;
	static char qfile[] = "/ktquota/aquota.0";

	static const struct {
		const char *what;
		unsigned int cmd;
		int type;
		u32 id;
		int arg; /* 0 none, 1 if_dqblk, 2 if_dqinfo, 3 u32, 4 fs_disk_quota, 5 fs_quota_stat, 6 path */
		long want;
	} cases[] = {
		{ "own record", Q_GETQUOTA, USRQUOTA, USER, 1, 0 },
		{ "own group", Q_GETQUOTA, GRPQUOTA, USER, 1, 0 },
		{ "another's record", Q_GETQUOTA, USRQUOTA, OTHER, 1, -EPERM },
		{ "another group", Q_GETQUOTA, GRPQUOTA, OTHER, 1, -EPERM },
		{ "own extended record", Q_XGETQUOTA, USRQUOTA, USER, 4, 0 },
		{ "another's extended record", Q_XGETQUOTA, USRQUOTA, 0, 4, -EPERM },
		{ "format", Q_GETFMT, USRQUOTA, 0, 3, 0 },
		{ "info", Q_GETINFO, USRQUOTA, 0, 2, 0 },
		{ "sync", Q_SYNC, USRQUOTA, 0, 0, 0 },
		{ "state", Q_XGETQSTAT, USRQUOTA, 0, 5, 0 },
		{ "extended sync", Q_XQUOTASYNC, USRQUOTA, 0, 0, 0 },
		{ "set record", Q_SETQUOTA, USRQUOTA, USER, 1, -EPERM },
		{ "set info", Q_SETINFO, USRQUOTA, 0, 2, -EPERM },
		{ "next record", Q_GETNEXTQUOTA, USRQUOTA, 0, 1, -EPERM },
		{ "quota off", Q_QUOTAOFF, USRQUOTA, 0, 0, -EPERM },
		{ "quota on", Q_QUOTAON, GRPQUOTA, QT_FMT_ID, 6, -EPERM },
		{ "extended limits", Q_XSETQLIM, USRQUOTA, USER, 4, -EPERM },
		{ "extended enable", Q_XQUOTAON, USRQUOTA, 0, 3, -EPERM },
		{ "extended disable", Q_XQUOTAOFF, USRQUOTA, 0, 3, -EPERM },
		{ "extended next", Q_XGETNEXTQUOTA, USRQUOTA, 0, 4, -EPERM },
		{ "remove files", Q_XQUOTARM, USRQUOTA, 0, 3, -EPERM },
	};
	As user(USER);
	for (const auto &c : cases) {
		void *arg = nullptr;
		switch (c.arg) {
		case 1: arg = &d; break;
		case 2: arg = &info; break;
		case 3: arg = c.cmd == Q_GETFMT ? &fmt : &flags; break;
		case 4: arg = &x; break;
		case 5: arg = &st; break;
		case 6: arg = qfile; break;
		}
		long got = fs.quotactl(c.cmd, c.type, c.id, arg);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, c.want);
	}
}

/* The same from a user program: a child of user 1000 on a terminal of its own, and a netlink listener. */
void from_a_user_program(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 4, 8, 1, 2) == 0);
	static const char *const lines[] = {
		"quota_cmds: limits refuse user 1000", "quota_cmds: permissions", "quota_cmds: terminal warnings",
		"quota_cmds: netlink warnings", "quota_cmds: passed", nullptr,
	};
	const char *const args[] = { fs.dev_path(), MNT, fs.sb()->s_id, nullptr };
	ktest_uprog::check_run(t, { "quota_cmds", args, lines });
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, USER).dqb_curinodes, 0ull);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

/* The 32-bit forms of the records and of the state. */
void from_a_32_bit_program(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 4, 8, 1, 2) == 0);
	static const char *const lines[] = { "quota_compat_m32: passed", nullptr };
	const char *const args[] = { fs.dev_path(), nullptr };
	ktest_uprog::check_run(t, { "quota_compat_m32", args, lines });
	struct if_dqblk d = fs.get(USRQUOTA, USER);
	KTEST_EXPECT(t, d.dqb_bhardlimit == 16 && d.dqb_bsoftlimit == 12 && d.dqb_ihardlimit == 2);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

/* Quota files as hidden files of the file system: accounting from the mount, enforcement switched alone. */
void system_file_quotas(struct ktest *t)
{
	QuotaFs fs("sysfile");
	KTEST_ASSERT(t, fs.ok());
	struct fs_quota_stat st = {};
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_XGETQSTAT, USRQUOTA, 0, &st), 0L);
	KTEST_EXPECT_EQ(t, st.qs_flags, (u16)(FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT));
	struct if_dqinfo info = {};
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_GETINFO, USRQUOTA, 0, &info), 0L);
	KTEST_EXPECT_EQ(t, info.dqi_flags, (u32)DQF_SYS_FILE_UAPI);
	u64 used = fs.get(USRQUOTA, 0).dqb_curspace;
	KTEST_ASSERT(t, make("h", 700) == 0);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, used + 700);

	static const struct {
		const char *what;
		unsigned int cmd; /* with a flags word, or the classic on and off of user quota */
		u32 flags;
		long want;
		u16 state; /* enforcement bits afterwards */
	} steps[] = {
		{ "accounting cannot go off", Q_XQUOTAOFF, FS_QUOTA_UDQ_ACCT, -EOPNOTSUPP, 0 },
		{ "limits that are not on", Q_XQUOTAOFF, FS_QUOTA_UDQ_ENFD, -EEXIST, 0 },
		{ "accounting cannot come on", Q_XQUOTAON, FS_QUOTA_UDQ_ACCT, -EINVAL, 0 },
		{ "no project accounting", Q_XQUOTAON, FS_QUOTA_PDQ_ENFD, -EINVAL, 0 },
		{ "user limits with no project accounting", Q_XQUOTAON, FS_QUOTA_UDQ_ENFD | FS_QUOTA_PDQ_ENFD, -EINVAL,
		  0 },
		{ "user limits", Q_QUOTAON, 0, 0, FS_QUOTA_UDQ_ENFD },
		{ "user limits again", Q_QUOTAON, 0, -EEXIST, FS_QUOTA_UDQ_ENFD },
		{ "group limits", Q_XQUOTAON, FS_QUOTA_GDQ_ENFD, 0, FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ENFD },
		{ "both off", Q_XQUOTAOFF, FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ENFD, 0, 0 },
		{ "user limits off again", Q_QUOTAOFF, 0, -EEXIST, 0 },
	};
	for (const auto &c : steps) {
		u32 flags = c.flags;
		long got = fs.quotactl(c.cmd, USRQUOTA, QT_FMT_ID, c.cmd == Q_QUOTAON || c.cmd == Q_QUOTAOFF ? nullptr : &flags);
		memset(&st, 0, sizeof(st));
		fs.quotactl(Q_XGETQSTAT, USRQUOTA, 0, &st);
		u16 enforced = st.qs_flags & (FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ENFD | FS_QUOTA_PDQ_ENFD);
		if (got != c.want || enforced != c.state || !(st.qs_flags & FS_QUOTA_UDQ_ACCT))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld (wanted %ld), state %#x", c.what, got, c.want,
				   st.qs_flags);
	}
	/* Syncing writes the records; the hidden files have no page cache to drop. */
	KTEST_EXPECT_EQ(t, fs.quotactl(Q_SYNC, USRQUOTA, 0, nullptr), 0L);
	KTEST_EXPECT_EQ(t, remove("h"), 0L);
	KTEST_EXPECT_EQ(t, fs.get(USRQUOTA, 0).dqb_curspace, used);
}

/*
 * A charge or chown that the group's hard limit refuses changes none of the
 * records, not even the user's, whose check passed past its soft limit: no
 * grace period of the user's starts, and the only warning is the group's.
 */
void refused_charges_start_no_grace(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.on(GRPQUOTA) == 0);
	{
		As user(USER);
		KTEST_ASSERT(t, make("g1") == 0);
	}
	KTEST_ASSERT(t, make("r", 3000) == 0);
	Listener nl;
	KTEST_ASSERT(t, nl.ok());

	static const struct {
		const char *what;
		u64 user[4], group[4]; /* KiB soft and hard, inodes soft and hard */
		long (*run)();
		u32 warning; /* the group's */
	} cases[] = {
		{ "a second inode", { 0, 0, 1, 10 }, { 0, 0, 0, 1 },
		  [] {
			  As user(USER);
			  return make("g2");
		  },
		  QUOTA_NL_IHARDWARN },
		{ "9000 bytes", { 4, 100, 0, 0 }, { 0, 8, 0, 0 },
		  [] {
			  As user(USER);
			  return append("g1", 9000);
		  },
		  QUOTA_NL_BHARDWARN },
		{ "a chown to the user", { 0, 0, 1, 10 }, { 0, 2, 0, 0 },
		  [] {
			  As chowner(0, true);
			  return chown("r", USER, USER);
		  },
		  QUOTA_NL_BHARDWARN },
	};
	for (const auto &c : cases) {
		KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, c.user[0], c.user[1], c.user[2], c.user[3]) == 0);
		KTEST_ASSERT(t, fs.limits(GRPQUOTA, USER, c.group[0], c.group[1], c.group[2], c.group[3]) == 0);
		/* At the soft limit, not over it: no grace period runs. */
		struct if_dqblk u = fs.get(USRQUOTA, USER);
		if (u.dqb_itime || u.dqb_btime)
			ktest_fail(t, __FILE__, __LINE__, "%s: %llu inodes at the soft limit of %llu, grace ends %llu, %llu",
				   c.what, (unsigned long long)u.dqb_curinodes, (unsigned long long)u.dqb_isoftlimit,
				   (unsigned long long)u.dqb_itime, (unsigned long long)u.dqb_btime);
		nl.drain();
		long got = c.run();
		u = fs.get(USRQUOTA, USER);
		Warning w = {};
		bool warned = nl.next(&w);
		if (got != -EDQUOT || u.dqb_itime || u.dqb_btime || u.dqb_curinodes != 1 || u.dqb_curspace)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, user's usage %llu inodes, %llu bytes, grace ends %llu, %llu",
				   c.what, got, (unsigned long long)u.dqb_curinodes, (unsigned long long)u.dqb_curspace,
				   (unsigned long long)u.dqb_itime, (unsigned long long)u.dqb_btime);
		if (!warned || w.qtype != GRPQUOTA || w.warning != c.warning || w.excess_id != USER)
			ktest_fail(t, __FILE__, __LINE__, "%s: first warning %u of type %u for %llu (wanted the group's %u)",
				   c.what, w.warning, w.qtype, (unsigned long long)w.excess_id, c.warning);
		KTEST_EXPECT(t, !nl.next(&w));
	}
	KTEST_EXPECT_EQ(t, remove("g1"), 0L);
	KTEST_EXPECT_EQ(t, remove("r"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	KTEST_EXPECT_EQ(t, fs.off(GRPQUOTA), 0L);
}

/* A chown past both soft limits of the new owner tells of both grace periods it starts. */
void chown_warns_of_inodes_and_space(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	{
		As user(USER);
		KTEST_ASSERT(t, make("u1") == 0);
	}
	KTEST_ASSERT(t, make("r", 3000) == 0);
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 2, 100, 1, 10) == 0);
	Listener nl;
	KTEST_ASSERT(t, nl.ok());
	nl.drain();
	{
		As chowner(0, true);
		KTEST_EXPECT_EQ(t, chown("r", USER, (u32)-1), 0L);
	}
	struct if_dqblk u = fs.get(USRQUOTA, USER);
	KTEST_EXPECT(t, u.dqb_curinodes == 2 && u.dqb_curspace == 3000 && u.dqb_itime && u.dqb_btime);
	static const u32 want[] = { QUOTA_NL_ISOFTWARN, QUOTA_NL_BSOFTWARN };
	for (u32 type : want) {
		Warning w = {};
		if (!nl.next(&w) || w.warning != type || w.qtype != USRQUOTA || w.excess_id != USER)
			ktest_fail(t, __FILE__, __LINE__, "warning %u of type %u for %llu (wanted %u)", w.warning, w.qtype,
				   (unsigned long long)w.excess_id, type);
	}
	KTEST_EXPECT_EQ(t, remove("u1"), 0L);
	KTEST_EXPECT_EQ(t, remove("r"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

void cleanup_leaves_no_records(struct ktest *t)
{
	long allocated0 = stat_of("allocated_dquots");
	{
		QuotaFs fs;
		KTEST_ASSERT(t, fs.ok());
		KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
		KTEST_ASSERT(t, make("u", 100) == 0);
		KTEST_EXPECT(t, stat_of("allocated_dquots") > allocated0);
		/* Unmounted with quota on: the file system turns it off. */
	}
	KTEST_EXPECT_EQ(t, stat_of("allocated_dquots"), allocated0);
}

/*
 * With accounting on and limits off, usage passes every limit unchecked, and
 * falling back below one is no event either: nobody hears of limits that are
 * not kept.
 */
void releases_warn_only_where_limits_are_kept(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, dquot_disable(fs.sb(), USRQUOTA, DQUOT_LIMITS_ENABLED) == 0);
	KTEST_ASSERT(t, sb_has_quota_usage_enabled(fs.sb(), USRQUOTA) && !sb_has_quota_limits_enabled(fs.sb(), USRQUOTA));
	/* Soft 2, hard 3 inodes; soft 4 KiB, hard 8 KiB. */
	KTEST_ASSERT(t, fs.limits(USRQUOTA, USER, 4, 8, 2, 3) == 0);
	Listener nl;
	KTEST_ASSERT(t, nl.ok());
	nl.drain();
	static const struct {
		const char *step;
		long (*run)();
	} steps[] = {
		{ "four inodes",
		  [] {
			  static const char *const names[] = { "l1", "l2", "l3", "l4" };
			  for (const char *name : names)
				  if (long err = make(name))
					  return err;
			  return 0L;
		  } },
		{ "10000 bytes", [] { return append("l1", 10000); } },
		{ "below the space hard limit", [] { return truncate("l1", 6000); } },
		{ "below the space soft limit", [] { return truncate("l1", 1000); } },
		{ "below the inode hard limit", [] { return remove("l4"); } },
		{ "to the inode soft limit", [] { return remove("l3"); } },
	};
	for (const auto &s : steps) {
		long got;
		{
			As user(USER);
			got = s.run();
		}
		Warning w = {};
		bool warned = nl.next(&w);
		if (got || warned)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, warning %u (%s)", s.step, got, w.warning,
				   warned ? "given" : "none");
	}
	struct if_dqblk u = fs.get(USRQUOTA, USER);
	KTEST_EXPECT(t, u.dqb_curinodes == 2 && u.dqb_curspace == 1000 && !u.dqb_itime && !u.dqb_btime);
	KTEST_EXPECT_EQ(t, remove("l1"), 0L);
	KTEST_EXPECT_EQ(t, remove("l2"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
}

/*
 * A quota-off sweeps the inodes' record pointers while a charge is between
 * its change (under dq_data_lock) and marking the records dirty. The sweep
 * is done from the first record's marking here, as the two may interleave:
 * the second record changed too, and must be written when quota-off drops it.
 */
struct inode *swept_inode;
struct dquot *swept_group;
int (*real_mark_dirty)(struct dquot *);

int mark_dirty_then_sweep(struct dquot *dquot)
{
	struct dquot **dquots = swept_inode->i_sb->s_op->get_dquots(swept_inode);

	spin_lock(&dq_data_lock);
	if (dquot->dq_id.type == USRQUOTA && dquots[GRPQUOTA]) {
		swept_group = dquots[GRPQUOTA];
		dquots[GRPQUOTA] = nullptr;
	}
	spin_unlock(&dq_data_lock);
	return real_mark_dirty(dquot);
}

void charges_dirty_the_records_they_changed(struct ktest *t)
{
	QuotaFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct super_block *sb = fs.sb();
	KTEST_ASSERT(t, fs.on(USRQUOTA) == 0);
	KTEST_ASSERT(t, fs.on(GRPQUOTA) == 0);
	KTEST_ASSERT(t, make("d") == 0);
	struct file *f = filp_open("/ktquota/d", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	KTEST_ASSERT(t, dquot_get_dqptr(inode, USRQUOTA) && dquot_get_dqptr(inode, GRPQUOTA));

	static const struct {
		const char *what;
		void (*run)(struct inode *);
	} cases[] = {
		{ "space charged", [](struct inode *i) { (void)dquot_alloc_space_nodirty(i, 100); } },
		{ "space released", [](struct inode *i) { dquot_free_space_nodirty(i, 100); } },
		{ "inode charged", [](struct inode *i) { (void)dquot_alloc_inode(i); } },
		{ "inode released", [](struct inode *i) { dquot_free_inode(i); } },
	};
	const struct dquot_operations *ops = sb->dq_op;
	static struct dquot_operations sweeping;
	sweeping = *ops;
	real_mark_dirty = ops->mark_dirty;
	sweeping.mark_dirty = mark_dirty_then_sweep;
	swept_inode = inode;
	for (const auto &c : cases) {
		KTEST_ASSERT(t, dquot_writeback_dquots(sb, -1) == 0);
		swept_group = nullptr;
		sb->dq_op = &sweeping;
		c.run(inode);
		sb->dq_op = ops;
		struct dquot *group = swept_group;
		if (!group || !test_bit(DQ_MOD_B, &group->dq_flags))
			ktest_fail(t, __FILE__, __LINE__, "%s: the group record %s", c.what,
				   group ? "was left clean" : "was not swept");
		/* The pointer back, as if the sweep had not been. */
		if (group) {
			spin_lock(&dq_data_lock);
			inode->i_sb->s_op->get_dquots(inode)[GRPQUOTA] = group;
			spin_unlock(&dq_data_lock);
		}
	}
	fput(f);
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, remove("d"), 0L);
	KTEST_EXPECT_EQ(t, fs.off(USRQUOTA), 0L);
	KTEST_EXPECT_EQ(t, fs.off(GRPQUOTA), 0L);
}

} // namespace

KTEST_SUITE(quota, KTEST_CASE(usage_follows_create_write_truncate_unlink), KTEST_CASE(limits_grace_and_warnings),
	    KTEST_CASE(chown_moves_usage), KTEST_CASE(chown_waits_for_charges_to_the_old_owner),
	    KTEST_CASE(quota_on_waits_for_charges_to_the_file), KTEST_CASE(off_on_suspend_and_resume),
	    KTEST_CASE(attach_racing_quota_off),
	    KTEST_CASE(reservations),
	    KTEST_CASE(record_cache_and_statistics), KTEST_CASE(reporting_conversions),
	    KTEST_CASE(unprivileged_callers), KTEST_CASE(from_a_user_program),
	    KTEST_CASE(from_a_32_bit_program), KTEST_CASE(system_file_quotas),
	    KTEST_CASE(cleanup_leaves_no_records),
	    KTEST_CASE(refused_charges_start_no_grace), KTEST_CASE(chown_warns_of_inodes_and_space),
	    KTEST_CASE(releases_warn_only_where_limits_are_kept), KTEST_CASE(charges_dirty_the_records_they_changed));
