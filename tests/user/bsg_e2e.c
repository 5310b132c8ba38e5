/*
 * SCSI commands through a disk's bsg node (argv[1], /dev/bsg/tb0): version-4
 * headers sent with SG_IO and queued by write and collected by read, the
 * shared per-node command limit, a read cut short by a signal, the
 * refusals of bad headers and lengths, and without the raw-I/O right the
 * command filter (on SG_IO and on queued headers) and the transport
 * protocol. Prints "bsg_e2e: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#define SG_IO 0x2285
#define SG_GET_COMMAND_Q 0x2270
#define SG_SET_COMMAND_Q 0x2271
#define SG_GET_VERSION_NUM 0x2282

struct sg_io_v4 {
	int32_t guard;
	uint32_t protocol, subprotocol, request_len;
	uint64_t request, request_tag;
	uint32_t request_attr, request_priority, request_extra, max_response_len;
	uint64_t response;
	uint32_t dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
	uint64_t dout_xferp, din_xferp;
	uint32_t timeout, flags;
	uint64_t usr_ptr;
	uint32_t spare_in;
	uint32_t driver_status, transport_status, device_status, retry_delay, info, duration, response_len;
	int32_t din_resid, dout_resid;
	uint64_t generated_tag;
	uint32_t spare_out, padding;
};

static unsigned char inquiry[6] = { 0x12, 0, 0, 0, 36, 0 };
static unsigned char unknown[6] = { 0xc0 };

static void fill(struct sg_io_v4 *h, unsigned char *cdb, int cdb_len, void *din, unsigned int din_len,
		 void *sense, unsigned int sense_len, uint64_t tag)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request = (uintptr_t)cdb;
	h->request_len = (uint32_t)cdb_len;
	h->din_xferp = (uintptr_t)din;
	h->din_xfer_len = din_len;
	h->response = (uintptr_t)sense;
	h->max_response_len = sense_len;
	h->usr_ptr = tag;
}

static int sgio(int fd, struct sg_io_v4 *h) { return ioctl(fd, SG_IO, h) < 0 ? -errno : 0; }
static long wr(int fd, const void *p, size_t n) { long r = write(fd, p, n); return r < 0 ? -errno : r; }
static long rd(int fd, void *p, size_t n) { long r = read(fd, p, n); return r < 0 ? -errno : r; }

static void on_alarm(int sig) { (void)sig; }

static void drop_rawio(void)
{
	struct {
		uint32_t version;
		int pid;
	} hdr = { 0x20080522, 0 };
	struct {
		uint32_t effective, permitted, inheritable;
	} data[2];

	CHECK(syscall(SYS_capget, &hdr, data) == 0);
	data[0].effective &= ~(1U << 17); /* CAP_SYS_RAWIO */
	CHECK(syscall(SYS_capset, &hdr, data) == 0);
}

