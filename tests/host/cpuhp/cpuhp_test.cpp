/*
 * The hotplug ladder: walks up and down with their rollback, multi-instance
 * calls, and the installation and removal of states and instances.
 */
#include <gtest/gtest.h>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/printk_host.h"
#include "common/percpu_host.h"

#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/list.h>
#include "cpu_internal.h"
#include "host_unprefix.h"

namespace {

// Drives the hotplug ladder's walk, install and remove calls over recording callbacks and compares
// the exact order in which they ran. Each state number has its own startup and teardown, and they
// all end in one recorder, so a single log holds direction, state, processor and instance, while a
// single settable failure decides which call returns an error. The step table and the processor's
// ladder position are shared by the tests, so the fixture empties and resets them before a test
// and puts the steps back after it. A test fills in steps, arms the failure if it wants one, makes
// the call and compares the whole log.
struct Call {
	bool up;
	int state;
	unsigned int cpu;
	struct hlist_node *node;
	bool operator==(const Call &o) const
	{
		return up == o.up && state == o.state && cpu == o.cpu && node == o.node;
	}
};

// Filled by every callback through record(). SetUp empties it, and a test that checks several
// calls in turn clears it between them.
std::vector<Call> calls;
/* The call that fails: state, direction, processor (-1: any), node (null: any). */
struct Failure {
	// The callbacks are made for states from 0 up, so a default Failure matches no call and
	// everything succeeds.
	int state = -1;
	bool up = true;
	int cpu = -1;
	struct hlist_node *node = nullptr;
	int err = -EIO;
} failure;

// The call is logged before the failure is looked at, so a failing callback appears in the log
// too. With state 5, up and processor 2 set, the startups on 0 and 1 return 0 and the one on 2
// returns -EIO.
int record(bool up, int state, unsigned int cpu, struct hlist_node *node)
{
	calls.push_back({ up, state, cpu, node });
	// The sign test has to come before the cast: -1 as an unsigned number would match no processor
	// instead of any.
	if (state == failure.state && up == failure.up &&
	    (failure.cpu < 0 || (unsigned int)failure.cpu == cpu) &&
	    (!failure.node || failure.node == node))
		return failure.err;
	return 0;
}

// The callback signature has no room for a state number, so it is built into the function as S and
// the log can tell the states apart.
template <int S> int up_cb(unsigned int cpu) { return record(true, S, cpu, nullptr); }
template <int S> int down_cb(unsigned int cpu) { return record(false, S, cpu, nullptr); }
// Logging the node shows the order in which an instance list was walked and which instances were
// undone.
template <int S> int up_multi(unsigned int cpu, struct hlist_node *n) { return record(true, S, cpu, n); }
template <int S> int down_multi(unsigned int cpu, struct hlist_node *n) { return record(false, S, cpu, n); }

// Expands the index pack into one row per state, with the startup at [0] and the teardown at [1]:
// row 120 holds up_cb<120> and down_cb<120>.
template <std::size_t... I>
constexpr auto make_cbs(std::index_sequence<I...>)
{
	return std::array<std::array<cpuhp_single_cb_t, 2>, sizeof...(I)>{
		{ { up_cb<(int)I>, down_cb<(int)I> }... } };
}
template <std::size_t... I>
constexpr auto make_multi_cbs(std::index_sequence<I...>)
{
	return std::array<std::array<cpuhp_multi_cb_t, 2>, sizeof...(I)>{
		{ { up_multi<(int)I>, down_multi<(int)I> }... } };
}
// Tables rather than direct template use, because the tests pick states at run time. The extra row
// makes CPUHP_ONLINE itself a valid index.
const auto cbs = make_cbs(std::make_index_sequence<CPUHP_ONLINE + 1>());
const auto multi_cbs = make_multi_cbs(std::make_index_sequence<CPUHP_ONLINE + 1>());

// Builds an expected log entry. With the defaults, up(5) means state 5's startup on processor 0
// without an instance.
Call up(int s, unsigned int cpu = 0, struct hlist_node *n = nullptr) { return { true, s, cpu, n }; }
Call down(int s, unsigned int cpu = 0, struct hlist_node *n = nullptr) { return { false, s, cpu, n }; }

class CpuhpTest : public ::testing::Test {
protected:
	// Copies by value, taken before the steps are emptied, from which TearDown rebuilds the table.
	std::array<struct cpuhp_step, CPUHP_ONLINE + 1> saved{};

