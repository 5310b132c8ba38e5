/*
 * The xenstore client against the simulated store daemon: store calls,
 * error names, transactions, watches, and what a store outside the guest's
 * trust can send back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/xen/events.h>
#include <asm/paravirt_types.h>
#include "../../../drivers/xen/xenbus/xenbus.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

std::string take(void *p, unsigned int len)
{
	std::string s(static_cast<char *>(p), len);
	kfree(p);
	return s;
}

std::string read_str(const char *dir, const char *node, int *err = nullptr)
{
	unsigned int len = 0;
	void *p = xenbus_read(XBT_NIL, dir, node, &len);
	if (IS_ERR(p)) {
		if (err)
			*err = (int)PTR_ERR(p);
		return "<error>";
	}
	if (err)
		*err = 0;
	return take(p, len);
}

class Xenstore : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset(true);
		host_log_reset();
	}
	void TearDown() override
	{
		EXPECT_TRUE(settle());
		EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
	}
};

TEST_F(Xenstore, WriteReadDirectoryMkdirRemove)
{
	ASSERT_EQ(xenbus_write(XBT_NIL, "device/vfb", "", "abc"), 0);
	/* The path, its NUL, and exactly the value's bytes. */
	const Store::Request &w = store.requests.back();
	EXPECT_EQ(w.type, (uint32_t)XS_WRITE);
	EXPECT_EQ(w.payload, std::string("device/vfb\0abc", 14));
	EXPECT_EQ(store.read("device/vfb"), "abc");

	EXPECT_EQ(read_str("device", "vfb"), "abc");
	ASSERT_EQ(xenbus_printf(XBT_NIL, "device/vif/0", "state", "%d", 4), 0);
	ASSERT_EQ(xenbus_mkdir(XBT_NIL, "device/vif", "1"), 0);

	unsigned int n = 0;
	char **dir = xenbus_directory(XBT_NIL, "device", "vif", &n);
	ASSERT_FALSE(IS_ERR(dir));
	ASSERT_EQ(n, 2u);
	EXPECT_STREQ(dir[0], "0");
	EXPECT_STREQ(dir[1], "1");
	kfree(dir);

	EXPECT_EQ(xenbus_exists(XBT_NIL, "device/vif", "0"), 1);
	int state = 0;
	EXPECT_EQ(xenbus_scanf(XBT_NIL, "device/vif/0", "state", "%d", &state), 1);
	EXPECT_EQ(state, 4);
	EXPECT_EQ(xenbus_scanf(XBT_NIL, "device", "vfb", "%d", &state), -ERANGE);

	EXPECT_EQ(xenbus_rm(XBT_NIL, "device", "vif"), 0);
	EXPECT_EQ(xenbus_exists(XBT_NIL, "device/vif", "0"), 0);
	EXPECT_FALSE(store.exists("device/vif/1"));
}

TEST_F(Xenstore, GatherFillsEachResultAndStopsAtTheFirstFailure)
{
	store.write("backend/vbd/7/0/frontend-id", "7");
	store.write("backend/vbd/7/0/frontend", "device/vbd/0");
	int id = -1;
	char *path = nullptr;
	ASSERT_EQ(xenbus_gather(XBT_NIL, "backend/vbd/7/0", "frontend-id", "%i", &id, "frontend",
				nullptr, &path, nullptr),
		  0);
	EXPECT_EQ(id, 7);
	EXPECT_STREQ(path, "device/vbd/0");
	kfree(path);
	EXPECT_EQ(xenbus_gather(XBT_NIL, "backend/vbd/7/0", "frontend-id", "%i", &id, "missing",
				"%d", &id, nullptr),
		  -ENOENT);
}

