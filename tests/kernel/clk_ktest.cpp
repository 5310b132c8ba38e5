/*
 * The clock tree with test-only providers: orphans and their adoption,
 * gating counts through the tree, rate changes that climb to parents with
 * their notifiers (and vetoes), re-parenting, rate windows, the look-up
 * table, the register encodings of the basic types, and the debugfs view.
 * Registers of the basic types are plain words of memory here.
 */
#include <varno/clk-provider.h>
#include <varno/clkdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/platform_data/x86/clk-lpss.h>
#include <varno/platform_device.h>
#include <varno/gpio/driver.h>
#include <varno/slab.h>
#include "../../drivers/clk/clk.h"
#include "ktest_debugfs.h"
#include "ktest_tracefs.h"
#include <varno/slab.h>
#include "../../kernel/trace/trace.h"
#include <varno/rcupdate.h>
#include <varno/trace_events_clk.h>

namespace {

/* A configurable provider: rate of its own, failures on demand, calls counted. */
struct TestClk {
	struct clk_hw hw;
	unsigned long rate;
	int prepare_ret;
	int enable_ret;
	int set_rate_calls;
	unsigned long last_round;
};

TestClk *to_tc(struct clk_hw *hw)
{
	return container_of(hw, TestClk, hw);
}

int tc_prepare(struct clk_hw *hw)
{
	return to_tc(hw)->prepare_ret;
}

void tc_unprepare(struct clk_hw *) {}

int tc_enable(struct clk_hw *hw)
{
	return to_tc(hw)->enable_ret;
}

void tc_disable(struct clk_hw *) {}

unsigned long tc_recalc(struct clk_hw *hw, unsigned long)
{
	return to_tc(hw)->rate;
}

long tc_round(struct clk_hw *hw, unsigned long rate, unsigned long *)
{
	to_tc(hw)->last_round = rate;
	return (long)rate;
}

/* Rounds into the window it is given. */
int tc_determine_clamp(struct clk_hw *, struct clk_rate_request *req)
{
	req->rate = clamp(req->rate, req->min_rate, req->max_rate);
	return 0;
}

int tc_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long)
{
	to_tc(hw)->rate = rate;
	to_tc(hw)->set_rate_calls++;
	return 0;
}

int tc_set_phase(struct clk_hw *, int)
{
	return 0;
}

u8 tc_get_parent(struct clk_hw *)
{
	return 0;
}

int tc_set_parent(struct clk_hw *, u8)
{
	return 0;
}

const struct clk_ops tc_gate_ops = {
	.prepare = tc_prepare,
	.unprepare = tc_unprepare,
	.enable = tc_enable,
	.disable = tc_disable,
};

const struct clk_ops tc_rate_ops = {
	.recalc_rate = tc_recalc,
	.round_rate = tc_round,
	.set_rate = tc_set_rate,
	.set_phase = tc_set_phase,
};

const struct clk_ops tc_clamp_ops = {
	.recalc_rate = tc_recalc,
	.determine_rate = tc_determine_clamp,
	.set_rate = tc_set_rate,
};

const struct clk_ops tc_pass_ops = {};

int tc_register(TestClk &c, const char *name, const struct clk_ops *ops, unsigned long rate = 0,
		const char *const *parents = nullptr, u8 num_parents = 0, unsigned long flags = 0)
{
	memset(&c, 0, sizeof(c));
	struct clk_init_data init = {};
	init.name = name;
	init.ops = ops;
	init.parent_names = parents;
	init.num_parents = num_parents;
	init.flags = flags;
	c.rate = rate;
	c.hw.init = &init;
	return clk_hw_register(nullptr, &c.hw);
}

/* A rate notifier that keeps what it heard and vetoes one event on request. */
struct Recorder {
	struct notifier_block nb;
	struct {
		unsigned long event, old_rate, new_rate;
	} log[8];
	int n;
	unsigned long veto;
};

int recorder_call(struct notifier_block *nb, unsigned long event, void *data)
{
	Recorder *r = container_of(nb, Recorder, nb);
	auto *d = static_cast<struct clk_notifier_data *>(data);

	if (r->n < 8)
		r->log[r->n++] = { event, d->old_rate, d->new_rate };
	return event == r->veto ? NOTIFIER_RESULT_BAD : NOTIFIER_RESULT_OK;
}

void recorder_init(Recorder &r, unsigned long veto = 0)
{
	memset(&r, 0, sizeof(r));
	r.nb.notifier_call = recorder_call;
	r.veto = veto;
}

void orphans_are_adopted_when_their_parent_registers(struct ktest *t)
{
	static const char *const child_name[] = { "kt-clk-child" };

	struct clk_hw *child = clk_hw_register_fixed_factor(nullptr, "kt-clk-child", "kt-clk-root", 0, 1, 2);
	KTEST_ASSERT(t, !IS_ERR(child));
	static TestClk grandchild;
	KTEST_ASSERT(t, tc_register(grandchild, "kt-clk-grandchild", &tc_pass_ops, 0, child_name, 1) == 0);
	KTEST_EXPECT(t, child->core->orphan && grandchild.hw.core->orphan);
	KTEST_EXPECT_EQ(t, clk_hw_get_rate(child), 0ul);
	KTEST_EXPECT(t, clk_hw_get_parent(child) == nullptr);

	struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "kt-clk-root", nullptr, 0, 100000000);
	KTEST_ASSERT(t, !IS_ERR(root));
	KTEST_EXPECT(t, clk_hw_get_parent(child) == root);
	KTEST_EXPECT(t, !child->core->orphan && !grandchild.hw.core->orphan);
	KTEST_EXPECT_EQ(t, clk_get_rate(child->clk), 50000000ul);
	KTEST_EXPECT_EQ(t, clk_get_rate(grandchild.hw.clk), 50000000ul);
	KTEST_EXPECT(t, clk_hw_get_parent_by_index(child, 0) == root);
	KTEST_EXPECT(t, clk_hw_get_parent_by_index(child, 1) == nullptr);
	KTEST_EXPECT(t, clk_has_parent(child->clk, root->clk) && !clk_has_parent(root->clk, child->clk));

	/* A second clock of the same name is refused and leaves the first alone. */
	struct clk_hw *dup = clk_hw_register_fixed_rate(nullptr, "kt-clk-root", nullptr, 0, 7);
	KTEST_EXPECT_EQ(t, PTR_ERR(dup), -EEXIST);
	KTEST_EXPECT_EQ(t, clk_get_rate(root->clk), 100000000ul);

	/* Unregistering the root orphans its subtree; its handles reach only stubs. */
	KTEST_EXPECT(t, clk_get_parent(child->clk) == root->clk);
	struct clk_lookup *cl = clkdev_hw_create(root, "kt-root", nullptr);
	KTEST_ASSERT(t, cl);
	struct clk *consumer = clk_get_sys(nullptr, "kt-root");
	KTEST_ASSERT(t, !IS_ERR(consumer));
	clkdev_drop(cl);
	clk_hw_unregister_fixed_rate(root);
	KTEST_EXPECT(t, child->core->orphan && grandchild.hw.core->orphan);
	KTEST_EXPECT(t, clk_hw_get_parent(child) == nullptr);
	KTEST_EXPECT_EQ(t, clk_get_rate(child->clk), 0ul);
	KTEST_EXPECT_EQ(t, clk_prepare(consumer), -ENXIO);
	KTEST_EXPECT_EQ(t, child->core->prepare_count, 0u);
	clk_put(consumer); /* the last reference frees the old root's core */

	clk_hw_unregister(&grandchild.hw);
	clk_hw_unregister_fixed_factor(child);
}

void bad_operation_tables_are_refused(struct ktest *t)
{
	static const struct clk_ops set_rate_only = { .recalc_rate = tc_recalc, .set_rate = tc_set_rate };
	static const struct clk_ops set_parent_only = { .set_parent = tc_set_parent };
	static const struct clk_ops no_get_parent = {};
	static const struct clk_ops rate_and_parent = { .get_parent = tc_get_parent,
							.set_rate_and_parent = [](struct clk_hw *, unsigned long,
										  unsigned long, u8) { return 0; } };
	static const char *const two[] = { "kt-clk-p0", "kt-clk-p1" };
	static const struct {
		const char *name;
		const struct clk_ops *ops;
		u8 num_parents;
	} cases[] = {
		{ "set_rate without rounding", &set_rate_only, 0 },
		{ "set_parent without get_parent", &set_parent_only, 1 },
		{ "two parents without get_parent", &no_get_parent, 2 },
		{ "set_rate_and_parent without the two", &rate_and_parent, 2 },
	};
	for (const auto &c : cases) {
		static TestClk tc;
		KTEST_CASE_EQ(t, c.name, tc_register(tc, "kt-clk-bad", c.ops, 0, two, c.num_parents), -EINVAL);
		KTEST_CASE_EQ(t, c.name, __clk_lookup("kt-clk-bad") == nullptr, true);
	}
}

