/*
 * KAGAMI's policy files through their writing and reading engine: lines of
 * every kind read back as written, with reads of any size; malformed lines
 * are refused one by one and leave the policy in force as it was.
 */
#include <gtest/gtest.h>

#include <string>

extern "C" {
struct kagami_io_buffer;
kagami_io_buffer *kagami_test_open(int type);
void kagami_test_close(kagami_io_buffer *head);
void kagami_test_init(void);
bool kagami_test_learning_quota_ok(const char *domainname);
long kagami_test_write(kagami_io_buffer *head, const char *text, size_t len);
long kagami_test_read(kagami_io_buffer *head, char *buf, size_t len);
}

namespace {

// These numbers go straight to kagami_test_open, so they must agree with the numbering on the C
// side.
constexpr int DOMAIN_POLICY = 0, EXCEPTION_POLICY = 1, PROFILE = 6;

// There is no TearDown. Each test names domains of its own, so entries from one do not show up in
// the domain text another compares.
class KagamiPolicy : public ::testing::Test {
protected:
	void SetUp() override { kagami_test_init(); }

	/* Writes the lines through one open file; returns the write's result. */
	long write(int type, const std::string &text)
	{
		// One handle carries the whole text because a domain header line decides where the lines
		// after it go.
		kagami_io_buffer *head = kagami_test_open(type);
		const long ret = kagami_test_write(head, text.data(), text.size());
		kagami_test_close(head);
		return ret;
	}

	/* The whole text of a file, read in pieces of the given size. */
	std::string read(int type, size_t piece = 4096, const std::string &select = "")
	{
		kagami_io_buffer *head = kagami_test_open(type);
		std::string out;
		std::string buf(piece, '\0');

		// The selection belongs to the open handle, so it is written before the first read and
		// through the same handle.
		if (!select.empty())
			kagami_test_write(head, select.data(), select.size());
		// The bound turns a reader that never reports its end into a failed comparison instead of
		// a hang.
		for (int guard = 0; guard < 1000000; guard++) {
			const long n = kagami_test_read(head, buf.data(), piece);
			if (n <= 0)
				break;
			// A read may return fewer bytes than asked for, so n and not piece decides how much is
			// kept.
			out.append(buf.data(), n);
		}
		kagami_test_close(head);
		return out;
	}