TEST_F(Xenstore, StoreRefusalsComeBackAsTheirErrorNumbers)
{
	/* Bad paths, missing nodes, permissions and quotas, as the daemon names them. */
	store.read_only.insert("control/shutdown");
	store.max_value = 8;
	int err;
	read_str("bad//path", "", &err);
	EXPECT_EQ(err, -EINVAL);
	read_str("device", "nothing", &err);
	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(xenbus_write(XBT_NIL, "data", "bad path!", "1"), -EINVAL);
	EXPECT_EQ(xenbus_write(XBT_NIL, "control", "shutdown", "poweroff"), -EACCES);
	EXPECT_EQ(xenbus_write(XBT_NIL, "data", "big", "123456789"), -ENOSPC);
	store.max_nodes = store.nodes.size();
	EXPECT_EQ(xenbus_write(XBT_NIL, "data", "new", "1"), -ENOSPC);
}

TEST_F(Xenstore, EveryErrorNameMapsToItsNumber)
{
	const struct { const char *name; int err; } table[] = {
		{ "EINVAL", -EINVAL }, { "EACCES", -EACCES }, { "EEXIST", -EEXIST },
		{ "EISDIR", -EISDIR }, { "ENOENT", -ENOENT }, { "ENOMEM", -ENOMEM },
		{ "ENOSPC", -ENOSPC }, { "EIO", -EIO }, { "ENOTEMPTY", -ENOTEMPTY },
		{ "ENOSYS", -ENOSYS }, { "EROFS", -EROFS }, { "EBUSY", -EBUSY },
		{ "EAGAIN", -EAGAIN }, { "EISCONN", -EISCONN },
	};
	for (const auto &row : table) {
		store.inject.push_back(message(XS_ERROR, std::string(row.name) + '\0'));
		int err;
		read_str("x", "", &err);
		EXPECT_EQ(err, row.err) << row.name;
	}
	store.inject.push_back(message(XS_ERROR, std::string("EWHATEVER") + '\0'));
	int err;
	read_str("x", "", &err);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(host_log_texts().back(), "xenbus: xen store gave: unknown error EWHATEVER");
}

TEST_F(Xenstore, TransactionsCommitAbortAndReportConflicts)
{
	struct xenbus_transaction t;
	ASSERT_EQ(xenbus_transaction_start(&t), 0);
	EXPECT_NE(t.id, 0u);
	ASSERT_EQ(xenbus_write(t, "device/vif/0", "ring-ref", "8"), 0);
	EXPECT_FALSE(store.exists("device/vif/0/ring-ref"));
	EXPECT_EQ(store.requests.back().tx_id, t.id);
	ASSERT_EQ(xenbus_transaction_end(t, 0), 0);
	EXPECT_EQ(store.read("device/vif/0/ring-ref"), "8");

	/* A change by someone else in between: the commit answers EAGAIN. */
	ASSERT_EQ(xenbus_transaction_start(&t), 0);
	ASSERT_EQ(xenbus_write(t, "device/vif/0", "ring-ref", "9"), 0);
	store.write("device/vif/0/other", "x");
	EXPECT_EQ(xenbus_transaction_end(t, 0), -EAGAIN);
	EXPECT_EQ(store.read("device/vif/0/ring-ref"), "8");

	/* Abort sends "F" and its NUL, and still closes the transaction on an error. */
	ASSERT_EQ(xenbus_transaction_start(&t), 0);
	store.inject.push_back(message(XS_ERROR, std::string("EIO") + '\0'));
	EXPECT_EQ(xenbus_transaction_end(t, 1), -EIO);
	EXPECT_EQ(store.requests.back().payload, std::string("F\0", 2));
	/* No transaction is left open: a suspend would not wait. */
	xs_suspend();
	xs_suspend_cancel();
}

struct Seen {
	struct xenbus_watch watch;
	std::vector<std::pair<std::string, std::string>> events;
};

void seen_cb(struct xenbus_watch *w, const char **vec, unsigned int len)
{
	Seen *s = reinterpret_cast<Seen *>(w);
	ASSERT_GE(len, 2u);
	s->events.push_back({ vec[XS_WATCH_PATH], vec[XS_WATCH_TOKEN] });
}

