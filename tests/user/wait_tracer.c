/*
 * A tracer that is not the real parent collects its tracee's exit first; the
 * real parent hears of it afterwards and reaps it.
 *
 * In order: the tracer process sees the tracee's exit (without collecting
 * it), the real parent's no-hang wait sees nothing then, and once the tracer
 * has collected it the real parent reaps it with the same exit status.
 *
 * Tracer gone mid-collection: a waiter thread of the tracer's process has
 * claimed the tracee's exit and is writing the status into a page a
 * userfaultfd holds back, when the tracing thread itself exits (and
 * untraces the claimed zombie). Once the page arrives the waiter finishes:
 * it gets the exit, and the real parent still reaps the tracee.
 */
#include "uprog.h"
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>

#define PG 4096UL

struct uffd_msg_u {
	uint8_t event, r1;
	uint16_t r2;
	uint32_t r3;
	uint64_t flags, address, r4;
};
struct uffdio_api_u { uint64_t api, features, ioctls; };
struct uffdio_range_u { uint64_t start, len; };
struct uffdio_register_u { struct uffdio_range_u range; uint64_t mode, ioctls; };
struct uffdio_zeropage_u { struct uffdio_range_u range; uint64_t mode; int64_t zeropage; };
#define UFFDIO_API_C 0xc018aa3fUL
#define UFFDIO_REGISTER_C 0xc020aa00UL
#define UFFDIO_ZEROPAGE_C 0xc020aa04UL

static void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	nanosleep(&ts, 0);
}

/* A child that exits with code 7 once a byte arrives on fd. */
static pid_t exit_on_byte(int fd)
{
	pid_t p = fork();
	CHECK(p >= 0);
	if (p == 0) {
		char c;
		while (read(fd, &c, 1) < 0 && errno == EINTR)
			;
		_exit(7);
	}
	return p;
}

static void send_byte(int fd)
{
	CHECK_EQ(write(fd, "x", 1), 1);
}

static void get_byte(int fd)
{
	char c;
	long r;
	while ((r = read(fd, &c, 1)) < 0 && errno == EINTR)
		;
	CHECK_EQ(r, 1);
}

