/*
 * /dev/xen/xenbus and /dev/xen/xenbus_backend against the simulated store:
 * requests written in pieces, the replies and watch events read back as a
 * byte stream, per-file transactions and watches, and what a program may
 * write that must be refused before it reaches the store.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/grant_table.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/mm_space.h>
#include <uapi/varno/poll.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/xen/page.h>
#include <asm/page.h>
#include <uapi/varno/xenbus_dev.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

std::string request(uint32_t type, const std::string &payload, uint32_t req_id = 0, uint32_t tx_id = 0,
		    uint32_t len_override = ~0u)
{
	struct xsd_sockmsg h = { type, req_id, tx_id,
				 len_override == ~0u ? (uint32_t)payload.size() : len_override };
	return std::string(reinterpret_cast<const char *>(&h), sizeof(h)) + payload;
}

struct Msg {
	struct xsd_sockmsg hdr;
	std::string body;
};

/* One open file of /dev/xen/xenbus, closed at the end of the test. */
class XenbusDev : public ::testing::Test {
protected:
	struct file filp = {};
	bool open_ = false;

	void SetUp() override
	{
		reset(true);
		host_log_reset();
		dsim = DevSim{};
		ASSERT_EQ(xen_xenbus_fops.open(nullptr, &filp), 0);
		open_ = true;
		filp.f_flags = O_NONBLOCK;
	}
	void TearDown() override
	{
		if (open_)
			close();
		EXPECT_TRUE(settle());
		EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
	}
	void close()
	{
		EXPECT_EQ(xen_xenbus_fops.release(nullptr, &filp), 0);
		open_ = false;
	}
	ssize_t write(const std::string &bytes)
	{
		return xen_xenbus_fops.write(&filp, bytes.data(), bytes.size(), nullptr);
	}
	/* Everything queued for the reader, as bytes. */
	std::string drain()
	{
		std::string all;
		char buf[97];
		for (;;) {
			ssize_t n = xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr);
			if (n == -EAGAIN)
				return all;
			EXPECT_GT(n, 0);
			if (n <= 0)
				return all;
			all.append(buf, (size_t)n);
		}
	}
	/* The queued messages, framed by their headers' lengths. */
	std::vector<Msg> messages()
	{
		std::string all = drain();
		std::vector<Msg> out;
		size_t at = 0;
		while (at + sizeof(struct xsd_sockmsg) <= all.size()) {
			Msg m;
			memcpy(&m.hdr, all.data() + at, sizeof(m.hdr));
			at += sizeof(m.hdr);
			EXPECT_LE(at + m.hdr.len, all.size());
			m.body = all.substr(at, m.hdr.len);
			at += m.hdr.len;
			out.push_back(m);
		}
		EXPECT_EQ(at, all.size());
		return out;
	}
	/* The store's watches on one path (other suites' watches stay registered). */
	std::vector<std::string> tokens_on(const std::string &path)
	{
		std::vector<std::string> t;
		for (const Store::Watch &w : store.watches)
			if (w.path == path)
				t.push_back(w.token);
		return t;
	}
	size_t sent(uint32_t type)
	{
		size_t n = 0;
		for (const Store::Request &r : store.requests)
			n += r.type == type;
		return n;
	}
};

TEST_F(XenbusDev, RequestWrittenByteByByteIsSentWhenCompleteAndAnswered)
{
	std::string req = request(XS_WRITE, std::string("data/x\0hello", 12), 77);
	size_t before = store.requests.size();
	for (size_t i = 0; i < req.size(); i++) {
		EXPECT_EQ(store.requests.size(), before) << "sent early, at byte " << i;
		ASSERT_EQ(write(req.substr(i, 1)), 1);
	}
	ASSERT_EQ(store.requests.size(), before + 1);
	EXPECT_EQ(store.requests.back().payload, std::string("data/x\0hello", 12));
	EXPECT_EQ(store.read("data/x"), "hello");

	std::vector<Msg> m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].hdr.type, (uint32_t)XS_WRITE);
	EXPECT_EQ(m[0].hdr.req_id, 77u);
	EXPECT_EQ(m[0].body, std::string("OK\0", 3));

	/* A read request answers the value; a store error comes back as an XS_ERROR message. */
	ASSERT_EQ(write(request(XS_READ, std::string("data/x\0", 7), 78)), 23);
	ASSERT_EQ(write(request(XS_READ, std::string("data/none\0", 10), 79)), 26);
	m = messages();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(m[0].hdr.type, (uint32_t)XS_READ);
	EXPECT_EQ(m[0].body, "hello");
	EXPECT_EQ(m[1].hdr.type, (uint32_t)XS_ERROR);
	EXPECT_EQ(m[1].hdr.req_id, 79u);
	EXPECT_EQ(m[1].body, std::string("ENOENT\0", 7));
}

