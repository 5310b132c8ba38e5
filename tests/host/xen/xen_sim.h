/*
 * A simulated Xen hypervisor for the host tests: event channels over a real
 * shared-info page, grant tables, and a xenstore daemon speaking the wire
 * protocol over the guest's ring page. Everything runs on the test's thread:
 * whenever the guest code would sleep (schedule()), the simulation takes a
 * step — the daemon serves the request ring, the guest's "xenbus" reader and
 * "xenwatch" threads each take one pass, and the simulated back ends move.
 */
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <vector>

struct xenstore_domain_interface;
struct shared_info;
struct evtchn_fifo_control_block;
struct hv_ops;
struct vcpu_register_vcpu_info;
struct notifier_block;
struct pci_driver;
struct device;
struct delayed_work;
struct attribute;
struct clock_event_device;
struct clocksource;
struct xen_platform_op;
struct input_dev;
struct fb_info;
struct page;
struct ctl_table;
struct miscdevice;
struct mc_info;

namespace xensim {

constexpr int NR_VCPUS = 4;
constexpr long ENOSPC_SIM = -28;
constexpr long EOPNOTSUPP_SIM = 95;
constexpr uint16_t GUEST_DOMID = 7;
constexpr uint16_t BACKEND_DOMID = 0;

/* A handled interrupt: which IRQ, on which vCPU. */
struct IrqHit {
	unsigned int irq;
	int cpu;
};

struct Port {
	enum Kind { FREE, UNBOUND, INTERDOMAIN, VIRQ, IPI, PIRQ } kind = FREE;
	unsigned int vcpu = 0;
	unsigned int virq = 0;
	uint16_t remote_dom = 0;
	uint32_t remote_port = 0;
	/* Called when the guest sends on this port (the other end's side). */
	std::function<void()> on_send;
	unsigned int sends = 0;
	unsigned int priority = 7;	/* FIFO queue */
};

/* The callbacks the guest registered for CPU hotplug state CPUHP_XEN_EVTCHN_PREPARE. */
extern int (*cpuhp_prepare)(unsigned int cpu);
extern int (*cpuhp_dead)(unsigned int cpu);
/* Every hotplug state registered without running it (state, name), and a state to refuse. */
extern std::vector<std::pair<int, std::string>> cpuhp_states;
extern int cpuhp_refuse_state;

/* Whether the hypervisor offers the FIFO ABI (set before the first reset). */
extern bool offer_fifo;

struct Hypervisor {
	/* HVM: the page-table teardown notices (top-level tables), and the memory type of frames. */
	bool pagetable_dying_supported = false;
	bool set_param_supported = false;	/* HVMOP_set_param answers -ENOSYS otherwise */
	long pagetable_dying_result = 0;
	std::vector<uint64_t> dying_tables;
	std::map<uint64_t, uint16_t> mem_types;
	/* Xen's memory map of the guest (or of the machine), as E820 records; the answer when not 0. */
	struct MapEntry {
		uint64_t addr, size;
		uint32_t type;
	};
	std::vector<MapEntry> memory_map;
	long memory_map_result = 0;
	std::vector<int> memory_map_asked;
	long maximum_reservation = -ENOSYS;
	std::vector<Port> ports;
	/* Hypercall results to force, by event-channel command (-ENOSYS: the compat path). */
	std::map<int, long> fail_evtchn;
	/* Runs as an event-channel call enters, before it is answered (the command). */
	std::function<void(int cmd)> on_evtchn_op;
	bool compat_supported = true;
	/* What XENVER_version answers: major in the high 16 bits. */
	long version = (4L << 16) | 13;
	bool console_io_supported = true;
	/* What the other xen_version sub-commands answer (an empty string: -ENOSYS). */
	std::string extraversion = ".0", compiler, compile_by, compile_date, capabilities, changeset;
	unsigned long virt_start = 0;
	long pagesize = 4096;
	bool has_guest_handle = true;
	uint8_t guest_handle[16] = {};
	/* The performance-monitoring mode and features (xenpmu_op), and its calls' versions. */
	uint64_t pmu_mode = 0, pmu_features = 0;
	std::vector<std::pair<uint32_t, uint32_t>> pmu_versions;
	/*
	 * The virtual PMU: pages registered by vCPU (frame), operations in
	 * order; off unless a case turns it on (Xen's default), a refused flush.
	 */
	std::map<uint32_t, uint64_t> pmu_pages;
	std::vector<unsigned int> pmu_ops;
	long pmu_init_error = -EOPNOTSUPP_SIM, pmu_flush_error = 0;
	std::string console;		/* written through console_io */
	std::string debug_port;		/* bytes written to port 0xe9 */
	std::vector<std::string> preferred_consoles;
	/* Memory: frames the domain gave back, populate answers, allocation failures. */
	std::set<unsigned long> released;
	std::vector<unsigned long> populate_calls;	/* extents asked for, call by call */
	bool populate_fails = false;
	bool alloc_fails = false;
	/*
	 * Exchanges: the hypervisor's free frames are "released"; it refuses
	 * a contiguous extent below exchange_min_bits of address width (a
	 * fragmented machine), and records each call's width.
	 */
	unsigned int exchange_min_bits = 0;
	std::vector<unsigned int> exchange_widths;
	/* After exchange_ok_left more exchanges, the next exchange_refusals are refused. */
	unsigned int exchange_ok_left = 0, exchange_refusals = 0;
	/*
	 * Foreign frames placed into the guest: (domain, foreign frame, local
	 * frame) as asked; per-frame errors to answer, or a whole-call error.
	 */
	std::vector<std::tuple<unsigned int, unsigned long, unsigned long>> foreign_added;
	std::map<unsigned long, int> foreign_frame_error;
	long foreign_call_error = 0;
	std::vector<unsigned long> removed_from_physmap;
	/*
	 * Machine checks: the physical CPUs Xen reports (APIC id, CPU number,
	 * package, vendor, MCG_CAP), its urgent (0) and other (1) telemetry
	 * queues, the queues acknowledged in order, and a refused call.
	 */
	struct McaCpu { uint32_t apicid, cpunr, chipid, vendor; uint64_t mcgcap; };
	std::vector<McaCpu> mca_cpus;
	std::vector<std::vector<uint8_t>> mca_queue[2];
	std::vector<uint32_t> mca_acks;
	long mca_fetch_error = 0;
	/* Physical interrupts bound to ports: (pirq, flags), in order. */
	std::vector<std::pair<uint32_t, uint32_t>> pirq_binds;
	unsigned int compat_calls = 0;
	/* What start-up handed to the generic x86-64 start (null: not reached). */
	char *started_with = nullptr;
	/* CPUID base leaf of the Xen signature (0: not Xen). */
	uint32_t cpuid_base = 0x40000000;
	/* Yields to the hypervisor, and what runs meanwhile (the console daemon). */
	unsigned int yields = 0;
	std::function<void()> on_yield;
	/* HVM parameters the hypervisor answers (missing: -EINVAL). */
	std::map<uint32_t, uint64_t> hvm_params;
	/* xen_version(XENVER_version) calls (the forced event callback makes one). */
	unsigned int version_calls = 0;
	/* SCHEDOP_block calls and their result; SCHEDOP_poll calls: the port polled. */
	unsigned int blocks = 0;
	long block_result = 0;
	std::vector<uint32_t> polls;
	/* Run as a poll is made (an interrupt just before it); and whether each polled port was pending then. */
	std::function<void()> on_poll;
	std::vector<bool> polled_pending;
	/* vcpu_op calls: command, vCPU; results by command (default 0). */
	std::vector<std::pair<int, int>> vcpu_ops;
	std::map<int, long> vcpu_op_result;
	::vcpu_register_vcpu_info *last_vcpu_info = nullptr;
	/* Shutdown hypercalls: their reasons; a result to answer with instead of not returning. */
	std::vector<unsigned int> shutdowns;
	long shutdown_result = 0;
	/* Feature bits XENVER_get_features answers. */
	uint32_t features = 0;
	unsigned int unmask_calls = 0;
	unsigned int status_queries = 0;	/* EVTCHNOP_status calls */
	bool msi_desc_refused = false;	/* the interrupt layer refuses to attach an MSI descriptor */
	/* SCHEDOP_pin_override: the physical CPUs asked for, and the answer. */
	std::vector<int> pins;
	long pin_result = 0;
	/* vcpu_op answered first by this when set (true: *rc is the result); the contexts given. */
	std::function<bool(int cmd, int vcpu, void *arg, long *rc)> vcpu_op_hook;
	std::map<int, std::vector<unsigned char>> vcpu_contexts;	/* VCPUOP_initialise, by vCPU */
	/* Where an HVM guest asked the shared-info page placed (add_to_physmap), and a refusal. */
	unsigned long shared_info_gpfn = 0;
	bool shared_info_refused = false;