TEST_F(Xenstore, WatchesDeliverEventsUntilUnregistered)
{
	Seen s{};
	s.watch.node = "device";
	s.watch.callback = seen_cb;
	ASSERT_EQ(register_xenbus_watch(&s.watch), 0);
	char token[32];
	snprintf(token, sizeof(token), "%lX", (unsigned long)&s.watch);
	ASSERT_TRUE(settle());
	ASSERT_EQ(s.events.size(), 1u);	/* the daemon's first firing */
	EXPECT_EQ(s.events[0].second, token);

	store.write("device/vif/0/state", "1");
	ASSERT_TRUE(settle());
	ASSERT_EQ(s.events.size(), 2u);
	EXPECT_EQ(s.events[1].first, "device/vif/0/state");

	/* An event already queued for the watch is dropped by the unregistration. */
	store.write("device/vif/0/state", "2");
	store.push();
	while (xb_data_to_read())
		ASSERT_EQ(xs_process_msg(), 0);
	hold_watches = true;
	unregister_xenbus_watch(&s.watch);
	hold_watches = false;
	ASSERT_TRUE(settle());
	EXPECT_EQ(s.events.size(), 2u);
	bool unwatched = false;
	for (const Store::Request &r : store.requests)
		unwatched = unwatched || (r.type == XS_UNWATCH && r.payload == std::string("device\0", 7) + token + '\0');
	EXPECT_TRUE(unwatched);
	for (const Store::Watch &w : store.watches)
		EXPECT_NE(w.token, token);

	/*
	 * A registration the store refuses (it still holds the token from an
	 * unwatch that failed) after an event under that token came in: the
	 * caller may free the watch, so the event's callback never runs.
	 */
	store.inject.push_back(message(XS_WATCH_EVENT, std::string("device\0", 7) + token + '\0') +
			       message(XS_ERROR, std::string("EEXIST\0", 7)));
	hold_watches = true;
	EXPECT_EQ(register_xenbus_watch(&s.watch), -EEXIST);
	hold_watches = false;
	ASSERT_TRUE(settle());
	EXPECT_EQ(s.events.size(), 2u);
}

/*
 * Replies from a store that is broken or hostile. Each is refused or
 * contained, and the next ordinary request still gets its own answer.
 */
TEST_F(Xenstore, MalformedRepliesAreRefusedAndTheStreamRecovers)
{
	Seen s{};
	s.watch.node = "w";
	s.watch.callback = seen_cb;
	ASSERT_EQ(register_xenbus_watch(&s.watch), 0);
	ASSERT_TRUE(settle());
	s.events.clear();
	store.write("ok", "fine");

	const struct {
		const char *what;
		std::string reply;	/* sent in place of the answer to a read */
		int err;		/* what the read returns */
	} table[] = {
		{ "unknown error name", message(XS_ERROR, std::string("EBOGUS") + '\0'), -EINVAL },
		{ "error name without NUL", message(XS_ERROR, "ENOENT"), -ENOENT },
		{ "reply of another type", message(XS_DIRECTORY, std::string("a\0b\0", 4)), -EINVAL },
		{ "payload over 4096 bytes", message(XS_READ, std::string(4097, 'x')), -EINVAL },
		{ "length far beyond the payload limit", message(XS_READ, std::string(5000, 'y'), 5000),
		  -EINVAL },
		{ "event with a path only, then the answer",
		  message(XS_WATCH_EVENT, std::string("w\0", 2)) + message(XS_READ, "fine"), 0 },
		{ "event with a token of no watch, then the answer",
		  message(XS_WATCH_EVENT, std::string("w\0DEADBEEF\0", 11)) + message(XS_READ, "fine"), 0 },
		{ "event with a token that is not a number, then the answer",
		  message(XS_WATCH_EVENT, std::string("w\0zz\0", 5)) + message(XS_READ, "fine"), 0 },
		{ "empty event, then the answer", message(XS_WATCH_EVENT, "") + message(XS_READ, "fine"), 0 },
	};
	for (const auto &row : table) {
		store.inject.push_back(row.reply);
		int err = 1;
		std::string v = read_str("ok", "", &err);
		EXPECT_EQ(err, row.err) << row.what;
		if (row.err == 0)
			EXPECT_EQ(v, "fine") << row.what;
		ASSERT_TRUE(settle()) << row.what;
		EXPECT_EQ(read_str("ok", "", &err), "fine") << "after " << row.what;
		EXPECT_EQ(err, 0) << "after " << row.what;
	}
	EXPECT_TRUE(s.events.empty());
	host_log_reset();

	/* A reply nobody asked for is not taken as the answer to the next request. */
	store.out += message(XS_READ, "stale");
	store.push();
	ASSERT_TRUE(settle());
	int err;
	EXPECT_EQ(read_str("ok", "", &err), "fine");
	host_log_reset();

	/* Transaction ids that are not whole nonzero numbers. */
	for (const char *id : { "abc", "0", "12x", "" }) {
		store.inject.push_back(message(XS_TRANSACTION_START, std::string(id) + '\0'));
		struct xenbus_transaction t = { 77 };
		EXPECT_EQ(xenbus_transaction_start(&t), -EINVAL) << id;
		EXPECT_EQ(t.id, 77u);
	}
	xs_suspend();	/* no transaction counted as open */
	xs_suspend_cancel();

	unregister_xenbus_watch(&s.watch);
	host_log_reset();
}

