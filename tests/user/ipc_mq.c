/*
 * POSIX message queues from user space: priorities received highest first
 * and oldest first among equals, O_NONBLOCK on a full and an empty queue,
 * mq_timedreceive's deadline, size errors, a signal notification sent once
 * when a message reaches an empty queue, a receiver woken by a sender, and
 * the queue files of a mounted "mqueue" file system ("QSIZE:").
 */
#include "uprog.h"
#include <fcntl.h>
#include <mqueue.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

static const char qname[] = "/ipc_mq_test";

static mqd_t open_new(long maxmsg, long msgsize, int flags)
{
	struct mq_attr attr = { .mq_maxmsg = maxmsg, .mq_msgsize = msgsize };
	mq_unlink(qname);
	mqd_t q = mq_open(qname, O_CREAT | O_EXCL | O_RDWR | flags, 0600, &attr);
	CHECK(q != (mqd_t)-1);
	return q;
}

static void priorities(void)
{
	mqd_t q = open_new(8, 64, 0);
	struct { unsigned prio; const char *text; } sent[] = { { 5, "five" }, { 9, "nine-a" }, { 9, "nine-b" },
							       { 1, "one" }, { 0, "zero" } };
	const char *order[] = { "nine-a", "nine-b", "five", "one", "zero" };
	unsigned prios[] = { 9, 9, 5, 1, 0 };
	for (unsigned i = 0; i < 5; i++)
		CHECK_EQ(mq_send(q, sent[i].text, strlen(sent[i].text) + 1, sent[i].prio), 0);
	struct mq_attr a;
	CHECK_EQ(mq_getattr(q, &a), 0);
	CHECK_EQ(a.mq_curmsgs, 5);
	CHECK_EQ(a.mq_maxmsg, 8);
	for (unsigned i = 0; i < 5; i++) {
		char buf[64];
		unsigned prio = 99;
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), &prio), (long)strlen(order[i]) + 1);
		CHECK(!strcmp(buf, order[i]));
		CHECK_EQ(prio, prios[i]);
	}
	errno = 0;
	CHECK_EQ(mq_send(q, "x", 1, 32768), -1);
	CHECK_EQ(errno, EINVAL);
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: priorities passed\n");
}