	/* The FIFO ABI as the hypervisor keeps it: control blocks, donated pages, queue tails. */
	bool fifo_active = false;
	::evtchn_fifo_control_block *fifo_cb[NR_VCPUS] = {};
	std::vector<uint32_t *> fifo_pages;
	std::vector<unsigned long> fifo_gfns;
	uint32_t fifo_tail[NR_VCPUS][16] = {};
	/* expand_array answers this error once that many pages were accepted (-1: never). */
	int expand_fail_at = -1;
	long expand_error = ENOSPC_SIM;

	uint32_t alloc_port(Port::Kind kind);
	/* The port's event word, null when its page was not donated. */
	uint32_t *fifo_word(uint32_t port);
	/* Links a pending, unmasked, unlinked port into its vCPU's queue, as Xen does. */
	void fifo_link(uint32_t port);
	/* The other side raises an event: pending bit, and the upcall flag of its vCPU. */
	void raise(uint32_t port);
};

/*
 * What reached the hypervisor through the paravirtual MMU's calls: each
 * hypercall, whether it came inside a multicall, and the records its
 * arguments pointed at (copied as the hypervisor read them).
 */
struct Call {
	unsigned long op;
	unsigned long args[6];
	bool batched;
	std::vector<std::pair<uint64_t, uint64_t>> updates;	/* mmu_update: ptr, val */
	std::vector<std::pair<unsigned int, unsigned long>> exts;	/* mmuext_op: cmd, arg1 */
	std::vector<uint64_t> masks;	/* first word of each multi-vCPU command's mask */
	/* set_trap_table: the entries up to the closing one; set_gdt: the frames. */
	struct Trap { uint8_t vector, flags; uint16_t cs; unsigned long address; };
	std::vector<Trap> traps;
	std::vector<unsigned long> frames;
};
struct Mmu {
	std::vector<Call> calls;
	unsigned int multicalls = 0;
	/* Result each call of a hypercall number gets (default 0). */
	std::map<unsigned long, long> result;
	/* physdev_op commands the modern call does not know (-ENOSYS), and what was asked. */
	bool physdev_enosys = false;
	long physdev_result = 0;
	std::vector<std::pair<int, uint32_t>> physdev;	/* command, first word of the argument */
	int lazy_mode = 0;	/* the CPU's paravirtual lazy mode */
	/* update_va_mapping calls: virtual address, new entry. */
	std::vector<std::pair<unsigned long, uint64_t>> va_updates;
	/* Addresses whose fault-tolerant read faults (holes in Xen's table). */
	std::set<const void *> faulting;
	/* The hypervisor's machine-to-physical table (XENMEM_machphys_mapping answers -ENOSYS when empty). */
	std::vector<unsigned long> m2p;
	/* The kernel's own entries for addresses outside the direct map (lookup_address). */
	std::map<unsigned long, uint64_t> kernel_ptes;
	/* The start-of-day physical-to-machine list the guest adopts. */
	std::vector<unsigned long> mfn_list;
	/* vCPUs that left a lazily used address space, and that ran a cross-CPU call, in order. */
	std::vector<int> left_mm;
	std::vector<int> cross_calls;
	/* Answers physdev_op itself when set (the record is still logged); else physdev_result. */
	std::function<long(int cmd, void *arg)> physdev_answer;
	/* The next direct mmu_update refuses its record of this index with this error (once). */
	unsigned int refuse_update = ~0u;
	long refuse_error = 0;
};
/*
 * A PV guest of nr_pages frames whose frame pfn is machine frame
 * pfn + mfn_offset: the start-of-day list, the hypervisor's reverse table,
 * adopted by the guest's start-up steps.
 */
void setup_p2m(unsigned long nr_pages, unsigned long mfn_offset);
/*
 * Runs step until it stores into a page the host cannot back (the shared-info
 * page at its fixmap slot): true when it stopped there, false when it returned.
 */
bool run_until_shared_page_store(const std::function<void()> &step);
/* Times the PV start-up moved onto the kernel's own page tables (a stand-in records them). */
extern unsigned int kernel_pagetable_takeovers;
extern Mmu mmu;

/* The PCI side of the guest (pci_sim.cpp). */
struct PciSim {
	/* Configuration space words by (device, offset). */
	std::map<std::pair<const void *, int>, uint32_t> config;
	bool config_fails = false;
	/* Firmware interrupt-source overrides: GSI -> trigger (nonzero: level). */
	std::map<uint32_t, int> overrides;
	struct Msg { uint32_t address_lo, address_hi, data; };
	std::vector<Msg> msi_msgs;
	unsigned int native_irq_inits = 0, default_teardowns = 0;
	/* The block registered on the PCI bus's notifier chain. */
	struct notifier_block *bus_nb = nullptr;
	/* Devices enabled (count), the BARs requested, the last driver registered. */
	int enabled = 0;
	std::set<int> regions;
	struct pci_driver *driver = nullptr;
};
extern PciSim pci;

/* The kernel around the DMA paths (dma_sim.cpp). */
struct DmaSim {
	/* A user mapping: its entries are one guest page, from user_base. */
	uint64_t *user_ptes = nullptr;
	unsigned long user_base = 0;
	/* The slot allocator: slots handed out in order from the area, up to a limit. */
	unsigned long slots_left = 0, next_slot = 0;
	std::vector<std::pair<uint64_t, size_t>> slot_unmaps;
	std::vector<int> slot_syncs;
	unsigned long tbl_nslabs_asked = 0;
	std::pair<char *, unsigned long> tbl_given;
	std::vector<std::pair<uint64_t, uint64_t>> boot_allocs;
	/* Boot memory given back: to the boot allocator, or to the page allocator (late). */
	std::vector<std::pair<uint64_t, uint64_t>> boot_frees, late_frees;
};
extern DmaSim dma;

/* Memory hot-plug as the balloon reaches it (dma_sim.cpp). */
struct HotplugSim {
	void (*online_page)(struct page *) = nullptr;
	struct notifier_block *memory_nb = nullptr;
	struct ctl_table *sysctl = nullptr;
	bool resource_fails = false;
	int add_result = 0;
	std::vector<std::pair<uint64_t, uint64_t>> resources;	/* start, size */
	std::vector<std::pair<uint64_t, bool>> added;		/* start, onlined at once */
	unsigned int released_resources = 0;
};
extern HotplugSim hotplug;

/* The x86 PMU's interrupt handler as the Xen PMU calls it (pmu_sim.cpp). */
struct PmuSim {
	std::function<void()> during_irq;	/* runs inside the handler */
	int handled = 1;
	uint64_t irq_ip = 0, irq_cs = 0;
};
extern PmuSim pmusim;
void pmu_sim_install();

/* The suspend's power-management steps (suspend_sim.cpp). */
struct SuspendSim {
	int freeze_error = 0, dpm_start_error = 0, dpm_end_error = 0;
	long suspend_result = 1;	/* 1: cancelled, the same domain */
	std::vector<unsigned long> suspend_frames;
	unsigned int tick_suspends = 0, tick_resumes = 0;
};
extern SuspendSim suspsim;

/* What the guest's reboot and control paths asked of the rest of the kernel, in order. */
extern std::vector<std::string> kernel_calls;
/* CPUs whose offlining (cpu_down, device_offline) is refused with -EBUSY, as CPU 0's is. */
extern unsigned long cpus_refusing_offline;
/* The reboot notifier the guest registered, and whether a crash kernel is loaded. */
extern struct notifier_block *reboot_nb;
extern bool kexec_loaded_crash;

/* The front-end bus was started (it starts once per process, as at boot). */
extern bool frontend_bus_started;

/* Hypervisor consoles the guest created on the tty layer. */
struct HvcChannel {
	uint32_t vtermno;
	int irq;
	const struct hv_ops *ops;
	int outbuf_size;
	bool removed;
};
extern std::vector<HvcChannel> hvcs;
/* hvc_instantiate calls: terminal, console index. */
extern std::vector<std::pair<uint32_t, int>> hvc_instantiated;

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
	/* Watches beyond this many are refused with ENOSPC (the domain's quota). */
	size_t max_watches = 1000;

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
/*
 * Other domains' grants this guest maps or copies as a back end, by (domain,
 * reference): the granted page, its machine frame, whether it is read-only,
 * and how many "try again" answers come before it is served (a target the
 * hypervisor paged out).
 */
struct ForeignGrant {
	std::vector<char> page = std::vector<char>(4096);
	unsigned long mfn = 0;
	bool readonly = false;
	int eagain = 0;
};
extern std::map<std::pair<uint16_t, uint32_t>, ForeignGrant> foreign_grants;
/* Live mapping handles and the grant each maps. */
extern std::map<uint32_t, std::pair<uint16_t, uint32_t>> grant_handles;
/* What the IPI handlers called, as "what@cpu" (scheduler_ipi, the function-call queue, IRQ work). */
extern std::vector<std::string> ipi_calls;
/* The files and groups made under kobjects (sysfs), by "group/name"; a group name to refuse once. */
extern std::map<std::string, struct ::attribute *> sysfs_files;
extern std::string sysfs_fail_group;
/* Kernel areas made by alloc_vm_area: each page's address and its entry (in a guest page-table page). */
extern std::map<unsigned long, uint64_t *> area_ptes;
/* Grant-table hypercalls by command, and the guest's sleeps (msleep), in milliseconds. */
extern std::map<unsigned int, unsigned int> grant_ops;
extern std::vector<unsigned int> sleeps;
/* The guest's grant table set up, once per process (leaves the guest auto-translated). */
void grant_table_once();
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

/*
 * Time: the timer and platform hypercalls as the hypervisor saw them, and
 * what the guest's time code handed to the rest of the kernel. A test
 * resets it (tsim = TimeSim{}) before use.
 */
struct SingleShot {
	int vcpu;
	uint64_t timeout_abs_ns;
	uint32_t flags;
};
struct SetTime {
	uint32_t cmd;
	uint32_t version;
	uint64_t secs;
	uint32_t nsecs;
	uint64_t system_time;
};
/* Port I/O of the guest answered by a device model when set (else reads all ones). */
extern std::function<uint32_t(uint16_t port, int width)> port_in_hook;
extern std::function<void(uint16_t port, uint32_t value, int width)> port_out_hook;

/* Answers platform_op calls first when set: true with the result in *rc, false to go on. */
extern std::function<bool(struct ::xen_platform_op *, long *)> platform_hook;

struct TimeSim {
	std::vector<uint64_t> set_timer;	/* set_timer_op timeouts */
	long set_timer_result = 0;
	std::vector<SingleShot> singleshot;
	std::vector<std::pair<unsigned int, unsigned int>> vm_assists;	/* command, type */
	long vm_assist_result = 0;
	std::vector<SetTime> settimes;	/* platform_op settime calls */
	std::map<uint32_t, long> platform_result;	/* by platform_op command */
	void *runstate_area[NR_VCPUS] = {};	/* registered run-state records */
	std::vector<struct ::clock_event_device *> clockevents;
	std::vector<std::pair<struct ::clocksource *, uint32_t>> clocksources;	/* with frequency */
	std::vector<std::pair<int64_t, long>> settimeofday;
	std::vector<struct notifier_block *> gtod_notifiers;
	std::vector<unsigned int> forced_caps;
};
extern TimeSim tsim;
/* Raises the vCPU's timer event, as for an expiry that has passed. */
void time_timer_expired(int vcpu);
/* The guest's wall clock (seconds, nanoseconds), and its answer to setting it. */
std::pair<int64_t, long> time_wallclock();
int time_set_wallclock();
/* A timekeeping update at sec.nsec reaching the initial domain's time notifier: its result. */
int time_push(int64_t sec, uint32_t nsec, unsigned long was_set);

/*
 * Character devices (dev_sim.cpp): the misc devices the guest registered,
 * whether the caller has CAP_SYS_ADMIN, user memory (plain host memory; a
 * copy touching fault_at..fault_at+fault_len faults there), and what
 * remap_pfn_range mapped (the first frame, its size; fails when refused).
 */
struct DevSim {
	std::vector<std::string> misc;
	std::vector<struct ::miscdevice *> misc_devices;	/* registered and not yet gone */
	bool admin = true;
	const char *fault_at = nullptr;
	size_t fault_len = 0;
	unsigned long remapped_pfn = 0, remapped_size = 0;
	bool remap_refused = false;
	/* Input devices: those registered, the events reported (device, type, code, value), a refusal. */
	std::vector<struct ::input_dev *> inputs;
	struct InputEvent { struct ::input_dev *dev; unsigned int type, code; int value; };
	std::vector<InputEvent> input_events;
	int input_register_fails_at = -1;	/* the n-th registration (0-based) fails */
	int input_registrations = 0;
	/* Frame buffers registered, the system-memory drawing calls made ("fillrect" ...), a refusal. */
	std::vector<struct ::fb_info *> fbs;
	std::vector<std::string> draws;
	bool fb_register_fails = false;
	/* Deferred I/O was stopped while its frame buffer was still registered. */
	bool fb_defio_cleaned_registered = false;
	/* The console list as the frame buffer sees it, and re-registrations made. */
	std::vector<std::string> console_registrations;
	/* System buses registered (by name), and the uevents sent (action numbers). */
	std::vector<std::string> subsystems;
	std::vector<int> uevents;
};
extern DevSim dsim;
/* A file of a frame buffer opened and closed: a reference of the core's. */
void fb_sim_open(struct ::fb_info *info);
void fb_sim_release(struct ::fb_info *info);


/* The architecture set-up of a PV guest (setup_sim.cpp). */
struct SetupSim {
	struct Callback {
		int cmd;
		uint16_t type, flags;
		unsigned long address;
		bool operator==(const Callback &o) const
		{
			return cmd == o.cmd && type == o.type && flags == o.flags && address == o.address;
		}
	};
	std::vector<Callback> callbacks;
	std::map<uint16_t, long> callback_results;	/* by callback type; 0 when absent */
	std::vector<unsigned int> cleared_caps;
	bool acpi_disabled = false, cpuidle_disabled = false, cpufreq_disabled = false, halt_idle = false;
	bool idle_was_chosen = false;
	/* The boot allocator's reservations, as [start, end) physical ranges. */
	std::vector<std::pair<uint64_t, uint64_t>> reserved;
	std::vector<uint64_t> ro_maps;	/* physical addresses mapped read-only for a moment */
	/* What the 4 KiB window at a virtual address outside the direct map shows: a machine frame. */
	struct Window {
		unsigned long mfn;
		bool away;	/* on another frame; own holds the window's own contents */
		std::vector<char> own;
	};
	std::map<unsigned long, Window> windows;
	bool windows_enabled = false;	/* only the memory set-up's tests map windows */
	/* Interrupt gates installed: vector, handler, whether in the tracing table. */
	struct Gate {
		unsigned int vector;
		const void *handler;
		bool trace;
		bool operator==(const Gate &o) const { return vector == o.vector && handler == o.handler && trace == o.trace; }
	};
	std::vector<Gate> gates;
	/* Fixmap entries by slot; (upper table, entry) written for the user tables' vsyscall page. */
	std::map<unsigned int, uint64_t> fixmap;
	std::vector<std::pair<unsigned long, uint64_t>> user_vsyscall;
};
extern SetupSim setup;
void window_map(unsigned long va, unsigned long mfn);
/*
 * Host memory behind the address a relocated p2m array is mapped at (2^40,
 * which lies in the sanitizer's shadow gap: its shadow is backed too), and
 * its release.
 */
void back_relocated_p2m(size_t size);
void unback_relocated_p2m(size_t size);
} // namespace xensim
extern "C" int (*oldmem_pfn_is_ram)(unsigned long pfn);
namespace xensim {


/* The p2m's virtual area and its page tables (p2m_area_sim.cpp); entries as raw words. */
struct AreaSim {
	unsigned long base = 0, size = 0, mapped = 0, mapped_size = 0;
	std::map<unsigned long, uint64_t *> tables;	/* page table by 2 MiB region of the area */
	std::map<unsigned long, uint64_t> pmds;	/* the page-middle entries handed out */
	/* Regions whose table came whole: the pages filled in so far (the rest at their lookup). */
	std::map<unsigned long, std::bitset<512>> stale;
	std::vector<unsigned long> announced, released;	/* page-table pages told to the MMU */
	unsigned int faults = 0;	/* stores refused by read-only entries */
};
extern AreaSim area;
/* The area's entry for an address in it, or null. */
uint64_t *area_lookup(unsigned long va);
bool area_contains(unsigned long va);
void area_reset();
} // namespace xensim
