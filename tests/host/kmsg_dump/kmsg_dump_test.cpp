/* Message dumpers: registration, reasons, and the log iterator. */
#include "printk_host.h"
#include <functional>

#include "host_prefix.h"
#include <varno/kmsg_dump.h>
#include <varno/moduleparam.h>
#include <varno/errno.h>
#include "host_unprefix.h"

namespace {

/* A dumper whose callback runs a test-supplied body. */
struct TestDumper : kmsg_dumper {
	// Lets the tests write t.d.max_reason or pass &a.d. A copied TestDumper would have d still
	// bound to the original, so dumpers are used in place.
	kmsg_dumper &d = *this;
	std::function<void(kmsg_dumper *, kmsg_dump_reason)> body;
	std::vector<int> reasons;

	// The downcast holds because this callback is installed only by the TestDumper constructor.
	// The reason is recorded before the body runs, and the dumper has to be marked active for as
	// long as the callback lasts.
	static void cb(kmsg_dumper *d, kmsg_dump_reason r)
	{
		TestDumper *t = static_cast<TestDumper *>(d);
		EXPECT_TRUE(d->active);
		t->reasons.push_back(r);
		if (t->body)
			t->body(d, r);
	}
	TestDumper() : kmsg_dumper{} { dump = cb; }
};

// Finds the parameter by its full name in the linked parameter table. A value that doesn't start
// with '1' stores false.
void set_always(const char *v)
{
	for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, "printk.always_kmsg_dump")) {
			/* the log tests' environment has no bool parser: store directly */
			*static_cast<bool *>(kp->arg) = v[0] == '1';
			return;
		}
	// Reached only when the table holds no match. FAIL() returns from this helper alone, so the
	// calling test runs on, marked as failed.
	FAIL() << "no printk.always_kmsg_dump";
}

class DumpTest : public LogTest {
protected:
	void SetUp() override
	{
		LogTest::SetUp();
		// The expected strings hold bare text such as "line-0\n", so no timestamp may be put in
		// front.
		printk_time = false;
		set_always("0");
	}
	void TearDown() override
	{
		// Runs after a failed ASSERT too. A dumper left registered would keep the dump list
		// pointing into a destroyed fixture, with a body that refers to locals already gone.
		for (TestDumper *t : { &a, &b })
			if (t->d.registered)
				kmsg_dump_unregister(&t->d);
		set_always("0");
		LogTest::TearDown();
	}
	// An octal escape takes at most three digits, so "\0014" is byte 1 followed by the character
	// '4': the level prefix that syslog-style reads show as "<4>".
	void log_lines(int n)
	{
		for (int i = 0; i < n; i++)
			varno_printk("\0014line-%d\n", i);
	}
	TestDumper a, b;
};

TEST_F(DumpTest, RegistrationErrors)
{
	kmsg_dumper nocb{};
	EXPECT_EQ(kmsg_dump_register(&nocb), -EINVAL);
	EXPECT_EQ(kmsg_dump_unregister(&a.d), -EINVAL);
	EXPECT_EQ(kmsg_dump_register(&a.d), 0);
	EXPECT_EQ(kmsg_dump_register(&a.d), -EBUSY);
	EXPECT_EQ(kmsg_dump_unregister(&a.d), 0);
	EXPECT_EQ(kmsg_dump_unregister(&a.d), -EINVAL);
	// With the dumper unregistered, a dump must pass it by; registering it again below has to work
	// as the first time did.
	kmsg_dump(KMSG_DUMP_PANIC);
	EXPECT_TRUE(a.reasons.empty());
	EXPECT_EQ(kmsg_dump_register(&a.d), 0);
	kmsg_dump(KMSG_DUMP_PANIC);
	EXPECT_EQ(a.reasons, std::vector<int>{ KMSG_DUMP_PANIC });
}

