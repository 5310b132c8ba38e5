/*
 * System V IPC under a security module of the test's own
 * (tests/kernel/ipc_security_ktest.cpp): while this process is named
 * "lsm-refuse" the module refuses, with ENOKEY, the one check its key
 * names (KEY | kind | check) and the calls without an object. Each case
 * makes the call under refusal and checks its error, then that the call
 * left nothing behind (no object made, no message queued, no attach held,
 * an object it could not remove still there).
 */
#include "uprog.h"
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>

#ifndef MSG_COPY
#define MSG_COPY 040000
#endif

#define KEY 0x4c534d00
enum { ALLOC = 1, ASSOCIATE = 2, PERMISSION = 3, OPERATION = 4, CONTROL = 5, RECEIVE = 6 };
enum { SEM = 0x10, MSG = 0x20, SHM = 0x30 };

static void named(const char *name)
{
	CHECK_EQ(prctl(PR_SET_NAME, name, 0, 0, 0), 0);
}

/* -errno of a call made under the given name, or its result. */
#define AS(name, call)                                                  \
	({                                                              \
		named(name);                                            \
		errno = 0;                                              \
		long __r = (long)(call);                                \
		int __e = errno;                                        \
		named("ipc_lsm");                                       \
		__r == -1 ? -(long)__e : __r;                           \
	})
#define REFUSED(call) AS("lsm-refuse", call)

union semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
	struct seminfo *info;
};

static void semaphores(void)
{
	struct semid_ds ds;
	struct seminfo info;
	unsigned short vals[1];
	struct sembuf up = { 0, 1, IPC_NOWAIT };

	CHECK_EQ(REFUSED(semget(KEY | SEM | ALLOC, 1, IPC_CREAT | 0600)), -ENOKEY);
	CHECK_EQ(semget(KEY | SEM | ALLOC, 1, 0), -1);
	CHECK_EQ(errno, ENOENT);

	int id = semget(KEY | SEM | ASSOCIATE, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(semget(KEY | SEM | ASSOCIATE, 1, 0)), -ENOKEY);
	CHECK_EQ(REFUSED(semget(KEY | SEM | ASSOCIATE, 1, IPC_CREAT | 0600)), -ENOKEY);
	CHECK_EQ(semget(KEY | SEM | ASSOCIATE, 1, 0), id);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);

	/* The permission check's refusal reads as a permission refusal. */
	id = semget(KEY | SEM | PERMISSION, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(semop(id, &up, 1)), -EACCES);
	CHECK_EQ(REFUSED(semctl(id, 0, GETVAL)), -EACCES);
	CHECK_EQ(REFUSED(semctl(id, 0, IPC_STAT, (union semun){ .buf = &ds })), -EACCES);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);

	id = semget(KEY | SEM | OPERATION, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(semop(id, &up, 1)), -ENOKEY);
	CHECK_EQ(semctl(id, 0, GETVAL), 0);
	CHECK_EQ(semop(id, &up, 1), 0);
	CHECK_EQ(semctl(id, 0, GETVAL), 1);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);

	id = semget(KEY | SEM | CONTROL, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(semctl(id, 0, IPC_STAT, (union semun){ .buf = &ds })), -ENOKEY);
	CHECK_EQ(REFUSED(semctl(id, 0, GETALL, (union semun){ .array = vals })), -ENOKEY);
	CHECK_EQ(REFUSED(semctl(id, 0, GETVAL)), -ENOKEY);
	/* Setting one value reads any refusal as a permission refusal. */
	CHECK_EQ(REFUSED(semctl(id, 0, SETVAL, (union semun){ .val = 3 })), -EACCES);
	CHECK_EQ(REFUSED(semctl(id, 0, IPC_RMID)), -ENOKEY);
	CHECK_EQ(REFUSED(semctl(0, 0, IPC_INFO, (union semun){ .info = &info })), -ENOKEY);
	CHECK_EQ(semctl(id, 0, GETVAL), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	put("ipc_lsm: semaphores passed\n");
}

struct msgbuf_s {
	long mtype;
	char mtext[16];
};

static long queued(int id)
{
	struct msqid_ds ds;
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	return (long)ds.msg_qnum;
}