	void SetUp() override
	{
		host_log_reset();
		// The installation tests list processors 0 to 3 one by one and depend on this count.
		host_cpus_reset(4);
		calls.clear();
		// A fresh object clears the processor, node and direction filters as well, so nothing
		// armed in one test reaches the next.
		failure = Failure();
		/* Start from an empty ladder: the fixed states' own callbacks are not under test. */
		for (int s = 0; s <= CPUHP_ONLINE; s++) {
			saved[s] = *cpuhp_get_step(s);
			*cpuhp_get_step(s) = {};
		}
		// The walk-down tests start from here as it stands; the walk-up ones first lower state to
		// CPUHP_OFFLINE themselves.
		cpuhp_state.state = CPUHP_ONLINE;
		cpuhp_state.target = CPUHP_ONLINE;
	}

	void TearDown() override
	{
		for (int s = 0; s <= CPUHP_ONLINE; s++)
			*cpuhp_get_step(s) = saved[s];
		host_cpus_reset(HOST_NR_CPUS);
	}

	/* A state with recording callbacks; direct, so any number (0 and 150 too) can be used. */
	static void put(int s, bool with_up, bool with_down, bool skip_onerr = false)
	{
		// Goes past the setup call, which refuses CPUHP_ONLINE, where one rollback test needs a
		// step.
		struct cpuhp_step *sp = cpuhp_get_step(s);
		*sp = {};
		sp->name = "test";
		sp->startup = with_up ? cbs[s][0] : nullptr;
		sp->teardown = with_down ? cbs[s][1] : nullptr;
		sp->skip_onerr = skip_onerr;
	}
};

TEST_F(CpuhpTest, SectionsFollowTheFixedBoundaries)
{
	const struct {
		int state;
		bool bp;
	} cases[] = {
		{ CPUHP_OFFLINE, true },      { CPUHP_BRINGUP_CPU, true },   { CPUHP_AP_IDLE_DEAD, false },
		{ CPUHP_AP_ONLINE, false },   { CPUHP_TEARDOWN_CPU, true },  { CPUHP_AP_ONLINE_IDLE, false },
		{ CPUHP_ONLINE, false },
	};
	// CPUHP_TEARDOWN_CPU is the odd case: it is listed among the target-side states but belongs to
	// the controlling side.
	for (const auto &c : cases) {
		EXPECT_EQ(cpuhp_is_bp_state(c.state), c.bp) << c.state;
		EXPECT_EQ(cpuhp_is_ap_state(c.state), !c.bp) << c.state;
	}
	/* The numbering others register against. */
	EXPECT_EQ(CPUHP_AP_ONLINE_DYN_END, 146);
	EXPECT_EQ(CPUHP_SMPCFD_PREPARE, 30);
	EXPECT_EQ(CPUHP_AP_SMPCFD_DYING, 93);
	EXPECT_EQ(CPUHP_AP_ACTIVE, 149);
}

TEST_F(CpuhpTest, WalkUpRunsEachStartupInOrderAndSkipsEmptyStates)
{
	put(5, true, true);
	put(10, true, false);
	put(20, false, true); /* named, no startup */
	put(60, true, true);
	cpuhp_state.state = CPUHP_OFFLINE;

	// The last startup is at 60, yet state must end at 70: it follows the target and not the last
	// callback that ran.
	EXPECT_EQ(cpuhp_up_callbacks(1, &cpuhp_state, 70), 0);
	EXPECT_EQ(cpuhp_state.state, 70);
	EXPECT_EQ(calls, (std::vector<Call>{ up(5, 1), up(10, 1), up(60, 1) }));
}

TEST_F(CpuhpTest, FailedStartupRollsBackToTheStartExceptSkipOnError)
{
	put(3, true, true);
	put(8, true, true, /*skip_onerr=*/true);
	put(12, true, true);
	put(15, true, true);
	put(17, true, true);
	// The walk to 20 stops at 15, so 17 is never reached. The undo then goes down from 12 to 3 and
	// leaves out 8, although 8's startup did run.
	failure.state = 15;
	cpuhp_state.state = CPUHP_OFFLINE;

	EXPECT_EQ(cpuhp_up_callbacks(2, &cpuhp_state, 20), -EIO);
	EXPECT_EQ(cpuhp_state.state, CPUHP_OFFLINE);
	// SetUp left target at CPUHP_ONLINE, so this shows that the rollback rewinds target as well as
	// state.
	EXPECT_EQ(cpuhp_state.target, CPUHP_OFFLINE);
	/* The failing state's own teardown and the skip-on-error one are not run. */
	EXPECT_EQ(calls, (std::vector<Call>{ up(3, 2), up(8, 2), up(12, 2), up(15, 2), down(12, 2),
					     down(3, 2) }));
}

TEST_F(CpuhpTest, FailedTeardownRollsForwardToTheStartExceptSkipOnError)
{
	// Has a startup only, so that a roll forward which went one step too far would show up in the
	// log.
	put(CPUHP_ONLINE, true, false);
	put(140, true, true);
	put(130, true, true, /*skip_onerr=*/true);
	put(120, true, true);
	put(110, true, true);
	failure.state = 120;
	// Failure's direction defaults to up, which no teardown would match.
	failure.up = false;

	EXPECT_EQ(cpuhp_down_callbacks(3, &cpuhp_state, 100), -EIO);
	EXPECT_EQ(cpuhp_state.state, CPUHP_ONLINE);
	EXPECT_EQ(cpuhp_state.target, CPUHP_ONLINE);
	/* Neither the failing state nor the starting one is re-run. */
	EXPECT_EQ(calls, (std::vector<Call>{ down(140, 3), down(130, 3), down(120, 3), up(140, 3) }));
}

TEST_F(CpuhpTest, WalkDownStopsAtTheTarget)
{
	put(140, true, true);
	put(120, true, true);
	put(100, true, true);

	// States above the target are torn down and the target itself is kept: 140 and 120 run, 100
	// does not.
	EXPECT_EQ(cpuhp_down_callbacks(0, &cpuhp_state, 100), 0);
	EXPECT_EQ(cpuhp_state.state, 100);
	EXPECT_EQ(calls, (std::vector<Call>{ down(140), down(120) }));
}

TEST_F(CpuhpTest, MultiInstanceCallbacksRunPerInstanceAndUndoOnFailure)
{
	// The step's list points at these stack nodes, so they are unlinked again before the test
	// returns.
	struct hlist_node n[3] = {};
	ASSERT_EQ(cpuhp_setup_state_multi((enum cpuhp_state)120, "multi", multi_cbs[120][0],
					  multi_cbs[120][1]),
		  0);
	/* Added at the head: the list reads n[2], n[1], n[0]. */
	for (auto &node : n)
		ASSERT_EQ(cpuhp_state_add_instance_nocalls((enum cpuhp_state)120, &node), 0);
	EXPECT_TRUE(calls.empty());

	// A null node asks for every instance on the list; a given node, as further down, for that one
	// alone.
	EXPECT_EQ(cpuhp_invoke_callback(1, 120, true, nullptr), 0);
	EXPECT_EQ(calls, (std::vector<Call>{ up(120, 1, &n[2]), up(120, 1, &n[1]), up(120, 1, &n[0]) }));

	calls.clear();
	failure.state = 120;
	// n[0] is last on the list, so two instances have succeeded when it fails. They are undone in
	// list order, n[2] before n[1].
	failure.node = &n[0];
	EXPECT_EQ(cpuhp_invoke_callback(1, 120, true, nullptr), -EIO);
	EXPECT_EQ(calls, (std::vector<Call>{ up(120, 1, &n[2]), up(120, 1, &n[1]), up(120, 1, &n[0]),
					     down(120, 1, &n[2]), down(120, 1, &n[1]) }));

	calls.clear();
	// The failure is still armed, but for a startup, so this teardown returns 0.
	EXPECT_EQ(cpuhp_invoke_callback(1, 120, false, &n[1]), 0);
	EXPECT_EQ(calls, (std::vector<Call>{ down(120, 1, &n[1]) }));

	for (auto &node : n)
		ASSERT_EQ(cpuhp_state_remove_instance_nocalls((enum cpuhp_state)120, &node), 0);
	cpuhp_remove_multi_state((enum cpuhp_state)120);
}

TEST_F(CpuhpTest, SetupRejectsTheLadderEndsAndMissingNames)
{
	const struct {
		int state;
		const char *name;
	} cases[] = { { CPUHP_OFFLINE, "x" }, { CPUHP_ONLINE, "x" }, { 5, nullptr }, { -1, "x" } };
	for (const auto &c : cases)
		EXPECT_EQ(__cpuhp_setup_state((enum cpuhp_state)c.state, c.name, true, cbs[5][0], nullptr,
					      false),
			  -EINVAL)
			<< c.state;
	// Setup was told to invoke the startup, so an empty log shows that the refusal comes before
	// any callback.
	EXPECT_TRUE(calls.empty());
}

TEST_F(CpuhpTest, DynamicStatesAreHandedOutInOrderUntilTheRangeIsFull)
{
	// Asking for CPUHP_AP_ONLINE_DYN returns the number of the lowest free slot. Both callbacks
	// are null, so a slot has to count as taken without them.
	for (int s = CPUHP_AP_ONLINE_DYN; s <= CPUHP_AP_ONLINE_DYN_END; s++)
		ASSERT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "dyn", nullptr, nullptr), s);
	EXPECT_STREQ(cpuhp_get_step(CPUHP_AP_ONLINE_DYN)->name, "dyn");

	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "one too many", nullptr, nullptr),
		  -ENOSPC);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(host_warnings()[0].find("No more dynamic states available for CPU hotplug"),
		  std::string::npos);

	/* A removed slot is free again. */
	cpuhp_remove_state_nocalls((enum cpuhp_state)130);
	// All the other slots are still taken, so 130 is the only possible answer.
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "again", nullptr, nullptr), 130);
}