TEST_F(Xenstore, PassThroughKeepsTheCallersRequestIdAndCountsTransactions)
{
	store.write("ok", "fine");
	struct {
		struct xsd_sockmsg hdr;
		char payload[8];
	} m = { { XS_READ, 0x1234, 0, 3 }, "ok" };
	void *reply = xenbus_dev_request_and_reply(&m.hdr);
	ASSERT_FALSE(IS_ERR(reply));
	EXPECT_EQ(m.hdr.type, (uint32_t)XS_READ);
	EXPECT_EQ(m.hdr.len, 4u);
	EXPECT_EQ(take(reply, m.hdr.len), "fine");
	ASSERT_FALSE(store.requests.empty());
	EXPECT_EQ(store.requests.back().req_id, 0x1234u);
	EXPECT_EQ(store.requests.back().payload, std::string("ok\0", 3));

	/* A transaction started and refused through it leaves none open. */
	store.inject.push_back(message(XS_ERROR, std::string("ENOSPC") + '\0'));
	m.hdr = { XS_TRANSACTION_START, 7, 0, 1 };
	m.payload[0] = '\0';
	reply = xenbus_dev_request_and_reply(&m.hdr);
	ASSERT_FALSE(IS_ERR(reply));
	EXPECT_EQ(m.hdr.type, (uint32_t)XS_ERROR);
	kfree(reply);
	xs_suspend();
	xs_suspend_cancel();
}

TEST_F(Xenstore, DirectoryWithoutFinalNulCountsOnlyWholeNames)
{
	store.inject.push_back(message(XS_DIRECTORY, std::string("a\0bc\0tail", 9)));
	unsigned int n = 0;
	char **dir = xenbus_directory(XBT_NIL, "x", "", &n);
	ASSERT_FALSE(IS_ERR(dir));
	ASSERT_EQ(n, 2u);
	EXPECT_STREQ(dir[0], "a");
	EXPECT_STREQ(dir[1], "bc");
	kfree(dir);
}