void gating_counts_follow_the_tree(struct ktest *t)
{
	if (!ktest_named("clk"))
		KTEST_SKIP(t, "warns by design: runs with ktest=clk");
	static TestClk root, leaf;
	static const char *const root_name[] = { "kt-clk-groot" };

	KTEST_ASSERT(t, tc_register(root, "kt-clk-groot", &tc_gate_ops) == 0);
	KTEST_ASSERT(t, tc_register(leaf, "kt-clk-gleaf", &tc_gate_ops, 0, root_name, 1) == 0);
	struct clk *c = leaf.hw.clk;
	struct clk_core *rc = root.hw.core, *lc = leaf.hw.core;

	/* A parent that fails to prepare leaves every count as it was. */
	root.prepare_ret = -EIO;
	KTEST_EXPECT_EQ(t, clk_prepare(c), -EIO);
	KTEST_EXPECT(t, rc->prepare_count == 0 && lc->prepare_count == 0);
	root.prepare_ret = 0;

	KTEST_EXPECT_EQ(t, clk_enable(c), -ESHUTDOWN); /* never prepared */
	KTEST_EXPECT_EQ(t, clk_prepare(c), 0);
	KTEST_EXPECT(t, rc->prepare_count == 1 && lc->prepare_count == 1);

	/* A leaf whose own enable fails gives its parent's count back. */
	leaf.enable_ret = -EIO;
	KTEST_EXPECT_EQ(t, clk_enable(c), -EIO);
	KTEST_EXPECT(t, rc->enable_count == 0 && lc->enable_count == 0);
	leaf.enable_ret = 0;

	KTEST_EXPECT_EQ(t, clk_enable(c), 0);
	KTEST_EXPECT_EQ(t, clk_enable(c), 0);
	KTEST_EXPECT(t, lc->enable_count == 2 && rc->enable_count == 1);
	clk_disable(c);
	KTEST_EXPECT(t, lc->enable_count == 1 && rc->enable_count == 1);
	KTEST_EXPECT(t, __clk_is_enabled(c) && __clk_is_enabled(root.hw.clk));
	clk_disable(c);
	KTEST_EXPECT(t, lc->enable_count == 0 && rc->enable_count == 0);
	clk_unprepare(c);
	KTEST_EXPECT(t, lc->prepare_count == 0 && rc->prepare_count == 0);
	clk_disable(c); /* unbalanced: a warning, no change */
	KTEST_EXPECT_EQ(t, lc->enable_count, 0u);

	/* Null handles are absent optional clocks. */
	KTEST_EXPECT_EQ(t, clk_prepare_enable(nullptr), 0);
	clk_disable_unprepare(nullptr);

	/* A critical clock runs from its registration and never drops to zero. */
	struct clk_hw *crit = clk_hw_register_fixed_rate(nullptr, "kt-clk-crit", nullptr, CLKF_CRITICAL, 1000);
	KTEST_ASSERT(t, !IS_ERR(crit));
	KTEST_EXPECT(t, crit->core->prepare_count == 1 && crit->core->enable_count == 1);
	KTEST_EXPECT_EQ(t, clk_prepare_enable(crit->clk), 0);
	clk_disable_unprepare(crit->clk);
	clk_disable_unprepare(crit->clk);
	KTEST_EXPECT(t, crit->core->prepare_count == 1 && crit->core->enable_count == 1);

	/*
	 * A consumer still running the leaf when both providers go: the leaf's
	 * core keeps the root's, so the consumer's disable and unprepare give
	 * the root's counts back on a live core.
	 */
	struct clk_lookup *cl = clkdev_hw_create(&leaf.hw, "kt-gleaf", nullptr);
	KTEST_ASSERT(t, cl);
	struct clk *consumer = clk_get_sys(nullptr, "kt-gleaf");
	KTEST_ASSERT(t, !IS_ERR(consumer));
	clkdev_drop(cl);
	KTEST_ASSERT(t, clk_prepare_enable(consumer) == 0);
	clk_hw_unregister(&leaf.hw);
	clk_hw_unregister(&root.hw);
	KTEST_EXPECT_EQ(t, kref_read(&rc->ref), 1u);
	KTEST_EXPECT(t, clk_get_parent(consumer) == nullptr);
	clk_disable_unprepare(consumer);
	KTEST_EXPECT(t, rc->prepare_count == 0 && rc->enable_count == 0);
	clk_put(consumer); /* frees the leaf's core, then the root's */
	clk_hw_unregister_fixed_rate(crit);
}

void rate_changes_climb_and_are_announced(struct ktest *t)
{
	static u32 div_reg;
	static TestClk gate, pass;
	static const char *const div_name[] = { "kt-clk-rdiv" };
	static Recorder on_gate, on_sibling;

	div_reg = 0;
	struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "kt-clk-rroot", nullptr, 0, 100000000);
	struct clk_hw *div = clk_hw_register_divider(nullptr, "kt-clk-rdiv", "kt-clk-rroot", 0, &div_reg, 0, 3, 0,
						     nullptr);
	struct clk_hw *sibling = clk_hw_register_fixed_factor(nullptr, "kt-clk-rsib", "kt-clk-rdiv", 0, 1, 1);
	KTEST_ASSERT(t, !IS_ERR(root) && !IS_ERR(div) && !IS_ERR(sibling));
	KTEST_ASSERT(t, tc_register(gate, "kt-clk-rgate", &tc_pass_ops, 0, div_name, 1, CLKF_RATE_FROM_PARENT) == 0);
	KTEST_ASSERT(t, tc_register(pass, "kt-clk-rpass", &tc_pass_ops, 0, div_name, 1) == 0);
	KTEST_EXPECT_EQ(t, clk_get_rate(gate.hw.clk), 100000000ul);

	recorder_init(on_gate);
	recorder_init(on_sibling);
	KTEST_ASSERT(t, clk_notifier_register(gate.hw.clk, &on_gate.nb) == 0);
	KTEST_ASSERT(t, clk_notifier_register(sibling->clk, &on_sibling.nb) == 0);
	KTEST_EXPECT_EQ(t, clk_notifier_register(nullptr, &on_gate.nb), -EINVAL);
	/* Unregistering a block that was never registered leaves the real one listening. */
	static Recorder stranger;
	recorder_init(stranger);
	KTEST_EXPECT_EQ(t, clk_notifier_unregister(gate.hw.clk, &stranger.nb), -ENOENT);
	KTEST_EXPECT_EQ(t, gate.hw.core->notifier_count, 1u);

	/* The gate passes the request to the divider; everything below hears it. */
	KTEST_EXPECT_EQ(t, clk_set_rate(gate.hw.clk, 25000000), 0);
	KTEST_EXPECT_EQ(t, div_reg, 3u); /* divisor 4, held as 3 */
	KTEST_EXPECT_EQ(t, clk_get_rate(gate.hw.clk), 25000000ul);
	KTEST_EXPECT_EQ(t, clk_get_rate(sibling->clk), 25000000ul);
	Recorder *const both[] = { &on_gate, &on_sibling };
	for (Recorder *r : both) {
		KTEST_ASSERT(t, r->n == 2);
		KTEST_EXPECT(t, r->log[0].event == CLK_RATE_WILL_CHANGE && r->log[0].old_rate == 100000000 &&
					r->log[0].new_rate == 25000000);
		KTEST_EXPECT(t, r->log[1].event == CLK_RATE_CHANGED && r->log[1].old_rate == 100000000 &&
					r->log[1].new_rate == 25000000);
	}

	/* The current rate again: nobody is asked or told. */
	KTEST_EXPECT_EQ(t, clk_set_rate(gate.hw.clk, 25000000), 0);
	KTEST_EXPECT_EQ(t, on_gate.n, 2);

	/* A veto: every notifier hears the abort and the register stays. */
	on_sibling.veto = CLK_RATE_WILL_CHANGE;
	KTEST_EXPECT_EQ(t, clk_set_rate(gate.hw.clk, 50000000), -EBUSY);
	KTEST_EXPECT_EQ(t, div_reg, 3u);
	KTEST_EXPECT_EQ(t, clk_get_rate(gate.hw.clk), 25000000ul);
	KTEST_ASSERT(t, on_gate.n == 4 && on_sibling.n == 4);
	KTEST_EXPECT(t, on_gate.log[2].event == CLK_RATE_WILL_CHANGE && on_gate.log[3].event == CLK_RATE_CHANGE_ABORTED);
	KTEST_EXPECT_EQ(t, on_sibling.log[3].event, (unsigned long)CLK_RATE_CHANGE_ABORTED);

	/* A pass-through clock cannot change its rate on its own. */
	KTEST_EXPECT_EQ(t, clk_set_rate(pass.hw.clk, 1000), -EINVAL);
	KTEST_EXPECT_EQ(t, clk_round_rate(pass.hw.clk, 1000), 25000000);

	KTEST_EXPECT_EQ(t, clk_notifier_unregister(gate.hw.clk, &on_gate.nb), 0);
	KTEST_EXPECT_EQ(t, clk_notifier_unregister(gate.hw.clk, &on_gate.nb), -ENOENT);
	KTEST_EXPECT_EQ(t, clk_notifier_unregister(sibling->clk, &on_sibling.nb), 0);
	KTEST_EXPECT_EQ(t, gate.hw.core->notifier_count + sibling->core->notifier_count, 0u);

	clk_hw_unregister(&pass.hw);
	clk_hw_unregister(&gate.hw);
	clk_hw_unregister_fixed_factor(sibling);
	clk_hw_unregister_divider(div);
	clk_hw_unregister_fixed_rate(root);
}

