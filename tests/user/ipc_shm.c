/*
 * System V shared memory from user space: a one-byte segment mapped as a
 * page, data shared across fork, attach counts, IPC_RMID while attached
 * (the segment lives on until its last detach and its key is free again),
 * SHM_RDONLY, the address rules of shmat and shmdt, and another user
 * without the permission bits.
 */
#include "uprog.h"
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>

static long nattch(int id)
{
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	return (long)ds.shm_nattch;
}

static void attach_and_share(void)
{
	int id = shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_segsz, 1);
	CHECK_EQ(ds.shm_cpid, getpid());
	CHECK_EQ(ds.shm_nattch, 0);

	volatile char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	CHECK_EQ(nattch(id), 1);
	/* The mapping covers the whole page. */
	p[0] = 'a';
	p[4095] = 'z';

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* The fork duplicated the mapping. */
		if (nattch(id) != 2 || p[0] != 'a' || p[4095] != 'z')
			_exit(2);
		p[1] = 'b';
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(p[1], 'b');
	CHECK_EQ(nattch(id), 1);

	/* A second attach of the same segment sees the same bytes. */
	volatile char *q = shmat(id, NULL, SHM_RDONLY);
	CHECK(q != (void *)-1 && q != p);
	CHECK_EQ(q[1], 'b');
	CHECK_EQ(nattch(id), 2);
	CHECK_EQ(shmdt((void *)q), 0);
	CHECK_EQ(shmdt((void *)p), 0);
	CHECK_EQ(nattch(id), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	put("ipc_shm: attach and share passed\n");
}

static void remove_while_attached(void)
{
	key_t key = 0x5a4d0001;
	int id = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(id >= 0);
	char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	strcpy(p + 5000, "still here");
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);

	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_perm.mode & 01000, 01000);
	CHECK_EQ(ds.shm_perm.__key, 0);
	CHECK(!strcmp(p + 5000, "still here"));
	/* The key names nothing now: a new segment is made. */
	int id2 = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(id2 >= 0 && id2 != id);
	CHECK_EQ(shmdt(p), 0);
	errno = 0;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(shmctl(id2, IPC_RMID, NULL), 0);
	put("ipc_shm: remove while attached passed\n");
}

static sigjmp_buf jb;
static void on_segv(int sig)
{
	(void)sig;
	siglongjmp(jb, 1);
}

static void address_rules(void)
{
	int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);

	/* Read-only: a store faults. */
	volatile char *r = shmat(id, NULL, SHM_RDONLY);
	CHECK(r != (void *)-1);
	signal(SIGSEGV, on_segv);
	int faulted = 0;
	if (sigsetjmp(jb, 1) == 0)
		r[0] = 1;
	else
		faulted = 1;
	signal(SIGSEGV, SIG_DFL);
	CHECK_EQ(faulted, 1);
	CHECK_EQ(shmdt((void *)r), 0);

	struct { const char *name; unsigned long addr; int flags; int err; } cases[] = {
		{ "unaligned", 0x10000001UL, 0, EINVAL },
		{ "rounded below 4096", 1, SHM_RND, EINVAL },
		{ "remap without address", 0, SHM_REMAP, EINVAL },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		if (shmat(id, (void *)cases[i].addr, cases[i].flags) != (void *)-1 || errno != cases[i].err) {
			put("ipc_shm: case failed: ");
			put(cases[i].name);
			put("\n");
			_exit(1);
		}
	}
	/* Rounded down to the page, at exactly that place. */
	char *want = mmap(NULL, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(want != MAP_FAILED);
	CHECK_EQ(munmap(want, 8192), 0);
	char *got = shmat(id, want + 5, SHM_RND);
	CHECK(got == want);
	/* Over an existing mapping only with SHM_REMAP. */
	errno = 0;
	CHECK(shmat(id, want, 0) == (void *)-1);
	CHECK_EQ(errno, EINVAL);
	CHECK(shmat(id, want, SHM_REMAP) == want);
	CHECK_EQ(nattch(id), 1);
	errno = 0;
	CHECK_EQ(shmdt(want + 1), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(shmdt(want), 0);
	CHECK_EQ(shmdt(want), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(nattch(id), 0);

	/* Sizes. */
	CHECK_EQ(shmget(IPC_PRIVATE, 0, IPC_CREAT | 0600), -1);
	CHECK_EQ(errno, EINVAL);
	key_t key = 0x5a4d0002;
	int k = shmget(key, 4096, IPC_CREAT | 0600);
	CHECK(k >= 0);
	CHECK_EQ(shmget(key, 8192, 0), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(shmget(key, 100, 0), k);
	CHECK_EQ(shmctl(k, IPC_RMID, NULL), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	put("ipc_shm: address rules passed\n");
}

static void other_user(void)
{
	int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0640);
	CHECK(id >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		errno = 0;
		if (shmat(id, NULL, SHM_RDONLY) != (void *)-1 || errno != EACCES)
			_exit(3);
		if (shmctl(id, IPC_RMID, NULL) != -1 || errno != EPERM)
			_exit(4);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	put("ipc_shm: other user passed\n");
}

static void write_forced(const char *v)
{
	int fd = open("/proc/sys/kernel/shm_rmid_forced", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, v, strlen(v)), (long)strlen(v));
	close(fd);
}

/* A child makes a segment under key and exits without attaching it. */
static void orphan(key_t key)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 2);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

/* Segments whose creator exited: kept, until shm_rmid_forced destroys the unattached ones. */
static void forced_removal(void)
{
	mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY);
	key_t kept = 0x5a4d0010, attached = 0x5a4d0011, gone = 0x5a4d0012;

	orphan(kept);
	CHECK(shmget(kept, 0, 0) >= 0);
	orphan(attached);
	int aid = shmget(attached, 0, 0);
	CHECK(aid >= 0);
	char *p = shmat(aid, NULL, 0);
	CHECK(p != (void *)-1);
	/* Turning the switch on destroys the unattached orphan only. */
	write_forced("1");
	CHECK_EQ(shmget(kept, 0, 0), -1);
	CHECK_EQ(errno, ENOENT);
	CHECK_EQ(shmget(attached, 0, 0), aid);
	/* With the switch on, the last detach destroys, and so does the creator's exit. */
	CHECK_EQ(shmdt(p), 0);
	CHECK_EQ(shmget(attached, 0, 0), -1);
	orphan(gone);
	CHECK_EQ(shmget(gone, 0, 0), -1);
	CHECK_EQ(errno, ENOENT);
	write_forced("0");
	put("ipc_shm: forced removal passed\n");
}

/* SHM_LOCK and SHM_UNLOCK show in the mode; a stranger may not lock; SHM_INFO counts segments. */
static void locking(void)
{
	int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0606);
	CHECK(id >= 0);
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, SHM_LOCK, NULL), 0);
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_perm.mode & 02000, 02000);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		errno = 0;
		_exit(shmctl(id, SHM_UNLOCK, NULL) == -1 && errno == EPERM ? 0 : 3);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(shmctl(id, SHM_UNLOCK, NULL), 0);
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_perm.mode & 02000, 0);
	struct shm_info info;
	CHECK(shmctl(0, SHM_INFO, (struct shmid_ds *)&info) >= 0);
	CHECK(info.used_ids >= 1);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	put("ipc_shm: locking passed\n");
}

