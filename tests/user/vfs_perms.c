/*
 * Permission checks as other users: the owner, group and other triples
 * (the owner's bits decide for the owner even when the group's would
 * allow), supplementary groups, search permission on directories, what
 * the superuser may do, and the sticky directory's rule for removal.
 */
#include "uprog.h"
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>

static long rr(long r) { return r < 0 ? -errno : r; }

static void make(const char *p, uid_t uid, gid_t gid, mode_t mode)
{
	long fd = rr(open(p, O_CREAT | O_WRONLY, 0600));
	CHECK(fd >= 0);
	close((int)fd);
	CHECK_EQ(rr(chown(p, uid, gid)), 0);
	CHECK_EQ(rr(chmod(p, mode)), 0);
}

/* Runs fn as uid/gid with the supplementary groups given; the child's exit status. */
static int as_user(uid_t uid, gid_t gid, int ngroups, const gid_t *groups, int (*fn)(void))
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgroups((size_t)ngroups, groups) || setresgid(gid, gid, gid) || setresuid(uid, uid, uid))
			_exit(90);
		_exit(fn());
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	return WEXITSTATUS(status);
}

static const struct {
	const char *what, *path;
	int flags;
	long err;
} user1000[] = {
	{ "owner reads 0600", "/q/own600", O_RDONLY, 0 },
	{ "owner writes 0600", "/q/own600", O_WRONLY, 0 },
	{ "owner without owner bits, group bits would allow", "/q/grp060", O_RDONLY, -EACCES },
	{ "member of the file's group by supplementary group", "/q/g2000_040", O_RDONLY, 0 },
	{ "group may not write 040", "/q/g2000_040", O_WRONLY, -EACCES },
	{ "other reads 004", "/q/other004", O_RDONLY, 0 },
	{ "other may not write 004", "/q/other004", O_WRONLY, -EACCES },
	{ "no bits", "/q/none000", O_RDONLY, -EACCES },
	{ "file below a directory without search", "/q/nosearch/f", O_RDONLY, -EACCES },
	{ "create in a directory without write", "/q/nowrite/new", O_CREAT | O_WRONLY, -EACCES },
};

static const struct {
	const char *what, *path;
	int flags;
	long err;
} user1001[] = {
	{ "stranger reads 0600", "/q/own600", O_RDONLY, -EACCES },
	{ "stranger in no group reads 040", "/q/g2000_040", O_RDONLY, -EACCES },
	{ "other reads 004", "/q/other004", O_RDONLY, 0 },
};

static int check_table(const char *who, int n, const char *const *what, const char *const *path,
		       const int *flags, const long *err)
{
	for (int i = 0; i < n; i++) {
		long r = rr(open(path[i], flags[i], 0600));
		if (r >= 0) {
			close((int)r);
			r = 0;
		}
		if (r != err[i]) {
			put("FAIL ");
			put(who);
			put(": ");
			put(what[i]);
			say(": got ", r, "");
			return 1;
		}
	}
	return 0;
}

#define RUN_TABLE(who, tab)                                                             \
	({                                                                              \
		const char *w_[32], *p_[32];                                            \
		int f_[32];                                                             \
		long e_[32];                                                            \
		int n_ = (int)(sizeof(tab) / sizeof(tab[0]));                           \
		for (int i_ = 0; i_ < n_; i_++) {                                       \
			w_[i_] = tab[i_].what;                                          \
			p_[i_] = tab[i_].path;                                          \
			f_[i_] = tab[i_].flags;                                         \
			e_[i_] = tab[i_].err;                                           \
		}                                                                       \
		check_table(who, n_, w_, p_, f_, e_);                                   \
	})