TEST_F(CpuhpTest, InvokedSetupRunsOnEveryProcessorAndRollsBackOnFailure)
{
	const int states[] = { 5 /* controlling side */, 120 /* target side, no thread yet */ };
	for (int s : states) {
		calls.clear();
		ASSERT_EQ(cpuhp_setup_state((enum cpuhp_state)s, "ok", cbs[s][0], cbs[s][1]), 0);
		EXPECT_EQ(calls, (std::vector<Call>{ up(s, 0), up(s, 1), up(s, 2), up(s, 3) }));
		// Frees the number without running teardowns, so that the failing install below can use it
		// again.
		cpuhp_remove_state_nocalls((enum cpuhp_state)s);

		calls.clear();
		failure.state = s;
		// Processors 0 and 1 have started when 2 fails. They are undone in ascending order, 2 gets
		// no teardown, and 3 is never called.
		failure.cpu = 2;
		EXPECT_EQ(cpuhp_setup_state((enum cpuhp_state)s, "fails", cbs[s][0], cbs[s][1]), -EIO);
		EXPECT_EQ(calls, (std::vector<Call>{ up(s, 0), up(s, 1), up(s, 2), down(s, 0), down(s, 1) }));
		EXPECT_EQ(cpuhp_get_step(s)->name, nullptr) << "a failed install leaves the state empty";
		EXPECT_EQ(cpuhp_get_step(s)->startup, nullptr);
		failure = Failure();
	}
}

