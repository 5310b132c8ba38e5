/* Storing records: levels and flags, continuation lines, the ring's wrap and truncation. */
#include <cstring>
#include "printk_host.h"

namespace {

struct StoreCase {
	const char *name;
	int facility;
	int level; /* argument of vprintk_emit */
	const char *msg;
	int want_level;
	uint8_t want_flags;
	std::string want_text;
	uint16_t want_len;
};

int emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

class StoreTest : public LogTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreTest, StoresOneRecord)
{
	const StoreCase &c = GetParam();
	test_clock_ns = 1234567890;

	emit(c.facility, c.level, nullptr, 0, "%s", c.msg);

	ASSERT_EQ(log_next_seq, 1u);
	Record r = last_record();
	EXPECT_EQ(r.hdr.level, c.want_level);
	EXPECT_EQ(r.hdr.flags, c.want_flags);
	EXPECT_EQ(r.hdr.facility, c.facility);
	EXPECT_EQ(r.text, c.want_text);
	EXPECT_EQ(r.hdr.len, c.want_len);
	EXPECT_EQ(r.hdr.ts_nsec, 1234567890u);
	EXPECT_EQ(log_next_idx, c.want_len);
	EXPECT_EQ(r.hdr.len % 4, 0);
}

const StoreCase store_cases[] = {
	{"level_prefix", 0, -1, KERN_SOH "6hello\n", 6, LOG_PREFIX | LOG_NEWLINE, "hello", 24},
	{"no_prefix_default_level", 0, -1, "plain\n", 4, LOG_NEWLINE, "plain", 24},
	{"prefix_only", 0, -1, KERN_SOH "3\n", 3, LOG_PREFIX | LOG_NEWLINE, "", 16},
	{"unknown_prefix_kept", 0, -1, KERN_SOH "xhi\n", 4, LOG_NEWLINE, "\001xhi", 20},
	{"several_prefixes_first_level_wins", 0, -1, KERN_SOH "2" KERN_SOH "6both\n", 2,
	 LOG_PREFIX | LOG_NEWLINE, "both", 20},
	{"default_prefix", 0, -1, KERN_SOH "dx\n", 4, LOG_PREFIX | LOG_NEWLINE, "x", 20},
	{"facility_keeps_prefix", 1, -1, KERN_SOH "6raw\n", 4, LOG_NEWLINE, "\0016raw", 24},
	{"explicit_level_beats_prefix", 0, 5, KERN_SOH "3x\n", 5, LOG_PREFIX | LOG_NEWLINE, "x", 20},
};

INSTANTIATE_TEST_SUITE_P(Levels, StoreTest, ::testing::ValuesIn(store_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, LoneSohWithoutNewlineWaitsInTheContinuationLine)
{
	/* Not yet a record: the line stays open for the same task. */
	varno_printk("\001");
	EXPECT_EQ(log_next_seq, 0u);
	EXPECT_EQ(cont.len, 1u);
}

TEST_F(LogTest, ReturnsStoredTextLength)
{
	EXPECT_EQ(varno_printk(KERN_SOH "6hello\n"), 5);
	EXPECT_EQ(varno_printk("abc"), 3); /* buffered in the line */
	EXPECT_EQ(varno_printk(KERN_SOH "c\n"), 0);
}

TEST_F(LogTest, MessageIsCutAt991Bytes)
{
	std::string big(2000, 'x');
	varno_printk("%s\n", big.c_str());
	Record r = last_record();
	/* The newline fell off with the cut; the line is stored as it is over 80 % full. */
	EXPECT_EQ(log_next_seq, 1u);
	EXPECT_EQ(r.text.size(), 991u);
}

/* ---- continuation lines ---- */

struct Step {
	task_struct *task;
	int facility;
	int level;
	const char *dict; /* NUL-separated, length in dictlen */
	size_t dictlen;
	const char *msg;
};

struct WantRecord {
	std::string text;
	int level;
	uint8_t flags;
};

struct ContCase {
	const char *name;
	std::vector<Step> steps;
	std::vector<WantRecord> want;
	size_t want_cont_len; /* bytes still open at the end */
};

task_struct *const A = reinterpret_cast<task_struct *>(0x1000);
task_struct *const B = reinterpret_cast<task_struct *>(0x2000);

class ContTest : public LogTest, public ::testing::WithParamInterface<ContCase> {};

TEST_P(ContTest, JoinsOrSplitsFragments)
{
	const ContCase &c = GetParam();
	for (const Step &s : c.steps) {
		current_task = s.task;
		emit(s.facility, s.level, s.dict, s.dictlen, "%s", s.msg);
	}
	std::vector<Record> got = records();
	ASSERT_EQ(got.size(), c.want.size());
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].text, c.want[i].text);
		EXPECT_EQ(got[i].hdr.level, c.want[i].level);
		EXPECT_EQ(got[i].hdr.flags, c.want[i].flags);
	}
	EXPECT_EQ(cont.len, c.want_cont_len);
}