void reparenting_moves_counts_and_muxes_choose(struct ktest *t)
{
	static u32 mux_reg, ro_reg;
	static const char *const parents[] = { "kt-clk-m100", "kt-clk-m50" };

	mux_reg = ro_reg = 0;
	struct clk_hw *p0 = clk_hw_register_fixed_rate(nullptr, "kt-clk-m100", nullptr, 0, 100000000);
	struct clk_hw *p1 = clk_hw_register_fixed_rate(nullptr, "kt-clk-m50", nullptr, 0, 50000000);
	struct clk_hw *mux = clk_hw_register_mux(nullptr, "kt-clk-mux", parents, 2, 0, &mux_reg, 0, 1, 0, nullptr);
	struct clk_hw *ro = clk_hw_register_mux(nullptr, "kt-clk-romux", parents, 2, 0, &ro_reg, 0, 1, CLK_MUX_FIXED,
						nullptr);
	KTEST_ASSERT(t, !IS_ERR(p0) && !IS_ERR(p1) && !IS_ERR(mux) && !IS_ERR(ro));
	KTEST_EXPECT(t, clk_hw_get_parent(mux) == p0);

	/* 75 MHz: the highest rate not above it, or the nearest (the lower index on a tie). */
	KTEST_EXPECT_EQ(t, clk_round_rate(mux->clk, 75000000), 50000000);
	{
		ClkPrepareLock guard;
		struct clk_rate_request req = {};
		req.rate = 75000000;
		req.max_rate = ULONG_MAX;
		KTEST_EXPECT_EQ(t, __clk_mux_determine_rate_closest(mux, &req), 0);
		KTEST_EXPECT(t, req.rate == 100000000 && req.best_parent_hw == p0);
		req.rate = 10000000;
		KTEST_EXPECT_EQ(t, __clk_mux_determine_rate(mux, &req), -EINVAL); /* nothing at or below */
	}

	/* A running clock takes its prepare and enable counts to the new parent. */
	KTEST_ASSERT(t, clk_prepare_enable(mux->clk) == 0);
	KTEST_EXPECT(t, p0->core->prepare_count == 1 && p0->core->enable_count == 1);
	KTEST_EXPECT_EQ(t, clk_set_parent(mux->clk, p1->clk), 0);
	KTEST_EXPECT(t, p0->core->prepare_count == 0 && p0->core->enable_count == 0);
	KTEST_EXPECT(t, p1->core->prepare_count == 1 && p1->core->enable_count == 1);
	KTEST_EXPECT_EQ(t, mux_reg, 1u);
	KTEST_EXPECT_EQ(t, clk_get_rate(mux->clk), 50000000ul);
	KTEST_EXPECT(t, clk_get_parent(mux->clk) == p1->clk);

	/* A rate request may switch the parent too. */
	KTEST_EXPECT_EQ(t, clk_set_rate(mux->clk, 100000000), 0);
	KTEST_EXPECT(t, mux_reg == 0 && clk_hw_get_parent(mux) == p0);
	KTEST_EXPECT(t, p0->core->prepare_count == 1 && p1->core->prepare_count == 0);
	clk_disable_unprepare(mux->clk);

	/* A read-only multiplexer keeps what it reads. */
	KTEST_EXPECT_EQ(t, clk_set_parent(ro->clk, p1->clk), -ENOSYS);
	/* Not a possible parent at all. */
	KTEST_EXPECT_EQ(t, clk_set_parent(mux->clk, ro->clk), -EINVAL);

	/* Phases: reduced into 0..359; a clock without set_phase refuses. */
	static TestClk ph;
	KTEST_ASSERT(t, tc_register(ph, "kt-clk-phase", &tc_rate_ops, 1000) == 0);
	KTEST_EXPECT_EQ(t, clk_set_phase(ph.hw.clk, -90), 0);
	KTEST_EXPECT_EQ(t, clk_get_phase(ph.hw.clk), 270);
	KTEST_EXPECT_EQ(t, clk_set_phase(ph.hw.clk, 725), 0);
	KTEST_EXPECT_EQ(t, clk_get_phase(ph.hw.clk), 5);
	KTEST_EXPECT_EQ(t, clk_set_phase(p0->clk, 90), -EINVAL);
	KTEST_EXPECT_EQ(t, clk_get_phase(p0->clk), 0);

	/* Unregistering a parent whose child cannot switch parents still frees the child. */
	clk_hw_unregister_fixed_rate(p0);
	KTEST_EXPECT(t, clk_hw_get_parent(ro) == nullptr && ro->core->orphan);
	KTEST_EXPECT(t, clk_hw_get_parent(mux) == nullptr && mux->core->orphan);

	clk_hw_unregister(&ph.hw);
	clk_hw_unregister_mux(ro);
	clk_hw_unregister_mux(mux);
	clk_hw_unregister_fixed_rate(p1);
}

/*
 * The tree stays a tree: no clock may hang below itself, whether through
 * clk_set_parent, a rate request that would pick a descendant, or two
 * clocks naming each other as parent. A clock that unregisters stops
 * resolving as a possible parent, and its own handles cannot put it back
 * on the tree's lists.
 */
void parents_never_close_a_loop(struct ktest *t)
{
	static u32 mux_reg;
	static const char *const parents[] = { "kt-clk-lroot", "kt-clk-lchild" };

	mux_reg = 0;
	struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "kt-clk-lroot", nullptr, 0, 100000000);
	struct clk_hw *mux = clk_hw_register_mux(nullptr, "kt-clk-lmux", parents, 2, 0, &mux_reg, 0, 1, 0, nullptr);
	struct clk_hw *child = clk_hw_register_fixed_factor(nullptr, "kt-clk-lchild", "kt-clk-lmux", 0, 2, 1);
	KTEST_ASSERT(t, !IS_ERR(root) && !IS_ERR(mux) && !IS_ERR(child));
	KTEST_EXPECT(t, clk_hw_get_parent(mux) == root && clk_hw_get_parent(child) == mux);

	/* The child runs at 200 MHz: as the mux's parent it would feed itself. */
	KTEST_EXPECT_EQ(t, clk_set_parent(mux->clk, child->clk), -EINVAL);
	KTEST_EXPECT_EQ(t, clk_set_rate(mux->clk, 200000000), -EINVAL);
	KTEST_EXPECT(t, clk_hw_get_parent(mux) == root && mux_reg == 0);
	KTEST_EXPECT_EQ(t, clk_get_rate(child->clk), 200000000ul);

	/* Each names the other: the second to register hangs below the first, which stays an orphan. */
	struct clk_hw *a = clk_hw_register_fixed_factor(nullptr, "kt-clk-la", "kt-clk-lb", 0, 1, 1);
	struct clk_hw *b = clk_hw_register_fixed_factor(nullptr, "kt-clk-lb", "kt-clk-la", 0, 1, 1);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT(t, clk_hw_get_parent(a) == nullptr && a->core->orphan);
	KTEST_EXPECT(t, clk_hw_get_parent(b) == a && b->core->orphan);
	clk_hw_unregister_fixed_factor(b);
	clk_hw_unregister_fixed_factor(a);

	/* A consumer keeps the root's core alive past its unregistration. */
	struct clk_lookup *cl = clkdev_hw_create(root, "kt-lroot", nullptr);
	KTEST_ASSERT(t, cl);
	struct clk *old_root = clk_get_sys(nullptr, "kt-lroot");
	KTEST_ASSERT(t, !IS_ERR(old_root));
	clkdev_drop(cl);
	clk_hw_unregister_fixed_rate(root);
	KTEST_EXPECT(t, clk_hw_get_parent(mux) == nullptr && mux->core->orphan);
	KTEST_EXPECT(t, clk_hw_get_parent_by_index(mux, 0) == nullptr);
	KTEST_EXPECT_EQ(t, clk_set_parent(mux->clk, old_root), -EINVAL);
	KTEST_EXPECT(t, clk_hw_get_parent(mux) == nullptr && mux->core->orphan);

	/* The unregistered clock's own handle cannot move it back onto the lists. */
	cl = clkdev_hw_create(mux, "kt-lmux", nullptr);
	KTEST_ASSERT(t, cl);
	struct clk *mux_handle = clk_get_sys(nullptr, "kt-lmux");
	KTEST_ASSERT(t, !IS_ERR(mux_handle));
	clkdev_drop(cl);
	clk_hw_unregister_mux(mux);
	KTEST_EXPECT(t, clk_hw_get_parent(child) == nullptr);
	KTEST_EXPECT_EQ(t, clk_set_parent(mux_handle, child->clk), -ENXIO);
	{
		ClkPrepareLock guard;
		KTEST_EXPECT(t, __clk_lookup("kt-clk-lmux") == nullptr && __clk_lookup("kt-clk-lroot") == nullptr);
	}
	clk_put(mux_handle);
	clk_put(old_root);
	clk_hw_unregister_fixed_factor(child);
}

