/*
 * The virtual keyboard and pointer front end against a simulated back end:
 * probe and the published page, the absolute-pointer request, and the
 * events of the shared ring reported on the two input devices.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/events.h>
#include <varno/xen/kbdif.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/input.h>
#include "../../../drivers/input/misc/xen-kbdfront.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

class Kbdfront : public ::testing::Test {
protected:
	struct xenbus_device dev = {};
	const std::string fe = "device/vkbd/0", be = "backend/vkbd/7/0";
	struct xenkbd_page *page = nullptr;
	uint32_t gref = 0, port = 0;
	unsigned int kicks = 0;
	bool probed = false;

	void SetUp() override
	{
		reset(true);
		grant_table_once();
		host_log_reset();
		dsim = DevSim{};
		store.write(fe + "/backend", be);
		store.write(fe + "/state", "1");
		store.write(be + "/state", "2");
		dev.nodename = fe.c_str();
		dev.otherend = be.c_str();
		dev.otherend_id = BACKEND_DOMID;
		dev.devicetype = "vkbd";
		dev.state = XenbusStateInitialising;
		init_completion(&dev.down);
	}
	void TearDown() override
	{
		if (probed) {
			if (page)
				unmap_grant(gref);
			EXPECT_EQ(xenkbd_driver.remove(&dev), 0);
		}
		EXPECT_TRUE(dsim.inputs.empty());
		EXPECT_TRUE(settle());
		dsim = DevSim{};
	}
	/* Probes; the back end maps the page and listens on the channel. */
	void probe()
	{
		static const struct xenbus_device_id id = { "vkbd" };
		ASSERT_EQ(xenkbd_driver.probe(&dev, &id), 0);
		probed = true;
		ASSERT_TRUE(settle());
		EXPECT_EQ(store.read(fe + "/state"), "3");
		gref = (uint32_t)std::stoul(store.read(fe + "/page-gref"));
		port = (uint32_t)std::stoul(store.read(fe + "/event-channel"));
		std::string why;
		page = static_cast<struct xenkbd_page *>(map_grant(gref, BACKEND_DOMID, true, &why));
		ASSERT_NE(page, nullptr) << why;
		hv.ports[port].on_send = [this] { kicks++; };
	}
	struct input_dev *kbd() { return dsim.inputs.at(0); }
	struct input_dev *ptr() { return dsim.inputs.at(1); }
	void put(const union xenkbd_in_event &e)
	{
		*XENKBD_IN_RING_REF(page, page->in_prod) = e;
		__atomic_store_n(&page->in_prod, page->in_prod + 1, __ATOMIC_RELEASE);
	}
	void kick()
	{
		hv.raise(port);
		deliver(0);
	}
	static union xenkbd_in_event key(uint32_t code, uint8_t pressed)
	{
		union xenkbd_in_event e = {};
		e.key.type = XENKBD_TYPE_KEY;
		e.key.pressed = pressed;
		e.key.keycode = code;
		return e;
	}
	static union xenkbd_in_event motion(int x, int y, int z)
	{
		union xenkbd_in_event e = {};
		e.motion.type = XENKBD_TYPE_MOTION;
		e.motion.rel_x = x;
		e.motion.rel_y = y;
		e.motion.rel_z = z;
		return e;
	}
	using Ev = std::tuple<struct input_dev *, unsigned int, unsigned int, int>;
	std::vector<Ev> events()
	{
		std::vector<Ev> v;
		for (const DevSim::InputEvent &e : dsim.input_events)
			v.emplace_back(e.dev, e.type, e.code, e.value);
		dsim.input_events.clear();
		return v;
	}
};

TEST_F(Kbdfront, RelativeBackEndGivesARelativePointerAndNoRequest)
{
	probe();
	ASSERT_EQ(dsim.inputs.size(), 2u);
	EXPECT_STREQ(kbd()->name, "Xen Virtual Keyboard");
	EXPECT_STREQ(ptr()->name, "Xen Virtual Pointer");
	EXPECT_STREQ(kbd()->phys, "xenbus/device/vkbd/0");
	EXPECT_EQ(kbd()->id.vendor, 0x5853);
	EXPECT_EQ(kbd()->id.product, 0xffff);
	EXPECT_EQ(ptr()->id.product, 0xfffe);
	EXPECT_TRUE(test_bit(REL_X, ptr()->relbit));
	EXPECT_TRUE(test_bit(REL_WHEEL, ptr()->relbit));
	EXPECT_FALSE(test_bit(EV_ABS, ptr()->evbit));
	EXPECT_FALSE(store.exists(fe + "/request-abs-pointer"));
	/* The key sets: 1..239 and 352..766 on the keyboard, the eight buttons on the pointer. */
	EXPECT_TRUE(test_bit(1, kbd()->keybit));
	EXPECT_TRUE(test_bit(239, kbd()->keybit));
	EXPECT_FALSE(test_bit(240, kbd()->keybit));
	EXPECT_TRUE(test_bit(352, kbd()->keybit));
	EXPECT_TRUE(test_bit(766, kbd()->keybit));
	EXPECT_FALSE(test_bit(767, kbd()->keybit));
	EXPECT_TRUE(test_bit(BTN_LEFT, ptr()->keybit));
	EXPECT_TRUE(test_bit(BTN_TASK, ptr()->keybit));
	EXPECT_FALSE(test_bit(BTN_TASK + 1, ptr()->keybit));

	/* The back end waits, then connects: the front end connects too. */
	store.write(be + "/state", "4");
	ASSERT_TRUE(settle());
}