/* Lengths a program may announce or write, and what the file does with them. */
TEST_F(XenbusDev, MessageLengthsBeyondTheBufferAreRefusedAndTheBufferEmptied)
{
	struct Case {
		const char *what;
		std::string bytes;
		ssize_t result;
		bool sent;
	};
	const std::string big(4080, 'v');
	const std::vector<Case> cases = {
		{ "4080 payload bytes fill the buffer", request(XS_WRITE, std::string("data/big\0", 9) + big.substr(9)),
		  4096, true },
		{ "a header announcing 4081 bytes", request(XS_WRITE, "", 0, 0, 4081), -E2BIG, false },
		{ "a header announcing 2^31 bytes", request(XS_WRITE, "", 0, 0, 0x80000000u), -E2BIG, false },
		{ "a header announcing 2^32-16 bytes", request(XS_WRITE, "", 0, 0, 0xfffffff0u), -E2BIG, false },
		{ "one write past the buffer", std::string(4097, 'x'), -EINVAL, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		size_t before = store.requests.size();
		EXPECT_EQ(write(c.bytes), c.result);
		EXPECT_EQ(store.requests.size(), before + (c.sent ? 1 : 0));
		drain();
		/* The buffer is empty again: the next whole request goes through on its own. */
		ASSERT_EQ(write(request(XS_READ, std::string("data\0", 5), 5)), 21);
		std::vector<Msg> m = messages();
		ASSERT_EQ(m.size(), 1u);
		EXPECT_EQ(m[0].hdr.req_id, 5u);
	}

	/* Room is counted against what was collected: a 10-byte start, then 4087 bytes. */
	ASSERT_EQ(write(std::string(10, '\0')), 10);
	EXPECT_EQ(write(std::string(4087, 'x')), -EINVAL);
	ASSERT_EQ(write(request(XS_READ, std::string("data\0", 5))), 21);
	EXPECT_EQ(messages().size(), 1u);
}

TEST_F(XenbusDev, FaultingCopiesReturnEfaultOrTheBytesCopied)
{
	std::string req = request(XS_WRITE, std::string("data/y\0z", 8));
	dsim.fault_at = req.data();
	dsim.fault_len = 1;
	size_t before = store.requests.size();
	EXPECT_EQ(write(req), -EFAULT);
	EXPECT_EQ(store.requests.size(), before);
	dsim = DevSim{};
	ASSERT_EQ(write(req), (ssize_t)req.size());

	/* Reading into a buffer whose fifth byte faults gives four bytes, then the rest. */
	char buf[64];
	dsim.fault_at = buf + 4;
	dsim.fault_len = 1;
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr), 4);
	dsim.fault_at = buf;
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr), -EFAULT);
	dsim = DevSim{};
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr), 16 + 3 - 4);
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, 0, nullptr), 0);
}

TEST_F(XenbusDev, PollAndNonBlockingReadFollowTheQueue)
{
	char buf[8];
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr), -EAGAIN);
	EXPECT_EQ(xen_xenbus_fops.poll(&filp, nullptr), 0u);
	ASSERT_EQ(write(request(XS_READ, std::string("data\0", 5))), 21);
	EXPECT_EQ(xen_xenbus_fops.poll(&filp, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	drain();
	EXPECT_EQ(xen_xenbus_fops.poll(&filp, nullptr), 0u);

	/* A blocking reader sleeps until the reply is queued. */
	filp.f_flags = 0;
	ASSERT_EQ(write(request(XS_READ, std::string("data\0", 5))), 21);
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr), 8);
	filp.f_flags = O_NONBLOCK;
	drain();

	/* A signal ends a blocking read of an empty queue with the wait's error. */
	filp.f_flags = 0;
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	EXPECT_EQ(xen_xenbus_fops.read(&filp, buf, sizeof(buf), nullptr), -ERESTARTSYS);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	filp.f_flags = O_NONBLOCK;
}

