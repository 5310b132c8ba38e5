/*
 * System V semaphores from user space: a table of semop calls on a fresh
 * set (values, IPC_NOWAIT, limits, all-or-nothing), adjustments undone when
 * a process exits, held to their range, and dropped with their set,
 * SETALL/GETALL past the on-stack buffers, semtimedop's time-out, sleepers
 * counted by GETNCNT, woken by SETVAL or with EIDRM by IPC_RMID and
 * interrupted by a signal, the permission bits as another user and another
 * group see them, and /proc/sysvipc/sem read and read past its end.
 */
#include "uprog.h"
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>

union semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
	struct seminfo *__buf;
};

static int setval(int id, int n, int v)
{
	union semun a = { .val = v };
	return semctl(id, n, SETVAL, a);
}

static int getval(int id, int n)
{
	return semctl(id, n, GETVAL);
}

struct op_case {
	const char *name;
	int start[2];               /* values before */
	struct sembuf ops[2];
	int nops;
	int err;                    /* 0 or the errno */
	int end[2];                 /* values after */
};

static const struct op_case op_cases[] = {
	{ "wait for zero on zero", { 0, 0 }, { { 0, 0, 0 } }, 1, 0, { 0, 0 } },
	{ "wait for zero on 1, nowait", { 1, 0 }, { { 0, 0, IPC_NOWAIT } }, 1, EAGAIN, { 1, 0 } },
	{ "decrement below zero, nowait", { 2, 0 }, { { 0, -3, IPC_NOWAIT } }, 1, EAGAIN, { 2, 0 } },
	{ "increment and decrement", { 2, 1 }, { { 0, -2, 0 }, { 1, 5, 0 } }, 2, 0, { 0, 6 } },
	{ "increment past 32767", { 0, 32767 }, { { 0, 1, 0 }, { 1, 1, 0 } }, 2, ERANGE, { 0, 32767 } },
	{ "second blocks, first undone", { 3, 0 }, { { 0, -1, 0 }, { 1, -1, IPC_NOWAIT } }, 2, EAGAIN, { 3, 0 } },
	{ "semaphore outside the set", { 0, 0 }, { { 2, 1, 0 } }, 1, EFBIG, { 0, 0 } },
};

static void op_table(void)
{
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	for (unsigned i = 0; i < sizeof(op_cases) / sizeof(op_cases[0]); i++) {
		const struct op_case *c = &op_cases[i];
		struct sembuf ops[2];
		memcpy(ops, c->ops, sizeof(ops));
		CHECK_EQ(setval(id, 0, c->start[0]), 0);
		CHECK_EQ(setval(id, 1, c->start[1]), 0);
		errno = 0;
		int r = semop(id, ops, (size_t)c->nops);
		if (r != (c->err ? -1 : 0) || (c->err && errno != c->err) || getval(id, 0) != c->end[0] ||
		    getval(id, 1) != c->end[1]) {
			put("ipc_sem: case failed: ");
			put(c->name);
			say(" errno ", errno, "");
			_exit(1);
		}
	}
	/* Argument errors. */
	struct sembuf one = { 0, 1, 0 };
	errno = 0;
	CHECK_EQ(semop(id, &one, 0), -1);
	CHECK_EQ(errno, EINVAL);
	struct sembuf many[501];
	memset(many, 0, sizeof(many));
	CHECK_EQ(semop(id, many, 501), -1);
	CHECK_EQ(errno, E2BIG);
	CHECK_EQ(semctl(id, 0, 7), -1);
	CHECK_EQ(errno, EINVAL);
	union semun a = { .val = 32768 };
	CHECK_EQ(semctl(id, 0, SETVAL, a), -1);
	CHECK_EQ(errno, ERANGE);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	CHECK_EQ(semop(id, &one, 1), -1);
	CHECK_EQ(errno, EINVAL);
	put("ipc_sem: operation table passed\n");
}