static void tracer_collects_first(void)
{
	int go[2], ready[2], dead[2], collect[2];
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(pipe(dead), 0);
	CHECK_EQ(pipe(collect), 0);
	pid_t p = exit_on_byte(go[0]);

	pid_t t = fork();
	CHECK(t >= 0);
	if (t == 0) {
		CHECK_EQ(ptrace(PTRACE_SEIZE, p, 0, 0), 0);
		send_byte(ready[1]);
		/* The exit is the tracer's to see first; looking leaves it in place. */
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		CHECK_EQ(waitid(P_PID, (id_t)p, &si, WEXITED | WNOWAIT), 0);
		CHECK_EQ(si.si_pid, p);
		CHECK_EQ(si.si_code, CLD_EXITED);
		CHECK_EQ(si.si_status, 7);
		send_byte(dead[1]);
		get_byte(collect[0]);
		int st = -1;
		CHECK_EQ(waitpid(p, &st, 0), p);
		CHECK_EQ(st, 7 << 8);
		_exit(0);
	}
	get_byte(ready[0]);
	send_byte(go[1]);
	get_byte(dead[0]);
	/* A zombie its tracer has not collected yet: nothing for the real parent. */
	int st = -1;
	CHECK_EQ(waitpid(p, &st, WNOHANG), 0);
	send_byte(collect[1]);
	CHECK_EQ(wait_status(t), 0);
	CHECK_EQ(wait_status(p), 7 << 8);
	put("wait_tracer: the tracer collects first, then the real parent reaps\n");
	int fds[] = { go[0], go[1], ready[0], ready[1], dead[0], dead[1], collect[0], collect[1] };
	for (unsigned i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
		close(fds[i]);
}

static pid_t tracee;
static int tracer_quit[2], tracer_ready[2];
static volatile int tracer_tid;

/* The tracing thread: seizes the tracee and exits when told to. */
static void *tracer_thread(void *arg)
{
	(void)arg;
	tracer_tid = (int)syscall(SYS_gettid);
	CHECK_EQ(ptrace(PTRACE_SEIZE, tracee, 0, 0), 0);
	send_byte(tracer_ready[1]);
	get_byte(tracer_quit[0]);
	return 0;
}

struct monitor {
	int uffd;
	char *area;
};

/*
 * The monitor: waits for the waiter's fault on the status page, has the
 * tracing thread exit and waits until it is gone, then lets the page in.
 */
static void *monitor_thread(void *arg)
{
	struct monitor *m = arg;
	struct uffd_msg_u msg;
	long r;
	while ((r = read(m->uffd, &msg, sizeof(msg))) < 0 && errno == EINTR)
		;
	CHECK_EQ(r, (long)sizeof(msg));
	CHECK_EQ(msg.event, 0x12);
	CHECK_EQ(msg.address & ~(PG - 1), (uintptr_t)m->area);
	send_byte(tracer_quit[1]);
	/* Gone once its id no longer names a thread: past its exit's untracing. */
	int i;
	for (i = 0; i < 2000 && syscall(SYS_tgkill, getpid(), tracer_tid, 0) == 0; i++)
		sleep_ms(5);
	CHECK(i < 2000);
	struct uffdio_zeropage_u zp = { { (uintptr_t)m->area, PG }, 0, 0 };
	CHECK_EQ(ioctl(m->uffd, UFFDIO_ZEROPAGE_C, &zp), 0);
	return 0;
}

static void tracer_exits_while_collecting(void)
{
	int go[2], ready[2];
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(ready), 0);
	tracee = exit_on_byte(go[0]);

	pid_t t = fork();
	CHECK(t >= 0);
	if (t == 0) {
		CHECK_EQ(pipe(tracer_quit), 0);
		CHECK_EQ(pipe(tracer_ready), 0);
		struct monitor m;
		m.uffd = (int)syscall(SYS_userfaultfd, 0);
		CHECK(m.uffd >= 0);
		struct uffdio_api_u api = { 0xAA, 0, 0 };
		CHECK_EQ(ioctl(m.uffd, UFFDIO_API_C, &api), 0);
		m.area = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(m.area != MAP_FAILED);
		struct uffdio_register_u reg = { { (uintptr_t)m.area, PG }, 1, 0 };
		CHECK_EQ(ioctl(m.uffd, UFFDIO_REGISTER_C, &reg), 0);

		pthread_t tr, mon;
		CHECK_EQ(pthread_create(&tr, 0, tracer_thread, 0), 0);
		CHECK_EQ(pthread_detach(tr), 0);
		get_byte(tracer_ready[0]);
		CHECK_EQ(pthread_create(&mon, 0, monitor_thread, &m), 0);
		send_byte(ready[1]);
		/* The tracee is the other thread's: this thread's wait covers its tracees too. */
		int *status = (int *)m.area;
		CHECK_EQ(wait4(tracee, status, 0, 0), tracee);
		CHECK_EQ(*status, 7 << 8);
		CHECK_EQ(pthread_join(mon, 0), 0);
		_exit(0);
	}
	get_byte(ready[0]);
	send_byte(go[1]);
	CHECK_EQ(wait_status(t), 0);
	/* Untraced by its tracer's exit, the tracee went back to its real parent. */
	CHECK_EQ(wait_status(tracee), 7 << 8);
	CHECK_EQ(waitpid(-1, 0, WNOHANG), -1);
	CHECK_EQ(errno, ECHILD);
	put("wait_tracer: a tracer exiting during the collection leaves the tracee to its parent\n");
	close(go[0]);
	close(go[1]);
	close(ready[0]);
	close(ready[1]);
}

int main(void)
{
	tracer_collects_first();
	tracer_exits_while_collecting();
	return 0;
}