TEST_F(XenbusDev, TransactionsBelongToTheFileThatStartedThem)
{
	/* An id this file never started is refused, and nothing is sent. */
	size_t before = store.requests.size();
	EXPECT_EQ(write(request(XS_WRITE, std::string("data/t\0v", 8), 1, 42)), -ESRCH);
	EXPECT_EQ(store.requests.size(), before);

	ASSERT_EQ(write(request(XS_TRANSACTION_START, std::string("\0", 1), 2)), 17);
	std::vector<Msg> m = messages();
	ASSERT_EQ(m.size(), 1u);
	ASSERT_EQ(m[0].hdr.type, (uint32_t)XS_TRANSACTION_START);
	uint32_t id = (uint32_t)std::stoul(m[0].body);
	ASSERT_NE(id, 0u);

	ASSERT_EQ(write(request(XS_WRITE, std::string("data/t\0v", 8), 3, id)), 24);
	ASSERT_EQ(write(request(XS_TRANSACTION_END, std::string("T\0", 2), 4, id)), 18);
	m = messages();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(m[0].hdr.tx_id, id);
	EXPECT_EQ(m[1].hdr.type, (uint32_t)XS_TRANSACTION_END);
	EXPECT_EQ(store.read("data/t"), "v");
	/* Ended: the id is no longer this file's. */
	EXPECT_EQ(write(request(XS_WRITE, std::string("data/t\0w", 8), 5, id)), -ESRCH);

	/* A start the store refuses leaves nothing held. */
	store.inject.push_back(message(XS_ERROR, std::string("EAGAIN\0", 7)));
	ASSERT_EQ(write(request(XS_TRANSACTION_START, std::string("\0", 1), 6)), 17);
	m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].hdr.type, (uint32_t)XS_ERROR);
	EXPECT_EQ(write(request(XS_WRITE, std::string("data/t\0w", 8), 7, 0)), 24);
	drain();
}

TEST_F(XenbusDev, ClosingTheFileAbortsItsOpenTransactions)
{
	ASSERT_EQ(write(request(XS_TRANSACTION_START, std::string("\0", 1))), 17);
	std::vector<Msg> m = messages();
	ASSERT_EQ(m.size(), 1u);
	uint32_t id = (uint32_t)std::stoul(m[0].body);
	ASSERT_EQ(write(request(XS_WRITE, std::string("data/c\0v", 8), 0, id)), 24);
	drain();
	ASSERT_EQ(store.txns.count(id), 1u);

	close();
	ASSERT_TRUE(settle());
	EXPECT_EQ(store.txns.count(id), 0u);
	EXPECT_FALSE(store.exists("data/c"));
	const Store::Request &end = store.requests.back();
	EXPECT_EQ(end.type, (uint32_t)XS_TRANSACTION_END);
	EXPECT_EQ(end.tx_id, id);
	EXPECT_EQ(end.payload, std::string("F\0", 2));
}

/*
 * Only a transaction's own end ends it: a store answering another request
 * with an XS_TRANSACTION_END reply neither ends the file's transaction nor
 * lowers the count of open ones (a suspend waits for that count to be 0);
 * its end does, also when the store refuses the commit as a conflict.
 */