/* A child's SEM_UNDO operations are undone when it exits, clamped at 0. */
static void undo_on_exit(void)
{
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(setval(id, 0, 5), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct sembuf ops[2] = { { 0, -3, SEM_UNDO }, { 1, 4, SEM_UNDO } };
		if (semop(id, ops, 2))
			_exit(2);
		_exit(getval(id, 0) == 2 && getval(id, 1) == 4 ? 0 : 3);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(getval(id, 0), 5);
	CHECK_EQ(getval(id, 1), 0);
	CHECK_EQ(semctl(id, 0, GETPID), pid);

	/* An adjustment that would go below 0 leaves the value at 0. */
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct sembuf up = { 1, 3, SEM_UNDO }, down = { 1, -2, 0 };
		if (semop(id, &up, 1) || semop(id, &down, 1))
			_exit(2);
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(getval(id, 1), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: undo on exit passed\n");
}

struct adj_step {
	unsigned short num;
	short op, flg;
	int err;                    /* 0 or the errno */
	int val;                    /* the semaphore's value after */
};

/*
 * The adjustment of one process stays within -32768..32767: the step past
 * either end fails with ERANGE although the value would allow it, and
 * changes nothing.
 */
static const struct adj_step adj_steps[] = {
	{ 0, -32767, SEM_UNDO, 0, 0 },             /* adjustment +32767 */
	{ 0, 5, 0, 0, 5 },
	{ 0, -1, SEM_UNDO | IPC_NOWAIT, ERANGE, 5 },
	{ 0, 1, SEM_UNDO, 0, 6 },                  /* back to +32766 */
	{ 0, -1, SEM_UNDO, 0, 5 },
	{ 1, 32767, SEM_UNDO, 0, 32767 },          /* adjustment -32767 */
	{ 1, -1, 0, 0, 32766 },
	{ 1, 1, SEM_UNDO, 0, 32767 },              /* -32768 */
	{ 1, -1, 0, 0, 32766 },
	{ 1, 1, SEM_UNDO, ERANGE, 32766 },
};

static void adjustment_limits(void)
{
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(setval(id, 0, 32767), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		for (unsigned i = 0; i < sizeof(adj_steps) / sizeof(adj_steps[0]); i++) {
			const struct adj_step *c = &adj_steps[i];
			struct sembuf op = { c->num, c->op, c->flg };
			errno = 0;
			int r = semop(id, &op, 1);
			if (r != (c->err ? -1 : 0) || (r && errno != c->err) || getval(id, c->num) != c->val) {
				say("ipc_sem: adjustment step ", (long)i, " failed");
				_exit(1);
			}
		}
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	/* The exit took +32767 and -32768 back: 5 + 32767 and 32766 - 32768, clamped. */
	CHECK_EQ(getval(id, 0), 32767);
	CHECK_EQ(getval(id, 1), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: adjustment limits passed\n");
}

/*
 * kcmp's KCMP_SYSVSEM tells whose undo list is whose: a fresh child has none
 * (equal to another none), SEM_UNDO gives a process its own, and a child
 * made with CLONE_SYSVSEM shares it.
 */
static int sysvsem_cmp(pid_t a, pid_t b)
{
	return (int)syscall(SYS_kcmp, a, b, 6, 0, 0);
}

static int park_fd, park_wfd;

/* Waits until the parent closes its end of the pipe; our copy of that end goes first. */
static int parked(void *arg)
{
	(void)arg;
	char c;
	close(park_wfd);
	return read(park_fd, &c, 1) == 0 ? 0 : 1;
}

static int undo_kcmp_child(int id)
{
	int park[2];
	if (pipe(park))
		return 10;
	park_fd = park[0];
	park_wfd = park[1];
	pid_t plain = fork();
	if (plain < 0)
		return 11;
	if (plain == 0)
		_exit(parked(0));
	pid_t self = getpid();
	int rc = 0;
	if (sysvsem_cmp(self, plain) != 0)
		rc = 12; /* neither has a list */
	struct sembuf up = { 0, 1, SEM_UNDO };
	if (!rc && semop(id, &up, 1))
		rc = 13;
	int ab = sysvsem_cmp(self, plain), ba = sysvsem_cmp(plain, self);
	if (!rc && ((ab != 1 && ab != 2) || ab + ba != 3))
		rc = 14; /* ours against none */
	static char stack[16384] __attribute__((aligned(16)));
	pid_t sharer = clone(parked, stack + sizeof(stack), CLONE_SYSVSEM | SIGCHLD, 0);
	if (!rc && sharer < 0)
		rc = 15;
	if (!rc && sysvsem_cmp(self, sharer) != 0)
		rc = 16; /* one shared list */
	close(park[1]);
	int status;
	if (waitpid(plain, &status, 0) != plain || status != 0)
		rc = rc ? rc : 17;
	if (sharer > 0 && (waitpid(sharer, &status, 0) != sharer || status != 0))
		rc = rc ? rc : 18;
	return rc;
}

static void undo_lists_compared(void)
{
	int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(undo_kcmp_child(id));
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	/* The sharer's exit left the list to its last user; the child's exit undid the +1. */
	CHECK_EQ(getval(id, 0), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: undo lists compared passed\n");
}

static long elapsed_ms(const struct timespec *a, const struct timespec *b)
{
	return (b->tv_sec - a->tv_sec) * 1000 + (b->tv_nsec - a->tv_nsec) / 1000000;
}

static void timed_wait(void)
{
	int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	struct sembuf down = { 0, -1, 0 };
	struct timespec t0, t1, to = { 0, 200 * 1000 * 1000 };
	clock_gettime(CLOCK_MONOTONIC, &t0);
	errno = 0;
	CHECK_EQ(semtimedop(id, &down, 1, &to), -1);
	CHECK_EQ(errno, EAGAIN);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	/*
	 * The timeout counts in ticks from the tick count at the call, which
	 * lags the clock when the emulating host stalls the tick (seen over
	 * 10 ms short on a loaded two-core host): a lower bound with room.
	 */
	CHECK(elapsed_ms(&t0, &t1) >= 150);
	struct timespec zero = { 0, 0 };
	CHECK_EQ(semtimedop(id, &down, 1, &zero), -1);
	CHECK_EQ(errno, EAGAIN);
	struct timespec bad = { 0, 1000000000 };
	CHECK_EQ(semtimedop(id, &down, 1, &bad), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: timed wait passed\n");
}

/* Waits until n sleepers wait for semaphore num to grow. */
static void await_ncnt(int id, int num, int n)
{
	for (int i = 0; i < 2000 && semctl(id, num, GETNCNT) != n; i++)
		usleep(1000);
	CHECK_EQ(semctl(id, num, GETNCNT), n);
}

static void sleepers(void)
{
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);

	/* A sleeper wanting 5 goes on once SETVAL gives 5. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct sembuf down = { 0, -5, 0 };
		_exit(semop(id, &down, 1) == 0 ? 0 : 2);
	}
	await_ncnt(id, 0, 1);
	CHECK_EQ(semctl(id, 1, GETNCNT), 0);
	CHECK_EQ(setval(id, 0, 5), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(getval(id, 0), 0);

	/* A two-element sleeper counts only on the semaphore it is blocked on. */
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct sembuf ops[2] = { { 0, 1, 0 }, { 1, -1, 0 } };
		errno = 0;
		_exit(semop(id, ops, 2) == -1 && errno == EIDRM ? 0 : 2);
	}
	await_ncnt(id, 1, 1);
	CHECK_EQ(semctl(id, 0, GETNCNT), 0);
	CHECK_EQ(getval(id, 0), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	put("ipc_sem: sleepers passed\n");
}

static void on_usr1(int sig)
{
	(void)sig;
}

/*
 * A signal ends a sleeping semop with EINTR, single or of two elements,
 * changing nothing and leaving no sleeper counted; a later increment then
 * completes at once.
 */
static void interrupted(void)
{
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	for (int nops = 1; nops <= 2; nops++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = on_usr1;
			sigaction(SIGUSR1, &sa, NULL);
			struct sembuf ops[2] = { { 0, -1, SEM_UNDO }, { 1, 1, 0 } };
			errno = 0;
			_exit(semop(id, ops, (size_t)nops) == -1 && errno == EINTR ? 0 : 2);
		}
		await_ncnt(id, 0, 1);
		CHECK_EQ(kill(pid, SIGUSR1), 0);
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK_EQ(status, 0);
		CHECK_EQ(semctl(id, 0, GETNCNT), 0);
		CHECK_EQ(getval(id, 0), 0);
		CHECK_EQ(getval(id, 1), 0);
	}
	struct sembuf up = { 0, 1, 0 };
	CHECK_EQ(semop(id, &up, 1), 0);
	CHECK_EQ(getval(id, 0), 1);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: interrupted passed\n");
}

/* Another user: refused without the "other" bits, allowed with them; no IPC_RMID for a stranger. */
static void other_user(void)
{
	int closed = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	int open_set = semget(IPC_PRIVATE, 1, IPC_CREAT | 0606);
	CHECK(closed >= 0 && open_set >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		struct sembuf up = { 0, 1, 0 };
		errno = 0;
		if (semop(closed, &up, 1) != -1 || errno != EACCES)
			_exit(3);
		if (semctl(closed, 0, GETVAL) != -1 || errno != EACCES)
			_exit(4);
		if (semop(open_set, &up, 1) != 0)
			_exit(5);
		if (semctl(open_set, 0, IPC_RMID) != -1 || errno != EPERM)
			_exit(6);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(getval(open_set, 0), 1);
	CHECK_EQ(semctl(closed, 0, IPC_RMID), 0);
	CHECK_EQ(semctl(open_set, 0, IPC_RMID), 0);
	put("ipc_sem: other user passed\n");
}

struct group_case {
	const char *name;
	gid_t gid;                  /* the set's group */
	unsigned short mode;
	int err;                    /* 0 or the errno of an increment */
};

/*
 * The caller's effective group (100, with 200 as its file-system group and
 * no supplementary groups) picks the group bits; a member of the set's
 * group is judged by those bits even where the others' bits give more.
 */
static const struct group_case group_cases[] = {
	{ "effective group, group bits", 100, 0060, 0 },
	{ "file-system group only", 200, 0060, EACCES },
	{ "effective group, others' bits only", 100, 0006, EACCES },
	{ "no group of ours, others' bits", 300, 0006, 0 },
};

static void group_bits(void)
{
	enum { N = sizeof(group_cases) / sizeof(group_cases[0]) };
	int ids[N];
	for (int i = 0; i < N; i++) {
		ids[i] = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
		CHECK(ids[i] >= 0);
		struct semid_ds ds;
		union semun a = { .buf = &ds };
		CHECK_EQ(semctl(ids[i], 0, IPC_STAT, a), 0);
		ds.sem_perm.gid = group_cases[i].gid;
		ds.sem_perm.mode = group_cases[i].mode;
		CHECK_EQ(semctl(ids[i], 0, IPC_SET, a), 0);
	}
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setgroups(0, NULL) || setresgid(100, 100, 100))
			_exit(2);
		setfsgid(200);
		if ((gid_t)setfsgid((gid_t)-1) != 200 || setresuid(65534, 65534, 65534))
			_exit(3);
		for (int i = 0; i < N; i++) {
			struct sembuf up = { 0, 1, IPC_NOWAIT };
			errno = 0;
			int r = semop(ids[i], &up, 1);
			if (r != (group_cases[i].err ? -1 : 0) || (r && errno != group_cases[i].err)) {
				put("ipc_sem: group case failed: ");
				put(group_cases[i].name);
				say(" errno ", errno, "");
				_exit(1);
			}
		}
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	for (int i = 0; i < N; i++)
		CHECK_EQ(semctl(ids[i], 0, IPC_RMID), 0);
	put("ipc_sem: group bits passed\n");
}

/* Keys: IPC_EXCL, a larger set than exists, a missing key. */
static void keys(void)
{
	key_t key = 0x5e3a0001;
	int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(id >= 0);
	CHECK_EQ(semget(key, 3, IPC_CREAT | IPC_EXCL | 0600), -1);
	CHECK_EQ(errno, EEXIST);
	CHECK_EQ(semget(key, 0, 0), id);
	CHECK_EQ(semget(key, 4, 0), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(semget(key + 1, 1, 0), -1);
	CHECK_EQ(errno, ENOENT);
	struct semid_ds ds;
	union semun a = { .buf = &ds };
	CHECK_EQ(semctl(id, 0, IPC_STAT, a), 0);
	CHECK_EQ(ds.sem_nsems, 3);
	CHECK_EQ(ds.sem_perm.mode & 0777, 0600);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	/* The same index comes back with another identifier. */
	int id2 = semget(key, 1, IPC_CREAT | 0600);
	CHECK(id2 >= 0 && id2 != id);
	CHECK_EQ(semctl(id, 0, GETVAL), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(semctl(id2, 0, IPC_RMID), 0);
	put("ipc_sem: keys passed\n");
}

/* Whole-set commands: SETALL and GETALL, a refused SETALL changing nothing, the info commands. */
static void whole_set(void)
{
	int id = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
	CHECK(id >= 0);
	unsigned short in[3] = { 7, 0, 32767 }, out[3] = { 1, 1, 1 };
	union semun a = { .array = in };
	CHECK_EQ(semctl(id, 0, SETALL, a), 0);
	a.array = out;
	CHECK_EQ(semctl(id, 0, GETALL, a), 0);
	CHECK(!memcmp(in, out, sizeof(in)));
	CHECK_EQ(semctl(id, 2, GETPID), getpid());
	unsigned short bad[3] = { 1, 32768, 1 };
	a.array = bad;
	CHECK_EQ(semctl(id, 0, SETALL, a), -1);
	CHECK_EQ(errno, ERANGE);
	CHECK_EQ(getval(id, 0), 7);
	CHECK_EQ(semctl(id, 3, GETVAL), -1);
	CHECK_EQ(errno, EINVAL);

	struct seminfo info;
	a.__buf = &info;
	int top = semctl(0, 0, SEM_INFO, a);
	CHECK(top >= id % 32768);
	CHECK_EQ(info.semmsl, 32000);
	CHECK(info.semusz >= 1);
	CHECK(info.semaem >= 3);
	CHECK(semctl(0, 0, IPC_INFO, a) >= 0);
	CHECK_EQ(info.semusz, 20);
	CHECK_EQ(info.semvmx, 32767);
	/* SEM_STAT takes an index and gives the identifier. */
	struct semid_ds ds;
	a.buf = &ds;
	CHECK_EQ(semctl(id % 32768, 0, SEM_STAT, a), id);
	CHECK_EQ(ds.sem_nsems, 3);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: whole set passed\n");
}

/*
 * Four processes move tokens among four semaphores at once, single
 * operations (take one, give it to another) mixed with two-element moves
 * that put the set into complex mode and back, sleeping on empty
 * semaphores (a time-out lets a sleeper try elsewhere): no token is lost
 * or made.
 */
static void mixed_operations(void)
{
	enum { SEMS = 4, TOKENS = 12, PROCS = 4, ROUNDS = 500 };
	int id = semget(IPC_PRIVATE, SEMS, IPC_CREAT | 0600);
	CHECK(id >= 0);
	for (int i = 0; i < SEMS; i++)
		CHECK_EQ(setval(id, i, TOKENS / SEMS), 0);
	pid_t pids[PROCS];
	for (int p = 0; p < PROCS; p++) {
		pids[p] = fork();
		CHECK(pids[p] >= 0);
		if (pids[p])
			continue;
		unsigned int r = 12345u + (unsigned)p * 7919u;
		struct timespec to = { 0, 5 * 1000 * 1000 };
		for (int n = 0; n < ROUNDS; n++) {
			r = r * 1103515245u + 12345u;
			unsigned short from = (unsigned short)((r >> 8) % SEMS), into = (unsigned short)((r >> 16) % SEMS);
			if (r & 1) {
				struct sembuf move[2] = { { from, -1, 0 }, { into, 1, 0 } };
				if (from == into)
					continue;
				if (semtimedop(id, move, 2, &to) && errno != EAGAIN)
					_exit(2);
			} else {
				struct sembuf take = { from, -1, 0 }, give = { into, 1, 0 };
				if (semtimedop(id, &take, 1, &to)) {
					if (errno != EAGAIN)
						_exit(3);
					continue;
				}
				if (semop(id, &give, 1))
					_exit(4);
			}
		}
		_exit(0);
	}
	for (int p = 0; p < PROCS; p++) {
		int status;
		CHECK_EQ(waitpid(pids[p], &status, 0), pids[p]);
		CHECK_EQ(status, 0);
	}
	int total = 0;
	for (int i = 0; i < SEMS; i++)
		total += getval(id, i);
	CHECK_EQ(total, TOKENS);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: mixed operations passed\n");
}

/*
 * /proc/sysvipc/sem: the header, a set's line, and nothing at all for a
 * read that starts past the end (no last line or header served again).
 */
static void proc_file(void)
{
	static const char header[] =
		"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";
	static char buf[8192];
	mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY);
	key_t key = 0x5e3a0002;
	int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0640);
	CHECK(id >= 0);
	char line[128];
	snprintf(line, sizeof(line), "%10d %10d   640          2 ", key, id);
	int fd = open("/proc/sysvipc/sem", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n] = 0;
	CHECK(!strncmp(buf, header, sizeof(header) - 1));
	CHECK(strstr(buf, line) != NULL);
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	/* Past the end, by a positioned read and by a seek. */
	CHECK_EQ(pread(fd, buf, sizeof(buf), n + 1), 0);
	CHECK_EQ(pread(fd, buf, sizeof(buf), 1 << 20), 0);
	CHECK_EQ(lseek(fd, n + 100, SEEK_SET), n + 100);
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	close(fd);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);

	/* A namespace of its own with no sets: the header once, then nothing. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(unshare(CLONE_NEWIPC), 0);
		fd = open("/proc/sysvipc/sem", O_RDONLY);
		CHECK(fd >= 0);
		CHECK_EQ(read(fd, buf, sizeof(buf)), (ssize_t)sizeof(header) - 1);
		CHECK_EQ(pread(fd, buf, sizeof(buf), sizeof(header) + 10), 0);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	put("ipc_sem: proc file passed\n");
}

/*
 * Removing a set drops every process's adjustments for it: a new set given
 * the same identifier (through sem_next_id) gets none of the old ones
 * when the process exits, only those it made on the new set.
 */
static void undo_across_removal(void)
{
	int go[2], done[2];
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(done), 0);
	int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char c;
		struct sembuf up = { 0, 3, SEM_UNDO }, up2 = { 1, 2, SEM_UNDO };
		if (semop(id, &up, 1) || write(done[1], "x", 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(2);
		_exit(semop(id, &up2, 1) ? 3 : 0);
	}
	char c;
	CHECK_EQ(read(done[0], &c, 1), 1);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	char num[24];
	fmt_num(num, (unsigned long)id, 0);
	int fd = open("/proc/sys/kernel/sem_next_id", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, num, strlen(num)), (ssize_t)strlen(num));
	close(fd);
	CHECK_EQ(semget(IPC_PRIVATE, 2, IPC_CREAT | 0600), id);
	CHECK_EQ(setval(id, 0, 10), 0);
	CHECK_EQ(write(go[1], "x", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(getval(id, 0), 10);
	CHECK_EQ(getval(id, 1), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	close(go[0]);
	close(go[1]);
	close(done[0]);
	close(done[1]);
	put("ipc_sem: undo across removal passed\n");
}

/* SETALL and GETALL on a set larger than their on-stack buffers. */
static void large_set(void)
{
	enum { N = 300 };
	static unsigned short in[N], out[N];
	int id = semget(IPC_PRIVATE, N, IPC_CREAT | 0600);
	CHECK(id >= 0);
	for (int i = 0; i < N; i++)
		in[i] = (unsigned short)(i * 97 % 32768);
	union semun a = { .array = in };
	CHECK_EQ(semctl(id, 0, SETALL, a), 0);
	a.array = out;
	CHECK_EQ(semctl(id, 0, GETALL, a), 0);
	CHECK(!memcmp(in, out, sizeof(in)));
	CHECK_EQ(getval(id, N - 1), in[N - 1]);
	in[N - 1] = 32768;
	a.array = in;
	CHECK_EQ(semctl(id, 0, SETALL, a), -1);
	CHECK_EQ(errno, ERANGE);
	CHECK_EQ(getval(id, N - 2), in[N - 2]);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_sem: large set passed\n");
}

int main(void)
{
	op_table();
	undo_on_exit();
	adjustment_limits();
	undo_lists_compared();
	timed_wait();
	sleepers();
	interrupted();
	other_user();
	group_bits();
	keys();
	whole_set();
	mixed_operations();
	proc_file();
	undo_across_removal();
	large_set();
	put("ipc_sem: passed\n");
	return 0;
}
