/*
 * POSIX message queues from user space: priorities received highest first
 * and oldest first among equals, O_NONBLOCK on a full and an empty queue,
 * mq_timedreceive's deadline, size errors, a signal notification sent once
 * when a message reaches an empty queue, thread notification (the cookie on
 * a netlink socket, raw and through the C library's helper thread), a
 * receiver woken by a sender, deadlines already past and the real-time
 * clock set while a receiver waits, time-outs racing hand-overs, and the
 * queue files of a mounted "mqueue" file system ("QSIZE:").
 */
#include "uprog.h"
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#define NETLINK_GENERIC_PROTO 16
#define COOKIE_LEN 32

/*
 * The C library's mq_notify() opens its notification socket as
 * socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0), the routing protocol.
 * Any netlink socket carries the cookie just the same: where routing
 * netlink is not there, this program's socket() opens a generic one in
 * its place, so the library's own helper thread still runs the checks.
 */
static volatile int route_replaced;
int socket(int domain, int type, int protocol)
{
	long r = syscall(SYS_socket, domain, type, protocol);
	if (r < 0 && errno == EPROTONOSUPPORT && domain == AF_NETLINK && protocol == 0) {
		route_replaced = 1;
		r = syscall(SYS_socket, domain, type, NETLINK_GENERIC_PROTO);
	}
	return (int)r;
}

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

/*
 * The queue file's line must hold want. Another process reads it: closing
 * a descriptor in the registered process would end the registration.
 */
static void check_queue_file(const char *want)
{
	pid_t reader = fork();
	CHECK(reader >= 0);
	if (reader == 0) {
		char line[128];
		int fd = open("/dev/mqueue/ipc_mq_test", O_RDONLY);
		CHECK(fd >= 0);
		ssize_t n = read(fd, line, sizeof(line) - 1);
		CHECK(n > 0);
		line[n] = 0;
		put(line);
		CHECK(strstr(line, want) != NULL);
		_exit(0);
	}
	CHECK_EQ(wait_status(reader), 0);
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

	/* The queue file shows the registration. */
	check_queue_file("NOTIFY:0     SIGNO:10    NOTIFY_PID:");

	CHECK_EQ(mq_send(q, "first", 6, 1), 0);
	CHECK_EQ(mq_send(q, "second", 7, 1), 0);
	for (int i = 0; i < 100 && !got_sig; i++)
		usleep(1000);
	CHECK_EQ(got_sig, 1);
	CHECK_EQ(got_code, SI_MESGQ);

	check_queue_file("QSIZE:13         NOTIFY:0     SIGNO:0     NOTIFY_PID:0");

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

/* ---- thread notification: the cookie sent on a netlink socket ---- */

static unsigned char cookie[COOKIE_LEN];

static long raw_notify(mqd_t q, int notify, int signo, const void *u_cookie)
{
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_value.sival_ptr = (void *)u_cookie;
	return syscall(SYS_mq_notify, q, &ev);
}

static int nl_socket(void)
{
	int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC_PROTO);
	CHECK(s >= 0);
	return s;
}

/*
 * The next cookie on s, waiting up to ms: its last byte (1 woken, 2
 * removed) after checking the rest is the registered cookie; -1 when none
 * came.
 */
static int next_cookie(int s, int ms)
{
	struct pollfd p = { .fd = s, .events = POLLIN };
	if (poll(&p, 1, ms) == 0)
		return -1;
	unsigned char buf[2 * COOKIE_LEN];
	ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK_EQ(n, COOKIE_LEN);
	CHECK(!memcmp(buf, cookie, COOKIE_LEN - 1));
	return buf[COOKIE_LEN - 1];
}

static void send_and_drain(mqd_t q, int msgs)
{
	char buf[16];
	for (int i = 0; i < msgs; i++)
		CHECK_EQ(mq_send(q, "m", 1, 0), 0);
	for (int i = 0; i < msgs; i++)
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
}

/* A helper thread as the C library has one: blocked in recv when the message arrives. */
static void *cookie_reader(void *arg)
{
	static unsigned char got[COOKIE_LEN + 1];
	int s = *(int *)arg;
	ssize_t n = recv(s, got, sizeof(got), 0);
	return n == COOKIE_LEN ? got : NULL;
}

static void on_alarm(int sig)
{
	(void)sig;
}

struct delayed { int fd; int close_it; int last; };

/* After 100 ms: close the descriptor, or read one cookie from it. */
static void *delayed_action(void *arg)
{
	struct delayed *d = arg;
	usleep(100000);
	if (d->close_it)
		close(d->fd);
	else
		d->last = next_cookie(d->fd, 2000);
	return NULL;
}