void consumer_windows_limit_rates(struct ktest *t)
{
	static TestClk c;

	KTEST_ASSERT(t, tc_register(c, "kt-clk-win", &tc_clamp_ops, 10000000) == 0);
	struct clk_lookup *cl = clkdev_hw_create(&c.hw, "win", "%s", "kt-clk-dev");
	KTEST_ASSERT(t, cl);
	struct clk *a = clk_get_sys("kt-clk-dev", "win"), *b = clk_get_sys("kt-clk-dev", "win");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && a != b && clk_is_match(a, b));
	KTEST_EXPECT(t, !clk_is_match(a, nullptr) && clk_is_match(nullptr, nullptr));

	KTEST_EXPECT_EQ(t, clk_set_rate_range(a, 0, 100000000), 0);
	/* A new range re-applies the requested rate, which equals the current one: no change. */
	KTEST_EXPECT_EQ(t, clk_set_min_rate(b, 50000000), 0);
	KTEST_EXPECT_EQ(t, clk_get_rate(a), 10000000ul);
	KTEST_EXPECT_EQ(t, clk_round_rate(a, 120000000), 100000000);
	KTEST_EXPECT_EQ(t, clk_set_rate_range(a, 10, 5), -EINVAL);

	/* Asked for 90 MHz while b allows at most 60: it gets 60, and 90 once b is gone. */
	KTEST_EXPECT_EQ(t, clk_set_max_rate(b, 60000000), 0);
	KTEST_EXPECT_EQ(t, clk_set_rate(a, 90000000), 0);
	KTEST_EXPECT_EQ(t, clk_get_rate(a), 60000000ul);
	clk_put(b);
	KTEST_EXPECT_EQ(t, clk_get_rate(a), 90000000ul);

	clk_put(a);
	clkdev_drop(cl);
	clk_hw_unregister(&c.hw);

	/* A provider whose rounding leaves the window is refused. */
	static TestClk r;
	KTEST_ASSERT(t, tc_register(r, "kt-clk-win2", &tc_rate_ops, 10000000) == 0);
	KTEST_EXPECT_EQ(t, clk_set_max_rate(r.hw.clk, 100000000), 0);
	KTEST_EXPECT_EQ(t, clk_set_rate(r.hw.clk, 120000000), -EINVAL);
	KTEST_EXPECT_EQ(t, r.set_rate_calls, 0);
	KTEST_EXPECT_EQ(t, clk_set_rate(r.hw.clk, 80000000), 0);
	KTEST_EXPECT_EQ(t, r.set_rate_calls, 1);
	clk_hw_unregister(&r.hw);

	/* A range the clock cannot meet is refused and not kept. */
	static u32 div_reg;
	div_reg = 0;
	struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "kt-clk-wroot", nullptr, 0, 100000000);
	struct clk_hw *div = clk_hw_register_divider(nullptr, "kt-clk-wdiv", "kt-clk-wroot", 0, &div_reg, 0, 3, 0,
						     nullptr);
	KTEST_ASSERT(t, !IS_ERR(root) && !IS_ERR(div));
	KTEST_EXPECT_EQ(t, clk_set_rate(div->clk, 30000000), 0); /* 25 MHz, 30 MHz asked for */
	KTEST_EXPECT_EQ(t, clk_set_rate_range(div->clk, 26000000, 40000000), -EINVAL);
	KTEST_EXPECT_EQ(t, clk_set_rate(div->clk, 50000000), 0);
	KTEST_EXPECT_EQ(t, clk_get_rate(div->clk), 50000000ul);
	clk_hw_unregister_divider(div);
	clk_hw_unregister_fixed_rate(root);
}

void lookups_prefer_the_most_specific_entry(struct ktest *t)
{
	static TestClk e[4];
	static const char *const names[] = { "kt-clk-e1", "kt-clk-e2", "kt-clk-e3", "kt-clk-e4" };
	struct clk_lookup *cl[4];

	for (int i = 0; i < 4; i++)
		KTEST_ASSERT(t, tc_register(e[i], names[i], &tc_pass_ops) == 0);
	cl[0] = clkdev_hw_create(&e[0].hw, "B", nullptr);
	cl[1] = clkdev_hw_create(&e[1].hw, nullptr, "%s", "kt-D");
	cl[2] = clkdev_hw_create(&e[2].hw, "B", "%s", "kt-D");
	cl[3] = clkdev_hw_create(&e[3].hw, "B", "%s", "kt-D"); /* same names as the third: never found */
	for (auto *l : cl)
		KTEST_ASSERT(t, l);

	static const struct {
		const char *dev, *con;
		int expect; /* index into e, or -1 for ENOENT */
	} cases[] = {
		{ "kt-D", "B", 2 }, { "kt-D", "C", 1 }, { nullptr, "B", 0 }, { "kt-X", "C", -1 }, { "kt-X", "B", 0 },
	};
	for (const auto &c : cases) {
		struct clk *h = clk_get_sys(c.dev, c.con);
		if (c.expect < 0) {
			KTEST_EXPECT_EQ(t, PTR_ERR(h), -ENOENT);
			continue;
		}
		KTEST_EXPECT(t, !IS_ERR(h) && h->core == e[c.expect].hw.core);
		if (!IS_ERR(h))
			clk_put(h);
	}

	/* An entry for no clock gives a null handle: an absent optional clock. */
	struct clk_lookup *none = clkdev_hw_create(nullptr, "none", "%s", "kt-D");
	KTEST_ASSERT(t, none);
	struct clk *h = clk_get_sys("kt-D", "none");
	KTEST_EXPECT(t, h == nullptr);
	KTEST_EXPECT_EQ(t, clk_prepare_enable(h), 0);
	KTEST_EXPECT_EQ(t, clk_set_rate(h, 5), 0);
	clkdev_drop(none);

	/* Device names are cut at 19 characters, connection names at 15. */
	struct clk_lookup *cut = clkdev_hw_create(&e[0].hw, "connection-name-x", "kt-%s", "abcdefghijklmnopqrstuv");
	KTEST_ASSERT(t, cut);
	KTEST_EXPECT_STREQ(t, cut->dev_id, "kt-abcdefghijklmnop");
	KTEST_EXPECT_STREQ(t, cut->con_id, "connection-name");
	KTEST_EXPECT_EQ(t, PTR_ERR(clk_get_sys("kt-abcdefghijklmnopqrstuv", "connection-name")), -ENOENT);
	clkdev_drop(cut);

	/* Registration of an entry for an error value gives the error back. */
	KTEST_EXPECT_EQ(t, clk_register_clkdev(static_cast<struct clk *>(ERR_PTR(-EIO)), "x", nullptr), -EIO);
	KTEST_EXPECT_EQ(t, clk_add_alias("y", nullptr, "kt-no-such", nullptr), -ENOENT);

	for (int i = 0; i < 4; i++) {
		clkdev_drop(cl[i]);
		clk_hw_unregister(&e[i].hw);
	}
}

