/*
 * IPC namespaces and limits from user space: the limits under
 * /proc/sys/kernel and /proc/sys/fs/mqueue read and set (msgmax, msgmnb,
 * shmmax, sem, the next identifier) and obeyed, their ranges, the 32768
 * objects of a kind and the wrap of the identifiers' sequence; a process that unshares its IPC
 * namespace sees none of the objects outside it, in the calls and in
 * /proc/sysvipc, starts from the default limits, and comes back with setns.
 */
#include "uprog.h"
#include <fcntl.h>
#include <mqueue.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

static long read_num(const char *path)
{
	char buf[64];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n > 0);
	buf[n] = 0;
	return strtol(buf, NULL, 10);
}

/* 0, or the errno of the write. */
static int write_str(const char *path, const char *val)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0) {
		put(path);
		say(": open errno ", errno, "");
	}
	CHECK(fd >= 0);
	ssize_t n = write(fd, val, strlen(val));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

static int file_has(const char *path, const char *text)
{
	static char buf[8192];
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n >= 0);
	buf[n] = 0;
	return strstr(buf, text) != NULL;
}

struct range_case {
	const char *path;
	const char *value;
	int err;
};

static const struct range_case range_cases[] = {
	{ "/proc/sys/fs/mqueue/msg_max", "0", EINVAL },
	{ "/proc/sys/fs/mqueue/msg_max", "65537", EINVAL },
	{ "/proc/sys/fs/mqueue/msg_max", "65536", 0 },
	{ "/proc/sys/fs/mqueue/msg_max", "10", 0 },
	{ "/proc/sys/fs/mqueue/msgsize_max", "127", EINVAL },
	{ "/proc/sys/kernel/auto_msgmni", "2", EINVAL },
	{ "/proc/sys/kernel/auto_msgmni", "1", 0 },
	{ "/proc/sys/kernel/shm_rmid_forced", "2", EINVAL },
	{ "/proc/sys/kernel/msg_next_id", "-1", EINVAL },
	{ "/proc/sys/kernel/msgmax", "-1", EINVAL },
};