TEST_F(CpuhpTest, SetupWithoutInvokeOrStartupCallsNothing)
{
	ASSERT_EQ(cpuhp_setup_state_nocalls((enum cpuhp_state)5, "quiet", cbs[5][0], cbs[5][1]), 0);
	// Invoking is asked for here, but there is no startup to run, and the teardown is not run in
	// its place.
	ASSERT_EQ(cpuhp_setup_state((enum cpuhp_state)6, "no startup", nullptr, cbs[6][1]), 0);
	EXPECT_TRUE(calls.empty());
	EXPECT_STREQ(cpuhp_get_step(5)->name, "quiet");
}

TEST_F(CpuhpTest, RemoveStateTearsDownEverywhereThenEmptiesTheState)
{
	// Installed without calls, so the log holds only what the removal does.
	ASSERT_EQ(cpuhp_setup_state_nocalls((enum cpuhp_state)120, "gone", cbs[120][0], cbs[120][1]),
		  0);
	cpuhp_remove_state((enum cpuhp_state)120);
	EXPECT_EQ(calls, (std::vector<Call>{ down(120, 0), down(120, 1), down(120, 2), down(120, 3) }));
	EXPECT_EQ(cpuhp_get_step(120)->name, nullptr);
	EXPECT_EQ(cpuhp_get_step(120)->teardown, nullptr);
}