	std::string domain(const std::string &name, size_t piece = 4096)
	{
		std::string text = read(DOMAIN_POLICY, piece, "select domain=" + name + "\n");
		/* Drop the "# select" comment line. */
		const size_t nl = text.find('\n');
		// Text without a newline, such as an empty read, is returned whole.
		return nl == std::string::npos ? text : text.substr(nl + 1);
	}
};

TEST_F(KagamiPolicy, DomainLinesReadBackAsWritten)
{
	// These are in the form the reader prints, with permissions in its order and numbers in their
	// own radix, so input and output can be compared as text. The execute/read/write line is one
	// that the merge step below changes.
	const std::string lines[] = {
		"file execute/read/write /bin/\\*",
		"file read @GROUP",
		"file create /tmp/\\*.log 0644",
		"file ioctl /dev/null 0x5401-0x5402",
		"file chown /tmp/a 0-99",
		"file mkblock /dev/sda 0660 8 0-15",
		"file link /a /b",
		"file rename /tmp/\\{\\*\\}/ /tmp/\\*/",
		"file pivot_root / /old/",
		"file mount /dev/sda /mnt/ ext2 0x1",
		"file read /etc/motd task.uid=0-99 task.euid!=1000 path1.perm=owner_read grant_log=no",
		"file read /etc/issue exec.realpath=\"/bin/cat\" exec.argv[0]=\"cat\" exec.envp[\"HOME\"]=NULL",
		"file execute /bin/sh child",
		"file execute /bin/login <kernel> /bin/login",
		"network inet stream bind/listen 127.0.0.1-127.0.0.255 1024-65535",
		"network inet dgram send ::1 53",
		"network unix dgram bind/send /tmp/\\*.sock",
		"misc env LC_\\*",
		"task manual_domain_transition <kernel> /bin/other",
	};
	std::string text = "<kernel> /bin/readback\nuse_group 3\ntransition_failed\n";
	// use_profile 0 is printed although it was not written. One blank line parts the settings from
	// the entries and another closes the domain.
	std::string expected = "<kernel> /bin/readback\nuse_profile 0\nuse_group 3\ntransition_failed\n\n";
	for (const auto &l : lines) {
		text += l + "\n";
		expected += l + "\n";
	}
	expected += "\n";
	EXPECT_EQ(write(DOMAIN_POLICY, text), (long)text.size());
	EXPECT_EQ(domain("<kernel> /bin/readback"), expected);
	/* One byte per read call gives the same text, without loss or duplication. */
	EXPECT_EQ(domain("<kernel> /bin/readback", 1), expected);
	// Seven bytes make the pieces end at shifting points inside the lines, which a large buffer
	// would not show.
	EXPECT_EQ(domain("<kernel> /bin/readback", 7), expected);

	/* Merging: a second line ORs its bits in, a delete clears them. */
	write(DOMAIN_POLICY, "<kernel> /bin/readback\nfile append /bin/\\*\ndelete file write /bin/\\*\n");
	// execute/read/write gains append and then loses write, which leaves execute/read/append in a
	// single entry.
	EXPECT_NE(domain("<kernel> /bin/readback").find("file execute/read/append /bin/\\*\n"), std::string::npos);
}

TEST_F(KagamiPolicy, MalformedLinesLeaveThePolicyInForce)
{
	// The domain starts with one good entry, so both a wrongly accepted line and a wrongly removed
	// entry change its text.
	write(DOMAIN_POLICY, "<kernel> /bin/strict\nfile read /etc/passwd\n");
	const std::string before_domain = domain("<kernel> /bin/strict");
	const std::string before_exception = read(EXCEPTION_POLICY);
	// The large numbers are chosen to look valid after wrapping: 4294967299 is 2^32 + 3 and
	// 18446744073709551617 is 2^64 + 1, which would become group 3 and profile 1. The parser has
	// to notice the overflow before it checks the range, where 255 is the highest profile.
	const char *domain_lines[] = {
		"file read",				/* no operand */
		"file bogus /a",			/* no keyword */
		"file read a\\101",			/* a printable byte escaped */
		"file read /tmp/\\{x",			/* repetition never closed */
		"file read /a/\\{b/c\\}/",		/* repetition over two components */
		"file ioctl /a 10-5",			/* range upside down */
		"file mkdir /a 5-",			/* range without its end */
		"file chmod /a 1-2-3",
		"file mkchar /dev/y 0666 1",		/* minor missing */
		"file read /a keep",			/* a transition on a read entry */
		"file read /a task.uid==0",
		"file read /a =0",
		"file read /a grant_log=yes grant_log=no",
		"file read /a exec.argv[0x1]=\"x\"",
		"file read /a exec.envp[\"A\"]=bare",
		"file read /a foo=1",
		"file read /a exec.argv[18446744073709551616]=\"x\"",	/* wraps to 0 */
		"file read /a exec.argv[18446744073709551617]=\"x\"",	/* wraps to 1 */
		"use_profile 256",
		"use_profile 4294967297",		/* 1 in 32 bits */
		"use_profile 18446744073709551617",	/* 1 in 64 bits */
		"use_group 4294967299",
		"use_group 18446744073709551619",
		"task manual_domain_transition sbin",
		"network inet stream bind 1.2.3.4 65536",
		"network inet bogus bind 1.2.3.4 1",
		"network inet stream fly 1.2.3.4 1",
		"network inet stream bind 1.2.3 1",
		"network inet stream bind 10.0.0.9-10.0.0.1 1",
		"misc env A=B",
		"misc path X",
		"file mount /a /b",
		"delete file read /never/added",
	};
	// The header selects the domain first; without it the lines below would have no domain to
	// change and their refusal would prove nothing.
	std::string text = "<kernel> /bin/strict\n";
	for (const char *l : domain_lines)
		text += std::string(l) + "\n";
	/* Lines fail one by one; the write as a whole consumes everything. */
	EXPECT_EQ(write(DOMAIN_POLICY, text), (long)text.size());
	// Settings and entries are both part of this text, so a stray use_profile or use_group would
	// show here as well.
	EXPECT_EQ(domain("<kernel> /bin/strict"), before_domain);

	// Both long group numbers wrap to 7, a group that is otherwise valid. The other lines include
	// a group that refers to a group, a reversed address range and an aggregator whose target is a
	// pattern.
	const char *exception_lines[] = {
		"acl_group 256 file read /tmp/a",
		"acl_group 4294967303 file read /tmp/a",	/* 7 in 32 bits */
		"acl_group 18446744073709551623 file read /tmp/a",
		"acl_group file read /tmp/a",
		"number_group G @X",
		"address_group G @X",
		"address_group G 1.2.3.4-1.2.3.1",
		"aggregator bad name",
		"aggregator /a /b\\*",
		"initialize_domain relative from any",
		"keep_domain <kernel> sbin",
		"bogus line",
	};
	// Exception lines stand alone, so no header line is needed.
	text.clear();
	for (const char *l : exception_lines)
		text += std::string(l) + "\n";
	EXPECT_EQ(write(EXCEPTION_POLICY, text), (long)text.size());
	EXPECT_EQ(read(EXCEPTION_POLICY), before_exception);

	/* A line without its newline changes nothing. */
	write(DOMAIN_POLICY, "<kernel> /bin/strict\nfile write /etc/passwd");
	// The unfinished line is not carried out when the handle closes, so /etc/passwd stays readable
	// without gaining write.
	EXPECT_EQ(domain("<kernel> /bin/strict"), before_domain);
	/* The kernel domain cannot be deleted. */
	write(DOMAIN_POLICY, "delete <kernel>\n");
	// rfind from position 0 is a prefix test: the domain's own name must still be the first line.
	EXPECT_EQ(domain("<kernel>").rfind("<kernel>\n", 0), 0u);
}

TEST_F(KagamiPolicy, ExceptionLinesReadBackAsWritten)
{
	const std::string lines[] = {
		"no_reset_domain /bin/a from any",
		"initialize_domain /usr/sbin/sshd from any",
		"keep_domain any from <kernel> /usr/sbin/sshd",
		"no_keep_domain /bin/ls from /usr/sbin/sshd",
		"aggregator /usr/bin/tool-\\* /usr/bin/tool",
		"path_group WEB /var/www/\\*",
		"number_group PORTS 0x50-0x51",
		"address_group LAN 10.0.0.0-10.0.0.255",
		"acl_group 7 file read /etc/hosts",
	};
	std::string text;
	for (const auto &l : lines)
		text += l + "\n";
	// Written without the "any from" wording and kept out of lines, so this exact spelling is not
	// looked for afterwards.
	text += "keep_domain <kernel> /usr/sbin/sshd\n";
	write(EXCEPTION_POLICY, text);
	const std::string got = read(EXCEPTION_POLICY);
	// Each line is searched for on its own because the reader may print them in another order and
	// among other entries.
	for (const auto &l : lines)
		EXPECT_NE(got.find(l + "\n"), std::string::npos) << l << "\nin:\n" << got;
	EXPECT_EQ(read(EXCEPTION_POLICY, 1), got);
}

/* "select transition_only" leaves only what decides domain transitions, on both policy files. */
TEST_F(KagamiPolicy, TransitionOnlyReading)
{
	// The file entry has one permission that decides transitions and one that does not, so a
	// correct reading keeps the entry but prints it with execute alone.
	write(EXCEPTION_POLICY, "acl_group 9 file read/execute /bin/tonly\nacl_group 9 misc env TONLY\n");
	const std::string got = read(EXCEPTION_POLICY, 4096, "select transition_only\n");
	EXPECT_NE(got.find("acl_group 9 file execute /bin/tonly\n"), std::string::npos) << got;
	EXPECT_EQ(got.find("TONLY"), std::string::npos) << got;
	EXPECT_EQ(got.find("file read"), std::string::npos) << got;

	write(DOMAIN_POLICY, "<kernel> /bin/tonly\nfile read/execute /bin/tonly\nmisc env TONLY\n");
	// No domain is selected, so this reading covers the domain policy as a whole.
	const std::string dom = read(DOMAIN_POLICY, 4096, "select transition_only\n");
	EXPECT_NE(dom.find("file execute /bin/tonly\n"), std::string::npos) << dom;
	EXPECT_EQ(dom.find("TONLY"), std::string::npos) << dom;
}

TEST_F(KagamiPolicy, ProfileLines)
{
	// Good lines come first and are followed by lines to refuse. "-COMMENT=first" has no number
	// and goes to profile 0. 4294967296 and 18446744073709551616 both wrap to 0, so accepting
	// either would replace "first" with "wrapped".
	const std::string text = "PROFILE_VERSION=20110903\n"
				 "0-CONFIG={ mode=enforcing }\n"
				 "0-CONFIG::file::open={ mode=learning grant_log=no }\n"
				 "0-CONFIG::file::mkdir={ grant_log=no }\n"
				 "0-CONFIG::network={ mode=permissive }\n"
				 "0-PREFERENCE={ max_audit_log=10 max_learning_entry=20 }\n"
				 "-COMMENT=first\n"
				 "256-COMMENT=x\n"
				 "4294967296-COMMENT=wrapped\n"
				 "18446744073709551616-COMMENT=wrapped\n"
				 "0-COMMENT\n"
				 "0-CONFIG::network::open={ mode=learning }\n"
				 "0-CONFIG::open={ mode=learning }\n";
	write(PROFILE, text);
	const std::string got = read(PROFILE);
	// The order is the reader's, not that of the writing. Log settings that were not given read
	// back as yes. The mkdir line gave no mode, so it still follows the default and is not
	// printed.
	EXPECT_EQ(got, "PROFILE_VERSION=20110903\n"
		       "0-COMMENT=first\n"
		       "0-PREFERENCE={ max_audit_log=10 max_learning_entry=20 }\n"
		       "0-CONFIG={ mode=enforcing grant_log=yes reject_log=yes }\n"
		       "0-CONFIG::file::open={ mode=learning grant_log=no reject_log=yes }\n"
		       "0-CONFIG::network={ mode=permissive grant_log=yes reject_log=yes }\n");
	// Going back to the default removes the override, so its line disappears from the output.
	write(PROFILE, "0-CONFIG::file::open={ use_default }\n");
	EXPECT_EQ(read(PROFILE).find("file::open"), std::string::npos);
}

/* Learning stops once a domain holds max_learning_entry permissions, each set bit counting one. */
TEST_F(KagamiPolicy, LearningQuotaCountsPermissionBits)
{
	write(PROFILE, "3-PREFERENCE={ max_learning_entry=3 }\n");
	// With a limit of 3, two permission bits leave room and three do not, even though each domain
	// holds a single entry. The rows repeat this for file, inet and unix entries, which store
	// their bits separately.
	const struct {
		const char *acl;
		bool room;
	} cases[] = {
		{ "file read/write /tmp/a", true },
		{ "file read/write/append /tmp/a", false },
		{ "network inet stream bind/listen 1.2.3.4 1", true },
		{ "network inet stream bind/listen/connect 1.2.3.4 1", false },
		{ "network unix dgram bind/send /tmp/s", true },
		{ "network unix stream bind/listen/connect /tmp/s", false },
		{ "misc env A", true },
	};
	int n = 0;
	for (const auto &c : cases) {
		// A fresh domain for each row keeps the permissions of earlier rows out of the count.
		const std::string name = "<kernel> /bin/quota" + std::to_string(n++);
		// use_profile has to be in the same write as the domain header, because it ties this
		// domain to the profile whose limit is 3.
		write(DOMAIN_POLICY, name + "\nuse_profile 3\n" + c.acl + "\n");
		EXPECT_EQ(kagami_test_learning_quota_ok(name.c_str()), c.room) << c.acl;
	}
}

} // namespace