/*
 * A registration on a socket whose receive buffer is full waits for room:
 * a signal ends the wait (EINTR, nothing registered), a reader making room
 * lets it in, and closing the socket's descriptor meanwhile gives EBADF.
 */
static void full_socket_waits(mqd_t q)
{
	int s = nl_socket();
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; /* no SA_RESTART */
	sigaction(SIGALRM, &sa, NULL);

	/* Removed cookies pile up unread until a registration has to wait. */
	struct itimerval arm = { .it_value = { 0, 100000 } }, disarm = { 0 };
	int queued = 0;
	long r;
	for (;;) {
		CHECK(queued < 5000);
		setitimer(ITIMER_REAL, &arm, NULL);
		errno = 0;
		r = raw_notify(q, SIGEV_THREAD, s, cookie);
		setitimer(ITIMER_REAL, &disarm, NULL);
		if (r == -1)
			break;
		CHECK_EQ(r, 0);
		CHECK_EQ(mq_notify(q, NULL), 0);
		queued++;
	}
	CHECK_EQ(errno, EINTR);
	CHECK(queued > 0);
	check_queue_file("NOTIFY:0     SIGNO:0     NOTIFY_PID:0");

	/* A reader takes one: the waiting registration goes in. */
	pthread_t t;
	struct delayed d = { s, 0, -1 };
	CHECK_EQ(pthread_create(&t, NULL, delayed_action, &d), 0);
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), 0);
	CHECK_EQ(pthread_join(t, NULL), 0);
	CHECK_EQ(d.last, 2);
	check_queue_file("NOTIFY:2     SIGNO:0     NOTIFY_PID:");
	CHECK_EQ(mq_notify(q, NULL), 0);

	/* Full again; the descriptor closed while waiting. */
	d = (struct delayed){ s, 1, -1 };
	CHECK_EQ(pthread_create(&t, NULL, delayed_action, &d), 0);
	errno = 0;
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), -1);
	CHECK_EQ(errno, EBADF);
	CHECK_EQ(pthread_join(t, NULL), 0);
	check_queue_file("NOTIFY:0     SIGNO:0     NOTIFY_PID:0");
	signal(SIGALRM, SIG_DFL);
}