TEST_F(XenbusDev, OnlyATransactionsOwnEndEndsIt)
{
	const std::string end_reply = message(XS_TRANSACTION_END, std::string("OK\0", 3));

	/* Outside any transaction. */
	store.inject.push_back(end_reply);
	ASSERT_EQ(write(request(XS_READ, std::string("data\0", 5))), 21);
	std::vector<Msg> m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].hdr.type, (uint32_t)XS_TRANSACTION_END);
	/* An end of transaction 0 is no transaction's end either, whatever the store says. */
	store.inject.push_back(end_reply);
	ASSERT_EQ(write(request(XS_TRANSACTION_END, std::string("T\0", 2))), 18);
	drain();
	xs_suspend();
	xs_suspend_cancel();

	/* Inside one: the transaction stays the file's, and closing the file aborts it in the store. */
	ASSERT_EQ(write(request(XS_TRANSACTION_START, std::string("\0", 1))), 17);
	m = messages();
	ASSERT_EQ(m.size(), 1u);
	uint32_t id = (uint32_t)std::stoul(m[0].body);
	store.inject.push_back(end_reply);
	ASSERT_EQ(write(request(XS_WRITE, std::string("data/e\0v", 8), 0, id)), 24);
	drain();
	ASSERT_EQ(write(request(XS_WRITE, std::string("data/e\0w", 8), 0, id)), 24);
	drain();
	close();
	ASSERT_TRUE(settle());
	EXPECT_EQ(store.txns.count(id), 0u);
	EXPECT_FALSE(store.exists("data/e"));
	EXPECT_EQ(store.requests.back().type, (uint32_t)XS_TRANSACTION_END);
	EXPECT_EQ(store.requests.back().payload, std::string("F\0", 2));
	xs_suspend();
	xs_suspend_cancel();

	/*
	 * A commit the store refuses as a conflict ends the transaction there:
	 * it is no longer the file's, nor counted open while the file stays open.
	 */
	ASSERT_EQ(xen_xenbus_fops.open(nullptr, &filp), 0);
	open_ = true;
	ASSERT_EQ(write(request(XS_TRANSACTION_START, std::string("\0", 1))), 17);
	m = messages();
	ASSERT_EQ(m.size(), 1u);
	id = (uint32_t)std::stoul(m[0].body);
	store.conflicts = 1;
	ASSERT_EQ(write(request(XS_TRANSACTION_END, std::string("T\0", 2), 0, id)), 18);
	m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].body, std::string("EAGAIN\0", 7));
	EXPECT_EQ(store.txns.count(id), 0u);
	EXPECT_EQ(write(request(XS_WRITE, std::string("data/e\0x", 8), 0, id)), -ESRCH);
	xs_suspend();
	xs_suspend_cancel();
	size_t ends = sent(XS_TRANSACTION_END);
	close();
	ASSERT_TRUE(settle());
	EXPECT_EQ(sent(XS_TRANSACTION_END), ends);

	/* A store that hands out transaction 0: an end of "no transaction" does not end it either. */
	ASSERT_EQ(xen_xenbus_fops.open(nullptr, &filp), 0);
	open_ = true;
	store.inject.push_back(message(XS_TRANSACTION_START, std::string("0\0", 2)));
	ASSERT_EQ(write(request(XS_TRANSACTION_START, std::string("\0", 1))), 17);
	drain();
	store.inject.push_back(end_reply);
	ASSERT_EQ(write(request(XS_TRANSACTION_END, std::string("T\0", 2))), 18);
	drain();
	ends = sent(XS_TRANSACTION_END);
	close();
	ASSERT_TRUE(settle());
	EXPECT_EQ(sent(XS_TRANSACTION_END), ends + 1);
	xs_suspend();
	xs_suspend_cancel();
}

