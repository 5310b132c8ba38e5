/*
 * Grant tables, and a block-style and a network-style front end taking the
 * xenbus handshake to Connected with a simulated back end and moving data
 * through granted ring and data pages; then back ends that misbehave.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/hypercall.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/jiffies.h>
#include <asm/page.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

class Grants : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset(true);
		grant_table_once();
		host_log_reset();
	}
	void TearDown() override
	{
		EXPECT_TRUE(host_warnings().empty()) << host_warnings()[0];
	}
};

TEST_F(Grants, GrantMapRevokeAndDeferWhileTheOtherSideMaps)
{
	unsigned long pfn;
	char *page = static_cast<char *>(guest_page(&pfn));
	strcpy(page, "granted");
	int ref = gnttab_grant_foreign_access(BACKEND_DOMID, pfn, 1);
	ASSERT_GE(ref, (int)GNTTAB_NR_RESERVED_ENTRIES);

	std::string why;
	EXPECT_EQ(map_grant((uint32_t)ref, 3, false, &why), nullptr);
	EXPECT_EQ(why, "not granted to this domain");
	EXPECT_EQ(map_grant((uint32_t)ref, BACKEND_DOMID, true, &why), nullptr);
	EXPECT_EQ(why, "read-only grant");
	char *mapped = static_cast<char *>(map_grant((uint32_t)ref, BACKEND_DOMID, false, &why));
	ASSERT_NE(mapped, nullptr);
	EXPECT_STREQ(mapped, "granted");
	EXPECT_NE(gnttab_query_foreign_access((grant_ref_t)ref), 0);

	/* Still mapped: revocation waits for a later timer run, the reference stays taken. */
	gnttab_end_foreign_access((grant_ref_t)ref, 1, 0);
	char expected[64];
	snprintf(expected, sizeof(expected), "xen:grant_table: WARNING: g.e. %#x still in use!", ref);
	EXPECT_EQ(host_log_texts().back(), expected);
	run_timers();
	EXPECT_NE(gnttab_query_foreign_access((grant_ref_t)ref), 0);
	unmap_grant((uint32_t)ref);
	run_timers();
	EXPECT_EQ(map_grant((uint32_t)ref, BACKEND_DOMID, false, &why), nullptr);
	/* Freed: the reference can be handed out again. */
	int again = gnttab_grant_foreign_access(BACKEND_DOMID, pfn, 0);
	ASSERT_GE(again, (int)GNTTAB_NR_RESERVED_ENTRIES);
	EXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)again, 0), 1);
	gnttab_free_grant_reference((grant_ref_t)again);
}

TEST_F(Grants, TableGrowsByFramesUpToTheLimit)
{
	unsigned int frames = gnt_frames_mapped;
	grant_ref_t head;
	/* More than the frames in use can hold: the table grows, one frame at a time here. */
	if (frames < GNT_MAX_FRAMES) {
		ASSERT_EQ(gnttab_alloc_grant_references((u16)(frames * 512), &head), 0);
		EXPECT_EQ(gnt_frames_mapped, frames + 1);
		gnttab_free_grant_references(head);
	}
	ASSERT_EQ(gnttab_alloc_grant_references(100, &head), 0);
	unsigned int claimed = 0;
	while (!gnttab_empty_grant_references(&head)) {
		int r = gnttab_claim_grant_reference(&head);
		ASSERT_GE(r, (int)GNTTAB_NR_RESERVED_ENTRIES);
		ASSERT_LT(r, (int)(gnt_frames_mapped * 512));
		gnttab_release_grant_reference(&head, (grant_ref_t)r);
		if (++claimed == 1)
			break;
	}
	gnttab_free_grant_references(head);

	/* More than the hypervisor's limit can hold: refused, nothing changes. */
	unsigned int now = gnt_frames_mapped;
	EXPECT_EQ(gnttab_alloc_grant_references(GNT_MAX_FRAMES * 512, &head), -ENOSPC);
	EXPECT_EQ(gnt_frames_mapped, now);
}