int main(int argc, char **argv)
{
	struct sg_io_v4 h, hs[4];
	unsigned char buf[4][64], sense[32];
	int v;

	if (argc != 2) {
		put("usage: bsg_e2e NODE\n");
		return 2;
	}
	CHECK_EQ((int)sizeof(struct sg_io_v4), 160);
	int fd = open(argv[1], O_RDWR);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0);
	CHECK_EQ(v, 30527);
	CHECK_EQ(ioctl(fd, 0x1234, 0) < 0 ? -errno : 0, -ENOTTY);

	/* SG_IO: INQUIRY, whole; an unknown command answers CHECK CONDITION with sense bytes. */
	memset(buf, 0, sizeof(buf));
	fill(&h, inquiry, 6, buf[0], 40, sense, sizeof(sense), 7);
	CHECK_EQ(sgio(fd, &h), 0);
	CHECK_EQ(h.device_status, 0);
	CHECK_EQ(h.info, 0);
	CHECK_EQ(h.din_resid, 4);
	CHECK_EQ(h.response_len, 0);
	CHECK_EQ(h.usr_ptr, 7);
	CHECK(!memcmp(buf[0] + 8, "VARNO   testblk RAM disk", 24));
	memset(sense, 0xee, sizeof(sense));
	fill(&h, unknown, 6, buf[0], 16, sense, 8, 0);
	CHECK_EQ(sgio(fd, &h), 0);
	CHECK_EQ(h.device_status, 2);
	CHECK_EQ(h.info, 1);
	CHECK_EQ(h.response_len, 8);
	CHECK_EQ(sense[0], 0x70);
	CHECK_EQ(sense[2], 0x05);
	CHECK_EQ(sense[8], 0xee);

	/* Bad headers: guard, protocol, subprotocol; both directions on a one-way queue. */
	static const struct {
		int32_t guard;
		uint32_t protocol, subprotocol, dout;
		int err;
	} bad[] = {
		{ 'S', 0, 0, 0, -EINVAL },
		{ 'Q', 1, 0, 0, -EINVAL },
		{ 'Q', 0, 1, 0, -EINVAL },
		{ 'Q', 0, 0, 16, -EOPNOTSUPP },
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		fill(&h, inquiry, 6, buf[0], 36, 0, 0, 0);
		h.guard = bad[i].guard;
		h.protocol = bad[i].protocol;
		h.subprotocol = bad[i].subprotocol;
		h.dout_xfer_len = bad[i].dout;
		h.dout_xferp = (uintptr_t)buf[1];
		CHECK_EQ(sgio(fd, &h), bad[i].err);
	}

	/* Queued: two headers in one write, both read back with their own answers. */
	fill(&hs[0], inquiry, 6, buf[0], 36, sense, sizeof(sense), 100);
	fill(&hs[1], unknown, 6, buf[1], 16, sense, sizeof(sense), 101);
	CHECK_EQ(wr(fd, hs, 100), -EINVAL);
	CHECK_EQ(wr(fd, hs, 2 * sizeof(h)), 2 * (long)sizeof(h));
	memset(hs, 0, sizeof(hs));
	CHECK_EQ(rd(fd, hs, 100), -EINVAL);
	CHECK_EQ(rd(fd, hs, 2 * sizeof(h)), 2 * (long)sizeof(h));
	int inq = hs[0].usr_ptr == 100 ? 0 : 1;
	CHECK_EQ(hs[inq].usr_ptr, 100);
	CHECK_EQ(hs[inq].device_status, 0);
	CHECK_EQ(hs[1 - inq].usr_ptr, 101);
	CHECK_EQ(hs[1 - inq].device_status, 2);
	CHECK_EQ(hs[1 - inq].info, 1);
	CHECK(!memcmp(buf[0] + 16, "testblk RAM disk", 16));

	/* Nothing done: a non-blocking read says so at once. */
	int nfd = open(argv[1], O_RDWR | O_NONBLOCK);
	CHECK(nfd >= 0);
	CHECK_EQ(rd(nfd, hs, sizeof(h)), -EAGAIN);

	/* The limit is the node's, shared by both opens; a full queue is a hard error. */
	v = 0;
	CHECK_EQ(ioctl(fd, SG_SET_COMMAND_Q, &v) < 0 ? -errno : 0, -EINVAL);
	v = 2;
	CHECK_EQ(ioctl(fd, SG_SET_COMMAND_Q, &v), 0);
	v = 0;
	CHECK_EQ(ioctl(nfd, SG_GET_COMMAND_Q, &v), 0);
	CHECK_EQ(v, 2);
	for (int i = 0; i < 3; i++)
		fill(&hs[i], inquiry, 6, buf[i], 36, 0, 0, 200 + i);
	CHECK_EQ(wr(nfd, hs, 3 * sizeof(h)), -EINVAL);
	struct pollfd p = { nfd, POLLIN | POLLOUT, 0 };
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK(p.revents & POLLIN);
	/* Both commands ended: nothing is queued, so there is room again. */
	memset(hs, 0, sizeof(hs));
	CHECK_EQ(rd(fd, hs, 2 * sizeof(h)), 2 * (long)sizeof(h));
	CHECK_EQ(hs[0].usr_ptr + hs[1].usr_ptr, 401);
	p.revents = 0;
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);
	v = 64;
	CHECK_EQ(ioctl(fd, SG_SET_COMMAND_Q, &v), 0);

	/* A bad header stops the write there: the one before it is queued. */
	fill(&hs[0], inquiry, 6, buf[0], 36, 0, 0, 300);
	fill(&hs[1], inquiry, 6, buf[1], 36, 0, 0, 301);
	hs[1].guard = 'X';
	CHECK_EQ(wr(fd, hs, 2 * sizeof(h)), -EINVAL);
	memset(hs, 0, sizeof(hs));
	CHECK_EQ(rd(fd, hs, sizeof(h)), (long)sizeof(h));
	CHECK_EQ(hs[0].usr_ptr, 300);

	/* A signal ends a blocking read's wait: the headers collected before it are the read's answer. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; /* no SA_RESTART: the read comes back */
	CHECK(sigaction(SIGALRM, &sa, 0) == 0);
	fill(&hs[0], inquiry, 6, buf[0], 36, 0, 0, 600);
	CHECK_EQ(wr(fd, hs, sizeof(h)), (long)sizeof(h));
	memset(hs, 0, sizeof(hs));
	alarm(1);
	CHECK_EQ(rd(fd, hs, 2 * sizeof(h)), (long)sizeof(h));
	CHECK_EQ(hs[0].usr_ptr, 600);
	alarm(1);
	CHECK_EQ(rd(fd, hs, sizeof(h)), -EINTR);

	/* Sense bytes that cannot be delivered fail the read, yet the header still tells how the command ended. */
	fill(&hs[0], unknown, 6, buf[0], 16, (void *)8, 8, 500);
	CHECK_EQ(wr(fd, hs, sizeof(h)), (long)sizeof(h));
	memset(hs, 0, sizeof(hs));
	CHECK_EQ(rd(fd, hs, sizeof(h)), -EFAULT);
	CHECK_EQ(hs[0].usr_ptr, 500);
	CHECK_EQ(hs[0].device_status, 2);
	CHECK_EQ(hs[0].info, 1);

	/* A command still queued is collected by the node's last close. */
	fill(&hs[0], inquiry, 6, buf[0], 36, 0, 0, 400);
	CHECK_EQ(wr(nfd, hs, sizeof(h)), (long)sizeof(h));
	close(nfd);

	/* Without the raw-I/O right: a transport request is refused, and opened for reading WRITE(10) is. */
	int rfd = open(argv[1], O_RDONLY);
	CHECK(rfd >= 0);
	drop_rawio();
	unsigned char write10[10] = { 0x2a }, read10[10] = { 0x28 };
	fill(&h, inquiry, 6, buf[0], 36, 0, 0, 0);
	h.subprotocol = 2;
	CHECK_EQ(sgio(fd, &h), -EPERM);
	fill(&h, read10, 10, buf[0], 0, sense, sizeof(sense), 0);
	CHECK_EQ(sgio(rfd, &h), 0);
	fill(&h, write10, 10, 0, 0, sense, sizeof(sense), 0);
	h.dout_xferp = (uintptr_t)buf[0];
	h.dout_xfer_len = 64;
	CHECK_EQ(sgio(rfd, &h), -EPERM);
	CHECK_EQ(sgio(fd, &h), 0);
	CHECK_EQ(h.device_status, 2);
	/* A command on neither list is refused to the writer too, by SG_IO and by write alike. */
	fill(&h, unknown, 6, buf[0], 16, sense, sizeof(sense), 0);
	CHECK_EQ(sgio(fd, &h), -EPERM);
	CHECK_EQ(wr(fd, &h, sizeof(h)), -EPERM);
	close(rfd);
	close(fd);
	put("bsg_e2e: ok\n");
	return 0;
}