/* Watch requests whose strings do not both end inside the payload. */
TEST_F(XenbusDev, MalformedWatchRequestsAreRefused)
{
	struct Case {
		const char *what;
		uint32_t type;
		std::string payload;
	};
	const std::vector<Case> cases = {
		{ "empty", XS_WATCH, "" },
		{ "path without its NUL", XS_WATCH, "data" },
		{ "token without its NUL", XS_WATCH, std::string("data\0tok", 8) },
		{ "path only", XS_UNWATCH, std::string("data\0", 5) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		size_t before = store.requests.size();
		EXPECT_EQ(write(request(c.type, c.payload)), -EILSEQ);
		EXPECT_EQ(store.requests.size(), before);
		EXPECT_EQ(drain(), "");
	}
	/* Bytes after the announced length do not count as a terminator. */
	std::string req = request(XS_WATCH, std::string("data\0tok\0", 9), 0, 0, 8);
	EXPECT_EQ(write(req), -EILSEQ);
}

TEST_F(XenbusDev, WatchEventsReachTheProgramWithItsOwnToken)
{
	ASSERT_EQ(write(request(XS_WATCH, std::string("data/w\0mytok\0", 13), 9)), 29);
	ASSERT_TRUE(settle());
	std::vector<Msg> m = messages();
	/* The "OK" reply (req_id 0), then the daemon's first firing. */
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(m[0].hdr.type, (uint32_t)XS_WATCH);
	EXPECT_EQ(m[0].hdr.req_id, 0u);
	EXPECT_EQ(m[0].hdr.len, 3u);
	EXPECT_EQ(m[0].body, std::string("OK\0", 3));
	EXPECT_EQ(m[1].hdr.type, (uint32_t)XS_WATCH_EVENT);
	EXPECT_EQ(m[1].body, std::string("data/w\0mytok\0", 13));

	/* The store saw the watch's own token, never the program's. */
	ASSERT_EQ(tokens_on("data/w").size(), 1u);
	EXPECT_NE(tokens_on("data/w")[0], "mytok");
	const std::string store_token = tokens_on("data/w")[0];

	store.write("data/w/sub", "1");
	ASSERT_TRUE(settle());
	std::string raw = drain();
	EXPECT_EQ(raw.size(), 16 + strlen("data/w/sub") + strlen("mytok") + 2);
	EXPECT_EQ(raw.substr(16), std::string("data/w/sub\0mytok\0", 17));

	/* An event with more strings carries them after the token. */
	store.out += message(XS_WATCH_EVENT, std::string("data/w\0", 7) + store_token + '\0' +
					     std::string("x\0yz\0", 5));
	ASSERT_TRUE(settle());
	m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0].body, std::string("data/w\0mytok\0x\0yz\0", 18));

	/* Unwatching what the file does not hold is still "OK"; the real one is unregistered. */
	ASSERT_EQ(write(request(XS_UNWATCH, std::string("data/w\0other\0", 13))), 29);
	EXPECT_EQ(tokens_on("data/w").size(), 1u);
	ASSERT_EQ(write(request(XS_UNWATCH, std::string("data/w\0mytok\0", 13))), 29);
	EXPECT_TRUE(tokens_on("data/w").empty());
	m = messages();
	ASSERT_EQ(m.size(), 2u);
	for (const Msg &r : m) {
		EXPECT_EQ(r.hdr.type, (uint32_t)XS_UNWATCH);
		EXPECT_EQ(r.body, std::string("OK\0", 3));
	}
}

TEST_F(XenbusDev, ClosingTheFileRemovesItsWatchesAndUnreadReplies)
{
	ASSERT_EQ(write(request(XS_WATCH, std::string("data/r\0t\0", 9))), 25);
	ASSERT_EQ(write(request(XS_READ, std::string("data\0", 5))), 21);
	ASSERT_TRUE(settle());
	ASSERT_EQ(tokens_on("data/r").size(), 1u);
	close();
	ASSERT_TRUE(settle());
	EXPECT_TRUE(tokens_on("data/r").empty());
	EXPECT_EQ(sent(XS_UNWATCH), 1u);
	/* A later change reaches nobody (ASan sees no use of the freed file). */
	store.write("data/r", "1");
	EXPECT_TRUE(settle());
}

TEST(XenbusDevOpen, NoStoreIsEnoent)
{
	reset(true);
	int port = xen_store_evtchn;
	xen_store_evtchn = 0;
	struct file filp = {};
	EXPECT_EQ(xen_xenbus_fops.open(nullptr, &filp), -ENOENT);
	xen_store_evtchn = port;
}

class XenbusBackendDev : public ::testing::Test {
protected:
	struct file filp = {};
	void SetUp() override
	{
		reset(true);
		host_log_reset();
		grant_table_once();
		dsim = DevSim{};
	}
	void TearDown() override
	{
		dsim = DevSim{};
		xenstored_ready = 1;
		EXPECT_TRUE(settle());
		EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
		/* The next test binds its own store channel. */
		reset(true);
	}
	long ioctl(unsigned int cmd, unsigned long arg)
	{
		return xenbus_backend_fops.unlocked_ioctl(&filp, cmd, arg);
	}
};