static void thread_notify(void)
{
	mqd_t q = open_new(4, 16, 0);
	int s = nl_socket();
	for (int i = 0; i < COOKIE_LEN; i++)
		cookie[i] = (unsigned char)(0xa0 + i);

	/* Refused registrations: nothing is registered and nothing is left on the socket. */
	/* A socket of another family, where one is built. */
	int other_sock = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (other_sock < 0)
		other_sock = socket(AF_INET, SOCK_DGRAM, 0);
	int closed = dup(s);
	CHECK(closed >= 0);
	close(closed);
	long page = sysconf(_SC_PAGESIZE);
	char *two = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED);
	CHECK_EQ(munmap(two + page, page), 0);
	memcpy(two + page - 16, cookie, 16);
	struct { const char *name; mqd_t q; int notify, signo; const void *cookie; int err; } bad[] = {
		{ "closed descriptor", q, SIGEV_THREAD, closed, cookie, EBADF },
		{ "negative descriptor", q, SIGEV_THREAD, -1, cookie, EBADF },
		{ "queue as socket", q, SIGEV_THREAD, q, cookie, ENOTSOCK },
		{ "socket of another family", q, SIGEV_THREAD, other_sock, cookie, EINVAL },
		{ "unmapped cookie", q, SIGEV_THREAD, s, (void *)16, EFAULT },
		{ "cookie across the end of a mapping", q, SIGEV_THREAD, s, two + page - 16, EFAULT },
		{ "socket as queue", s, SIGEV_THREAD, s, cookie, EBADF },
		{ "unknown method", q, 3, s, cookie, EINVAL },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		if (bad[i].signo < 0 && bad[i].err == EINVAL)
			continue;
		errno = 0;
		long r = raw_notify(bad[i].q, bad[i].notify, bad[i].signo, bad[i].cookie);
		if (r != -1 || errno != bad[i].err) {
			put("ipc_mq: thread notify case failed: ");
			put(bad[i].name);
			say(" errno ", errno, "");
			_exit(1);
		}
	}
	munmap(two, page);
	if (other_sock >= 0)
		close(other_sock);
	CHECK_EQ(next_cookie(s, 0), -1);

	/* Registered: a second registration is refused and its cookie dropped. */
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), 0);
	errno = 0;
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), -1);
	CHECK_EQ(errno, EBUSY);
	check_queue_file("NOTIFY:2     SIGNO:0     NOTIFY_PID:");
	CHECK_EQ(next_cookie(s, 0), -1);

	/* The first message on the empty queue wakes a reader with the cookie, once. */
	pthread_t t;
	CHECK_EQ(pthread_create(&t, NULL, cookie_reader, &s), 0);
	usleep(50000);
	CHECK_EQ(mq_send(q, "first", 6, 1), 0);
	CHECK_EQ(mq_send(q, "second", 7, 1), 0);
	void *got;
	CHECK_EQ(pthread_join(t, &got), 0);
	CHECK(got != NULL);
	CHECK(!memcmp(got, cookie, COOKIE_LEN - 1));
	CHECK_EQ(((unsigned char *)got)[COOKIE_LEN - 1], 1);
	CHECK_EQ(next_cookie(s, 20), -1);
	check_queue_file("NOTIFY:0     SIGNO:0     NOTIFY_PID:0");

	/* Registered again on a queue holding messages: the next empty-to-one fires. */
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), 0);
	CHECK_EQ(mq_send(q, "third", 6, 1), 0);
	CHECK_EQ(next_cookie(s, 20), -1);
	char buf[16];
	for (int i = 0; i < 3; i++)
		CHECK(mq_receive(q, buf, sizeof(buf), NULL) > 0);
	send_and_drain(q, 1);
	CHECK_EQ(next_cookie(s, 2000), 1);

	/* Removal by mq_notify(NULL) and by closing a descriptor of the queue sends the removed cookie. */
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	CHECK_EQ(next_cookie(s, 2000), 2);
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), 0);
	mqd_t q2 = mq_open(qname, O_RDONLY);
	CHECK(q2 != (mqd_t)-1);
	mq_close(q2);
	CHECK_EQ(next_cookie(s, 2000), 2);
	send_and_drain(q, 1);
	CHECK_EQ(next_cookie(s, 20), -1);

	/* Another process closing the queue leaves the registration. */
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s, cookie), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		mq_close(q);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(next_cookie(s, 20), -1);
	CHECK_EQ(mq_notify(q, NULL), 0);
	CHECK_EQ(next_cookie(s, 2000), 2);

	/* The socket closed while registered: the registration still fires, into nothing. */
	int s2 = nl_socket();
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s2, cookie), 0);
	close(s2);
	send_and_drain(q, 1);
	check_queue_file("NOTIFY:0     SIGNO:0     NOTIFY_PID:0");
	s2 = nl_socket();
	CHECK_EQ(raw_notify(q, SIGEV_THREAD, s2, cookie), 0);
	close(s2);
	CHECK_EQ(mq_notify(q, NULL), 0);

	full_socket_waits(q);
	close(s);
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: thread notify passed\n");
}

/* ---- thread notification through the C library ---- */

static volatile int note_calls, note_value;

static void on_note(union sigval v)
{
	note_value = v.sival_int;
	__atomic_add_fetch(&note_calls, 1, __ATOMIC_SEQ_CST);
}

/* Waits up to 2 s for the notification function to have run calls times. */
static void wait_note_calls(int calls)
{
	for (int i = 0; i < 2000 && note_calls < calls; i++)
		usleep(1000);
	usleep(20000);
	CHECK_EQ(note_calls, calls);
}

static void libc_thread_notify(void)
{
	mqd_t q = open_new(4, 16, 0);
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_THREAD;
	ev.sigev_notify_function = on_note;
	ev.sigev_value.sival_int = 4242;
	CHECK_EQ(mq_notify(q, &ev), 0);
	if (route_replaced)
		put("ipc_mq: no routing netlink, the C library's helper listens on a generic netlink socket\n");
	/*
	 * The queue is taken: asked through the plain call, since the C
	 * library's own refusal path cancels its detached helper thread and may
	 * touch it after it has already exited and unmapped its stack.
	 */
	struct sigevent none;
	memset(&none, 0, sizeof(none));
	none.sigev_notify = SIGEV_NONE;
	errno = 0;
	CHECK_EQ(mq_notify(q, &none), -1);
	CHECK_EQ(errno, EBUSY);

	/* Runs once with the registered value, however many messages follow. */
	CHECK_EQ(mq_send(q, "a", 1, 0), 0);
	CHECK_EQ(mq_send(q, "b", 1, 0), 0);
	wait_note_calls(1);
	CHECK_EQ(note_value, 4242);
	char buf[16];
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);

	/* Registered again with another value. */
	ev.sigev_value.sival_int = 77;
	CHECK_EQ(mq_notify(q, &ev), 0);
	send_and_drain(q, 1);
	wait_note_calls(2);
	CHECK_EQ(note_value, 77);

	/* Removed by mq_notify(NULL) and by closing a descriptor: the function is not run. */
	CHECK_EQ(mq_notify(q, &ev), 0);
	CHECK_EQ(mq_notify(q, NULL), 0);
	send_and_drain(q, 1);
	CHECK_EQ(mq_notify(q, &ev), 0);
	mqd_t q2 = mq_open(qname, O_RDONLY);
	CHECK(q2 != (mqd_t)-1);
	mq_close(q2);
	send_and_drain(q, 1);
	wait_note_calls(2);
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: C library thread notify passed\n");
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