static void errors_and_timeouts(void)
{
	mqd_t q = open_new(2, 16, O_NONBLOCK);
	char buf[32];
	struct case_s { const char *name; int rc; int err; } cases[4];
	int n = 0;

	errno = 0;
	cases[n++] = (struct case_s){ "empty nonblocking receive", (int)mq_receive(q, buf, sizeof(buf), NULL), errno };
	CHECK_EQ(mq_send(q, "a", 1, 0), 0);
	CHECK_EQ(mq_send(q, "b", 1, 0), 0);
	errno = 0;
	cases[n++] = (struct case_s){ "full nonblocking send", mq_send(q, "c", 1, 0), errno };
	errno = 0;
	cases[n++] = (struct case_s){ "message above msgsize", mq_send(q, buf, 17, 0), errno };
	errno = 0;
	cases[n++] = (struct case_s){ "buffer below msgsize", (int)mq_receive(q, buf, 15, NULL), errno };
	const int want[] = { EAGAIN, EAGAIN, EMSGSIZE, EMSGSIZE };
	for (int i = 0; i < n; i++) {
		if (cases[i].rc != -1 || cases[i].err != want[i]) {
			put("ipc_mq: case failed: ");
			put(cases[i].name);
			say(" errno ", cases[i].err, "");
			_exit(1);
		}
	}

	/* Blocking again: the deadline passes. */
	struct mq_attr blocking = { .mq_flags = 0 }, old;
	CHECK_EQ(mq_setattr(q, &blocking, &old), 0);
	CHECK_EQ(old.mq_flags & O_NONBLOCK, O_NONBLOCK);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	struct timespec t0, t1, dl;
	clock_gettime(CLOCK_REALTIME, &t0);
	dl = t0;
	dl.tv_nsec += 200 * 1000 * 1000;
	if (dl.tv_nsec >= 1000000000) {
		dl.tv_sec++;
		dl.tv_nsec -= 1000000000;
	}
	errno = 0;
	CHECK_EQ(mq_timedreceive(q, buf, sizeof(buf), NULL, &dl), -1);
	CHECK_EQ(errno, ETIMEDOUT);
	clock_gettime(CLOCK_REALTIME, &t1);
	CHECK((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000 >= 190);
	struct timespec bad = { 0, -1 };
	CHECK_EQ(mq_timedreceive(q, buf, sizeof(buf), NULL, &bad), -1);
	CHECK_EQ(errno, EINVAL);
	mq_close(q);

	/* Open errors. */
	CHECK_EQ(mq_open(qname, O_CREAT | O_EXCL | O_RDWR, 0600, NULL), -1);
	CHECK_EQ(errno, EEXIST);
	CHECK_EQ(mq_open(qname, O_RDWR | O_WRONLY), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(mq_unlink(qname), 0);
	CHECK_EQ(mq_open(qname, O_RDWR), -1);
	CHECK_EQ(errno, ENOENT);
	struct mq_attr huge = { .mq_maxmsg = 11, .mq_msgsize = 16 };
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* Above msg_max without the capability. */
		if (setuid(65534))
			_exit(2);
		errno = 0;
		_exit(mq_open("/ipc_mq_user", O_CREAT | O_RDWR, 0600, &huge) == -1 && errno == EINVAL ? 0 : 3);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	/* Defaults: 10 messages of 8192 bytes. */
	q = mq_open(qname, O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	struct mq_attr a;
	CHECK_EQ(mq_getattr(q, &a), 0);
	CHECK_EQ(a.mq_maxmsg, 10);
	CHECK_EQ(a.mq_msgsize, 8192);
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: errors and time-outs passed\n");
}

static volatile sig_atomic_t got_sig, got_code;
static void on_usr1(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	(void)sig;
	got_sig++;
	got_code = si->si_code;
}

static void notify(void)
{
	mqd_t q = open_new(4, 16, 0);
	struct sigaction sa = { 0 };
	sa.sa_sigaction = on_usr1;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR1, &sa, NULL);
	struct sigevent ev = { 0 };
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR1;
	CHECK_EQ(mq_notify(q, &ev), 0);
	errno = 0;
	CHECK_EQ(mq_notify(q, &ev), -1);
	CHECK_EQ(errno, EBUSY);

	/*
	 * The queue file shows the registration. Another process reads it:
	 * closing a descriptor in the registered process would end it.
	 */
	char line[128];
	pid_t reader = fork();
	CHECK(reader >= 0);
	if (reader == 0) {
		int fd = open("/dev/mqueue/ipc_mq_test", O_RDONLY);
		CHECK(fd >= 0);
		ssize_t n = read(fd, line, sizeof(line) - 1);
		CHECK(n > 0);
		line[n] = 0;
		put(line);
		CHECK(strstr(line, "NOTIFY:0     SIGNO:10    NOTIFY_PID:") != NULL);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(reader, &status, 0), reader);
	CHECK_EQ(status, 0);

	CHECK_EQ(mq_send(q, "first", 6, 1), 0);
	CHECK_EQ(mq_send(q, "second", 7, 1), 0);
	for (int i = 0; i < 100 && !got_sig; i++)
		usleep(1000);
	CHECK_EQ(got_sig, 1);
	CHECK_EQ(got_code, SI_MESGQ);

	int fd = open("/dev/mqueue/ipc_mq_test", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, line, sizeof(line) - 1);
	CHECK(n > 0);
	line[n] = 0;
	close(fd);
	put(line);
	CHECK(!strncmp(line, "QSIZE:13         NOTIFY:0     SIGNO:0     NOTIFY_PID:0", 54));

	/* One-shot: emptied and refilled, nothing more is sent. */
	char buf[16];
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 6);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 7);
	CHECK_EQ(mq_send(q, "third", 6, 1), 0);
	usleep(20000);
	CHECK_EQ(got_sig, 1);

	/* Closing a descriptor removes the caller's registration. */
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 6);
	CHECK_EQ(mq_notify(q, &ev), 0);
	mqd_t q2 = mq_open(qname, O_RDONLY);
	CHECK(q2 != (mqd_t)-1);
	mq_close(q2);
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: notify passed\n");
}

static void handover(void)
{
	mqd_t q = open_new(1, 16, 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char buf[16];
		unsigned prio;
		ssize_t n = mq_receive(q, buf, sizeof(buf), &prio);
		_exit(n == 4 && prio == 7 && !strcmp(buf, "hop") ? 0 : 2);
	}
	usleep(100000);
	CHECK_EQ(mq_send(q, "hop", 4, 7), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);

	/* A sender waiting on a full queue is let in by a receive. */
	CHECK_EQ(mq_send(q, "one", 4, 0), 0);
	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(mq_send(q, "two", 4, 0) == 0 ? 0 : 2);
	usleep(100000);
	char buf[16];
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 4);
	CHECK(!strcmp(buf, "one"));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 4);
	CHECK(!strcmp(buf, "two"));
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: hand-over passed\n");
}

int main(void)
{
	mkdir("/dev/mqueue", 0755);
	if (mount("mqueue", "/dev/mqueue", "mqueue", 0, NULL) != 0 && errno != EBUSY) {
		say("ipc_mq: mount failed, errno ", errno, "");
		return 1;
	}
	priorities();
	errors_and_timeouts();
	notify();
	handover();
	/* Names appear and go in the mounted file system. */
	mqd_t q = mq_open("/listed", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	struct stat st;
	CHECK_EQ(stat("/dev/mqueue/listed", &st), 0);
	CHECK_EQ(st.st_size, 80);
	CHECK_EQ(unlink("/dev/mqueue/listed"), 0);
	CHECK_EQ(mq_unlink("/listed"), -1);
	CHECK_EQ(errno, ENOENT);
	mq_close(q);
	umount("/dev/mqueue");
	put("ipc_mq: passed\n");
	return 0;
}
