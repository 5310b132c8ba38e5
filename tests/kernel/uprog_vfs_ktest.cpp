/*
 * The file-name system calls from user programs (tests/user/vfs_*.c): path
 * resolution, the errors of every name operation, permission checks as
 * other users, mounts (binds, propagation, a second namespace, lazy unmounts,
 * pivot_root), and renames racing walks and unlinks.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/dcache.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/shrinker.h>
#include "ktest_uprog.h"

namespace {

using ktest_uprog::check_run;

const char *const paths_lines[] = {
	"vfs_paths: dots and slashes", "vfs_paths: trailing slashes", "vfs_paths: symbolic links",
	"vfs_paths: length limits", "vfs_paths: O_NOFOLLOW and O_PATH", "vfs_paths: at calls", nullptr,
};
const char *const names_lines[] = {
	"vfs_names: error table", "vfs_names: link counts", "vfs_names: rename flags", nullptr,
};
const char *const perms_lines[] = {
	"vfs_perms: superuser", "vfs_perms: owner, group and other", "vfs_perms: sticky directory", nullptr,
};
const char *const mounts_lines[] = {
	"vfs_mounts: binds and moves", "vfs_mounts: shared and slave propagation", "vfs_mounts: second namespace",
	"vfs_mounts: busy and lazy unmounts", "vfs_mounts: pivot_root",
	"vfs_mounts: mount points and removed names", nullptr,
};
const char *const race_lines[] = {
	"vfs_race: replacing renames ", "vfs_race: walks ", "vfs_race: creates and removes ", "vfs_race: passed", nullptr,
};

void vfs_paths(struct ktest *t) { check_run(t, { "vfs_paths", nullptr, paths_lines }); }
void vfs_names(struct ktest *t) { check_run(t, { "vfs_names", nullptr, names_lines }); }
void vfs_perms(struct ktest *t) { check_run(t, { "vfs_perms", nullptr, perms_lines }); }
void vfs_mounts(struct ktest *t) { check_run(t, { "vfs_mounts", nullptr, mounts_lines }); }

/* Dentries and inodes left once unused ones are shrunk away: a program that removed all it made leaves none. */
struct CacheCounts {
	long dentries, inodes;
};

CacheCounts shrunk_counts(void)
{
	flush_delayed_fput();
	drop_slab();
	return { get_nr_dentry(), get_nr_inodes() };
}

/*
 * The counts once the processes of the runs before have finished going
 * (their last references to mounts and files drop as they are reaped):
 * three readings 100 ms apart that agree, or the last of five seconds.
 */
CacheCounts settled_counts(void)
{
	CacheCounts last = shrunk_counts();
	for (int same = 0, i = 0; same < 2 && i < 50; i++) {
		msleep(100);
		CacheCounts now = shrunk_counts();
		same = now.dentries == last.dentries && now.inodes == last.inodes ? same + 1 : 0;
		last = now;
	}
	return last;
}

void vfs_race(struct ktest *t)
{
	const char *const args[] = { "2", nullptr };
	CacheCounts before = settled_counts();
	check_run(t, { "vfs_race", args, race_lines });
	CacheCounts after = settled_counts();
	KTEST_EXPECT_EQ(t, after.dentries, before.dentries);
	KTEST_EXPECT_EQ(t, after.inodes, before.inodes);
}

void vfs_race_soak(struct ktest *t)
{
	if (!ktest_named("uprog_vfs_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	ktest_uprog::check_soak(t, "vfs_race", race_lines);
}

} // namespace

KTEST_SUITE(uprog_vfs, KTEST_CASE(vfs_paths), KTEST_CASE(vfs_names), KTEST_CASE(vfs_perms), KTEST_CASE(vfs_mounts),
	    KTEST_CASE(vfs_race));
KTEST_SUITE(uprog_vfs_soak, KTEST_CASE(vfs_race_soak));
