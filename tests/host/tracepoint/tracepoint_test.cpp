/*
 * Tracepoint probe registration on the host: the registration hook runs for
 * the first probe and the removal hook after the last, and a registration
 * that is refused (no memory for the new probe array, or no probe at all)
 * leaves what the hook counts as it was.
 */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/tracepoint.h>
#include "host_unprefix.h"

#include "common/printk_host.h"
#include "common/slab_host.h"

/* What the probe code needs of the rest of the kernel: no module ever comes here. */
extern "C" {
extern struct tracepoint *const __start___tracepoints_ptrs[1];
extern struct tracepoint *const __stop___tracepoints_ptrs[1];
struct tracepoint *const __start___tracepoints_ptrs[1] = { nullptr };
struct tracepoint *const __stop___tracepoints_ptrs[1] = { nullptr };
int register_module_notifier(struct notifier_block *) { return 0; }
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
}

namespace {

int hook_users;
void hook_reg() { hook_users++; }
void hook_unreg() { hook_users--; }

struct tracepoint tp_hooked = { "host_hooked", {}, hook_reg, hook_unreg, nullptr };

void probe(void *data, int) { (*static_cast<int *>(data))++; }

class TracepointHooks : public ::testing::Test {
protected:
	void SetUp() override
	{
		hook_users = 0;
		host_log_reset();
	}
	void TearDown() override { slab_host_fail_after(-1); }
};

TEST_F(TracepointHooks, FirstAndLastProbeRunTheHooks)
{
	int a = 0, b = 0;
	ASSERT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &a), 0);
	EXPECT_EQ(hook_users, 1);
	ASSERT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &b), 0);
	EXPECT_EQ(hook_users, 1);
	EXPECT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &b), -EEXIST);
	EXPECT_EQ(hook_users, 1);
	EXPECT_EQ(tracepoint_probe_unregister(&tp_hooked, (void *)probe, &a), 0);
	EXPECT_EQ(hook_users, 1);
	EXPECT_EQ(tracepoint_probe_unregister(&tp_hooked, (void *)probe, &b), 0);
	EXPECT_EQ(hook_users, 0);
	EXPECT_FALSE(static_key_enabled(&tp_hooked.key));
}

/* A first probe that never arrives must not leave the hook's count raised. */
TEST_F(TracepointHooks, RefusedFirstProbeUndoesTheHook)
{
	int a = 0;
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &a), -ENOMEM);
	}
	EXPECT_EQ(hook_users, 0);
	EXPECT_FALSE(static_key_enabled(&tp_hooked.key));
	EXPECT_EQ(tracepoint_probe_register(&tp_hooked, nullptr, &a), -EINVAL);
	EXPECT_EQ(hook_users, 0);

	/* A later probe still runs the hook once, and its removal brings it back to 0. */
	ASSERT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &a), 0);
	EXPECT_EQ(hook_users, 1);
	EXPECT_EQ(tracepoint_probe_unregister(&tp_hooked, (void *)probe, &a), 0);
	EXPECT_EQ(hook_users, 0);
	EXPECT_FALSE(static_key_enabled(&tp_hooked.key));
}

/* A refused second probe leaves the first one's hook alone. */
TEST_F(TracepointHooks, RefusedLaterProbeKeepsTheHook)
{
	int a = 0, b = 0;
	ASSERT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &a), 0);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(tracepoint_probe_register(&tp_hooked, (void *)probe, &b), -ENOMEM);
	}
	EXPECT_EQ(hook_users, 1);
	EXPECT_TRUE(static_key_enabled(&tp_hooked.key));
	EXPECT_EQ(tracepoint_probe_unregister(&tp_hooked, (void *)probe, &a), 0);
	EXPECT_EQ(hook_users, 0);
}

} // namespace