/* A request for no references gets an empty list and takes nothing off the free list. */
TEST_F(Grants, AskingForNoReferencesTakesNone)
{
	int ref = gnttab_grant_foreign_access(BACKEND_DOMID, 1, 0);
	ASSERT_GE(ref, (int)GNTTAB_NR_RESERVED_ENTRIES);
	ASSERT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)ref, 0), 1);
	gnttab_free_grant_reference((grant_ref_t)ref);	/* now the free list's head */

	grant_ref_t head = 0;
	ASSERT_EQ(gnttab_alloc_grant_references(0, &head), 0);
	EXPECT_TRUE(gnttab_empty_grant_references(&head));
	EXPECT_EQ(gnttab_claim_grant_reference(&head), -ENOSPC);
	gnttab_free_grant_references(head);

	/* The head was not taken: it is the next one handed out. */
	int again = gnttab_grant_foreign_access(BACKEND_DOMID, 1, 0);
	EXPECT_EQ(again, ref);
	EXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)again, 0), 1);
	gnttab_free_grant_reference((grant_ref_t)again);
}

struct Waiter {
	struct gnttab_free_callback cb;
	int calls;
};

TEST_F(Grants, FreeCallbackRunsOnceWhenEnoughAreFree)
{
	Waiter w{};
	auto fn = [](void *arg) { static_cast<Waiter *>(arg)->calls++; };
	gnttab_request_free_callback(&w.cb, fn, &w, 1);
	EXPECT_EQ(w.calls, 1);
	gnttab_request_free_callback(&w.cb, fn, &w, 60000);
	gnttab_request_free_callback(&w.cb, fn, &w, 60000);
	gnttab_cancel_free_callback(&w.cb);
	EXPECT_EQ(w.calls, 1);
}

TEST_F(Grants, ReferencesOutsideTheTableAreRefused)
{
	const grant_ref_t bad[] = { 0, 7, GNT_MAX_FRAMES * 512, 0x7fffffffu, GNTTAB_LIST_END - 1 };
	for (grant_ref_t r : bad) {
		host_log_reset();
		EXPECT_EQ(gnttab_end_foreign_access_ref(r, 0), 0) << r;
		gnttab_end_foreign_access(r, 0, 0);
		gnttab_free_grant_reference(r);
		gnttab_grant_foreign_access_ref(r, BACKEND_DOMID, 1, 0);
		EXPECT_EQ(gnttab_query_foreign_access(r), 0);
		if (r >= GNTTAB_NR_RESERVED_ENTRIES)
			EXPECT_FALSE(host_log_texts().empty()) << r;
	}
	host_log_reset();
}

grant_entry_v1 *table_entry(int ref)
{
	return static_cast<grant_entry_v1 *>(__va(grant_area_phys())) + ref;
}

/* A transfer entry can be taken back until the other side commits; a committed one yields its frame. */
TEST_F(Grants, TransferIsRevokedUntilCommittedThenYieldsTheFrame)
{
	int ref = gnttab_grant_foreign_transfer(BACKEND_DOMID, 0x123);
	ASSERT_GE(ref, (int)GNTTAB_NR_RESERVED_ENTRIES);
	EXPECT_EQ(table_entry(ref)->flags, GTF_accept_transfer);
	EXPECT_EQ(table_entry(ref)->frame, 0x123u);
	EXPECT_EQ(gnttab_end_foreign_transfer_ref((grant_ref_t)ref), 0u);
	EXPECT_EQ(table_entry(ref)->flags, 0);

	/* Xen moved a frame in: committed, completed, the new frame in the entry. */
	gnttab_grant_foreign_transfer_ref((grant_ref_t)ref, BACKEND_DOMID, 0x123);
	table_entry(ref)->frame = 0x777;
	table_entry(ref)->flags |= GTF_transfer_committed | GTF_transfer_completed;
	EXPECT_EQ(gnttab_end_foreign_transfer((grant_ref_t)ref), 0x777u);
	/* The reference went back to the free list: it is the next one handed out. */
	int again = gnttab_grant_foreign_access(BACKEND_DOMID, 1, 0);
	EXPECT_EQ(again, ref);
	EXPECT_EQ(gnttab_end_foreign_access_ref((grant_ref_t)again, 0), 1);
	gnttab_free_grant_reference((grant_ref_t)again);
}