TEST_F(Kbdfront, AbsoluteBackEndIsAskedForPositionsAndSetsTheRange)
{
	store.write(be + "/feature-abs-pointer", "1");
	probe();
	EXPECT_EQ(store.read(fe + "/request-abs-pointer"), "1");
	EXPECT_TRUE(test_bit(EV_ABS, ptr()->evbit));
	EXPECT_FALSE(test_bit(REL_X, ptr()->relbit));
	EXPECT_EQ(ptr()->absinfo[ABS_X].maximum, 800);
	EXPECT_EQ(ptr()->absinfo[ABS_Y].maximum, 600);

	/* Once both are connected, the back end's size is the range (a bad size is skipped). */
	dev.state = XenbusStateConnected;
	store.write(be + "/width", "1024");
	store.write(be + "/height", "oops");
	xenkbd_driver.otherend_changed(&dev, XenbusStateConnected);
	EXPECT_EQ(ptr()->absinfo[ABS_X].maximum, 1024);
	EXPECT_EQ(ptr()->absinfo[ABS_Y].maximum, 600);

	union xenkbd_in_event e = {};
	e.pos.type = XENKBD_TYPE_POS;
	e.pos.abs_x = 10;
	e.pos.abs_y = 20;
	e.pos.rel_z = -2;
	put(e);
	kick();
	EXPECT_EQ(events(), (std::vector<Ev>{ { ptr(), EV_ABS, ABS_X, 10 }, { ptr(), EV_ABS, ABS_Y, 20 },
					      { ptr(), EV_REL, REL_WHEEL, 2 }, { ptr(), EV_SYN, SYN_REPORT, 0 } }));
}