static int64_t now_ns(clockid_t clock)
{
	struct timespec t;
	clock_gettime(clock, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static struct timespec ts_of(int64_t ns)
{
	return (struct timespec){ .tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000 };
}

/*
 * Deadlines are absolute real time: one already past still returns a
 * queued message and times out at once on an empty or full queue; the
 * clock set forward past a waiter's deadline ends its wait, and set back
 * makes it wait the longer.
 */
static void deadlines(void)
{
	mqd_t q = open_new(1, 8, 0);
	char buf[8] = "x";
	struct timespec past = ts_of(now_ns(CLOCK_REALTIME) - 1000000000LL), zero = { 0, 0 };
	errno = 0;
	CHECK_EQ(mq_timedreceive(q, buf, sizeof(buf), NULL, &past), -1);
	CHECK_EQ(errno, ETIMEDOUT);
	CHECK_EQ(mq_send(q, buf, 1, 0), 0);
	errno = 0;
	CHECK_EQ(mq_timedsend(q, buf, 1, 0, &zero), -1);
	CHECK_EQ(errno, ETIMEDOUT);
	CHECK_EQ(mq_timedreceive(q, buf, sizeof(buf), NULL, &past), 1);
	CHECK_EQ(mq_timedsend(q, buf, 1, 0, &past), 0);
	CHECK_EQ(mq_timedreceive(q, buf, sizeof(buf), NULL, &zero), 1);

	static const struct { const char *name; int64_t deadline, shift, least_ms, most_ms; } sets[] = {
		{ "forward", 6000000000LL, 10000000000LL, 150, 3000 },
		{ "back", 300000000LL, -1000000000LL, 1100, 10000 },
	};
	for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		int64_t m0 = now_ns(CLOCK_MONOTONIC);
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			struct timespec d = ts_of(now_ns(CLOCK_REALTIME) + sets[i].deadline);
			errno = 0;
			ssize_t n = mq_timedreceive(q, buf, sizeof(buf), NULL, &d);
			_exit(n == -1 && errno == ETIMEDOUT ? 0 : 2);
		}
		usleep(150000);
		struct timespec t = ts_of(now_ns(CLOCK_REALTIME) + sets[i].shift);
		CHECK_EQ(clock_settime(CLOCK_REALTIME, &t), 0);
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		int64_t waited_ms = (now_ns(CLOCK_MONOTONIC) - m0) / 1000000;
		t = ts_of(now_ns(CLOCK_REALTIME) - sets[i].shift);
		CHECK_EQ(clock_settime(CLOCK_REALTIME, &t), 0);
		if (status != 0 || waited_ms < sets[i].least_ms || waited_ms > sets[i].most_ms) {
			put("ipc_mq: clock set ");
			put(sets[i].name);
			say(" while waiting: waited ms ", (long)waited_ms, "");
			say("  child status ", status, "");
			_exit(1);
		}
	}
	mq_close(q);
	mq_unlink(qname);
	put("ipc_mq: deadlines passed\n");
}

/*
 * Time-outs racing hand-overs: two senders and two receivers on a queue of
 * four, the receivers' deadlines from 5 us past to 55 us ahead, half the
 * sends with deadlines as short. Every message must arrive exactly once (a
 * time-out reported for a message already handed to the receiver loses it;
 * a sender told it timed out after a receiver queued its message sends it
 * twice), and no time-out may come before its deadline.
 */
#define RACE_SENDERS 2
#define RACE_MSGS 10000
struct race_tally {
	unsigned char seen[RACE_SENDERS][RACE_MSGS];
	long received, early, out_of_range;
};

static unsigned next_rand(unsigned *seed)
{
	*seed = *seed * 1103515245 + 12345;
	return *seed >> 8;
}

