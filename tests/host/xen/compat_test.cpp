/*
 * The single-record event-channel call of older hypervisors: each command's
 * record goes in, only the command's results come back into the caller's
 * argument, and a command the table does not know reads nothing from it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/errno.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

class EvtchnCompat : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset(true);
		host_log_reset();
	}
	void TearDown() override
	{
		hv.fail_evtchn.clear();
		host_log_reset();
	}
};

TEST_F(EvtchnCompat, ResultsComeBackByCommand)
{
	/* An argument followed by guard bytes the call must leave alone. */
	struct Arg {
		unsigned char bytes[24];
		unsigned char guard[8];
	};
	struct Case {
		const char *what;
		int cmd;
		unsigned int back;	/* bytes the hypervisor's answer may change */
	};
	const Case cases[] = {
		{ "allocate unbound", EVTCHNOP_alloc_unbound, 8 },
		{ "bind IPI", EVTCHNOP_bind_ipi, 8 },
		{ "bind interdomain", EVTCHNOP_bind_interdomain, 12 },
		{ "bind virtual interrupt", EVTCHNOP_bind_virq, 12 },
		{ "send", EVTCHNOP_send, 0 },
		{ "unmask", EVTCHNOP_unmask, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Arg a;
		memset(&a, 0, sizeof(a));
		memset(a.guard, 0xa5, sizeof(a.guard));
		if (c.cmd == EVTCHNOP_bind_virq)
			reinterpret_cast<struct evtchn_bind_virq *>(a.bytes)->virq = 5;
		if (c.cmd == EVTCHNOP_send || c.cmd == EVTCHNOP_unmask)
			*reinterpret_cast<uint32_t *>(a.bytes) = (uint32_t)hv.alloc_port(Port::IPI);
		Arg before = a;
		unsigned int calls = hv.compat_calls;
		long rc = xen_event_channel_op_compat(c.cmd, a.bytes);
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(hv.compat_calls, calls + 1);
		/* Nothing beyond the command's results changed. */
		EXPECT_EQ(memcmp(a.bytes + c.back, before.bytes + c.back, sizeof(a.bytes) - c.back), 0);
		EXPECT_EQ(memcmp(a.guard, before.guard, sizeof(a.guard)), 0);
	}

	/* The allocated port is the hypervisor's answer. */
	struct evtchn_alloc_unbound alloc = { .dom = DOMID_SELF, .remote_dom = 3, .port = 0 };
	ASSERT_EQ(xen_event_channel_op_compat(EVTCHNOP_alloc_unbound, &alloc), 0);
	ASSERT_NE(alloc.port, 0u);
	EXPECT_EQ(hv.ports[alloc.port].remote_dom, 3);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(EvtchnCompat, ModernCallFallsBackAndUnknownCommandsWarn)
{
	/* The modern call answering -ENOSYS goes through the compatibility record. */
	hv.fail_evtchn[EVTCHNOP_alloc_unbound] = -ENOSYS;
	struct evtchn_alloc_unbound alloc = { .dom = DOMID_SELF, .remote_dom = 4, .port = 0 };
	unsigned int calls = hv.compat_calls;
	ASSERT_EQ(xen_evtchn_op(EVTCHNOP_alloc_unbound, &alloc), 0);
	EXPECT_EQ(hv.compat_calls, calls + 1);
	EXPECT_NE(alloc.port, 0u);

	/* A command outside the table reads none of the argument; a real answer to it warns. */
	struct evtchn_set_priority prio = { .port = 1, .priority = 3 };
	EXPECT_EQ(xen_event_channel_op_compat(EVTCHNOP_set_priority, &prio), -EINVAL);
	EXPECT_EQ(prio.port, 1u);
	EXPECT_EQ(prio.priority, 3u);
	EXPECT_FALSE(host_warnings().empty());
	host_log_reset();
	/* One it does not know either (-ENOSYS) passes quietly. */
	EXPECT_EQ(xen_event_channel_op_compat(EVTCHNOP_expand_array, &prio), -ENOSYS);
	EXPECT_TRUE(host_warnings().empty());
}

} // namespace