constexpr uint16_t PEER = 9;

struct gnttab_map_grant_ref map_op(uint32_t ref, bool readonly)
{
	struct gnttab_map_grant_ref op = {};
	op.flags = GNTMAP_host_map | (readonly ? GNTMAP_readonly : 0);
	op.ref = ref;
	op.dom = PEER;
	return op;
}

/*
 * A back end maps other domains' grants: a paged-out target is retried with
 * growing sleeps until served, a refused one leaves its page alone, and a
 * mapped page records whose grant it holds until it is unmapped. A target
 * that never comes back is given up as a bad page with an error.
 */
TEST_F(Grants, BackEndMapsRetriesAndUnmapsForeignGrants)
{
	foreign_grants[{ PEER, 21 }] = ForeignGrant{ std::vector<char>(4096), 0x5555, false, 3 };
	foreign_grants[{ PEER, 22 }] = ForeignGrant{ std::vector<char>(4096), 0x6666, true, 0 };
	unsigned long pfn[2];
	guest_page(&pfn[0]);
	guest_page(&pfn[1]);
	struct page *pages[2] = { pfn_to_page(pfn[0]), pfn_to_page(pfn[1]) };
	struct gnttab_map_grant_ref map[2] = { map_op(21, false), map_op(22, false) };

	ASSERT_EQ(gnttab_map_refs(map, nullptr, pages, 2), 0);
	EXPECT_EQ(map[0].status, GNTST_okay);
	EXPECT_EQ(map[0].dev_bus_addr, 0x5555ULL << 12);
	/* Three "try again" answers, the first to the batch: two sleeps of 1 and 2 ms before the third retry. */
	EXPECT_EQ(sleeps, (std::vector<unsigned int>{ 1, 2 }));
	EXPECT_TRUE(PageForeign(pages[0]));
	ASSERT_NE(xen_page_foreign(pages[0]), nullptr);
	EXPECT_EQ(xen_page_foreign(pages[0])->domid, PEER);
	EXPECT_EQ(xen_page_foreign(pages[0])->gref, 21u);
	/* Written to, but granted read-only: refused. */
	EXPECT_EQ(map[1].status, GNTST_general_error);
	EXPECT_FALSE(PageForeign(pages[1]));
	EXPECT_EQ(xen_page_foreign(pages[1]), nullptr);

	struct gnttab_unmap_grant_ref unmap[1] = {};
	unmap[0].handle = map[0].handle;
	EXPECT_EQ(gnttab_unmap_refs(unmap, nullptr, pages, 1), 0);
	EXPECT_EQ(unmap[0].status, GNTST_okay);
	EXPECT_FALSE(PageForeign(pages[0]));
	EXPECT_TRUE(grant_handles.empty());

	foreign_grants[{ PEER, 23 }] = ForeignGrant{ std::vector<char>(4096), 0x7777, false, 100000 };
	sleeps.clear();
	struct gnttab_map_grant_ref stuck = map_op(23, true);
	gnttab_batch_map(&stuck, 1);
	EXPECT_EQ(stuck.status, GNTST_bad_page);
	EXPECT_EQ(sleeps.size(), 255u);
	bool logged = false;
	for (const std::string &l : host_log_texts())
		logged |= l.find("gnttab_batch_map: ") != std::string::npos && l.find(" eagain grant") != std::string::npos;
	EXPECT_TRUE(logged);
	host_log_reset();
}