static int run_1000(void)
{
	if (RUN_TABLE("uid 1000", user1000))
		return 1;
	/* Search without read: a name can be used but the directory not listed. */
	if (rr(open("/q/searchonly/f", O_RDONLY)) < 0)
		return 2;
	if (rr(open("/q/searchonly", O_RDONLY | O_DIRECTORY)) != -EACCES)
		return 3;
	/* Not the owner: chmod is refused; the owner may chmod. */
	if (rr(chmod("/q/other004", 0777)) != -EPERM)
		return 4;
	if (rr(chmod("/q/own600", 0640)) != 0)
		return 5;
	/* Sticky directory: my own file. */
	long fd = rr(open("/q/sticky/mine", O_CREAT | O_WRONLY, 0644));
	if (fd < 0)
		return 6;
	close((int)fd);
	fd = rr(open("/q/sticky/mine2", O_CREAT | O_WRONLY, 0644));
	if (fd < 0)
		return 7;
	close((int)fd);
	return 0;
}

static int run_1001(void)
{
	if (RUN_TABLE("uid 1001", user1001))
		return 1;
	/* Another user's file in a sticky directory may not be removed or renamed away. */
	if (rr(unlink("/q/sticky/mine")) != -EPERM)
		return 2;
	if (rr(rename("/q/sticky/mine", "/q/sticky/taken")) != -EPERM)
		return 3;
	/* In a plain world-writable directory it may. */
	if (rr(unlink("/q/open/theirs")) != 0)
		return 4;
	return 0;
}

static int run_1000_cleanup(void)
{
	/* The owner removes its own file from the sticky directory. */
	return rr(unlink("/q/sticky/mine")) == 0 ? 0 : 1;
}

int main(void)
{
	CHECK_EQ(rr(mkdir("/q", 0755)), 0);
	make("/q/own600", 1000, 1000, 0600);
	make("/q/grp060", 1000, 2000, 0060);
	make("/q/g2000_040", 0, 2000, 0040);
	make("/q/other004", 0, 0, 0004);
	make("/q/none000", 0, 0, 0000);
	CHECK_EQ(rr(mkdir("/q/nosearch", 0755)), 0);
	make("/q/nosearch/f", 1000, 1000, 0644);
	CHECK_EQ(rr(chmod("/q/nosearch", 0666)), 0);
	CHECK_EQ(rr(mkdir("/q/nowrite", 0555)), 0);
	CHECK_EQ(rr(mkdir("/q/searchonly", 0755)), 0);
	make("/q/searchonly/f", 1000, 1000, 0644);
	CHECK_EQ(rr(chmod("/q/searchonly", 0711)), 0);
	CHECK_EQ(rr(mkdir("/q/sticky", 0777)), 0);
	CHECK_EQ(rr(chmod("/q/sticky", 01777)), 0);
	CHECK_EQ(rr(mkdir("/q/open", 0777)), 0);
	CHECK_EQ(rr(chmod("/q/open", 0777)), 0);
	make("/q/open/theirs", 1000, 1000, 0644);

	/* The superuser reads and writes whatever the bits say, but executes only with some execute bit. */
	long fd = rr(open("/q/none000", O_RDWR));
	CHECK(fd >= 0);
	close((int)fd);
	CHECK_EQ(rr(access("/q/none000", X_OK)), -EACCES);
	CHECK_EQ(rr(chmod("/q/none000", 0001)), 0);
	CHECK_EQ(rr(access("/q/none000", X_OK)), 0);
	CHECK_EQ(rr(chmod("/q/none000", 0000)), 0);
	put("vfs_perms: superuser\n");

	const gid_t groups1000[] = { 2000 };
	CHECK_EQ(as_user(1000, 1000, 1, groups1000, run_1000), 0);
	CHECK_EQ(as_user(1001, 1001, 0, 0, run_1001), 0);
	CHECK_EQ(as_user(1000, 1000, 0, 0, run_1000_cleanup), 0);
	/* The superuser may remove anyone's file from a sticky directory. */
	CHECK_EQ(rr(unlink("/q/sticky/mine2")), 0);
	put("vfs_perms: owner, group and other\n");
	put("vfs_perms: sticky directory\n");
	return 0;
}