/*
 * A user charged for a huge-page segment's memory lock gets all of it back
 * when the segment is refused for the segment count: with a lock limit of
 * one huge page, a refused creation leaves room for the next one. Run in
 * a namespace of its own with shmmni 1, as uid 65534 outside the huge-page
 * group; the exit code names the step that failed.
 */
static void huge_charge_on_refusal(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct rlimit lim = { 2 * 1024 * 1024, 2 * 1024 * 1024 };
		if (unshare(CLONE_NEWIPC))
			_exit(2);
		int fd = open("/proc/sys/kernel/shmmni", O_WRONLY);
		if (fd < 0 || write(fd, "1", 1) != 1)
			_exit(3);
		close(fd);
		if (setrlimit(RLIMIT_MEMLOCK, &lim) || setgroups(0, NULL) || setgid(65534) || setuid(65534))
			_exit(4);
		int plain = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
		if (plain < 0)
			_exit(5);
		errno = 0;
		if (shmget(IPC_PRIVATE, 4096, IPC_CREAT | SHM_HUGETLB | 0600) != -1 || errno != ENOSPC)
			_exit(6);
		if (shmctl(plain, IPC_RMID, NULL))
			_exit(7);
		int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | SHM_HUGETLB | 0600);
		if (id < 0)
			_exit(8);
		_exit(shmctl(id, IPC_RMID, NULL) ? 9 : 0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (status)
		say("ipc_shm: huge charge child status ", status, "");
	CHECK_EQ(status, 0);
	put("ipc_shm: huge charge on refusal passed\n");
}

/* A huge-page segment from a pool of two huge pages, given back afterwards. */
static void huge_pages(void)
{
	char old[16] = "0";
	int fd = open("/proc/sys/vm/nr_hugepages", O_RDWR);
	CHECK(fd >= 0);
	ssize_t n = read(fd, old, sizeof(old) - 1);
	CHECK(n > 0);
	old[n] = 0;
	CHECK_EQ(pwrite(fd, "2", 1, 0), 1);
	int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | SHM_HUGETLB | 0600);
	if (id < 0) {
		say("ipc_shm: no huge-page segment, errno ", errno, "");
		_exit(1);
	}
	char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	p[0] = 'h';
	p[2 * 1024 * 1024 - 1] = 'e';
	CHECK_EQ(p[0], 'h');
	CHECK_EQ(shmctl(id, SHM_LOCK, NULL), 0);
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	/* Locking a huge-page segment changes nothing. */
	CHECK_EQ(ds.shm_perm.mode & 02000, 0);
	CHECK_EQ(ds.shm_segsz, 4096);
	CHECK_EQ(shmdt(p), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	huge_charge_on_refusal();
	/* The pool as it was. */
	CHECK_EQ(pwrite(fd, old, strlen(old), 0), (long)strlen(old));
	close(fd);
	put("ipc_shm: huge pages passed\n");
}

int main(void)
{
	attach_and_share();
	remove_while_attached();
	address_rules();
	other_user();
	forced_removal();
	locking();
	huge_pages();
	put("ipc_shm: passed\n");
	return 0;
}