/* Copies between a foreign grant and a frame of this guest, both ways; a read-only grant is not written. */
TEST_F(Grants, BatchCopiesMoveBytesBetweenGrantsAndFrames)
{
	ForeignGrant g{ std::vector<char>(4096), 0x5555, false, 1 };
	strcpy(g.page.data() + 100, "from the other domain");
	foreign_grants[{ PEER, 31 }] = g;
	foreign_grants[{ PEER, 32 }] = ForeignGrant{ std::vector<char>(4096), 0x6666, true, 0 };
	unsigned long pfn;
	char *mine = static_cast<char *>(guest_page(&pfn));
	strcpy(mine + 2000, "from this one");

	struct gnttab_copy ops[3] = {};
	ops[0].source.u.ref = 31;
	ops[0].source.domid = PEER;
	ops[0].source.offset = 100;
	ops[0].dest.u.gmfn = pfn;
	ops[0].dest.domid = DOMID_SELF;
	ops[0].dest.offset = 10;
	ops[0].len = sizeof("from the other domain");
	ops[0].flags = GNTCOPY_source_gref;
	ops[1].source.u.gmfn = pfn;
	ops[1].source.domid = DOMID_SELF;
	ops[1].source.offset = 2000;
	ops[1].dest.u.ref = 31;
	ops[1].dest.domid = PEER;
	ops[1].dest.offset = 0;
	ops[1].len = sizeof("from this one");
	ops[1].flags = GNTCOPY_dest_gref;
	ops[2] = ops[1];
	ops[2].dest.u.ref = 32;
	gnttab_batch_copy(ops, 3);
	EXPECT_EQ(ops[0].status, GNTST_okay);
	EXPECT_STREQ(mine + 10, "from the other domain");
	EXPECT_EQ(ops[1].status, GNTST_okay);
	EXPECT_STREQ(foreign_grants[std::make_pair(PEER, 31u)].page.data(), "from this one");
	EXPECT_EQ(ops[2].status, GNTST_general_error);
	EXPECT_EQ(foreign_grants[std::make_pair(PEER, 32u)].page[0], 0);
	/* The paged-out first answer was retried once, at once. */
	EXPECT_EQ(grant_ops[GNTTABOP_copy], 2u);
	EXPECT_TRUE(sleeps.empty());
}

/*
 * An asynchronous unmap waits while anyone else holds a page, looking again
 * 5 ms later, then 10 ms ...; once the page is free it unmaps and reports.
 * The synchronous form of a free page finishes at once.
 */
TEST_F(Grants, AsyncUnmapWaitsForThePagesToBeFree)
{
	foreign_grants[{ PEER, 41 }] = ForeignGrant{ std::vector<char>(4096), 0x5555, false, 0 };
	unsigned long pfn;
	guest_page(&pfn);
	struct page *pages[1] = { pfn_to_page(pfn) };
	struct gnttab_map_grant_ref map[1] = { map_op(41, false) };
	ASSERT_EQ(gnttab_map_refs(map, nullptr, pages, 1), 0);
	struct gnttab_unmap_grant_ref unmap[1] = {};
	unmap[0].handle = map[0].handle;

	static int results;
	static int last;
	results = 0;
	struct gntab_unmap_queue_data item = {};
	item.unmap_ops = unmap;
	item.pages = pages;
	item.count = 1;
	item.done = [](int result, struct gntab_unmap_queue_data *) {
		results++;
		last = result;
	};
	delayed.clear();
	const int refs = page_count(pages[0]);
	set_page_count(pages[0], 2);
	gnttab_unmap_refs_async(&item);
	EXPECT_EQ(results, 0);
	EXPECT_EQ(run_delayed(), (std::vector<unsigned long>{ msecs_to_jiffies(5) }));
	EXPECT_EQ(run_delayed(), (std::vector<unsigned long>{ msecs_to_jiffies(10) }));
	EXPECT_EQ(results, 0);
	EXPECT_TRUE(PageForeign(pages[0]));
	set_page_count(pages[0], 1);
	run_delayed();
	EXPECT_EQ(results, 1);
	EXPECT_EQ(last, 0);
	EXPECT_FALSE(PageForeign(pages[0]));
	EXPECT_TRUE(grant_handles.empty());

	ASSERT_EQ(gnttab_map_refs(map, nullptr, pages, 1), 0);
	unmap[0].handle = map[0].handle;
	struct gntab_unmap_queue_data sync = {};
	sync.unmap_ops = unmap;
	sync.pages = pages;
	sync.count = 1;
	EXPECT_EQ(gnttab_unmap_refs_sync(&sync), 0);
	EXPECT_TRUE(grant_handles.empty());
	set_page_count(pages[0], refs);
}

