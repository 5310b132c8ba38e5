/* Test-side helpers: reading the ring and capturing console output. */
#include <cstring>
#include "printk_host.h"

// Copies records out of the ring and gathers console writes in strings, so tests can compare plain
// values. The walk is bounded by sequence numbers, so an empty ring gives an empty vector and
// last_record() then returns a zeroed record. On the console side, the static callback finds its
// TestConsole through the console's data pointer.
std::vector<Record> records()
{
	std::vector<Record> out;
	uint64_t seq = log_first_seq;
	uint32_t idx = log_first_idx;

	while (seq < log_next_seq) {
		const printk_log *msg = log_from_idx(idx);
		Record r;
		r.seq = seq;
		// After a wrap idx can name the zero header, so the offset of the record actually found is
		// kept.
		r.idx = (uint32_t)((const char *)msg - log_buf);
		std::memcpy(&r.hdr, msg, sizeof(r.hdr));
		r.text.assign(log_text(msg), msg->text_len);
		r.dict.assign(log_dict(msg), msg->dict_len);
		out.push_back(r);
		idx = log_next(idx);
		seq++;
	}
	return out;
}

Record last_record()
{
	std::vector<Record> all = records();
	if (all.empty())
		return Record{};
	return all.back();
}

TestConsole::TestConsole(const char *name, short index, short flags)
{
	std::strncpy(con.name, name, sizeof(con.name));
	con.index = index;
	con.flags = flags;
	con.write = write_cb;
	// Ties the console to this address: the object must not be copied or moved while in use.
	con.data = this;
}

void TestConsole::write_cb(console *c, const char *text, unsigned len)
{
	auto *self = static_cast<TestConsole *>(c->data);
	self->out.append(text, len);
	self->writes++;
}

tty_driver *TestConsole::device_cb(console *c, int *index)
{
	*index = c->index;
	// An opaque non-null token, not a real driver; it must not be dereferenced.
	return reinterpret_cast<tty_driver *>(c);
}

TestConsole &TestConsole::with_device()
{
	con.device = device_cb;
	return *this;
}

/* Processor hotplug notifications: no processor comes or goes in these tests. */
struct notifier_block;
extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
	return 0;
}
