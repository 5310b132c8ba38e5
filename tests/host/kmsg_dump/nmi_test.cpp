/* NMI-safe printing: buffering, flushing into the log, losses, and a race. */
#include "printk_host.h"
#include <atomic>
#include <thread>
#include <cstdio>

#include "host_prefix.h"
#include <varno/atomic.h>
#include "host_unprefix.h"

extern "C" void __printk_nmi_flush(struct irq_work *work);

namespace {

int nmi_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk_nmi(fmt, args);
	va_end(args);
	return n;
}

/* Losses the log's writer reported since the last call. */
int reported_losses;

/* The log's records, without the writer's own loss reports (counted instead). */
std::vector<std::string> texts()
{
	std::vector<std::string> out;
	reported_losses = 0;
	for (const Record &r : records()) {
		int n;
		if (sscanf(r.text.c_str(), "BAD LUCK: lost %d message(s) from NMI context!", &n) == 1)
			reported_losses += n;
		else
			out.push_back(r.text);
	}
	return out;
}

class NmiTest : public LogTest {
protected:
	void SetUp() override
	{
		printk_nmi_flush();
		LogTest::SetUp();
		test_set_nmi_message_lost(0);
	}
	int lost() { return atomic_read(&nmi_message_lost); }
};

TEST_F(NmiTest, CompleteLinesThenTheRestWithItsOwnNewline)
{
	EXPECT_EQ(nmi_printf("a\n"), 2);
	EXPECT_EQ(nmi_printf("%c", 'b'), 1);
	EXPECT_TRUE(texts().empty());
	printk_nmi_flush();
	/* the unfinished "b" is emitted alone, its newline by a call of its own */
	std::vector<std::string> t = texts();
	ASSERT_GE(t.size(), 2u);
	EXPECT_EQ(t[0], "a");
	EXPECT_EQ(t[1], "b");
	/* emptied: a second flush adds nothing */
	printk_nmi_flush();
	EXPECT_EQ(texts().size(), t.size());
}

TEST_F(NmiTest, OverlongMessageIsCutAndTheNextOneLost)
{
	/* 90 lines of 99 x's and a newline: 9000 bytes */
	std::string big;
	for (int l = 0; l < 90; l++)
		big += std::string(99, 'x') + "\n";
	EXPECT_EQ(nmi_printf("%s", big.c_str()), 9000);
	EXPECT_EQ(lost(), 0);
	EXPECT_EQ(nmi_printf("next\n"), 0);
	EXPECT_EQ(lost(), 1);

	printk_nmi_flush();
	/* 8163 bytes reached the log: 81 whole lines and 63 bytes of the next */
	std::vector<std::string> t = texts();
	ASSERT_GE(t.size(), 82u);
	for (int l = 0; l < 81; l++)
		EXPECT_EQ(t[l], std::string(99, 'x')) << l;
	EXPECT_EQ(t[81], std::string(63, 'x'));
	/* the loss is reported by the log's next writer, once */
	EXPECT_EQ(reported_losses, 1);
	EXPECT_EQ(lost(), 0);
	for (const std::string &s : t)
		EXPECT_EQ(s.find("next"), std::string::npos);

	/* flushed: room again */
	EXPECT_EQ(nmi_printf("again\n"), 6);
}

TEST_F(NmiTest, PrintkInsideAnNmiIsBufferedUntilFlushed)
{
	printk_nmi_enter();
	varno_printk("in nmi %d\n", 1);
	printk_nmi_exit();
	varno_printk("after\n");
	EXPECT_EQ(texts(), std::vector<std::string>{ "after" });
	printk_nmi_flush();
	EXPECT_EQ(texts(), (std::vector<std::string>{ "after", "in nmi 1" }));
}

TEST_F(NmiTest, FlushIsQueuedOnlyOnceReady)
{
	nmi_printf("early\n");
	EXPECT_EQ(test_irq_work_queued(__printk_nmi_flush), 0);
	/* start-up flushes what was buffered and allows queuing */
	printk_nmi_init();
	EXPECT_EQ(texts(), std::vector<std::string>{ "early" });
	nmi_printf("late\n");
	EXPECT_EQ(test_irq_work_queued(__printk_nmi_flush), 1);
	nmi_printf("%s", "");
	EXPECT_EQ(test_irq_work_queued(__printk_nmi_flush), 1);
}

TEST_F(NmiTest, WriterRacingAFlusherLosesNothingAndDoublesNothing)
{
	/*
	 * 1100 messages of 7 bytes fit the buffer even if no flush got in, so
	 * each one must reach the log exactly once, however the flushes fall.
	 */
	constexpr int N = 1100;
	for (int round = 0; round < 20; round++) {
		printk_test_reset();
		std::atomic<bool> done{ false };
		std::thread flusher([&] {
			while (!done.load())
				printk_nmi_flush();
		});
		std::thread writer([&] {
			for (int n = 0; n < N; n++)
				nmi_printf("m%05d\n", n);
			done = true;
		});
		writer.join();
		flusher.join();
		printk_nmi_flush();

		std::vector<int> seen(N);
		std::vector<std::string> all = texts();
		for (const std::string &t : all) {
			ASSERT_EQ(t.size(), 6u) << "round " << round << ": " << t;
			ASSERT_EQ(t[0], 'm') << t;
			seen.at(std::stoi(t.substr(1)))++;
		}
		for (int n = 0; n < N; n++)
			ASSERT_EQ(seen[n], 1) << "round " << round << " message " << n;
		EXPECT_EQ(reported_losses + lost(), 0);
	}
}

} // namespace