TEST_F(CpuhpTest, AddInstanceChecksTheStateAndRollsBackAFailedInvoke)
{
	struct hlist_node a = {}, b = {};

	ASSERT_EQ(cpuhp_setup_state_nocalls((enum cpuhp_state)5, "single", cbs[5][0], cbs[5][1]), 0);
	// State 5 is installed with single callbacks and CPUHP_ONLINE was emptied by SetUp, so neither
	// takes instances.
	EXPECT_EQ(cpuhp_state_add_instance((enum cpuhp_state)5, &a), -EINVAL);
	EXPECT_EQ(cpuhp_state_add_instance((enum cpuhp_state)CPUHP_ONLINE, &a), -EINVAL);

	ASSERT_EQ(cpuhp_setup_state_multi((enum cpuhp_state)7, "multi", multi_cbs[7][0],
					  multi_cbs[7][1]),
		  0);
	failure.state = 7;
	// The last processor fails, so the undo has to cover 0, 1 and 2.
	failure.cpu = 3;
	EXPECT_EQ(cpuhp_state_add_instance((enum cpuhp_state)7, &a), -EIO);
	EXPECT_EQ(calls, (std::vector<Call>{ up(7, 0, &a), up(7, 1, &a), up(7, 2, &a), up(7, 3, &a),
					     down(7, 0, &a), down(7, 1, &a), down(7, 2, &a) }));
	EXPECT_EQ(cpuhp_get_step(7)->list.first, nullptr) << "a failed instance is not added";

	failure = Failure();
	calls.clear();
	EXPECT_EQ(cpuhp_state_add_instance((enum cpuhp_state)7, &b), 0);
	EXPECT_EQ(cpuhp_get_step(7)->list.first, &b);
	EXPECT_EQ(calls.size(), 4u);

	calls.clear();
	EXPECT_EQ(cpuhp_state_remove_instance((enum cpuhp_state)7, &b), 0);
	EXPECT_EQ(calls, (std::vector<Call>{ down(7, 0, &b), down(7, 1, &b), down(7, 2, &b),
					     down(7, 3, &b) }));
	EXPECT_EQ(cpuhp_get_step(7)->list.first, nullptr);
	EXPECT_EQ(cpuhp_state_remove_instance((enum cpuhp_state)5, &b), -EINVAL);
}

TEST_F(CpuhpTest, RemovingAStateWithInstancesWarnsAndCallsNothing)
{
	struct hlist_node a = {};

	ASSERT_EQ(cpuhp_setup_state_multi((enum cpuhp_state)7, "multi", multi_cbs[7][0],
					  multi_cbs[7][1]),
		  0);
	ASSERT_EQ(cpuhp_state_add_instance_nocalls((enum cpuhp_state)7, &a), 0);
	// The flag asks for teardowns, but with an instance still listed none runs. The state is
	// emptied all the same.
	__cpuhp_remove_state((enum cpuhp_state)7, true);

	EXPECT_TRUE(calls.empty());
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(host_warnings()[0].find("Error: Removing state 7 which has instances left."),
		  std::string::npos);
	EXPECT_EQ(cpuhp_get_step(7)->name, nullptr);
}

} // namespace
