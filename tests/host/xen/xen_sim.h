/*
 * A simulated Xen hypervisor for the host tests: event channels over a real
 * shared-info page, grant tables, and a xenstore daemon speaking the wire
 * protocol over the guest's ring page. Everything runs on the test's thread:
 * whenever the guest code would sleep (schedule()), the simulation takes a
 * step — the daemon serves the request ring, the guest's "xenbus" reader and
 * "xenwatch" threads each take one pass, and the simulated back ends move.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct xenstore_domain_interface;
struct shared_info;
struct device;
struct delayed_work;

namespace xensim {

constexpr int NR_VCPUS = 4;
constexpr uint16_t GUEST_DOMID = 7;
constexpr uint16_t BACKEND_DOMID = 0;

/* A handled interrupt: which IRQ, on which vCPU. */
struct IrqHit {
	unsigned int irq;
	int cpu;
};

struct Port {
	enum Kind { FREE, UNBOUND, INTERDOMAIN, VIRQ, IPI } kind = FREE;
	unsigned int vcpu = 0;
	unsigned int virq = 0;
	uint16_t remote_dom = 0;
	uint32_t remote_port = 0;
	/* Called when the guest sends on this port (the other end's side). */
	std::function<void()> on_send;
	unsigned int sends = 0;
};

struct Hypervisor {
	std::vector<Port> ports;
	/* Hypercall results to force, by event-channel command (-ENOSYS: the compat path). */
	std::map<int, long> fail_evtchn;
	bool compat_supported = true;
	/* What XENVER_version answers: major in the high 16 bits. */
	long version = (4L << 16) | 13;
	bool console_io_supported = true;
	std::string console;		/* written through console_io */
	std::string debug_port;		/* bytes written to port 0xe9 */
	std::vector<std::string> preferred_consoles;
	/* Memory: frames the domain gave back, populate answers, allocation failures. */
	std::set<unsigned long> released;
	std::vector<unsigned long> populate_calls;	/* extents asked for, call by call */
	bool populate_fails = false;
	bool alloc_fails = false;
	unsigned int compat_calls = 0;
	unsigned int unmask_calls = 0;

	uint32_t alloc_port(Port::Kind kind);
	/* The other side raises an event: pending bit, and the upcall flag of its vCPU. */
	void raise(uint32_t port);
};

/* The simulated xenstore daemon. */
struct Store {
	std::map<std::string, std::string> nodes;
	std::set<std::string> read_only;
	struct Watch { std::string path, token; };
	std::vector<Watch> watches;
	struct Txn { std::map<std::string, std::string> nodes; uint64_t generation; };
	std::map<uint32_t, Txn> txns;
	uint32_t next_txn = 1;
	uint64_t generation = 0;
	/* Commits that answer EAGAIN before one succeeds. */
	int conflicts = 0;
	size_t max_nodes = 1000;
	size_t max_value = 2048;

	/* Raw messages sent instead of the next replies (each a header plus payload). */
	std::vector<std::string> inject;
	/* Every request the guest sent: type, tx_id and payload. */
	struct Request { uint32_t type, tx_id; std::string payload; uint32_t req_id; };
	std::vector<Request> requests;

	std::string in;		/* request bytes not yet framed */
	std::string out;	/* reply bytes not yet in the ring */

	void write(const std::string &path, const std::string &value);
	bool exists(const std::string &path) const;
	std::string read(const std::string &path) const;
	void remove(const std::string &path);
	/* Sends a watch event for every watch covering path. */
	void fire(const std::string &path);

	void serve();	/* consume the request ring, queue replies */
	void push();	/* move queued reply bytes into the response ring */
};

extern Hypervisor hv;
extern Store store;
extern xenstore_domain_interface *ring;
extern struct shared_info *shared;
extern std::vector<IrqHit> hits;
/* The "xenwatch" thread is kept from running (as if not scheduled yet). */
extern bool hold_watches;

/* Grant tables: the guest's table as the hypervisor sees it. */
constexpr unsigned int GNT_MAX_FRAMES = 4;
extern unsigned int gnt_frames_mapped;	/* frames the guest placed with add_to_physmap */
/* Physical address of the guest's reserved table frames (for gnttab_setup_auto_xlat_frames). */
uint64_t grant_area_phys();
/*
 * The other domain maps a grant: checks the reference, the granted domain
 * and the access, marks the entry in use and returns the page (null, with
 * the reason in *why, when Xen would refuse).
 */
void *map_grant(uint32_t ref, uint16_t domid, bool write, std::string *why);
void unmap_grant(uint32_t ref);
/* A page of guest RAM with its frame number, for rings and data. */
void *guest_page(unsigned long *pfn);
/* Runs the timers that are due (all armed ones). */
void run_timers();

/* Delayed work queued by the guest, with its delay; run_delayed() runs what is queued. */
struct Delayed { struct delayed_work *dwork; unsigned long delay; };
extern std::vector<Delayed> delayed;
std::vector<unsigned long> run_delayed();
/* Pages the guest's allocator manages (adjust_managed_page_count moves it). */
extern long managed_pages;

/* Devices registered on the simulated device model, and one by name. */
size_t device_count();
struct ::device *find_device(const char *name);

/* Fresh hypervisor, shared-info page, store and guest IRQ state; binds the store ring. */
void reset(bool with_store = true);
/* Run the simulation until nothing moves; true when it settled. */
bool settle();
/* One step of the simulation; true when anything moved. */
bool step();
/* Deliver the pending events of a vCPU through the upcall, as Xen would. */
void deliver(int cpu);

/* Builds a raw wire message. */
std::string message(uint32_t type, const std::string &payload, uint32_t len_override = ~0u);

/* Back ends run from step(): each returns true when it did anything. */
void add_backend(std::function<bool()> fn);

} // namespace xensim