/* A range is cut to its page; whole pages go one call each. */
TEST_F(Grants, ForEachGrantCutsRangesToPages)
{
	unsigned long pfn[2];
	guest_page(&pfn[0]);
	guest_page(&pfn[1]);
	struct page *pages[2] = { pfn_to_page(pfn[0]), pfn_to_page(pfn[1]) };
	static std::vector<std::tuple<unsigned long, unsigned int, unsigned int>> calls;
	calls.clear();
	auto record = [](unsigned long gfn, unsigned int offset, unsigned int len, void *) {
		calls.emplace_back(gfn, offset, len);
	};
	gnttab_foreach_grant_in_range(pages[0], 4000, 500, record, nullptr);
	gnttab_foreach_grant_in_range(pages[1], 8, 100, record, nullptr);
	gnttab_foreach_grant(pages, 2, record, nullptr);
	using C = std::tuple<unsigned long, unsigned int, unsigned int>;
	EXPECT_EQ(calls, (std::vector<C>{ C{ pfn[0], 4000, 96 }, C{ pfn[1], 8, 100 }, C{ pfn[0], 0, 4096 },
					  C{ pfn[1], 0, 4096 } }));
}

/*
 * A ring grant that runs out of references part way gives back the ones it
 * took: they are revoked and free again, not lost to the table.
 */
TEST_F(Grants, RingGrantRunningOutGivesBackTheReferencesItTook)
{
	std::vector<grant_ref_t> taken;
	grant_ref_t head;
	while (gnttab_alloc_grant_references(1, &head) == 0)
		taken.push_back(head);
	ASSERT_GE(taken.size(), 2u);
	EXPECT_EQ(gnt_frames_mapped, GNT_MAX_FRAMES);
	/* Two free references for a ring of three pages. */
	for (int i = 0; i < 2; i++) {
		gnttab_free_grant_reference(taken.back());
		taken.pop_back();
	}

	struct xenbus_device dev = {};
	dev.nodename = "device/vif/9";
	dev.devicetype = "vif";
	dev.otherend_id = BACKEND_DOMID;
	init_completion(&dev.down);
	unsigned long pfn;
	void *ring = guest_page(&pfn);
	grant_ref_t refs[3] = {};
	EXPECT_EQ(xenbus_grant_ring(&dev, ring, 3, refs), -ENOSPC);
	EXPECT_EQ(store.read("error/device/vif/9/error"), "28 granting access to ring page");
	for (int i = 0; i < 2; i++) {
		std::string why;
		EXPECT_EQ(map_grant(refs[i], BACKEND_DOMID, true, &why), nullptr) << i;
	}

	/* Both are on the free list again. */
	const int rc = gnttab_alloc_grant_references(2, &head);
	EXPECT_EQ(rc, 0);
	if (rc == 0)
		gnttab_free_grant_references(head);
	for (grant_ref_t r : taken)
		gnttab_free_grant_reference(r);
	store.remove("error");
}

/* A front end of the test's own, using the kernel's xenbus and grant helpers. */

constexpr unsigned int RING_SLOTS = 32;

struct Req {
	uint32_t id;
	grant_ref_t gref;
	uint32_t len;
};
struct Rsp {
	uint32_t id;
	int32_t status;
};
struct Ring {
	uint32_t req_prod, rsp_prod;
	Req req[RING_SLOTS];
	Rsp rsp[RING_SLOTS];
};

struct Frontend {
	struct xenbus_device dev;
	Ring *ring;
	unsigned long ring_pfn;
	grant_ref_t ring_ref;
	int evtchn = 0;
	int irq = -1;
	uint32_t req_prod = 0, rsp_cons = 0;
	bool outstanding[RING_SLOTS] = {};
	grant_ref_t data_ref[RING_SLOTS];
	char *data[RING_SLOTS];
	unsigned int completed = 0;
	bool broken = false;
};

