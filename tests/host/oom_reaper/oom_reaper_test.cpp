/* The out-of-memory reaper's stack: the pushes and pops the killer and the reaper make. */
#include <gtest/gtest.h>
#include <string>

#include "../../../mm/oom_reaper_stack.h"

namespace {

struct FakeTask {
	char name;
	FakeTask *oom_reaper_list = nullptr;
};

/* Every step below is one the killer (push) or the reaper (pop) can take in that order. */
struct Step {
	char op;   /* '+' push, '-' pop */
	char task; /* the task pushed, or the one the pop must return ('0': none) */
	bool pushed;
};

TEST(OomReaperStack, EachVictimQueuedOnceAndNoneLost)
{
	struct Case {
		const char *what;
		std::vector<Step> steps;
		std::string left; /* what the reaper still pops afterwards, top first */
	} cases[] = {
		{ "a LIFO", { { '+', 'a', true }, { '+', 'b', true }, { '-', 'b', true } }, "a" },
		{ "the top queued again", { { '+', 'a', true }, { '+', 'a', false } }, "a" },
		/* The bottom entry has no link: it is still queued. */
		{ "the bottom queued again", { { '+', 'a', true }, { '+', 'b', true }, { '+', 'a', false } }, "ba" },
		{ "the middle queued again",
		  { { '+', 'a', true }, { '+', 'b', true }, { '+', 'c', true }, { '+', 'b', false } }, "cba" },
		/* a is being reaped (popped) when b comes, then a is chosen again: both must be reaped. */
		{ "queued again while reaped",
		  { { '+', 'a', true }, { '-', 'a', true }, { '+', 'b', true }, { '+', 'a', true } }, "ab" },
		{ "an empty stack", { { '-', '0', true } }, "" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FakeTask tasks[3] = { { 'a' }, { 'b' }, { 'c' } };
		FakeTask *head = nullptr;
		for (const Step &s : c.steps) {
			if (s.op == '+') {
				EXPECT_EQ(oom_reaper_push(head, &tasks[s.task - 'a']), s.pushed) << s.task;
			} else {
				FakeTask *t = oom_reaper_pop(head);
				EXPECT_EQ(t ? t->name : '0', s.task);
				if (t)
					EXPECT_EQ(t->oom_reaper_list, nullptr);
			}
		}
		std::string left;
		for (FakeTask *t; (t = oom_reaper_pop(head)) && left.size() < 8;)
			left += t->name;
		EXPECT_EQ(left, c.left);
	}
}

} // namespace