TEST_F(Xenstore, RingIndexesFromTheOtherEndAreChecked)
{
	char buf[8];
	/* Response indexes more than a ring apart: the ring is reset, the read fails. */
	ring->rsp_cons = 10;
	ring->rsp_prod = 10 + 1025;
	EXPECT_EQ(xb_read(buf, sizeof(buf)), -EIO);
	EXPECT_EQ(ring->rsp_cons, 0u);
	EXPECT_EQ(ring->rsp_prod, 0u);

	/* Exactly a ring apart is valid, also across the wrap of the 32-bit indexes. */
	ring->rsp_cons = 0xfffffe00u;
	ring->rsp_prod = ring->rsp_cons + 1024;
	memset(ring->rsp, 'r', sizeof(ring->rsp));
	EXPECT_EQ(xb_read(buf, sizeof(buf)), 0);
	EXPECT_EQ(ring->rsp_cons, 0xfffffe08u);
	ring->rsp_cons = ring->rsp_prod = 0;

	/* A consumer index the other end moved past the producer. */
	ring->req_prod = 100;
	ring->req_cons = 100 + 2000;
	EXPECT_EQ(xb_write("abc", 3), -EIO);
	EXPECT_EQ(ring->req_prod, 0u);
	EXPECT_EQ(ring->req_cons, 0u);

	/* Zero bytes touch nothing. */
	unsigned int sends = hv.ports[(unsigned)xen_store_evtchn].sends;
	EXPECT_EQ(xb_write("", 0), 0);
	EXPECT_EQ(xb_read(buf, 0), 0);
	EXPECT_EQ(hv.ports[(unsigned)xen_store_evtchn].sends, sends);
}

TEST_F(Xenstore, LongRequestIsCutAtTheRingWrapAndWaitsForRoom)
{
	/* 10 bytes the store has not read yet, then a 1020-byte value. */
	ring->req_prod = ring->req_cons = 1000;
	store.in.clear();
	std::string value(1020 - sizeof("data/v"), 'v');
	ASSERT_EQ(xenbus_write(XBT_NIL, "data", "v", value.c_str()), 0);
	EXPECT_EQ(store.read("data/v"), value);
	EXPECT_EQ(ring->req_prod, ring->req_cons);
}

/*
 * A signal while a long request waits for ring room: once the message has
 * begun it is sent whole (the store would take the next request's bytes
 * for its rest, and every reply after would answer the wrong caller).
 */
TEST_F(Xenstore, SignalDuringALongRequestDoesNotCutItShort)
{
	const std::string value(1500, 's');
	const std::string big_path = "data/u";
	std::string payload = big_path + '\0' + std::string(2000, 'u');
	struct {
		struct xsd_sockmsg hdr;
		char payload[2100];
	} m = { { XS_WRITE, 9, 0, (uint32_t)payload.size() }, {} };
	memcpy(m.payload, payload.data(), payload.size());

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	EXPECT_EQ(xenbus_write(XBT_NIL, "data", "s", value.c_str()), 0);
	/* The user device's pass-through sends header and payload in one write. */
	void *reply = xenbus_dev_request_and_reply(&m.hdr);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	ASSERT_FALSE(IS_ERR(reply));
	EXPECT_EQ(m.hdr.type, (uint32_t)XS_WRITE);
	kfree(reply);

	EXPECT_EQ(store.read("data/s"), value);
	EXPECT_EQ(store.read("data/u"), std::string(2000, 'u'));
	int err;
	EXPECT_EQ(read_str("data", "s", &err), value);
	EXPECT_EQ(err, 0);
}

TEST_F(Xenstore, ResponseRingLeftNonEmptyIsEmptiedAtStart)
{
	/* As after a resume: the store's port is bound again. */
	ring->rsp_cons = 0;
	ring->rsp_prod = 5;
	xen_irq_resume();
	xb_init_comms();
	EXPECT_EQ(ring->rsp_cons, 5u);
	EXPECT_EQ(host_log_texts().back(),
		  "xenbus: response ring is not quiescent (00000000:00000005): fixing up");
	ring->rsp_cons = ring->rsp_prod = 0;
	host_log_reset();
}

} // namespace

/*
 * An HVM guest started again in its domain asks the store to drop the
 * watches of the kernel before it, only where that is safe and offered.
 */