TEST_F(DumpTest, ReasonsReachTheDumpersThatWantThem)
{
	// A max_reason other than UNDEF decides alone and is inclusive: HALT admits HALT but not
	// POWEROFF, and OOPS refuses RESTART even with the parameter on. UNDEF leaves it to the
	// parameter: off stops at OOPS, so EMERG is refused, while on lets POWEROFF through.
	const struct {
		kmsg_dump_reason max;
		const char *always;
		kmsg_dump_reason reason;
		bool called;
	} cases[] = {
		{ KMSG_DUMP_OOPS, "0", KMSG_DUMP_PANIC, true },
		{ KMSG_DUMP_OOPS, "0", KMSG_DUMP_OOPS, true },
		{ KMSG_DUMP_OOPS, "1", KMSG_DUMP_RESTART, false },
		{ KMSG_DUMP_UNDEF, "0", KMSG_DUMP_OOPS, true },
		{ KMSG_DUMP_UNDEF, "0", KMSG_DUMP_EMERG, false },
		{ KMSG_DUMP_UNDEF, "0", KMSG_DUMP_POWEROFF, false },
		{ KMSG_DUMP_UNDEF, "1", KMSG_DUMP_POWEROFF, true },
		{ KMSG_DUMP_HALT, "1", KMSG_DUMP_HALT, true },
		{ KMSG_DUMP_HALT, "1", KMSG_DUMP_POWEROFF, false },
	};
	for (const auto &c : cases) {
		// A fresh dumper per case keeps the count of reasons at 0 or 1. It has to be unregistered
		// before the iteration ends and destroys it.
		TestDumper t;
		t.d.max_reason = c.max;
		set_always(c.always);
		ASSERT_EQ(kmsg_dump_register(&t.d), 0);
		kmsg_dump(c.reason);
		EXPECT_EQ(t.reasons.size(), c.called ? 1u : 0u)
			<< "max " << c.max << " always " << c.always << " reason " << c.reason;
		EXPECT_FALSE(t.d.active);
		kmsg_dump_unregister(&t.d);
	}
}

TEST_F(DumpTest, DumpersRunInRegistrationOrder)
{
	std::vector<char> order;
	a.body = [&](kmsg_dumper *, kmsg_dump_reason) { order.push_back('a'); };
	b.body = [&](kmsg_dumper *, kmsg_dump_reason) { order.push_back('b'); };
	// b goes first, so that neither name nor declaration order could give the expected result.
	ASSERT_EQ(kmsg_dump_register(&b.d), 0);
	ASSERT_EQ(kmsg_dump_register(&a.d), 0);
	kmsg_dump(KMSG_DUMP_OOPS);
	EXPECT_EQ(order, (std::vector<char>{ 'b', 'a' }));
}

TEST_F(DumpTest, IteratorIsDeadOutsideTheCallback)
{
	log_lines(3);
	char buf[64];
	// 99 is a marker: a failed read must set the length to 0, not leave it alone.
	size_t len = 99;
	EXPECT_FALSE(kmsg_dump_get_line(&a.d, false, buf, sizeof(buf), &len));
	EXPECT_EQ(len, 0u);
	len = 99;
	EXPECT_FALSE(kmsg_dump_get_buffer(&a.d, false, buf, sizeof(buf), &len));
	EXPECT_EQ(len, 0u);
}

/* Everything a dumper body reads, one entry per call. */
using Reads = std::vector<std::pair<bool, std::string>>;

TEST_F(DumpTest, LinesComeOldestFirst)
{
	log_lines(3);
	Reads got;
	a.body = [&](kmsg_dumper *d, kmsg_dump_reason) {
		char line[64];
		size_t len;
		// Four reads for three records, so the last one shows the end of the log. Only the second
		// asks for the syslog prefix, which shows that the choice holds for a single call.
		for (int i = 0; i < 4; i++) {
			bool ok = kmsg_dump_get_line(d, i == 1, line, sizeof(line), &len);
			got.push_back({ ok, std::string(line, ok ? len : 0) });
		}
	};
	ASSERT_EQ(kmsg_dump_register(&a.d), 0);
	kmsg_dump(KMSG_DUMP_PANIC);
	EXPECT_EQ(got, (Reads{ { true, "line-0\n" }, { true, "<4>line-1\n" }, { true, "line-2\n" },
			       { false, "" } }));
}