const ContCase cont_cases[] = {
	{"same_task_joins",
	 {{A, 0, -1, nullptr, 0, KERN_SOH "6a"}, {A, 0, -1, nullptr, 0, KERN_SOH "cb"},
	  {A, 0, -1, nullptr, 0, KERN_SOH "cc\n"}},
	 {{"abc", 6, LOG_PREFIX | LOG_NEWLINE}},
	 0},
	{"other_task_forces_line_out",
	 {{A, 0, -1, nullptr, 0, KERN_SOH "6a"}, {B, 0, -1, nullptr, 0, KERN_SOH "cb\n"}},
	 {{"a", 6, LOG_PREFIX}, {"b", 4, LOG_CONT | LOG_NEWLINE}},
	 0},
	{"level_change_starts_new_line",
	 {{A, 0, -1, nullptr, 0, KERN_SOH "6a"}, {A, 0, -1, nullptr, 0, KERN_SOH "3b\n"}},
	 {{"a", 6, LOG_PREFIX}, {"b", 3, LOG_PREFIX | LOG_NEWLINE}},
	 0},
	/*
	 * The open line went to the (absent) consoles when the first fragment
	 * was logged; it is stored whole, and the next fragment can no longer
	 * join it.
	 */
	{"plain_message_starts_new_line",
	 {{A, 0, -1, nullptr, 0, "a"}, {A, 0, -1, nullptr, 0, "b"}},
	 {{"a", 4, 0}, {"b", 4, 0}},
	 0},
	{"empty_cont_stores_nothing",
	 {{A, 0, -1, nullptr, 0, KERN_SOH "c"}},
	 {},
	 0},
	{"dictionary_is_a_record_of_its_own",
	 {{A, 0, -1, nullptr, 0, "a"}, {A, 0, 6, "K=v", 3, KERN_SOH "cdev"}},
	 {{"a", 4, 0}, {"dev", 6, LOG_CONT | LOG_PREFIX | LOG_NEWLINE}},
	 0},
	{"line_still_open",
	 {{A, 0, -1, nullptr, 0, KERN_SOH "5open"}},
	 {},
	 4},
};

INSTANTIATE_TEST_SUITE_P(Cont, ContTest, ::testing::ValuesIn(cont_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, LongContinuationLineIsStoredPastFourFifths)
{
	std::string chunk(400, 'y');
	varno_printk("%s", chunk.c_str());
	varno_printk(KERN_SOH "c%s", chunk.c_str());
	/* 800 bytes held: more than 80 % of the buffer, so it is stored at once. */
	ASSERT_EQ(log_next_seq, 1u);
	EXPECT_EQ(last_record().text.size(), 800u);
	EXPECT_EQ(cont.len, 0u);

	/*
	 * A fragment that no longer fits forces the line out; the line was
	 * already on the consoles, so the fragment becomes a record of its own.
	 */
	varno_printk("%s", chunk.c_str());
	varno_printk(KERN_SOH "c%s", std::string(700, 'z').c_str());
	std::vector<Record> got = records();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[1].text, chunk);
	EXPECT_EQ(got[2].text, std::string(700, 'z'));
	EXPECT_EQ(got[2].hdr.flags, LOG_CONT);
	EXPECT_EQ(cont.len, 0u);
}

TEST_F(LogTest, DictionaryIsStoredAfterTheText)
{
	static const char dict[] = "SUBSYSTEM=pci\0DEVICE=+pci:0000:00:01.0";
	emit(0, 6, dict, sizeof(dict) - 1, "probe\n");
	Record r = last_record();
	EXPECT_EQ(r.text, "probe");
	EXPECT_EQ(r.dict, std::string(dict, sizeof(dict) - 1));
	EXPECT_EQ(r.hdr.len, 16 + 5 + 38 + 1);
}

/* ---- the ring ---- */

/* Prints "rec NNNNN" records (28 bytes each) until the next one would wrap. */
static void fill_to_wrap(int *n)
{
	while (log_next_idx + 28 + 16 <= log_buf_len)
		varno_printk("rec %05d\n", (*n)++);
}