irqreturn_t fe_interrupt(int, void *arg)
{
	Frontend *fe = static_cast<Frontend *>(arg);
	if (fe->broken)
		return IRQ_HANDLED;
	uint32_t prod = __atomic_load_n(&fe->ring->rsp_prod, __ATOMIC_ACQUIRE);
	/* Responses come from another domain: never more than the requests made. */
	if (prod - fe->rsp_cons > fe->req_prod - fe->rsp_cons) {
		xenbus_dev_fatal(&fe->dev, -EIO, "illegal number of responses %u", prod - fe->rsp_cons);
		fe->broken = true;
		return IRQ_HANDLED;
	}
	for (; fe->rsp_cons != prod; fe->rsp_cons++) {
		Rsp r = fe->ring->rsp[fe->rsp_cons % RING_SLOTS];
		if (r.id >= RING_SLOTS || !fe->outstanding[r.id]) {
			xenbus_dev_fatal(&fe->dev, -EIO, "response for unknown request %u", r.id);
			fe->broken = true;
			return IRQ_HANDLED;
		}
		fe->outstanding[r.id] = false;
		gnttab_end_foreign_access(fe->data_ref[r.id], 0, 0);
		fe->completed++;
	}
	return IRQ_HANDLED;
}

int fe_publish(Frontend *fe)
{
	int err = xenbus_grant_ring(&fe->dev, fe->ring, 1, &fe->ring_ref);
	if (err)
		return err;
	err = xenbus_alloc_evtchn(&fe->dev, &fe->evtchn);
	if (err)
		return err;
	fe->irq = bind_evtchn_to_irqhandler((evtchn_port_t)fe->evtchn, fe_interrupt, 0, "fe", fe);
	if (fe->irq < 0)
		return fe->irq;
	/* Ring and channel go to the store in one transaction, restarted on a conflict. */
	for (;;) {
		struct xenbus_transaction xbt;
		err = xenbus_transaction_start(&xbt);
		if (err)
			return err;
		err = xenbus_printf(xbt, fe->dev.nodename, "ring-ref", "%u", fe->ring_ref);
		if (!err)
			err = xenbus_printf(xbt, fe->dev.nodename, "event-channel", "%u", fe->evtchn);
		if (err) {
			xenbus_transaction_end(xbt, 1);
			return err;
		}
		err = xenbus_transaction_end(xbt, 0);
		if (err != -EAGAIN)
			break;
	}
	if (err)
		return err;
	return xenbus_switch_state(&fe->dev, XenbusStateInitialised);
}

void fe_backend_changed(struct xenbus_watch *w, const char **vec, unsigned int len)
{
	Frontend *fe = container_of(w, Frontend, dev.otherend_watch);
	enum xenbus_state be = xenbus_read_driver_state(fe->dev.otherend);
	switch (be) {
	case XenbusStateInitWait:
		if (fe->dev.state == XenbusStateInitialising) {
			int err = fe_publish(fe);
			if (err)
				xenbus_dev_fatal(&fe->dev, err, "publishing the ring");
		}
		break;
	case XenbusStateConnected:
		xenbus_switch_state(&fe->dev, XenbusStateConnected);
		break;
	case XenbusStateClosing:
		xenbus_frontend_closed(&fe->dev);
		break;
	default:
		break;
	}
}

/* The simulated back end in domain 0: maps the ring and the data pages by grant. */
struct Backend {
	std::string dir, fe_dir;
	bool connected = false;
	Ring *ring = nullptr;
	uint32_t ring_ref = 0;
	uint32_t guest_port = 0;
	uint32_t req_cons = 0;
	/* Misbehaviour under test. */
	enum { GOOD, FLOOD, BAD_ID, KEEP_MAPPED } mode = GOOD;
	std::vector<uint32_t> kept;
	bool kicked = false;

	void release()
	{
		if (ring)
			unmap_grant(ring_ref);
		for (uint32_t r : kept)
			unmap_grant(r);
		ring = nullptr;
	}

