/*
 * Validation of scheduling parameters, kept apart from the policy code so
 * that it depends on nothing but the records themselves.
 */
#include <varno/sched/policy.h>
#include <varno/errno.h>
#include <varno/math64.h>

namespace {

bool valid_policy(int policy)
{
	switch (policy) {
	case SCHED_NORMAL:
	case SCHED_FIFO:
	case SCHED_RR:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
		return true;
	default:
		return false;
	}
}

bool rt_policy(int policy)
{
	return policy == SCHED_FIFO || policy == SCHED_RR;
}

constexpr u64 DL_MIN_RUNTIME = 1024;
constexpr u64 DL_TOP_BIT = 1ULL << 63;

/*
 * A deadline task needs a runtime the accounting can resolve, a non-zero
 * deadline, deadline <= period (0 = the deadline), runtime <= deadline,
 * and no values with the top bit set, which would turn negative in the
 * signed time arithmetic.
 */
bool dl_params_valid(const struct sched_attr *attr)
{
	if (attr->sched_deadline == 0)
		return false;
	if (attr->sched_runtime < DL_MIN_RUNTIME)
		return false;
	if ((attr->sched_deadline & DL_TOP_BIT) || (attr->sched_period & DL_TOP_BIT))
		return false;
	if (attr->sched_period && attr->sched_period < attr->sched_deadline)
		return false;
	if (attr->sched_runtime > attr->sched_deadline)
		return false;
	return true;
}

} // namespace

extern "C" {

int sched_attr_check(const struct sched_attr *attr, int policy)
{
	if (!valid_policy(policy))
		return -EINVAL;
	if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
		return -EINVAL;
	if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	if (policy == SCHED_DEADLINE && !dl_params_valid(attr))
		return -EINVAL;
	if (rt_policy(policy) != (attr->sched_priority != 0))
		return -EINVAL;
	return 0;
}

u64 to_ratio(u64 period, u64 runtime)
{
	if (runtime == ~0ULL)
		return 1ULL << 20;
	if (period == 0)
		return 0;
	/*
	 * On the full product: a runtime of 2^44 ns (under five hours) and
	 * more would shift its top bits out and show a busy task as nearly
	 * idle to the bandwidth admission.
	 */
	return mul_u64_u64_div_u64_sat(runtime, 1ULL << 20, period);
}

} // extern "C"