TEST_F(LogTest, WrapDropsOldestAndRestartsAtZero)
{
	int n = 0;
	fill_to_wrap(&n);
	ASSERT_EQ(log_first_seq, 0u);
	uint32_t old_next = log_next_idx;

	varno_printk("rec %05d\n", n++);

	/* A zero header marks the wrap; the record went to index 0. */
	static const char zero[16] = {};
	EXPECT_EQ(std::memcmp(log_buf + old_next, zero, 16), 0);
	Record r = last_record();
	EXPECT_EQ(r.idx, 0u);
	EXPECT_EQ(r.text, "rec " + std::to_string(100000 + n - 1).substr(1));
	/* Just enough old records went to leave the new one 16 bytes of room. */
	EXPECT_EQ(log_first_seq, 2u);
	EXPECT_GE(log_first_idx, 28u + 16u);

	/* Readers see an unbroken run of sequence numbers and texts. */
	std::vector<Record> all = records();
	ASSERT_EQ(all.size(), (size_t)(log_next_seq - log_first_seq));
	for (size_t i = 0; i < all.size(); i++) {
		char want[16];
		snprintf(want, sizeof(want), "rec %05d", (int)(log_first_seq + i));
		ASSERT_EQ(all[i].text, want) << i;
	}
	EXPECT_EQ(log_next_idx, 28u);
}

TEST_F(LogTest, RingKeepsWorkingThroughManyWraps)
{
	for (int i = 0; i < 20000; i++)
		varno_printk("m%d %s\n", i, std::string(i % 50, 'q').c_str());
	std::vector<Record> all = records();
	ASSERT_FALSE(all.empty());
	EXPECT_EQ(all.back().seq, 19999u);
	EXPECT_EQ(all.back().text, "m19999 " + std::string(19999 % 50, 'q'));
	for (size_t i = 1; i < all.size(); i++)
		ASSERT_EQ(all[i].seq, all[i - 1].seq + 1);
	/* The clear position never points at a dropped record. */
	EXPECT_EQ(clear_seq, log_first_seq);
	EXPECT_EQ(clear_idx, log_first_idx);
}

struct TruncCase {
	const char *name;
	uint32_t ring_len;
	size_t text_len;
	size_t dict_len;
	uint32_t want_ret; /* stored text length, "<truncated>" included */
	bool want_truncated;
	size_t want_dict;
};

class TruncTest : public LogTest, public ::testing::WithParamInterface<TruncCase> {};

TEST_P(TruncTest, RecordTooLargeForTheRing)
{
	const TruncCase &c = GetParam();
	alignas(8) static char small[LOG_BUF_LEN_STATIC];
	std::memset(small, 0, sizeof(small));
	log_buf = small;
	log_buf_len = c.ring_len;

	std::string text(c.text_len, 't');
	std::string dict(c.dict_len, 'd');
	uint32_t ret = log_store(0, 6, LOG_NEWLINE, 0, c.dict_len ? dict.data() : nullptr, c.dict_len,
				 text.data(), text.size());
	EXPECT_EQ(ret, c.want_ret);
	if (!c.want_ret) {
		EXPECT_EQ(log_next_seq, 0u);
		return;
	}
	Record r = last_record();
	EXPECT_EQ(r.text.size(), c.want_ret);
	const std::string tail = "<truncated>";
	bool truncated = r.text.size() >= tail.size() &&
			 r.text.compare(r.text.size() - tail.size(), tail.size(), tail) == 0;
	EXPECT_EQ(truncated, c.want_truncated);
	EXPECT_EQ(r.dict.size(), c.want_dict);
	EXPECT_LE(log_next_idx + 16u, c.ring_len);
}

const TruncCase trunc_cases[] = {
	{"fits", 256, 100, 100, 100, false, 100},
	{"text_cut_to_quarter_ring", 256, 230, 0, 64 + 11, true, 0},
	{"dictionary_dropped", 256, 10, 300, 10 + 11, true, 0},
	{"tiny_ring", 64, 100, 0, 16 + 11, true, 0},
	{"nothing_fits", 32, 100, 0, 0, false, 0},
	/* len is 16 bits: a record above 65535 bytes cannot be described. */
	{"header_length_limit", LOG_BUF_LEN_STATIC, 50, 70000, 50 + 11, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Trunc, TruncTest, ::testing::ValuesIn(trunc_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* ---- writer special cases ---- */

TEST_F(LogTest, RecursionDropsInnerMessageAndReportsIt)
{
	/* An unsupported conversion makes the format engine warn from inside the writer. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
	varno_printk(KERN_SOH "6bad %y format\n");
#pragma GCC diagnostic pop
	varno_printk(KERN_SOH "6next\n");
	std::vector<Record> got = records();
	int reports = 0;
	for (const Record &r : got) {
		/* The inner message itself is lost. */
		EXPECT_EQ(r.text.find("unsupported"), std::string::npos) << r.text;
		if (r.text == "BUG: recent printk recursion!") {
			reports++;
			EXPECT_EQ(r.hdr.level, 2);
			EXPECT_EQ(r.hdr.flags, LOG_PREFIX | LOG_NEWLINE);
		}
	}
	EXPECT_EQ(reports, 1);
	EXPECT_EQ(got.back().text, "next");
}

TEST_F(LogTest, LostNmiMessagesAreReported)
{
	test_set_nmi_message_lost(3);
	int ret = varno_printk("after\n");
	std::vector<Record> got = records();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].text, "BAD LUCK: lost 3 message(s) from NMI context!");
	EXPECT_EQ(got[0].hdr.level, 2);
	EXPECT_EQ(got[1].text, "after");
	EXPECT_EQ(ret, (int)(got[0].text.size() + 5));
}