TEST_F(XenbusBackendDev, EveryOperationNeedsTheAdministrator)
{
	dsim.admin = false;
	struct vm_area_struct vma = {};
	vma.vm_end = 4096;
	EXPECT_EQ(xenbus_backend_fops.open(nullptr, &filp), -EPERM);
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_EVTCHN, 0), -EPERM);
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_SETUP, 3), -EPERM);
	EXPECT_EQ(xenbus_backend_fops.mmap(&filp, &vma), -EPERM);
	dsim.admin = true;
	EXPECT_EQ(xenbus_backend_fops.open(nullptr, &filp), 0);
}

TEST_F(XenbusBackendDev, IoctlsAndTheStorePageMapping)
{
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_EVTCHN, 0), xen_store_evtchn);
	EXPECT_EQ(ioctl(0x4202, 0), -ENOTTY);
	EXPECT_EQ(ioctl(0, 0), -ENOTTY);
	int port = xen_store_evtchn;
	xen_store_evtchn = 0;
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_EVTCHN, 0), -ENODEV);
	xen_store_evtchn = port;

	struct Case {
		unsigned long size, pgoff;
		int result;
	};
	const Case cases[] = {
		{ 4096, 0, 0 }, { 100, 0, 0 }, { 8192, 0, -EINVAL }, { 4096, 1, -EINVAL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		struct vm_area_struct vma = {};
		vma.vm_start = 0x10000;
		vma.vm_end = 0x10000 + c.size;
		vma.vm_pgoff = c.pgoff;
		dsim.remapped_size = 0;
		EXPECT_EQ(xenbus_backend_fops.mmap(&filp, &vma), c.result);
		if (c.result == 0) {
			EXPECT_EQ(dsim.remapped_pfn, virt_to_pfn(xen_store_interface));
			EXPECT_EQ(dsim.remapped_size, c.size);
		}
	}
	struct vm_area_struct vma = {};
	vma.vm_end = 4096;
	dsim.remap_refused = true;
	EXPECT_EQ(xenbus_backend_fops.mmap(&filp, &vma), -EAGAIN);
}

TEST_F(XenbusBackendDev, HandingTheStoreToAnotherDomain)
{
	/* A store that already answered stays where it is, and keeps working. */
	int old_port = xen_store_evtchn;
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_SETUP, 3), -EEXIST);
	EXPECT_EQ(xen_store_evtchn, old_port);
	EXPECT_EQ(xenbus_write(XBT_NIL, "data", "a", "1"), 0);

	/* The allocation failing cancels the quiescing. */
	xenstored_ready = 0;
	hv.fail_evtchn[EVTCHNOP_alloc_unbound] = -ENOSPC;
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_SETUP, 3), -ENOSPC);
	hv.fail_evtchn.clear();
	EXPECT_EQ(xen_store_evtchn, old_port);
	EXPECT_EQ(xenbus_write(XBT_NIL, "data", "a", "2"), 0);

	/* Only the low 16 bits name the domain (the reply above marked the store ready again). */
	xenstored_ready = 0;
	long port = ioctl(IOCTL_XENBUS_BACKEND_SETUP, 0x50003);
	ASSERT_GT(port, 0);
	EXPECT_EQ(xen_store_evtchn, port);
	EXPECT_EQ(hv.ports[(size_t)port].kind, Port::UNBOUND);
	EXPECT_EQ(hv.ports[(size_t)port].remote_dom, 3);
	/* The store page, writable, for that domain, through the store's reserved reference. */
	struct grant_entry_v1 *e = static_cast<struct grant_entry_v1 *>(__va(grant_area_phys())) + 1;
	EXPECT_EQ(e->domid, 3);
	EXPECT_EQ(e->flags, GTF_permit_access);
	/* (A version-1 entry keeps 32 bits of the frame; the simulated store page lies outside guest RAM.) */
	EXPECT_EQ(e->frame, (uint32_t)pfn_to_gfn(virt_to_pfn(xen_store_interface)));
	*e = {};
	EXPECT_EQ(ioctl(IOCTL_XENBUS_BACKEND_EVTCHN, 0), port);
}

} // namespace