TEST_F(DumpTest, BuffersComeNewestFirst)
{
	// A record is 7 bytes, or 10 with "<4>". The expected results count 10 even when the prefix
	// isn't asked for: size 25 yields two plain lines, although three would take only 21 bytes.
	// Size 20 would be filled exactly by two records, so each call returns one.
	const struct {
		int lines;
		size_t size;
		bool syslog;
		Reads expect;
	} cases[] = {
		/* half the log per call: newer half, older half, then nothing */
		{ 4, 25, true, { { true, "<4>line-2\n<4>line-3\n" }, { true, "<4>line-0\n<4>line-1\n" },
				 { false, "" } } },
		{ 4, 25, false, { { true, "line-2\nline-3\n" }, { true, "line-0\nline-1\n" },
				  { false, "" } } },
		/* a size the records fill exactly keeps one record fewer, losing none */
		{ 3, 20, true, { { true, "<4>line-2\n" }, { true, "<4>line-1\n" },
				 { true, "<4>line-0\n" }, { false, "" } } },
		{ 3, 100, false, { { true, "line-0\nline-1\nline-2\n" }, { false, "" }, { false, "" } } },
		/* not even the newest fits: nothing, and the window stays */
		{ 2, 5, true, { { true, "" }, { true, "" }, { true, "" } } },
		{ 0, 100, true, { { false, "" }, { false, "" }, { false, "" } } },
	};
	for (const auto &c : cases) {
		printk_test_reset();
		printk_time = false;
		log_lines(c.lines);
		Reads got;
		size_t calls = c.expect.size();
		a.body = [&](kmsg_dumper *d, kmsg_dump_reason) {
			// The 8 spare bytes past c.size keep their '#' unless a read overruns the size it was
			// given.
			std::vector<char> buf(c.size + 8, '#');
			size_t len;
			for (size_t i = 0; i < calls; i++) {
				bool ok = kmsg_dump_get_buffer(d, c.syslog, buf.data(), c.size, &len);
				EXPECT_LE(len, c.size);
				// Built from len even when the call fails, so a failed read also has to report
				// length 0.
				got.push_back({ ok, std::string(buf.data(), len) });
				EXPECT_EQ(buf[c.size], '#') << "wrote past size";
			}
		};
		ASSERT_EQ(kmsg_dump_register(&a.d), 0);
		kmsg_dump(KMSG_DUMP_PANIC);
		// The body refers to this iteration's locals, and the next case registers the same dumper
		// again, which would fail with -EBUSY.
		kmsg_dump_unregister(&a.d);
		EXPECT_EQ(got, c.expect) << c.lines << " lines, size " << c.size;
	}
}

TEST_F(DumpTest, LinesRunToTheEndOfTheLogAndRewindStartsOver)
{
	log_lines(4);
	Reads got;
	a.body = [&](kmsg_dumper *d, kmsg_dump_reason) {
		char buf[64];
		size_t len;
		/* narrow the window to the two oldest... */
		ASSERT_TRUE(kmsg_dump_get_buffer(d, false, buf, 15, &len));
		// Two plain lines would need just 14 of the 15 bytes, but counted with their prefixes they
		// need 20, so only the newest is returned.
		EXPECT_EQ(std::string(buf, len), "line-3\n");
		/* ...lines still go to the end of the whole log */
		while (kmsg_dump_get_line(d, false, buf, sizeof(buf), &len))
			got.push_back({ true, std::string(buf, len) });
		// Resets the line position as well as the buffer window: the next line is line-0 again,
		// and the buffer read after it covers line-1 to line-3, starting where the line read
		// stopped.
		kmsg_dump_rewind(d);
		ASSERT_TRUE(kmsg_dump_get_line(d, false, buf, sizeof(buf), &len));
		got.push_back({ true, std::string(buf, len) });
		ASSERT_TRUE(kmsg_dump_get_buffer(d, false, buf, sizeof(buf), &len));
		got.push_back({ true, std::string(buf, len) });
	};
	ASSERT_EQ(kmsg_dump_register(&a.d), 0);
	kmsg_dump(KMSG_DUMP_OOPS);
	EXPECT_EQ(got, (Reads{ { true, "line-0\n" }, { true, "line-1\n" }, { true, "line-2\n" },
			       { true, "line-3\n" }, { true, "line-0\n" },
			       { true, "line-1\nline-2\nline-3\n" } }));
}

} // namespace