	bool poll()
	{
		if (!connected) {
			if (!store.exists(fe_dir + "/state") || store.read(fe_dir + "/state") != "3")
				return false;
			ring_ref = (uint32_t)std::stoul(store.read(fe_dir + "/ring-ref"));
			guest_port = (uint32_t)std::stoul(store.read(fe_dir + "/event-channel"));
			std::string why;
			ring = static_cast<Ring *>(map_grant(ring_ref, BACKEND_DOMID, true, &why));
			EXPECT_NE(ring, nullptr) << why;
			hv.ports[guest_port].on_send = [this] { kicked = true; };
			store.write(dir + "/state", "4");
			connected = true;
			return true;
		}
		if (!kicked)
			return false;
		kicked = false;
		uint32_t prod = __atomic_load_n(&ring->req_prod, __ATOMIC_ACQUIRE);
		for (; req_cons != prod; req_cons++) {
			Req q = ring->req[req_cons % RING_SLOTS];
			std::string why;
			char *page = static_cast<char *>(map_grant(q.gref, BACKEND_DOMID, true, &why));
			EXPECT_NE(page, nullptr) << why;
			/* The work: reverse the bytes in place. */
			std::reverse(page, page + std::min<uint32_t>(q.len, 4096));
			if (mode == KEEP_MAPPED)
				kept.push_back(q.gref);
			else
				unmap_grant(q.gref);
			Rsp &r = ring->rsp[req_cons % RING_SLOTS];
			r.id = mode == BAD_ID ? 1000 + q.id : q.id;
			r.status = 0;
		}
		uint32_t rsp_prod = mode == FLOOD ? req_cons + 5000 : req_cons;
		__atomic_store_n(&ring->rsp_prod, rsp_prod, __ATOMIC_RELEASE);
		hv.raise(guest_port);
		return true;
	}
};

class FrontendBase : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset(true);
		grant_table_once();
		host_log_reset();
	}

	void start(Frontend &fe, Backend &be, const char *type)
	{
		std::string fe_dir = std::string("device/") + type + "/0";
		std::string be_dir = std::string("backend/") + type + "/7/0";
		be.dir = be_dir;
		be.fe_dir = fe_dir;
		store.write(be_dir + "/frontend", fe_dir);
		store.write(be_dir + "/frontend-id", "7");
		store.write(be_dir + "/state", "2");	/* InitWait */
		store.write(fe_dir + "/backend", be_dir);
		store.write(fe_dir + "/backend-id", "0");
		store.write(fe_dir + "/state", "1");
		add_backend([&be] { return be.poll(); });

		nodename = fe_dir;
		fe.dev.nodename = nodename.c_str();
		fe.dev.devicetype = type;
		fe.dev.state = XenbusStateInitialising;
		init_completion(&fe.dev.down);
		fe.ring = static_cast<Ring *>(guest_page(&fe.ring_pfn));

		char *otherend = nullptr;
		ASSERT_EQ(xenbus_gather(XBT_NIL, fe.dev.nodename, "backend-id", "%i", &fe.dev.otherend_id,
					"backend", nullptr, &otherend, nullptr),
			  0);
		fe.dev.otherend = otherend;
		ASSERT_EQ(xenbus_watch_pathfmt(&fe.dev, &fe.dev.otherend_watch, fe_backend_changed, "%s/%s",
					       fe.dev.otherend, "state"),
			  0);
		ASSERT_TRUE(settle());
	}

	void submit(Frontend &fe, unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++) {
			uint32_t id = fe.req_prod % RING_SLOTS;
			unsigned long pfn;
			fe.data[id] = static_cast<char *>(guest_page(&pfn));
			for (unsigned int b = 0; b < 4096; b++)
				fe.data[id][b] = (char)(b * 7 + id);
			int ref = gnttab_grant_foreign_access(BACKEND_DOMID, pfn, 0);
			ASSERT_GE(ref, 0);
			fe.data_ref[id] = (grant_ref_t)ref;
			fe.outstanding[id] = true;
			fe.ring->req[fe.req_prod % RING_SLOTS] = Req{ id, (grant_ref_t)ref, 4096 };
			fe.req_prod++;
		}
		__atomic_store_n(&fe.ring->req_prod, fe.req_prod, __ATOMIC_RELEASE);
		notify_remote_via_irq(fe.irq);
		ASSERT_TRUE(settle());
	}

	void stop(Frontend &fe, Backend &be)
	{
		be.release();
		unregister_xenbus_watch(&fe.dev.otherend_watch);
		kfree(fe.dev.otherend_watch.node);
		kfree(fe.dev.otherend);
		if (fe.irq >= 0)
			unbind_from_irqhandler((unsigned int)fe.irq, &fe);
		gnttab_end_foreign_access(fe.ring_ref, 0, 0);
		/* The front-end bus may have seen the node too (once it runs): it goes with the node. */
		store.remove(nodename);
		settle();
	}

	std::string nodename;
};