TEST_F(Xenstore, StaleWatchesAreResetForAnHvmGuestWhoseStoreOffersIt)
{
	static u32 major;
	const struct {
		const char *what;
		enum xen_domain_type type;
		bool initial;
		u32 major;
		const char *feature;	/* null: the node is absent */
		const char *answer;	/* store error name, null for success */
		bool sent, cleared;
		const char *warning;	/* the log line, null when none */
	} table[] = {
		{ "hvm guest, xen 4", XEN_HVM_DOMAIN, false, 4, "1", nullptr, true, true, nullptr },
		{ "pv guest", XEN_PV_DOMAIN, false, 4, "1", nullptr, false, false, nullptr },
		{ "initial domain", XEN_HVM_DOMAIN, true, 4, "1", nullptr, false, false, nullptr },
		{ "xen 3", XEN_HVM_DOMAIN, false, 3, "1", nullptr, false, false, nullptr },
		{ "not offered", XEN_HVM_DOMAIN, false, 4, "0", nullptr, false, false, nullptr },
		{ "no node", XEN_HVM_DOMAIN, false, 4, nullptr, nullptr, false, false, nullptr },
		{ "not a number", XEN_HVM_DOMAIN, false, 4, "yes", nullptr, false, false, nullptr },
		{ "already done", XEN_HVM_DOMAIN, false, 4, "1", "EEXIST", true, false, nullptr },
		{ "refused", XEN_HVM_DOMAIN, false, 4, "1", "EACCES", true, false,
		  "xenbus: xs_reset_watches failed: -13" },
	};
	auto saved_cpuid = pv_cpu_ops.cpuid;
	struct start_info si = {};
	struct start_info *saved_si = xen_start_info;
	xen_start_info = &si;
	for (const auto &row : table) {
		host_log_reset();
		store.watches.clear();
		store.watches.push_back({ "device", "FFFF888000001000" });
		store.requests.clear();
		if (row.feature)
			store.write("control/platform-feature-xs_reset_watches", row.feature);
		else
			store.remove("control/platform-feature-xs_reset_watches");
		if (row.answer) {
			/* The feature node's read is answered first, then the reset. */
			store.inject.push_back(message(XS_READ, row.feature));
			store.inject.push_back(message(XS_ERROR, std::string(row.answer) + '\0'));
		}
		si.flags = row.initial ? SIF_INITDOMAIN : 0;
		major = row.major;
		/* Xen's leaves at 0x40000100; its version leaf after them. */
		hv.cpuid_base = 0x40000100;
		pv_cpu_ops.cpuid = [](u32 *ax, u32 *bx, u32 *cx, u32 *dx) {
			const u32 leaf = *ax;
			*ax = *bx = *cx = *dx = 0;
			if (leaf == 0x40000101)
				*ax = (major << 16) | 1;
		};

		xen_domain_type = row.type;
		xs_reset_watches();
		xen_domain_type = XEN_PV_DOMAIN;

		bool sent = false;
		for (const Store::Request &r : store.requests)
			if (r.type == XS_RESET_WATCHES) {
				sent = true;
				EXPECT_EQ(r.payload, std::string("\0", 1)) << row.what;
				EXPECT_EQ(r.tx_id, 0u) << row.what;
			}
		EXPECT_EQ(sent, row.sent) << row.what;
		/* (A stand-in answer comes after the daemon carried the request out.) */
		if (!row.answer)
			EXPECT_EQ(store.watches.empty(), row.cleared) << row.what;
		bool warned = false;
		for (const std::string &line : host_log_texts())
			warned = warned || line.find("xs_reset_watches failed") != std::string::npos;
		EXPECT_EQ(warned, row.warning != nullptr) << row.what;
		if (row.warning)
			EXPECT_EQ(host_log_texts().back(), row.warning) << row.what;
		store.inject.clear();
	}
	host_log_reset();
	store.watches.clear();
	pv_cpu_ops.cpuid = saved_cpuid;
	xen_start_info = saved_si;
}