static void limits(void)
{
	for (unsigned i = 0; i < sizeof(range_cases) / sizeof(range_cases[0]); i++) {
		int err = write_str(range_cases[i].path, range_cases[i].value);
		if (err != range_cases[i].err) {
			put("ipc_ns: range case failed: ");
			put(range_cases[i].path);
			say(" errno ", err, "");
			_exit(1);
		}
	}
	CHECK_EQ(read_num("/proc/sys/kernel/auto_msgmni"), 0);
	CHECK_EQ(read_num("/proc/sys/kernel/msg_next_id"), -1);
	CHECK_EQ(read_num("/proc/sys/kernel/shmmni"), 4096);

	/* msgmax: the largest message. */
	CHECK_EQ(read_num("/proc/sys/kernel/msgmax"), 8192);
	CHECK_EQ(write_str("/proc/sys/kernel/msgmax", "100"), 0);
	int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(q >= 0);
	static struct { long t; char x[200]; } m = { 1, "" };
	CHECK_EQ(msgsnd(q, &m, 100, IPC_NOWAIT), 0);
	CHECK_EQ(msgsnd(q, &m, 101, IPC_NOWAIT), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(write_str("/proc/sys/kernel/msgmax", "8192"), 0);
	CHECK_EQ(msgctl(q, IPC_RMID, NULL), 0);

	/* msgmnb: a new queue's byte limit. */
	CHECK_EQ(write_str("/proc/sys/kernel/msgmnb", "150"), 0);
	q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	struct msqid_ds ds;
	CHECK_EQ(msgctl(q, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qbytes, 150);
	CHECK_EQ(msgsnd(q, &m, 100, IPC_NOWAIT), 0);
	CHECK_EQ(msgsnd(q, &m, 100, IPC_NOWAIT), -1);
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(write_str("/proc/sys/kernel/msgmnb", "16384"), 0);
	CHECK_EQ(msgctl(q, IPC_RMID, NULL), 0);

	/* shmmax: the largest segment. */
	CHECK_EQ(write_str("/proc/sys/kernel/shmmax", "65536"), 0);
	CHECK_EQ(read_num("/proc/sys/kernel/shmmax"), 65536);
	CHECK_EQ(shmget(IPC_PRIVATE, 65537, IPC_CREAT | 0600), -1);
	CHECK_EQ(errno, EINVAL);
	int s = shmget(IPC_PRIVATE, 65536, IPC_CREAT | 0600);
	CHECK(s >= 0);
	CHECK_EQ(shmctl(s, IPC_RMID, NULL), 0);
	CHECK_EQ(write_str("/proc/sys/kernel/shmmax", "18446744073692774399"), 0);

	/* sem: SEMMSL SEMMNS SEMOPM SEMMNI. */
	CHECK(file_has("/proc/sys/kernel/sem", "32000\t1024000000\t500\t32000"));
	CHECK_EQ(write_str("/proc/sys/kernel/sem", "4 1024000000 3 32000"), 0);
	CHECK_EQ(semget(IPC_PRIVATE, 5, IPC_CREAT | 0600), -1);
	CHECK_EQ(errno, EINVAL);
	int sid = semget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
	CHECK(sid >= 0);
	struct sembuf ops[4] = { { 0, 1, 0 }, { 1, 1, 0 }, { 2, 1, 0 }, { 3, 1, 0 } };
	CHECK_EQ(semop(sid, ops, 4), -1);
	CHECK_EQ(errno, E2BIG);
	CHECK_EQ(semop(sid, ops, 3), 0);
	CHECK_EQ(write_str("/proc/sys/kernel/sem", "32000 1024000000 500 32000"), 0);

	/* next_id: the next set gets the identifier asked for. */
	CHECK_EQ(write_str("/proc/sys/kernel/sem_next_id", "98310"), 0);
	int sid2 = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	CHECK_EQ(sid2, 98310);
	CHECK_EQ(read_num("/proc/sys/kernel/sem_next_id"), -1);
	CHECK_EQ(semctl(sid2, 0, IPC_RMID), 0);
	CHECK_EQ(semctl(sid, 0, IPC_RMID), 0);

	/* 32768 queues at most, whatever msgmni says. */
	CHECK_EQ(write_str("/proc/sys/kernel/msgmni", "40000"), 0);
	static int ids[32768];
	for (int i = 0; i < 32768; i++) {
		ids[i] = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
		if (ids[i] < 0) {
			say("ipc_ns: queue ", i, " refused");
			_exit(1);
		}
	}
	CHECK_EQ(msgget(IPC_PRIVATE, IPC_CREAT | 0600), -1);
	CHECK_EQ(errno, ENOSPC);
	for (int i = 0; i < 32768; i++)
		CHECK_EQ(msgctl(ids[i], IPC_RMID, NULL), 0);
	CHECK_EQ(write_str("/proc/sys/kernel/msgmni", "32000"), 0);

	/* The 16-bit sequence: 65536 creations at one index give its first identifier again. */
	int first = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(first >= 0);
	CHECK_EQ(msgctl(first, IPC_RMID, NULL), 0);
	int last = -1;
	for (int i = 1; i < 65536; i++) {
		last = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
		CHECK(last >= 0 && last != first);
		CHECK_EQ(msgctl(last, IPC_RMID, NULL), 0);
	}
	CHECK_EQ(last % 32768, first % 32768);
	int again = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK_EQ(again, first);
	CHECK_EQ(msgctl(again, IPC_RMID, NULL), 0);
	put("ipc_ns: limits passed\n");
}

static void namespaces(void)
{
	key_t key = 0x17c0001;
	int outer = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(outer >= 0);
	int outer_shm = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(outer_shm >= 0);
	CHECK_EQ(write_str("/proc/sys/kernel/msgmax", "1000"), 0);
	mqd_t mq = mq_open("/ipc_ns_outer", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(mq != (mqd_t)-1);
	CHECK(file_has("/proc/sysvipc/msg", "  24903681 "));
	int outer_ns = open("/proc/self/ns/ipc", O_RDONLY);
	CHECK(outer_ns >= 0);

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(unshare(CLONE_NEWIPC), 0);
		/* Nothing of the outer namespace is visible. */
		CHECK_EQ(msgget(key, 0), -1);
		CHECK_EQ(errno, ENOENT);
		CHECK_EQ(msgctl(outer, IPC_STAT, &(struct msqid_ds){ 0 }), -1);
		CHECK_EQ(errno, EINVAL);
		CHECK_EQ(shmget(key, 0, 0), -1);
		CHECK_EQ(errno, ENOENT);
		CHECK_EQ(mq_open("/ipc_ns_outer", O_RDWR), -1);
		CHECK_EQ(errno, ENOENT);
		CHECK(!file_has("/proc/sysvipc/msg", "  24903681 "));
		/* Defaults, not the outer values. */
		CHECK_EQ(read_num("/proc/sys/kernel/msgmax"), 8192);
		/* Its own object with the same key. */
		int inner = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
		CHECK(inner >= 0);
		CHECK(file_has("/proc/sysvipc/msg", "  24903681 "));
		/* Back in the outer namespace: the outer queue again. */
		CHECK_EQ(setns(outer_ns, CLONE_NEWIPC), 0);
		CHECK_EQ(msgget(key, 0), outer);
		CHECK_EQ(read_num("/proc/sys/kernel/msgmax"), 1000);
		put("ipc_ns: inner namespace saw only its own objects\n");
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);

	/*
	 * A namespace left with objects of every kind: torn down by its last
	 * user, a segment still attached living on until its detach.
	 */
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(unshare(CLONE_NEWIPC), 0);
		int sem = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
		int msq = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
		int shm = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
		int shm2 = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
		CHECK(sem >= 0 && msq >= 0 && shm >= 0 && shm2 >= 0);
		struct sembuf up = { 0, 1, SEM_UNDO };
		CHECK_EQ(semop(sem, &up, 1), 0);
		static struct { long t; char x[8]; } m = { 3, "queued" };
		CHECK_EQ(msgsnd(msq, &m, 7, 0), 0);
		mqd_t q = mq_open("/ipc_ns_inner", O_CREAT | O_RDWR, 0600, NULL);
		CHECK(q != (mqd_t)-1);
		CHECK_EQ(mq_send(q, "left", 5, 1), 0);
		char *p = shmat(shm, NULL, 0);
		CHECK(p != (void *)-1);
		CHECK_EQ(setns(outer_ns, CLONE_NEWIPC), 0);
		/* The set's adjustment went with the move; the mapping works on. */
		strcpy(p + 4096, "mapped");
		CHECK(!strcmp(p + 4096, "mapped"));
		CHECK_EQ(shmdt(p), 0);
		put("ipc_ns: namespace torn down with objects of every kind\n");
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);

	/*
	 * A segment made in namespace A by a task that then moves with setns
	 * to namespace B, where shm_rmid_forced is on: the segment stays A's
	 * (an orphan there), and leaving B again by unshare, which settles the
	 * created segments in the namespace being left, touches nothing of B.
	 */
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		CHECK_EQ(unshare(CLONE_NEWIPC), 0);
		CHECK_EQ(write_str("/proc/sys/kernel/shm_rmid_forced", "1"), 0);
		int b_ns = open("/proc/self/ns/ipc", O_RDONLY);
		CHECK(b_ns >= 0);
		CHECK_EQ(unshare(CLONE_NEWIPC), 0);
		int a_ns = open("/proc/self/ns/ipc", O_RDONLY);
		CHECK(a_ns >= 0);
		int seg = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
		CHECK(seg >= 0);
		CHECK_EQ(setns(b_ns, CLONE_NEWIPC), 0);
		CHECK_EQ(unshare(CLONE_NEWIPC), 0);
		CHECK_EQ(setns(b_ns, CLONE_NEWIPC), 0);
		struct shm_info info;
		CHECK(shmctl(0, SHM_INFO, (struct shmid_ds *)&info) >= 0);
		CHECK_EQ(info.used_ids, 0);
		CHECK_EQ(info.shm_tot, 0);
		CHECK_EQ(setns(a_ns, CLONE_NEWIPC), 0);
		struct shmid_ds ds;
		CHECK_EQ(shmctl(seg, IPC_STAT, &ds), 0);
		CHECK_EQ(ds.shm_segsz, 4096);
		CHECK_EQ(shmctl(seg, IPC_RMID, NULL), 0);
		put("ipc_ns: segments stay in the namespace they were made in\n");
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(msgget(key, 0), outer);
	CHECK_EQ(write_str("/proc/sys/kernel/msgmax", "8192"), 0);
	CHECK_EQ(msgctl(outer, IPC_RMID, NULL), 0);
	CHECK_EQ(shmctl(outer_shm, IPC_RMID, NULL), 0);
	mq_close(mq);
	CHECK_EQ(mq_unlink("/ipc_ns_outer"), 0);
	close(outer_ns);
	put("ipc_ns: namespaces passed\n");
}

int main(void)
{
	mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY);
	limits();
	namespaces();
	put("ipc_ns: passed\n");
	return 0;
}