static void race_sender(mqd_t q, unsigned id)
{
	unsigned seed = 7 + id;
	for (uint32_t n = 0; n < RACE_MSGS;) {
		uint64_t v = ((uint64_t)id << 32) | n;
		int r;
		if (next_rand(&seed) & 1) {
			struct timespec d = ts_of(now_ns(CLOCK_REALTIME) + next_rand(&seed) % 50000);
			r = mq_timedsend(q, (const char *)&v, sizeof(v), next_rand(&seed) % 3, &d);
		} else {
			r = mq_send(q, (const char *)&v, sizeof(v), next_rand(&seed) % 3);
		}
		if (r == 0)
			n++;
		else if (errno != ETIMEDOUT)
			_exit(2);
	}
	_exit(0);
}

static void race_receiver(mqd_t q, struct race_tally *tally, unsigned id)
{
	unsigned seed = 101 + id;
	for (;;) {
		uint64_t v;
		int64_t deadline = now_ns(CLOCK_REALTIME) + (int64_t)(next_rand(&seed) % 60000) - 5000;
		struct timespec d = ts_of(deadline);
		ssize_t n = mq_timedreceive(q, (char *)&v, sizeof(v), NULL, &d);
		if (n == (ssize_t)sizeof(v)) {
			uint32_t from = (uint32_t)(v >> 32), seq = (uint32_t)v;
			if (from >= RACE_SENDERS || seq >= RACE_MSGS)
				__atomic_add_fetch(&tally->out_of_range, 1, __ATOMIC_RELAXED);
			else
				__atomic_add_fetch(&tally->seen[from][seq], 1, __ATOMIC_RELAXED);
			__atomic_add_fetch(&tally->received, 1, __ATOMIC_RELAXED);
		} else if (n == -1 && errno == ETIMEDOUT) {
			if (now_ns(CLOCK_REALTIME) < deadline)
				__atomic_add_fetch(&tally->early, 1, __ATOMIC_RELAXED);
		} else {
			_exit(2);
		}
	}
}

static void timeout_race(void)
{
	struct race_tally *tally = mmap(NULL, sizeof(*tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(tally != MAP_FAILED);
	mqd_t q = open_new(4, 8, 0);
	pid_t senders[RACE_SENDERS], receivers[2];
	for (unsigned i = 0; i < 2; i++) {
		receivers[i] = fork();
		CHECK(receivers[i] >= 0);
		if (receivers[i] == 0)
			race_receiver(q, tally, i);
	}
	for (unsigned i = 0; i < RACE_SENDERS; i++) {
		senders[i] = fork();
		CHECK(senders[i] >= 0);
		if (senders[i] == 0)
			race_sender(q, i);
	}
	int status;
	for (unsigned i = 0; i < RACE_SENDERS; i++) {
		CHECK_EQ(waitpid(senders[i], &status, 0), senders[i]);
		CHECK_EQ(status, 0);
	}
	/* The receivers take what is still queued. */
	int64_t until = now_ns(CLOCK_MONOTONIC) + 5000000000LL;
	while (__atomic_load_n(&tally->received, __ATOMIC_RELAXED) < RACE_SENDERS * RACE_MSGS &&
	       now_ns(CLOCK_MONOTONIC) < until)
		usleep(10000);
	for (unsigned i = 0; i < 2; i++) {
		kill(receivers[i], SIGKILL);
		CHECK_EQ(waitpid(receivers[i], &status, 0), receivers[i]);
		CHECK(WIFSIGNALED(status));
	}
	long lost = 0, twice = 0;
	for (unsigned s = 0; s < RACE_SENDERS; s++)
		for (unsigned n = 0; n < RACE_MSGS; n++) {
			lost += tally->seen[s][n] == 0;
			twice += tally->seen[s][n] > 1;
		}
	struct mq_attr a;
	CHECK_EQ(mq_getattr(q, &a), 0);
	if (lost || twice || tally->early || tally->out_of_range || a.mq_curmsgs) {
		say("ipc_mq: race: lost ", lost, "");
		say("  received twice ", twice, "");
		say("  timed out early ", tally->early, "");
		say("  out of range ", tally->out_of_range, "");
		say("  left queued ", a.mq_curmsgs, "");
		_exit(1);
	}
	mq_close(q);
	mq_unlink(qname);
	munmap(tally, sizeof(*tally));
	put("ipc_mq: time-out races passed\n");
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
	thread_notify();
	libc_thread_notify();
	handover();
	deadlines();
	timeout_race();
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