void basic_types_drive_their_registers(struct ktest *t)
{
	static u32 reg;

	/* Gates: the bit written for enable and disable, and what is_enabled reads. */
	static const struct {
		const char *name;
		u8 bit, flags;
		u32 initial, enabled, disabled;
	} gates[] = {
		{ "plain bit 0", 0, 0, 0xf0, 0xf1, 0xf0 },
		{ "inverted bit 3", 3, CLK_GATE_INVERTED, 0xff, 0xf7, 0xff },
		{ "masked write bit 5", 5, CLK_GATE_MASKED_WRITE, 0xdead, (1u << 21) | (1u << 5), 1u << 21 },
	};
	for (const auto &g : gates) {
		reg = g.initial;
		struct clk_hw *hw = clk_hw_register_gate(nullptr, "kt-clk-bgate", nullptr, 0, &reg, g.bit, g.flags, nullptr);
		KTEST_ASSERT(t, !IS_ERR(hw));
		KTEST_CASE_EQ(t, g.name, clk_prepare_enable(hw->clk), 0);
		KTEST_CASE_EQ(t, g.name, reg, g.enabled);
		KTEST_CASE_EQ(t, g.name, clk_hw_is_enabled(hw), true);
		clk_disable_unprepare(hw->clk);
		KTEST_CASE_EQ(t, g.name, reg, g.disabled);
		KTEST_CASE_EQ(t, g.name, clk_hw_is_enabled(hw), false);
		clk_hw_unregister_gate(hw);
	}
	KTEST_EXPECT_EQ(t, PTR_ERR(clk_hw_register_gate(nullptr, "kt-clk-bgate", nullptr, 0, &reg, 16,
							CLK_GATE_MASKED_WRITE, nullptr)),
			-EINVAL);

	/* Multiplexers: which parent a field value selects (-1: none, an orphan). */
	static const char *const parents[] = { "kt-clk-pa", "kt-clk-pb", "kt-clk-pc" };
	struct clk_hw *p[3];
	for (int i = 0; i < 3; i++) {
		p[i] = clk_hw_register_fixed_rate(nullptr, parents[i], nullptr, 0, 1000000 * (i + 1));
		KTEST_ASSERT(t, !IS_ERR(p[i]));
	}
	static const u32 table[] = { 0x2, 0x5 };
	static const struct {
		const char *name;
		const u32 *table;
		u8 num_parents, flags;
		u32 field;
		int parent;
	} muxes[] = {
		{ "table hit", table, 2, 0, 0x5, 1 },
		{ "table miss", table, 2, 0, 0x3, -1 },
		{ "one-hot", nullptr, 3, CLK_MUX_ONE_HOT, 0x4, 2 },
		{ "one-hot base one", nullptr, 3, CLK_MUX_ONE_HOT | CLK_MUX_BASE_ONE, 0x4, 1 },
		{ "index out of range", nullptr, 3, 0, 0x3, -1 },
	};
	for (const auto &m : muxes) {
		reg = m.field << 4;
		struct clk_hw *hw = clk_hw_register_mux_table(nullptr, "kt-clk-bmux", parents, m.num_parents, 0, &reg, 4,
							      0x7, m.flags, m.table, nullptr);
		KTEST_ASSERT(t, !IS_ERR(hw));
		KTEST_CASE_EQ(t, m.name, clk_hw_get_parent(hw) == (m.parent < 0 ? nullptr : p[m.parent]), true);
		KTEST_CASE_EQ(t, m.name, hw->core->orphan, m.parent < 0);
		clk_hw_unregister_mux(hw);
	}
	/* Setting a parent writes the encoded index; the masked form without reading. */
	reg = 0xffff0000;
	struct clk_hw *mux = clk_hw_register_mux(nullptr, "kt-clk-bmux", parents, 3, 0, &reg, 2, 2,
						 CLK_MUX_MASKED_WRITE, nullptr);
	KTEST_ASSERT(t, !IS_ERR(mux));
	KTEST_EXPECT_EQ(t, clk_set_parent(mux->clk, p[2]->clk), 0);
	KTEST_EXPECT_EQ(t, reg, (3u << 18) | (2u << 2));
	clk_hw_unregister_mux(mux);

	/* Fixed factor: 1/4 of the parent; rounding through the parent asks it for the product. */
	static TestClk src;
	KTEST_ASSERT(t, tc_register(src, "kt-clk-fsrc", &tc_rate_ops, 100000000) == 0);
	struct clk_hw *ff = clk_hw_register_fixed_factor(nullptr, "kt-clk-ff", "kt-clk-fsrc", CLKF_RATE_FROM_PARENT, 1, 4);
	KTEST_ASSERT(t, !IS_ERR(ff));
	KTEST_EXPECT_EQ(t, clk_get_rate(ff->clk), 25000000ul);
	KTEST_EXPECT_EQ(t, clk_round_rate(ff->clk, 30000000), 30000000);
	KTEST_EXPECT_EQ(t, src.last_round, 120000000ul);
	/* 2^62 Hz × 4 does not wrap to 0: the parent is asked for its most. */
	clk_round_rate(ff->clk, 1ul << 62);
	KTEST_EXPECT_EQ(t, src.last_round, ULONG_MAX);
	clk_hw_unregister_fixed_factor(ff);
	clk_hw_unregister(&src.hw);
	for (auto *hw : p)
		clk_hw_unregister_fixed_rate(hw);
}

void dividers_encode_and_round(struct ktest *t)
{
	static u32 reg;
	static const struct clk_div_table table[] = { { 0, 2 }, { 1, 4 }, { 2, 8 }, { 0, 0 } };
	struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "kt-clk-droot", nullptr, 0, 100000000);
	KTEST_ASSERT(t, !IS_ERR(root));

	/* What a field reads as and what rounding a request gives. */
	static const struct {
		const char *name;
		u8 width, flags;
		const struct clk_div_table *table;
		u32 field;
		unsigned long rate; /* from the field */
		unsigned long request;
		long rounded;
	} cases[] = {
		{ "default field 0", 3, 0, nullptr, 0, 100000000, 30000000, 25000000 },
		{ "default field 7", 3, 0, nullptr, 7, 12500000, 1, 12500000 },
		{ "divisor value, zero allowed", 3, CLK_DIVIDER_DIVISOR_VALUE | CLK_DIVIDER_ALLOW_ZERO, nullptr, 0,
		  100000000, 20000000, 20000000 },
		{ "zero is max", 2, CLK_DIVIDER_ZERO_IS_MAX, nullptr, 0, 25000000, 50000000, 50000000 },
		{ "nearest", 3, CLK_DIVIDER_NEAREST, nullptr, 0, 100000000, 30000000, 33333334 },
		{ "table", 2, 0, table, 1, 25000000, 20000000, 12500000 },
		{ "exponent", 3, CLK_DIVIDER_EXPONENT, nullptr, 2, 25000000, 20000000, 12500000 },
	};
	for (const auto &c : cases) {
		reg = c.field;
		struct clk_hw *hw = clk_hw_register_divider_table(nullptr, "kt-clk-bdiv", "kt-clk-droot", 0, &reg, 0,
								  c.width, c.flags, c.table, nullptr);
		KTEST_ASSERT(t, !IS_ERR(hw));
		KTEST_CASE_EQ(t, c.name, clk_get_rate(hw->clk), c.rate);
		KTEST_CASE_EQ(t, c.name, clk_round_rate(hw->clk, c.request), c.rounded);
		clk_hw_unregister_divider(hw);
	}

	/* Divisors that the encoding cannot hold are refused. */
	static const struct {
		const char *name;
		unsigned long rate;
		const struct clk_div_table *table;
		u8 width, flags;
		int val;
	} vals[] = {
		{ "zero is max, divisor 4", 25000000, nullptr, 2, CLK_DIVIDER_ZERO_IS_MAX, 0 },
		{ "table divisor 5", 20000000, table, 2, 0, -EINVAL },
		{ "table divisor 4", 25000000, table, 2, 0, 1 },
		{ "exponent divisor 5", 20000000, nullptr, 3, CLK_DIVIDER_EXPONENT, -EINVAL },
		{ "exponent divisor 8", 12500000, nullptr, 3, CLK_DIVIDER_EXPONENT, 3 },
		{ "default capped at the mask", 1000000, nullptr, 3, 0, 7 },
	};
	for (const auto &v : vals)
		KTEST_CASE_EQ(t, v.name, divider_get_val(v.rate, 100000000, v.table, v.width, v.flags), v.val);
	/* Rates of 4 GHz and more divide whole, not cut to 32 bits. */
	KTEST_EXPECT_EQ(t, divider_get_val(6000000000ul, 6000000000ul, nullptr, 3, 0), 0);
	KTEST_EXPECT_EQ(t, divider_get_val(4294967296ul, 8589934592ul, nullptr, 3, 0), 1);
	KTEST_EXPECT_EQ(t, divider_get_val(ULONG_MAX, ULONG_MAX, nullptr, 3, 0), 0);

	/* A 5-bit exponent field reaches divisor 2^31; the search from the parent ends there. */
	static TestClk xroot;
	KTEST_ASSERT(t, tc_register(xroot, "kt-clk-xroot", &tc_clamp_ops, 100000000) == 0);
	reg = 0;
	struct clk_hw *xdiv = clk_hw_register_divider(nullptr, "kt-clk-xdiv", "kt-clk-xroot", CLKF_RATE_FROM_PARENT,
						      &reg, 0, 5, CLK_DIVIDER_EXPONENT, nullptr);
	KTEST_ASSERT(t, !IS_ERR(xdiv));
	KTEST_EXPECT_EQ(t, clk_round_rate(xdiv->clk, 1000000), 1000000);
	clk_hw_unregister_divider(xdiv);
	clk_hw_unregister(&xroot.hw);

	/* From an 8 GHz parent, 1 Hz needs a divisor beyond 32 bits: the largest power of two it is. */
	struct clk_hw *big = clk_hw_register_fixed_rate(nullptr, "kt-clk-dbig", nullptr, 0, 1ul << 33);
	KTEST_ASSERT(t, !IS_ERR(big));
	static const struct {
		const char *name;
		u8 width, flags;
		long rounded;
	} bigs[] = {
		{ "exponent, nearest, width 3", 3, CLK_DIVIDER_EXPONENT | CLK_DIVIDER_NEAREST, 1l << 26 },
		{ "exponent, width 5", 5, CLK_DIVIDER_EXPONENT, 4 },
	};
	for (const auto &b : bigs) {
		reg = 0;
		struct clk_hw *hw = clk_hw_register_divider(nullptr, "kt-clk-bigdiv", "kt-clk-dbig", 0, &reg, 0,
							    b.width, b.flags, nullptr);
		KTEST_ASSERT(t, !IS_ERR(hw));
		KTEST_CASE_EQ(t, b.name, clk_round_rate(hw->clk, 1), b.rounded);
		clk_hw_unregister_divider(hw);
	}
	clk_hw_unregister_fixed_rate(big);

	/* A table whose only divisor needs a field value beyond a 2-bit field: nothing to round to. */
	static const struct clk_div_table beyond[] = { { 4, 16 }, { 0, 0 } };
	reg = 1;
	struct clk_hw *bdiv = clk_hw_register_divider_table(nullptr, "kt-clk-bydiv", "kt-clk-droot", 0, &reg, 0, 2,
							    CLK_DIVIDER_ALLOW_ZERO, beyond, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdiv));
	KTEST_EXPECT_EQ(t, clk_round_rate(bdiv->clk, 10000000), 100000000);
	clk_hw_unregister_divider(bdiv);

	/* Setting writes the table's value; a divisor the table lacks leaves the register alone. */
	reg = 0;
	struct clk_hw *tdiv = clk_hw_register_divider_table(nullptr, "kt-clk-tdiv", "kt-clk-droot", 0, &reg, 0, 2, 0,
							    table, nullptr);
	KTEST_ASSERT(t, !IS_ERR(tdiv));
	KTEST_EXPECT_EQ(t, clk_set_rate(tdiv->clk, 25000000), 0);
	KTEST_EXPECT_EQ(t, reg, 1u);
	{
		ClkPrepareLock guard;
		KTEST_EXPECT_EQ(t, clk_divider_ops.set_rate(tdiv, 20000000, 100000000), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, reg, 1u);
	clk_hw_unregister_divider(tdiv);

	/* The masked form writes its field with the write enables, without reading. */
	reg = 0xffffffff;
	struct clk_hw *mdiv = clk_hw_register_divider(nullptr, "kt-clk-mdiv", "kt-clk-droot", 0, &reg, 4, 2,
						      CLK_DIVIDER_MASKED_WRITE, nullptr);
	KTEST_ASSERT(t, !IS_ERR(mdiv));
	KTEST_EXPECT_EQ(t, clk_set_rate(mdiv->clk, 33333334), 0);
	KTEST_EXPECT_EQ(t, reg, (3u << 20) | (2u << 4));
	clk_hw_unregister_divider(mdiv);
	KTEST_EXPECT_EQ(t, PTR_ERR(clk_hw_register_divider(nullptr, "kt-clk-mdiv", "kt-clk-droot", 0, &reg, 15, 2,
							  CLK_DIVIDER_MASKED_WRITE, nullptr)),
			-EINVAL);
	clk_hw_unregister_fixed_rate(root);
}