class Frontends : public FrontendBase, public ::testing::WithParamInterface<const char *> {};

TEST_P(Frontends, HandshakeReachesConnectedAndDataMovesIntact)
{
	Frontend fe;
	Backend be;
	start(fe, be, GetParam());
	EXPECT_EQ(fe.dev.state, XenbusStateConnected);
	EXPECT_EQ(store.read(std::string("device/") + GetParam() + "/0/state"), "4");
	EXPECT_EQ(xenbus_strstate(fe.dev.state), std::string("Connected"));

	submit(fe, 10);
	submit(fe, RING_SLOTS - 10);
	EXPECT_EQ(fe.completed, RING_SLOTS);
	EXPECT_FALSE(fe.broken);
	for (uint32_t id = 0; id < RING_SLOTS; id++)
		for (unsigned int b = 0; b < 4096; b++)
			ASSERT_EQ(fe.data[id][4095 - b], (char)(b * 7 + id)) << "request " << id << " byte " << b;

	/* The back end closes: the front end follows to Closed. */
	store.write(std::string("backend/") + GetParam() + "/7/0/state", "5");
	ASSERT_TRUE(settle());
	EXPECT_EQ(fe.dev.state, XenbusStateClosed);
	EXPECT_TRUE(completion_done(&fe.dev.down));
	stop(fe, be);
	EXPECT_TRUE(host_warnings().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Frontends, ::testing::Values("vbd", "vif"));

class HostileBackends : public FrontendBase {};

TEST_F(HostileBackends, BadResponsesAreContainedAndReported)
{
	const struct {
		int mode;
		const char *error;	/* written into the store's error node */
	} table[] = {
		{ Backend::FLOOD, "5 illegal number of responses 5001" },
		{ Backend::BAD_ID, "5 response for unknown request 1000" },
	};
	for (const auto &row : table) {
		SetUp();
		Frontend fe;
		Backend be;
		be.mode = (decltype(be.mode))row.mode;
		start(fe, be, "vbd");
		ASSERT_EQ(fe.dev.state, XenbusStateConnected);
		submit(fe, 1);
		EXPECT_TRUE(fe.broken);
		EXPECT_EQ(store.read("error/device/vbd/0/error"), row.error);
		EXPECT_EQ(fe.dev.state, XenbusStateClosing);
		stop(fe, be);
		EXPECT_TRUE(host_warnings().empty());
	}
}

TEST_F(HostileBackends, GrantStillMappedIsNotFreedUntilReleased)
{
	Frontend fe;
	Backend be;
	be.mode = Backend::KEEP_MAPPED;
	start(fe, be, "vif");
	submit(fe, 2);
	EXPECT_EQ(fe.completed, 2u);
	ASSERT_EQ(be.kept.size(), 2u);
	/* The pages are still the back end's: their references stay taken. */
	for (uint32_t r : be.kept)
		EXPECT_NE(gnttab_query_foreign_access(r), 0);
	run_timers();
	for (uint32_t r : be.kept)
		EXPECT_NE(gnttab_query_foreign_access(r), 0);
	for (uint32_t r : be.kept)
		unmap_grant(r);
	run_timers();
	run_timers();
	for (uint32_t r : be.kept) {
		std::string why;
		EXPECT_EQ(map_grant(r, BACKEND_DOMID, false, &why), nullptr);
	}
	stop(fe, be);
	host_log_reset();
}

} // namespace