TEST_F(LogTest, KillswitchSendsToEarlyConsoleOnly)
{
	TestConsole early("early", 0, 0);
	early_console = &early.con;
	printk_killswitch = true;
	EXPECT_EQ(varno_printk("late %d\n", 7), 1);
	EXPECT_EQ(log_next_seq, 0u);
	EXPECT_EQ(early.out, "late 7\n");
}

/* ---- ring size ---- */

struct SizeCase {
	const char *name;
	const char *option; /* nullptr: none */
	unsigned int cpus;
	uint32_t want_len;
};

class SizeTest : public LogTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, SetupLogBuf)
{
	const SizeCase &c = GetParam();
	nr_cpu_ids = c.cpus;
	for (unsigned int cpu = 0; cpu < c.cpus; cpu++)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	varno_printk("kept %d\n", 1);
	if (c.option) {
		char opt[32];
		snprintf(opt, sizeof(opt), "%s", c.option);
		EXPECT_EQ(log_buf_len_setup(opt), 0);
	}
	setup_log_buf(1);
	setup_log_buf(0);
	EXPECT_EQ(log_buf_len, c.want_len);
	EXPECT_EQ(log_buf == __log_buf, c.want_len == LOG_BUF_LEN_STATIC);
	/* What was logged before the switch is still there. */
	std::vector<Record> got = records();
	ASSERT_GE(got.size(), 1u);
	EXPECT_EQ(got[0].text, "kept 1");
	varno_printk("after\n");
	EXPECT_EQ(last_record().text, "after");
}

const SizeCase size_cases[] = {
	{"option_1M", "1M", 1, 1048576},
	{"option_rounds_up", "200000", 1, 262144},
	{"option_not_larger", "100000", 1, LOG_BUF_LEN_STATIC},
	{"many_cpus", nullptr, 64, 524288},
	{"few_cpus", nullptr, 16, LOG_BUF_LEN_STATIC},
	{"option_beats_cpus", "256k", 64, 262144},
};

INSTANTIATE_TEST_SUITE_P(Size, SizeTest, ::testing::ValuesIn(size_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, FailedRingAllocationKeepsStaticRing)
{
	char opt[] = "1M";
	log_buf_len_setup(opt);
	test_alloc_fail = 1;
	setup_log_buf(0);
	EXPECT_EQ(log_buf, __log_buf);
	EXPECT_EQ(log_buf_len, LOG_BUF_LEN_STATIC);
	EXPECT_EQ(last_record().text, "log_buf_len: 1048576 bytes not available");
	EXPECT_EQ(last_record().hdr.level, 3);
}

TEST_F(LogTest, ResizeAfterWrapKeepsRecordsReadable)
{
	int n = 0;
	fill_to_wrap(&n);
	varno_printk("rec %05d\n", n++);
	varno_printk("rec %05d\n", n++);
	char opt[] = "1M";
	log_buf_len_setup(opt);
	setup_log_buf(0);
	ASSERT_EQ(log_buf_len, 1048576u);
	for (int i = 0; i < 6000; i++)
		varno_printk("rec %05d\n", n++);

	/* The "rec" records read back in order without a gap, up to the newest. */
	int prev = -1;
	for (const Record &r : records()) {
		if (r.text.rfind("rec ", 0) != 0)
			continue; /* the resize notices */
		int num = std::stoi(r.text.substr(4));
		if (prev >= 0)
			ASSERT_EQ(num, prev + 1);
		prev = num;
	}
	EXPECT_EQ(prev, n - 1);
	/* Past the old ring's end the writer now uses the larger one. */
	EXPECT_GT(log_next_idx, LOG_BUF_LEN_STATIC);
}

struct DelayCase {
	const char *value;
	int want;
};

class BootDelayTest : public LogTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(BootDelayTest, Option)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%s", GetParam().value);
	EXPECT_EQ(boot_delay_setup(buf), 0);
	EXPECT_EQ(boot_delay, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Values, BootDelayTest,
			 ::testing::Values(DelayCase{"500", 500}, DelayCase{"10000", 10000},
					   DelayCase{"20000", 0}, DelayCase{"-5", 0},
					   DelayCase{"junk", 0}));

} // namespace