void fractional_dividers_and_multipliers(struct ktest *t)
{
	static u32 reg;
	struct clk_hw *root = clk_hw_register_fixed_rate(nullptr, "kt-clk-froot", nullptr, 0, 100000000);
	KTEST_ASSERT(t, !IS_ERR(root));

	reg = 0; /* m = 0: the parent's rate */
	struct clk_hw *fd = clk_hw_register_fractional_divider(nullptr, "kt-clk-frac", "kt-clk-froot", 0, &reg, 8, 8, 0,
								8, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(fd));
	KTEST_EXPECT_EQ(t, clk_get_rate(fd->clk), 100000000ul);
	static const struct {
		unsigned long request;
		long rounded;
	} fracs[] = {
		{ 50000000, 50000000 }, { 100000000, 100000000 }, { 200000000, 100000000 },
		{ 1000, 512820 }, /* 512 kHz approximated as 1/195: the caller divides further */
		/* parent ÷ 256, as such and scaled up: n cannot hold 256, 1/255 is the nearest (not 0) */
		{ 390625, 392156 }, { 97656, 392156 },
	};
	for (const auto &f : fracs)
		KTEST_EXPECT_EQ(t, clk_round_rate(fd->clk, f.request), f.rounded);
	KTEST_EXPECT_EQ(t, clk_set_rate(fd->clk, 25000000), 0);
	KTEST_EXPECT_EQ(t, reg, (1u << 8) | 4u);
	KTEST_EXPECT_EQ(t, clk_get_rate(fd->clk), 25000000ul);
	KTEST_EXPECT_EQ(t, clk_set_rate(fd->clk, 390625), 0);
	KTEST_EXPECT_EQ(t, reg, (1u << 8) | 255u);
	KTEST_EXPECT_EQ(t, clk_get_rate(fd->clk), 392156ul);
	clk_hw_unregister_fractional_divider(fd);
	clk_hw_unregister_fixed_rate(root);

	/* Multipliers: the factor for a request, capped at the field's largest value. */
	struct clk_hw *ten = clk_hw_register_fixed_rate(nullptr, "kt-clk-m10", nullptr, 0, 10000000);
	KTEST_ASSERT(t, !IS_ERR(ten));
	static const char *const ten_name[] = { "kt-clk-m10" };
	static struct clk_multiplier mult;
	static const struct {
		u8 flags;
		u32 field;
		unsigned long rate; /* from the field */
		unsigned long request;
		long rounded;
	} mults[] = {
		{ 0, 2, 20000000, 35000000, 30000000 },
		{ 0, 2, 20000000, 5000000, 10000000 },
		{ 0, 2, 20000000, 100000000, 70000000 },
		{ CLK_MULTIPLIER_ZERO_IS_ONE, 0, 10000000, 5000000, 0 },
	};
	for (const auto &m : mults) {
		memset(&mult, 0, sizeof(mult));
		reg = m.field << 4;
		mult.reg = &reg;
		mult.shift = 4;
		mult.width = 3;
		mult.flags = m.flags;
		struct clk_init_data init = {};
		init.name = "kt-clk-mult";
		init.ops = &clk_multiplier_ops;
		init.parent_names = ten_name;
		init.num_parents = 1;
		mult.hw.init = &init;
		KTEST_ASSERT(t, clk_hw_register(nullptr, &mult.hw) == 0);
		KTEST_EXPECT_EQ(t, clk_get_rate(mult.hw.clk), m.rate);
		KTEST_EXPECT_EQ(t, clk_round_rate(mult.hw.clk, m.request), m.rounded);
		clk_hw_unregister(&mult.hw);
	}
	clk_hw_unregister_fixed_rate(ten);
}

/* The composite's selector, with the divider's field noted at the moment of the switch. */
u32 *composite_div_reg;
u32 div_reg_at_switch;

int noting_set_parent(struct clk_hw *hw, u8 index)
{
	div_reg_at_switch = *composite_div_reg;
	return clk_mux_ops.set_parent(hw, index);
}

u8 mux_get_parent(struct clk_hw *hw)
{
	return clk_mux_ops.get_parent(hw);
}

const struct clk_ops noting_mux_ops = {
	.determine_rate = __clk_mux_determine_rate,
	.set_parent = noting_set_parent,
	.get_parent = mux_get_parent,
};

void composites_forward_to_their_parts(struct ktest *t)
{
	if (!ktest_named("clk"))
		KTEST_SKIP(t, "warns by design: runs with ktest=clk");
	static u32 mux_reg, div_reg;
	static struct clk_mux mux;
	static struct clk_divider div;
	static const char *const parents[] = { "kt-clk-c100", "kt-clk-c48" };

	struct clk_hw *p0 = clk_hw_register_fixed_rate(nullptr, "kt-clk-c100", nullptr, 0, 100000000);
	struct clk_hw *p1 = clk_hw_register_fixed_rate(nullptr, "kt-clk-c48", nullptr, 0, 48000000);
	KTEST_ASSERT(t, !IS_ERR(p0) && !IS_ERR(p1));
	mux_reg = div_reg = 0;
	memset(&mux, 0, sizeof(mux));
	mux.reg = &mux_reg;
	mux.mask = 1;
	memset(&div, 0, sizeof(div));
	div.reg = &div_reg;
	div.width = 3;
	composite_div_reg = &div_reg;
	div_reg_at_switch = ~0u;

	struct clk_hw *comp = clk_hw_register_composite(nullptr, "kt-clk-comp", parents, 2, &mux.hw, &noting_mux_ops,
							&div.hw, &clk_divider_ops, nullptr, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(comp));
	KTEST_EXPECT_EQ(t, clk_get_rate(comp->clk), 100000000ul);
	KTEST_EXPECT(t, mux.hw.clk == comp->clk && div.hw.clk == comp->clk);

	/* 24 MHz is exactly 48 MHz / 2: that parent ends the search. */
	KTEST_EXPECT_EQ(t, clk_round_rate(comp->clk, 24000000), 24000000);
	KTEST_EXPECT_EQ(t, clk_set_rate(comp->clk, 24000000), 0);
	KTEST_EXPECT(t, clk_hw_get_parent(comp) == p1 && mux_reg == 1 && div_reg == 1);
	KTEST_EXPECT_EQ(t, div_reg_at_switch, 1u); /* the divisor was set before the switch */
	KTEST_EXPECT_EQ(t, clk_get_rate(comp->clk), 24000000ul);
	clk_unregister_composite(comp->clk);

	/* A rate stage that can set but not round: registered with a warning, its rate fixed. */
	static const struct clk_ops set_only = { .recalc_rate = tc_recalc, .set_rate = tc_set_rate };
	static TestClk part;
	memset(&part, 0, sizeof(part));
	part.rate = 5000;
	struct clk_hw *fixed = clk_hw_register_composite(nullptr, "kt-clk-comp2", nullptr, 0, nullptr, nullptr,
							 &part.hw, &set_only, nullptr, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(fixed));
	KTEST_EXPECT_EQ(t, clk_get_rate(fixed->clk), 5000ul);
	KTEST_EXPECT_EQ(t, clk_set_rate(fixed->clk, 6000), -EINVAL);
	KTEST_EXPECT_EQ(t, part.set_rate_calls, 0);
	clk_unregister_composite(fixed->clk);

	/* A gate part needs all three gate operations. */
	static const struct clk_ops half_gate = { .enable = tc_enable };
	KTEST_EXPECT_EQ(t, PTR_ERR(clk_hw_register_composite(nullptr, "kt-clk-comp3", nullptr, 0, nullptr, nullptr,
							     nullptr, nullptr, &part.hw, &half_gate, 0)),
			-EINVAL);
	clk_hw_unregister_fixed_rate(p1);
	clk_hw_unregister_fixed_rate(p0);
}