TEST_F(Kbdfront, RingEventsReachTheirDevices)
{
	probe();
	struct Case {
		const char *what;
		union xenkbd_in_event ev;
		std::vector<Ev> want;	/* null device: the pointer; (input_dev *)1: the keyboard */
	};
	struct input_dev *const K = reinterpret_cast<struct input_dev *>(1);
	const std::vector<Case> cases = {
		{ "left button to the pointer", key(BTN_LEFT, 1), { { nullptr, EV_KEY, BTN_LEFT, 1 }, { nullptr, EV_SYN, 0, 0 } } },
		{ "code 30 to the keyboard", key(30, 0), { { K, EV_KEY, 30, 0 }, { K, EV_SYN, 0, 0 } } },
		{ "a nonzero pressed byte is a press", key(30, 7), { { K, EV_KEY, 30, 1 }, { K, EV_SYN, 0, 0 } } },
		{ "a code neither device has", key(240, 1), {} },
		{ "a code beyond the key space", key(0xdeadbeef, 1), {} },
		{ "motion with the wheel", motion(3, -4, 1),
		  { { nullptr, EV_REL, REL_X, 3 }, { nullptr, EV_REL, REL_Y, -4 }, { nullptr, EV_REL, REL_WHEEL, -1 },
		    { nullptr, EV_SYN, 0, 0 } } },
		{ "motion without the wheel", motion(0, 0, 0),
		  { { nullptr, EV_REL, REL_X, 0 }, { nullptr, EV_REL, REL_Y, 0 }, { nullptr, EV_SYN, 0, 0 } } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		host_log_reset();
		put(c.ev);
		unsigned int before = kicks;
		kick();
		std::vector<Ev> want;
		for (Ev w : c.want) {
			struct input_dev *d = std::get<0>(w);
			std::get<0>(w) = d == K ? kbd() : ptr();
			want.push_back(w);
		}
		EXPECT_EQ(events(), want);
		EXPECT_EQ(page->in_cons, page->in_prod);
		EXPECT_EQ(kicks, before + 1);
		if (want.empty()) {
			bool logged = false;
			for (const std::string &t : host_log_texts())
				logged = logged || t.find("xen_kbdfront: unhandled keycode 0x") == 0;
			EXPECT_TRUE(logged);
		}
	}

	/* An unknown type is a synchronisation on the pointer only. */
	union xenkbd_in_event odd = {};
	odd.type = 99;
	put(odd);
	kick();
	EXPECT_EQ(events(), (std::vector<Ev>{ { ptr(), EV_SYN, SYN_REPORT, 0 } }));
}

TEST_F(Kbdfront, FiftyEventsInOneInterruptAndIndicesFarApartStayInThePage)
{
	probe();
	for (int i = 0; i < 50; i++)
		put(key(BTN_LEFT, (uint8_t)(i & 1)));
	unsigned int before = kicks;
	kick();
	EXPECT_EQ(events().size(), 100u);
	EXPECT_EQ(page->in_cons, 50u);
	EXPECT_EQ(kicks, before + 1);

	/*
	 * A producer index far ahead of the consumer: every slot is taken modulo
	 * the ring, so the handler stays inside the page (ASan) and catches up.
	 */
	page->in_cons = 0xfffffff0u;
	__atomic_store_n(&page->in_prod, 0x00000100u, __ATOMIC_RELEASE);
	kick();
	EXPECT_EQ(page->in_cons, 0x100u);
	dsim.input_events.clear();
}

/*
 * A back end whose producer index runs far past the consumer (a million
 * slots on a ring of 51): one ring's worth is read, each slot once, and the
 * consumer then stands at the producer index.
 */
TEST_F(Kbdfront, IndicesFurtherApartThanTheRingReadOneRingsWorth)
{
	probe();
	for (uint32_t cons : { 0u, 0xffffff00u }) {
		SCOPED_TRACE(cons);
		page->in_cons = cons;
		const uint32_t prod = cons + 1000000u;
		for (uint32_t i = 0; i < XENKBD_IN_RING_LEN; i++)
			*XENKBD_IN_RING_REF(page, prod - XENKBD_IN_RING_LEN + i) = key(BTN_LEFT, 1);
		__atomic_store_n(&page->in_prod, prod, __ATOMIC_RELEASE);
		unsigned int before = kicks;
		kick();
		/* A key report and its synchronisation per slot. */
		EXPECT_EQ(events().size(), 2u * XENKBD_IN_RING_LEN);
		EXPECT_EQ(page->in_cons, prod);
		EXPECT_EQ(kicks, before + 1);
	}
}

/* Registration failures: everything made so far is taken down again. */
TEST_F(Kbdfront, FailedRegistrationUndoesTheProbe)
{
	for (int at : { 0, 1 }) {
		SCOPED_TRACE(at);
		dsim = DevSim{};
		dsim.input_register_fails_at = at;
		static const struct xenbus_device_id id = { "vkbd" };
		EXPECT_EQ(xenkbd_driver.probe(&dev, &id), -ENOMEM);
		EXPECT_TRUE(dsim.inputs.empty());
		EXPECT_EQ(dev_get_drvdata(&dev.dev), nullptr);
		ASSERT_TRUE(settle());
		EXPECT_NE(store.read(std::string("error/") + fe + "/error").find(at ? "input_register_device(ptr)"
										     : "input_register_device(kbd)"),
			  std::string::npos);
		store.write(fe + "/state", "1");
		dev.state = XenbusStateInitialising;
	}
}

TEST_F(Kbdfront, ResumeRepublishesAFreshPage)
{
	probe();
	put(key(30, 1));
	unmap_grant(gref);
	auto live_ports = [] {
		size_t n = 0;
		for (const Port &p : hv.ports)
			n += p.kind != Port::FREE;
		return n;
	};
	size_t live = live_ports();
	ASSERT_EQ(xenkbd_driver.resume(&dev), 0);
	ASSERT_TRUE(settle());
	gref = (uint32_t)std::stoul(store.read(fe + "/page-gref"));
	port = (uint32_t)std::stoul(store.read(fe + "/event-channel"));
	std::string why;
	page = static_cast<struct xenkbd_page *>(map_grant(gref, BACKEND_DOMID, true, &why));
	ASSERT_NE(page, nullptr) << why;
	EXPECT_EQ(page->in_prod, 0u);
	/* The old channel was closed, not leaked. */
	EXPECT_EQ(live_ports(), live);
	EXPECT_NE(hv.ports[port].kind, Port::FREE);
}

} // namespace