/* A receiver named "lsm-refuse" asleep on the queue: the module hides every message from it. */
static void hidden_from_a_sleeper(int id)
{
	struct msgbuf_s m = { 1, "late" };
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		named("lsm-refuse");
		msgrcv(id, &m, sizeof(m.mtext), 0, 0);
		_exit(9);
	}
	/* Wait until it sleeps in the receive. */
	char path[64], stat[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (int i = 0; i < 100000; i++) {
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		ssize_t n = read(fd, stat, sizeof(stat) - 1);
		close(fd);
		CHECK(n > 0);
		stat[n] = '\0';
		char *state = strrchr(stat, ')');
		if (state && state[2] == 'S' && strstr(stat, "(lsm-refuse)"))
			break;
		sched_yield();
	}
	long before = queued(id);
	CHECK_EQ(msgsnd(id, &m, 5, IPC_NOWAIT), 0);
	/* Not handed over: it waits in the queue. */
	CHECK_EQ(queued(id), before + 1);
	CHECK_EQ(kill(pid, SIGKILL), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

static void message_queues(void)
{
	struct msgbuf_s m = { 5, "hello" };
	struct msqid_ds ds;
	struct msginfo info;

	CHECK_EQ(REFUSED(msgget(KEY | MSG | ALLOC, IPC_CREAT | 0600)), -ENOKEY);
	CHECK_EQ(msgget(KEY | MSG | ALLOC, 0), -1);
	CHECK_EQ(errno, ENOENT);

	int id = msgget(KEY | MSG | ASSOCIATE, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(msgget(KEY | MSG | ASSOCIATE, 0)), -ENOKEY);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);

	id = msgget(KEY | MSG | PERMISSION, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(msgsnd(id, &m, 6, IPC_NOWAIT)), -EACCES);
	CHECK_EQ(msgsnd(id, &m, 6, IPC_NOWAIT), 0);
	CHECK_EQ(REFUSED(msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT)), -EACCES);
	CHECK_EQ(queued(id), 1);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);

	/* A refused send queues nothing; nor does a message the module gives no blob. */
	id = msgget(KEY | MSG | OPERATION, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(msgsnd(id, &m, 6, IPC_NOWAIT)), -ENOKEY);
	CHECK_EQ(AS("lsm-refuse-msg", msgsnd(id, &m, 6, IPC_NOWAIT)), -ENOKEY);
	CHECK_EQ(queued(id), 0);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);

	/* A message the receiver may not have is passed over, also by position. */
	id = msgget(KEY | MSG | RECEIVE, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(msgsnd(id, &m, 6, IPC_NOWAIT), 0);
	CHECK_EQ(REFUSED(msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT)), -ENOMSG);
	CHECK_EQ(REFUSED(msgrcv(id, &m, sizeof(m.mtext), 0, MSG_COPY | IPC_NOWAIT)), -ENOMSG);
	CHECK_EQ(queued(id), 1);
	hidden_from_a_sleeper(id);
	CHECK_EQ(queued(id), 2);
	CHECK_EQ(msgrcv(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT), 6);
	CHECK(!strcmp(m.mtext, "hello"));
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);

	/* Queued messages go with their queue. */
	id = msgget(KEY | MSG | CONTROL, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(msgsnd(id, &m, 6, IPC_NOWAIT), 0);
	CHECK_EQ(REFUSED(msgctl(id, IPC_STAT, &ds)), -ENOKEY);
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(REFUSED(msgctl(id, IPC_SET, &ds)), -ENOKEY);
	CHECK_EQ(REFUSED(msgctl(id, IPC_RMID, NULL)), -ENOKEY);
	CHECK_EQ(REFUSED(msgctl(0, MSG_INFO, (struct msqid_ds *)&info)), -ENOKEY);
	CHECK_EQ(queued(id), 1);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
	put("ipc_lsm: message queues passed\n");
}

static long attached(int id)
{
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	return (long)ds.shm_nattch;
}

static void shared_memory(void)
{
	struct shmid_ds ds;
	struct shminfo info;

	CHECK_EQ(REFUSED(shmget(KEY | SHM | ALLOC, 4096, IPC_CREAT | 0600)), -ENOKEY);
	CHECK_EQ(shmget(KEY | SHM | ALLOC, 4096, 0), -1);
	CHECK_EQ(errno, ENOENT);

	int id = shmget(KEY | SHM | ASSOCIATE, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(shmget(KEY | SHM | ASSOCIATE, 4096, 0)), -ENOKEY);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);

	id = shmget(KEY | SHM | PERMISSION, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(shmat(id, NULL, 0)), -EACCES);
	CHECK_EQ(attached(id), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);

	/* Refused by the attach check or by the mapping check: no attach stays counted. */
	id = shmget(KEY | SHM | OPERATION, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(shmat(id, NULL, 0)), -ENOKEY);
	CHECK_EQ(AS("lsm-refuse-map", shmat(id, NULL, 0)), -ENOKEY);
	CHECK_EQ(attached(id), 0);
	char *p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	p[0] = 1;
	CHECK_EQ(attached(id), 1);
	CHECK_EQ(shmdt(p), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);

	id = shmget(KEY | SHM | CONTROL, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(REFUSED(shmctl(id, IPC_STAT, &ds)), -ENOKEY);
	CHECK_EQ(REFUSED(shmctl(id, SHM_LOCK, NULL)), -ENOKEY);
	CHECK_EQ(REFUSED(shmctl(id, IPC_RMID, NULL)), -ENOKEY);
	CHECK_EQ(REFUSED(shmctl(0, IPC_INFO, (struct shmid_ds *)&info)), -ENOKEY);
	CHECK_EQ(REFUSED(shmctl(0, SHM_INFO, (struct shmid_ds *)&info)), -ENOKEY);
	CHECK_EQ(attached(id), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	put("ipc_lsm: shared memory passed\n");
}

int main(void)
{
	struct stat sb;
	int mounted = 0;
	if (stat("/proc/self/stat", &sb) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	named("ipc_lsm");
	semaphores();
	message_queues();
	shared_memory();
	if (mounted)
		umount2("/proc", MNT_DETACH);
	put("ipc_lsm: passed\n");
	return 0;
}