void debugfs_shows_the_tree(struct ktest *t)
{
	static char buf[8192];
	static u32 reg = 3;

	struct clk_hw *osc = clk_hw_register_fixed_rate(nullptr, "kt-clk-osc", nullptr, 0, 100000000);
	struct clk_hw *div = clk_hw_register_divider(nullptr, "kt-clk-dv", "kt-clk-osc", 0, &reg, 0, 3, 0, nullptr);
	struct clk_hw *lost = clk_hw_register_fixed_factor(nullptr, "kt-clk-lost", "kt-clk-nowhere", 0, 1, 1);
	struct clk_hw *fast = clk_hw_register_fixed_rate(nullptr, "kt-clk-fast", nullptr, 0, 5000000000UL);
	KTEST_ASSERT(t, !IS_ERR(osc) && !IS_ERR(div) && !IS_ERR(lost) && !IS_ERR(fast));

	KTEST_ASSERT(t, ktest_debugfs::read_all("clk/clk_summary", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strstr(buf, "   clock                         enable_cnt  prepare_cnt        rate   accuracy   "
				    "phase\n-----------") == buf);
	KTEST_EXPECT(t, strstr(buf, "\n kt-clk-osc                               0            0   100000000          0 0  \n"
				    "    kt-clk-dv                             0            0    25000000          0 0  \n"));
	KTEST_EXPECT(t, strstr(buf, " kt-clk-fast                              0            0  5000000000          0 0  \n"));

	KTEST_ASSERT(t, ktest_debugfs::read_all("clk/clk_dump", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, buf[0] == '{' && strstr(buf, "}\n"));
	KTEST_EXPECT(t, strstr(buf, "\"kt-clk-osc\": { \"enable_count\": 0,\"prepare_count\": 0,\"rate\": 100000000,"
				    "\"accuracy\": 0,\"phase\": 0,\"kt-clk-dv\": { \"enable_count\": 0,\"prepare_count\": 0,"
				    "\"rate\": 25000000,\"accuracy\": 0,\"phase\": 0}}"));

	KTEST_ASSERT(t, ktest_debugfs::read_all("clk/clk_orphan_summary", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strstr(buf, " kt-clk-lost ") && !strstr(buf, "kt-clk-osc"));
	KTEST_ASSERT(t, ktest_debugfs::read_all("clk/clk_orphan_dump", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, strstr(buf, "\"kt-clk-lost\": {") && !strstr(buf, "kt-clk-osc"));

	/* Per-clock files: rates show their low 32 bits. */
	static const struct {
		const char *file, *text;
	} files[] = {
		{ "clk/kt-clk-dv/clk_rate", "25000000\n" },
		{ "clk/kt-clk-fast/clk_rate", "705032704\n" },
		{ "clk/kt-clk-dv/clk_flags", "0x00000020\n" },
		{ "clk/kt-clk-dv/clk_prepare_count", "0\n" },
	};
	for (const auto &f : files) {
		KTEST_CASE_EQ(t, f.file, ktest_debugfs::read_all(f.file, buf, sizeof(buf)) > 0, true);
		KTEST_EXPECT_STREQ(t, buf, f.text);
	}

	clk_hw_unregister_divider(div);
	KTEST_EXPECT(t, !ktest_debugfs::exists("clk/kt-clk-dv"));
	KTEST_EXPECT(t, ktest_debugfs::exists("clk/kt-clk-osc/clk_rate"));
	clk_hw_unregister_fixed_rate(fast);
	clk_hw_unregister_fixed_factor(lost);
	clk_hw_unregister_fixed_rate(osc);
}

/* Three lines of a fake chip whose raw levels the GPIO clocks drive. */
struct ClkLines {
	struct gpio_chip chip;
	int level[3];
};
ClkLines *clk_lines;

int cl_get(struct gpio_chip *, unsigned off)
{
	return clk_lines->level[off];
}

void cl_set(struct gpio_chip *, unsigned off, int v)
{
	clk_lines->level[off] = v;
}

int cl_output(struct gpio_chip *c, unsigned off, int v)
{
	cl_set(c, off, v);
	return 0;
}

int cl_input(struct gpio_chip *, unsigned)
{
	return 0;
}

void gpio_clocks_drive_their_line(struct ktest *t)
{
	clk_lines = static_cast<ClkLines *>(kzalloc(sizeof(ClkLines), GFP_KERNEL));
	KTEST_ASSERT(t, clk_lines);
	clk_lines->chip.label = "clk-lines";
	clk_lines->chip.base = 470;
	clk_lines->chip.ngpio = 3;
	clk_lines->chip.get = cl_get;
	clk_lines->chip.set = cl_set;
	clk_lines->chip.direction_output = cl_output;
	clk_lines->chip.direction_input = cl_input;
	KTEST_ASSERT(t, gpiochip_add_data(&clk_lines->chip, nullptr) == 0);
	/* The clocks belong to a device of their own: they and their lines go with it. */
	struct device *owner = root_device_register("kt-gpio-clocks");
	KTEST_ASSERT(t, !IS_ERR(owner));

	/* Gates start off; an active-low one is held high while off. */
	clk_lines->level[1] = 0;
	struct clk *gate = clk_register_gpio_gate(owner, "kt-gpio-gate", nullptr, 470, false, 0);
	struct clk *inv = clk_register_gpio_gate(owner, "kt-gpio-gate-n", nullptr, 471, true, 0);
	KTEST_ASSERT(t, !IS_ERR(gate) && !IS_ERR(inv));
	KTEST_EXPECT_EQ(t, clk_lines->level[0], 0);
	KTEST_EXPECT_EQ(t, clk_lines->level[1], 1);
	KTEST_EXPECT_EQ(t, clk_prepare_enable(gate), 0);
	KTEST_EXPECT_EQ(t, clk_prepare_enable(inv), 0);
	KTEST_EXPECT_EQ(t, clk_lines->level[0], 1);
	KTEST_EXPECT_EQ(t, clk_lines->level[1], 0);
	KTEST_EXPECT(t, __clk_is_enabled(gate));
	clk_disable_unprepare(gate);
	clk_disable_unprepare(inv);
	KTEST_EXPECT_EQ(t, clk_lines->level[0], 0);
	KTEST_EXPECT_EQ(t, clk_lines->level[1], 1);

	/* A line that is already held cannot control a clock. */
	KTEST_EXPECT_EQ(t, PTR_ERR(clk_register_gpio_gate(owner, "kt-gpio-twice", nullptr, 470, false, 0)), -EBUSY);

	/* The multiplexer: the line is the parent's index. */
	struct clk *p0 = clk_register_fixed_rate(nullptr, "kt-gpio-p0", nullptr, 0, 10000000);
	struct clk *p1 = clk_register_fixed_rate(nullptr, "kt-gpio-p1", nullptr, 0, 20000000);
	KTEST_ASSERT(t, !IS_ERR(p0) && !IS_ERR(p1));
	static const char *const parents[] = { "kt-gpio-p0", "kt-gpio-p1", "kt-gpio-p0" };
	KTEST_EXPECT_EQ(t, PTR_ERR(clk_register_gpio_mux(owner, "kt-gpio-mux3", parents, 3, 472, false, 0)), -EINVAL);
	struct clk *mux = clk_register_gpio_mux(owner, "kt-gpio-mux", parents, 2, 472, false, 0);
	KTEST_ASSERT(t, !IS_ERR(mux));
	KTEST_EXPECT_EQ(t, clk_get_rate(mux), 10000000UL);
	KTEST_EXPECT_EQ(t, clk_set_parent(mux, p1), 0);
	KTEST_EXPECT_EQ(t, clk_lines->level[2], 1);
	KTEST_EXPECT_EQ(t, clk_get_rate(mux), 20000000UL);
	/* A rate request picks the parent that gives it. */
	KTEST_EXPECT_EQ(t, clk_set_rate(mux, 10000000), 0);
	KTEST_EXPECT_EQ(t, clk_lines->level[2], 0);

	/* Without a device tree the platform driver has nothing to go by. */
	struct platform_device *pdev = platform_device_register_simple("gpio-clk", 0, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	KTEST_EXPECT(t, pdev->dev.driver == nullptr);
	platform_device_unregister(pdev);

	/* The clocks and their lines go with their device; then the chip can go. */
	root_device_unregister(owner);
	gpiochip_remove(&clk_lines->chip);
	kfree(clk_lines);
	clk_lines = nullptr;
}

/* The low-power subsystem's root: one "clk-lpt" device gets it, a second finds the name taken. */
void lpt_clock_is_a_fixed_root(struct ktest *t)
{
	KTEST_ASSERT(t, lpt_clk_init() == 0);
	struct platform_device *pdev = platform_device_register_simple("clk-lpt", 0, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	auto *data = static_cast<struct lpss_clk_data *>(platform_get_drvdata(pdev));
	KTEST_ASSERT(t, data);
	KTEST_EXPECT_STREQ(t, data->name, "lpss_clk");
	{
		ClkPrepareLock guard;
		struct clk *c = __clk_lookup("lpss_clk");
		KTEST_ASSERT(t, c);
		KTEST_EXPECT(t, c == data->clk || c->core == data->clk->core);
		KTEST_EXPECT(t, c->core->parent == nullptr);
	}
	KTEST_EXPECT_EQ(t, clk_get_rate(data->clk), 100000000UL);
	KTEST_EXPECT_EQ(t, clk_get_accuracy(data->clk), 0UL);

	struct platform_device *second = platform_device_register_simple("clk-lpt", 1, nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(second));
	KTEST_EXPECT(t, second->dev.driver == nullptr);
	KTEST_EXPECT(t, platform_get_drvdata(second) == nullptr);
	platform_device_unregister(second);
}

/*
 * The "clk" trace events: a change that reaches a parent records the
 * parent's pair first, one already in force records nothing, a failing
 * operation still records its completion, and a phase is recorded in 0..359.
 */
void events_name_the_clock(struct ktest *t)
{
	static TestClk root, leaf, phased;
	static const char *const root_name[] = { "kt-clk-eroot" };

	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	KTEST_ASSERT(t, tc_register(root, "kt-clk-eroot", &tc_gate_ops) == 0);
	KTEST_ASSERT(t, tc_register(leaf, "kt-clk-eleaf", &tc_gate_ops, 0, root_name, 1) == 0);
	KTEST_ASSERT(t, tc_register(phased, "kt-clk-ephase", &tc_rate_ops, 1000) == 0);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/clk/enable", "1") == 1);

	struct clk *c = leaf.hw.clk;
	KTEST_EXPECT_EQ(t, clk_prepare_enable(c), 0);
	KTEST_EXPECT_EQ(t, clk_enable(c), 0); /* already enabled: nothing */
	clk_disable(c);
	clk_disable_unprepare(c);
	leaf.enable_ret = -EIO;
	KTEST_EXPECT_EQ(t, clk_prepare(c), 0);
	KTEST_EXPECT_EQ(t, clk_enable(c), -EIO);
	clk_unprepare(c);
	leaf.enable_ret = 0;
	KTEST_EXPECT_EQ(t, clk_set_phase(phased.hw.clk, -90), 0);
	KTEST_EXPECT_EQ(t, clk_set_phase(phased.hw.clk, 450), 0);
	KTEST_EXPECT_EQ(t, clk_set_rate(phased.hw.clk, 2000), 0);
	ktest_tracefs::write("events/clk/enable", "0");

	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	ktest_tracefs::read("trace", buf, 16384);
	static const char *const lines[] = {
		"clk_prepare: kt-clk-eroot\n", "clk_prepare_complete: kt-clk-eroot\n", "clk_prepare: kt-clk-eleaf\n",
		"clk_prepare_complete: kt-clk-eleaf\n", "clk_enable: kt-clk-eroot\n", "clk_enable_complete: kt-clk-eroot\n",
		"clk_enable: kt-clk-eleaf\n", "clk_enable_complete: kt-clk-eleaf\n", "clk_disable: kt-clk-eleaf\n",
		"clk_disable_complete: kt-clk-eleaf\n", "clk_disable: kt-clk-eroot\n", "clk_unprepare: kt-clk-eleaf\n",
		"clk_unprepare_complete: kt-clk-eleaf\n", "clk_unprepare: kt-clk-eroot\n",
		/* The failing enable: its completion is recorded all the same. */
		"clk_enable: kt-clk-eleaf\n", "clk_enable_complete: kt-clk-eleaf\n",
		"clk_set_phase: kt-clk-ephase 270\n", "clk_set_phase_complete: kt-clk-ephase 270\n",
		"clk_set_phase: kt-clk-ephase 90\n", "clk_set_rate: kt-clk-ephase 2000\n",
		"clk_set_rate_complete: kt-clk-ephase 2000\n",
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* The second enable of the enabled leaf recorded no third pair before its disable. */
	const char *second = strstr(strstr(buf, "clk_enable_complete: kt-clk-eleaf") + 1, "clk_enable: kt-clk-eleaf");
	KTEST_EXPECT(t, second == nullptr || second > strstr(buf, "clk_disable: kt-clk-eleaf"));
	ktest_tracefs::read("events/clk/clk_set_rate/format", buf, 16384);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] name;\toffset:16;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long rate;\toffset:24;\tsize:8;\tsigned:0;") != nullptr);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	kfree(buf);
	clk_hw_unregister(&leaf.hw);
	clk_hw_unregister(&root.hw);
	clk_hw_unregister(&phased.hw);
}

/*
 * Gating may be asked where RCU does not watch (the idle path): the gating
 * events make it watch for their probes.
 */
struct gate_watch {
	int calls;
	int unwatched;
};

void probe_gate_watch(void *data, struct clk_core *)
{
	auto *w = static_cast<gate_watch *>(data);

	w->calls++;
	if (!rcu_is_watching())
		w->unwatched++;
}

void gating_events_fire_with_rcu_watching(struct ktest *t)
{
	static TestClk gate;
	gate_watch w = {};
	unsigned long flags;

	KTEST_ASSERT(t, tc_register(gate, "kt-clk-idlegate", &tc_gate_ops) == 0);
	struct clk *c = gate.hw.clk;
	KTEST_ASSERT(t, clk_prepare(c) == 0);
	KTEST_ASSERT(t, register_trace_clk_enable(probe_gate_watch, &w) == 0);
	KTEST_ASSERT(t, register_trace_clk_enable_complete(probe_gate_watch, &w) == 0);
	KTEST_ASSERT(t, register_trace_clk_disable(probe_gate_watch, &w) == 0);
	KTEST_ASSERT(t, register_trace_clk_disable_complete(probe_gate_watch, &w) == 0);
	local_irq_save(flags);
	rcu_idle_enter();
	const bool idle = !rcu_is_watching();
	const int ret = clk_enable(c);
	clk_disable(c);
	rcu_idle_exit();
	local_irq_restore(flags);
	unregister_trace_clk_enable(probe_gate_watch, &w);
	unregister_trace_clk_enable_complete(probe_gate_watch, &w);
	unregister_trace_clk_disable(probe_gate_watch, &w);
	unregister_trace_clk_disable_complete(probe_gate_watch, &w);
	synchronize_sched();
	KTEST_EXPECT(t, idle);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, w.calls, 4);
	KTEST_EXPECT_EQ(t, w.unwatched, 0);
	clk_unprepare(c);
	clk_hw_unregister(&gate.hw);
}

} // namespace

KTEST_SUITE(clk, KTEST_CASE(orphans_are_adopted_when_their_parent_registers),
	    KTEST_CASE(bad_operation_tables_are_refused), KTEST_CASE(gating_counts_follow_the_tree),
	    KTEST_CASE(rate_changes_climb_and_are_announced), KTEST_CASE(reparenting_moves_counts_and_muxes_choose),
	    KTEST_CASE(parents_never_close_a_loop),
	    KTEST_CASE(consumer_windows_limit_rates), KTEST_CASE(lookups_prefer_the_most_specific_entry),
	    KTEST_CASE(basic_types_drive_their_registers), KTEST_CASE(dividers_encode_and_round),
	    KTEST_CASE(fractional_dividers_and_multipliers), KTEST_CASE(composites_forward_to_their_parts),
	    KTEST_CASE(debugfs_shows_the_tree), KTEST_CASE(lpt_clock_is_a_fixed_root), KTEST_CASE(gating_events_fire_with_rcu_watching),
	    KTEST_CASE(gpio_clocks_drive_their_line), KTEST_CASE(events_name_the_clock));
