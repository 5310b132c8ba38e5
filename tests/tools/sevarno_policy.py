#!/usr/bin/env python3
"""Compiles a tiny text form of a Sevarno policy into the binary policy image
the kernel's "load" file reads (version 30), and writes the table of
malformed images the reader's host test uses.

Text form, one statement a line, '#' starts a comment:
  mls on|off                      handle_unknown allow|deny|reject
  common NAME { perm ... }
  class NAME [inherits COMMON] { perm ... }
  sensitivity NAME                category NAME          (MLS only, in order)
  level SENS [CAT ...]            (the categories allowed with a sensitivity)
  attribute NAME                  type NAME [attr ...] [bounds TYPE]
  role NAME types { type ... } [bounds ROLE]
  user NAME roles { role ... } [level LOW range LOW-HIGH]
  allow|auditallow|dontaudit SRC TGT : CLASS { perm ... }
  allowxperm|auditallowxperm|dontauditxperm SRC TGT : CLASS ioctl { CMD|LOW-HIGH ... }
                                  (ioctl commands, 16-bit hex; a range covering
                                   a driver's 256 functions is written as a whole driver)
  type_transition SRC TGT : CLASS NEWTYPE [NAME]   (NAME: a file-name transition, "+" a space)
  role_transition ROLE TYPE NEWROLE       roleallow ROLE NEWROLE
  permissive TYPE
  constrain CLASS { perm ... } TOKEN ...   (postfix: l1l2:dom h1h2:domby
                                            u1u2:eq r1r2:eq t1t2:eq t1:in:TYPE,...
                                            and or not)
  validatetrans CLASS TOKEN ...    (the same form over old (1), new (2) and task (3) contexts:
                                    t3:in:TYPE names the task's type)
  sid NAME CONTEXT                 (an initial SID by name)
  policycap NAME                   (network_peer_controls open_perms corvel1 always_check_network)
  fs_use_xattr|fs_use_task|fs_use_trans FSTYPE CONTEXT   (how a file system's inodes are labelled)
  genfscon FSTYPE PATH CONTEXT [CLASS]   (a label by path prefix, for every class or one)
  range_transition SRC TGT : CLASS RANGE (MLS only; RANGE is LOW or LOW-HIGH)
  portcon tcp|udp PORT[-PORT] CONTEXT     nodecon ADDR MASK CONTEXT   (IPv4, dotted)
  netifcon NAME CONTEXT MSGCONTEXT       (an interface's label and its messages' label)
  default_user|default_role|default_type CLASS source|target
  default_range CLASS source|target low|high|low-high
  bool NAME true|false
  if EXPR... then RULE             (a conditional rule: EXPR is postfix over the
  unless EXPR... then RULE          booleans with not and or xor eq neq; "unless"
                                    puts the rule in the false list)
A level in text is SENS or SENS:CAT,CAT (no ranges of categories). A type,
role or class written @N stands for the raw value N.
"""
import argparse
import os
import struct
import sys

MAGIC = 0xF97CFF8C
ISIDS = ["null", "kernel", "security", "unlabeled", "fs", "file", "file_labels", "init", "any_socket",
         "port", "netif", "netmsg", "node", "igmp_packet", "icmp_socket", "tcp_socket", "sysctl_modprobe",
         "sysctl", "sysctl_fs", "sysctl_kernel", "sysctl_net", "sysctl_net_unix", "sysctl_vm", "sysctl_dev",
         "kmod", "policy", "scmp_packet", "devnull"]
ATTRS = {"u1u2": 1, "r1r2": 2, "t1t2": 4, "l1l2": 0x20, "l1h2": 0x40, "h1l2": 0x80, "h1h2": 0x100,
         "l1h1": 0x200, "l2h2": 0x400}
OPS = {"eq": 1, "neq": 2, "dom": 3, "domby": 4, "incomp": 5}
KINDS = {"allow": 1, "auditallow": 2, "dontaudit": 4, "type_transition": 0x10,
         "allowxperm": 0x100, "auditallowxperm": 0x200, "dontauditxperm": 0x400}


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def name(s):
    return s.encode()


def ebitmap(bits):
    bits = sorted(set(bits))
    if not bits:
        return u32(64) + u32(0) + u32(0)
    units = {}
    for b in bits:
        units.setdefault(b - b % 64, 0)
        units[b - b % 64] |= 1 << (b % 64)
    high = bits[-1] - bits[-1] % 64 + 64
    out = u32(64) + u32(high) + u32(len(units))
    for start in sorted(units):
        out += u32(start) + struct.pack("<Q", units[start])
    return out


class Policy:
    def __init__(self):
        self.mls = False
        self.unknown = "allow"
        self.commons = {}   # name -> [perms]
        self.classes = {}   # name -> (common, [perms], [constraints])
        self.sens = []
        self.cats = []
        self.levels = {}    # sens -> [cats]
        self.types = {}     # name -> dict(attr=bool, attrs=[...], bounds=None)
        self.roles = {"object_r": {"types": [], "bounds": None}}
        self.users = {}
        self.rules = []     # (kind, s, t, c, data)
        self.role_trans = []
        self.role_allow = []
        self.permissive = []
        self.sids = {}
        self.bools = {}     # name -> default state
        self.policycaps = []
        self.conds = {}     # expression tuple -> ([true rules], [false rules])
        self.fs_use = []    # (behaviour, fstype, context)
        self.genfs = {}     # fstype -> [(path, class or None, context)]
        self.range_trans = []   # (src, tgt, class, range text)
        self.ports = []     # (protocol number, low, high, context)
        self.vtrans = {}    # class -> [postfix tokens]
        self.name_trans = []    # (src, tgt, class, new type, object name)
        self.nodes = []     # (address bytes, mask bytes, context)
        self.netifs = []    # (name, context, message context)
        self.defaults = {}  # class -> [user, role, range, type] selector numbers

    # ---- values ----
    # "@N" names the raw value N: the reader's tests write values no symbol has.
    def tval(self, n):
        return int(n[1:]) if n.startswith("@") else list(self.types).index(n) + 1

    def rval(self, n):
        return int(n[1:]) if n.startswith("@") else list(self.roles).index(n) + 1

    def cval(self, n):
        return int(n[1:]) if n.startswith("@") else list(self.classes).index(n) + 1

    def pbit(self, cls, perm):
        if cls.startswith("@"):
            return 1
        com, own, _ = self.classes[cls]
        allp = (self.commons[com] if com else []) + own
        return 1 << allp.index(perm)

    def level(self, text):
        s, _, c = text.partition(":")
        return (self.sens.index(s) + 1, [self.cats.index(x) for x in c.split(",") if x])

    # ---- parsing ----
    def parse(self, text):
        for raw in text.splitlines():
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            line = line.replace("{", " { ").replace("}", " } ").replace(":", " : ") if not line.startswith(("sid ", "user ", "level ", "constrain ", "fs_use_", "genfscon ", "range_transition ", "portcon ", "nodecon ", "netifcon ", "validatetrans ")) else line
            w = line.split()
            getattr(self, "st_" + w[0])(w[1:])

    @staticmethod
    def braced(w, i):
        assert w[i] == "{", w
        j = w.index("}", i)
        return w[i + 1:j], j + 1

    def st_mls(self, w):
        self.mls = w[0] == "on"

    def st_handle_unknown(self, w):
        self.unknown = w[0]

    def st_common(self, w):
        perms, _ = self.braced(w, 1)
        self.commons[w[0]] = perms

    def st_class(self, w):
        com = None
        i = 1
        if w[1] == "inherits":
            com, i = w[2], 3
        perms, _ = self.braced(w, i)
        self.classes[w[0]] = (com, perms, [])

    def st_sensitivity(self, w):
        self.sens.append(w[0])

    def st_category(self, w):
        self.cats.append(w[0])

    def st_level(self, w):
        self.levels[w[0]] = w[1:]

    def st_attribute(self, w):
        self.types[w[0]] = {"attr": True, "attrs": [], "bounds": None}

    def st_type(self, w):
        t = {"attr": False, "attrs": [], "bounds": None}
        i = 1
        while i < len(w):
            if w[i] == "bounds":
                t["bounds"] = w[i + 1]
                i += 2
            else:
                t["attrs"].append(w[i])
                i += 1
        self.types[w[0]] = t

    def st_role(self, w):
        types, i = self.braced(w, 2)
        bounds = w[i + 1] if i < len(w) and w[i] == "bounds" else None
        # A role named again gains the types listed (a policy added to another).
        old = self.roles.get(w[0])
        if old:
            old["types"] += [t for t in types if t not in old["types"]]
            old["bounds"] = bounds or old["bounds"]
        else:
            self.roles[w[0]] = {"types": types, "bounds": bounds}

    def st_user(self, w):
        w = " ".join(w).replace("{", " { ").replace("}", " } ").split()
        roles, i = self.braced(w, 2)
        u = {"roles": roles, "level": None, "range": None}
        while i < len(w):
            u[w[i]] = w[i + 1]
            i += 2
        self.users[w[0]] = u

    def st_rule(self, kind, w):
        j = w.index(":")
        s, t, c = w[0], w[1], w[j + 1]
        if kind == "type_transition":
            self.rules.append((KINDS[kind], s, t, c, ("type", w[j + 2])))
        else:
            perms = self.braced(w, j + 2)[0] if w[j + 2] == "{" else [w[j + 2]]
            self.rules.append((KINDS[kind], s, t, c, ("perms", perms)))

    def st_xperm(self, kind, w):
        j = w.index(":")
        cmds = set()
        for r in self.braced(w, j + 3)[0] if w[j + 3] == "{" else [w[j + 3]]:
            low, _, high = r.partition("-")
            cmds.update(range(int(low, 16), int(high or low, 16) + 1))
        self.rules.append((KINDS[kind], w[0], w[1], w[j + 1], ("xperms", cmds)))

    def st_allowxperm(self, w):
        self.st_xperm("allowxperm", w)

    def st_auditallowxperm(self, w):
        self.st_xperm("auditallowxperm", w)

    def st_dontauditxperm(self, w):
        self.st_xperm("dontauditxperm", w)

    def st_allow(self, w):
        self.st_rule("allow", w)

    def st_auditallow(self, w):
        self.st_rule("auditallow", w)

    def st_dontaudit(self, w):
        self.st_rule("dontaudit", w)

    def st_type_transition(self, w):
        # A fifth word names the new object: a file-name transition ("+" stands for a space).
        j = w.index(":")
        if len(w) > j + 3:
            self.name_trans.append((w[0], w[1], w[j + 1], w[j + 2], w[j + 3].replace("+", " ")))
        else:
            self.st_rule("type_transition", w)

    def st_role_transition(self, w):
        self.role_trans.append(tuple(w[:3]))

    def st_roleallow(self, w):
        self.role_allow.append(tuple(w[:2]))

    def st_permissive(self, w):
        self.permissive.append(w[0])

    def st_constrain(self, w):
        w = " ".join(w).replace("{", " { ").replace("}", " } ").split()
        perms, i = self.braced(w, 1)
        self.classes[w[0]][2].append((perms, w[i:]))

    def st_validatetrans(self, w):
        self.vtrans.setdefault(w[0], []).append(w[1:])

    def st_policycap(self, w):
        self.policycaps.append(["network_peer_controls", "open_perms", "corvel1", "always_check_network"].index(w[0]))

    def st_bool(self, w):
        self.bools[w[0]] = 1 if w[1] == "true" else 0

    def st_if(self, w, side=0):
        j = w.index("then")
        expr = tuple(w[:j])
        saved = self.rules
        self.rules = []
        getattr(self, "st_" + w[j + 1])(w[j + 2:])
        rule, self.rules = self.rules[0], saved
        self.conds.setdefault(expr, ([], []))[side].append(rule)

    def st_unless(self, w):
        self.st_if(w, 1)

    def eval_cond(self, expr):
        st = []
        for t in expr:
            if t in self.bools:
                st.append(self.bools[t])
            elif t == "not":
                st.append(int(not st.pop()))
            else:
                b, a = st.pop(), st.pop()
                st.append({"or": a or b, "and": a and b, "xor": a ^ b, "eq": int(a == b), "neq": int(a != b)}[t])
        return int(bool(st[0]))

    def rule_records(self, rules, enabled):
        merged = {}
        xrecords = []
        for kind, s, t, c, (what, data) in rules:
            key = (self.tval(s), self.tval(t), self.cval(c), kind)
            if what == "xperms":
                xrecords += xperm_records(key[:3] + (kind | (0x8000 if enabled else 0),), data)
                continue
            if what == "type":
                merged[key] = self.tval(data)
            else:
                mask = 0
                for p in data:
                    mask |= self.pbit(c, p)
                merged[key] = merged.get(key, 0) | mask
        out = u32(len(merged) + len(xrecords))
        for (s, t, c, kind), data in merged.items():
            out += struct.pack("<HHHH", s, t, c, kind | (0x8000 if enabled else 0)) + u32(data)
        return out + b"".join(xrecords)

    def st_sid(self, w):
        self.sids[w[0]] = w[1]

    def st_fs_use_xattr(self, w):
        self.fs_use.append((1, w[0], w[1]))

    def st_fs_use_trans(self, w):
        self.fs_use.append((2, w[0], w[1]))

    def st_fs_use_task(self, w):
        self.fs_use.append((3, w[0], w[1]))

    def st_range_transition(self, w):
        # SRC TGT : CLASS RANGE (the colon stands alone: contexts are not split here)
        self.range_trans.append((w[0], w[1], w[3], w[4]))

    def _default(self, w, slot, value):
        self.defaults.setdefault(w[0], [0, 0, 0, 0])[slot] = value

    def st_default_user(self, w):
        self._default(w, 0, {"source": 1, "target": 2}[w[1]])

    def st_default_role(self, w):
        self._default(w, 1, {"source": 1, "target": 2}[w[1]])

    def st_default_type(self, w):
        self._default(w, 3, {"source": 1, "target": 2}[w[1]])

    def st_default_range(self, w):
        self._default(w, 2, {"source": 0, "target": 3}[w[1]] + {"low": 1, "high": 2, "low-high": 3}[w[2]])

    def st_portcon(self, w):
        low, _, high = w[1].partition("-")
        self.ports.append(({"tcp": 6, "udp": 17}[w[0]], int(low), int(high or low), w[2]))

    def st_netifcon(self, w):
        self.netifs.append(tuple(w[:3]))

    def st_nodecon(self, w):
        dotted = lambda t: bytes(int(x) for x in t.split("."))
        self.nodes.append((dotted(w[0]), dotted(w[1]), w[2]))

    def st_genfscon(self, w):
        self.genfs.setdefault(w[0], []).append((w[1], w[3] if len(w) > 3 else None, w[2]))

    # ---- writing ----
    def context(self, text):
        parts = text.split(":", 3)
        out = u32(self.users_idx(parts[0])) + u32(self.rval(parts[1])) + u32(self.tval(parts[2]))
        if self.mls:
            low, _, high = parts[3].partition("-")
            return out + self.range(low, high or low)
        return out + u32(1) + u32(0) + ebitmap([])

    def users_idx(self, n):
        return list(self.users).index(n) + 1

    def range(self, low, high):
        (ls, lc), (hs, hc) = self.level(low), self.level(high)
        return u32(2) + u32(ls) + u32(hs) + ebitmap(lc) + ebitmap(hc)

    def expr_records(self, tokens):
        out = u32(len(tokens))
        for tok in tokens:
            if tok in ("not", "and", "or"):
                out += u32({"not": 1, "and": 2, "or": 3}[tok]) + u32(0) + u32(0)
            elif tok.count(":") == 2:
                # t1:in:TYPE,TYPE (u1, r1, t1 source; u2, r2, t2 target; t3 the task): a name set test.
                who, op, names = tok.split(":")
                attr = {"u": 1, "r": 2, "t": 4}[who[0]] | {"1": 0, "2": 8, "3": 0x10}[who[1]]
                look = {"u": self.users_idx, "r": self.rval, "t": self.tval}[who[0]]
                out += u32(5) + u32(attr) + u32({"in": 1, "notin": 2}[op])
                out += ebitmap([look(x) - 1 for x in names.split(",")])
                out += ebitmap([]) + ebitmap([]) + u32(0)      # the type set, kept for the writer
            else:
                a, op = tok.split(":")
                out += u32(4) + u32(ATTRS[a]) + u32(OPS[op])
        return out

    def perm_records(self, perms, first):
        return b"".join(u32(len(p)) + u32(first + i) + name(p) for i, p in enumerate(perms))

    def compile(self):
        cfg = (1 if self.mls else 0) | {"reject": 2, "allow": 4, "deny": 0}[self.unknown]
        out = u32(MAGIC) + u32(8) + b"SE Varno" + u32(30) + u32(cfg) + u32(8) + u32(7)
        out += ebitmap(self.policycaps)                           # policy capabilities
        out += ebitmap([self.tval(t) for t in self.permissive])   # permissive types (bit = value)
        # commons
        syms = u32(len(self.commons)) + u32(len(self.commons))
        for i, (n, perms) in enumerate(self.commons.items()):
            syms += u32(len(n)) + u32(i + 1) + u32(len(perms)) + u32(len(perms)) + name(n)
            syms += self.perm_records(perms, 1)
        out += syms
        # classes
        out += u32(len(self.classes)) + u32(len(self.classes))
        for n, (com, own, cons) in self.classes.items():
            base = len(self.commons[com]) if com else 0
            out += u32(len(n)) + u32(len(com) if com else 0) + u32(self.cval(n)) + u32(base + len(own))
            out += u32(len(own)) + u32(len(cons)) + name(n) + (name(com) if com else b"")
            out += self.perm_records(own, base + 1)
            for perms, tokens in cons:
                mask = 0
                for p in perms:
                    mask |= self.pbit(n, p)
                out += u32(mask) + self.expr_records(tokens)
            vts = self.vtrans.get(n, [])
            out += u32(len(vts))                                  # validate-transition constraints
            for tokens in vts:
                out += u32(0) + self.expr_records(tokens)
            out += b"".join(u32(v) for v in self.defaults.get(n, [0, 0, 0, 0]))  # default user, role, range, type
        # roles
        out += u32(len(self.roles)) + u32(len(self.roles))
        for n, r in self.roles.items():
            b = self.rval(r["bounds"]) if r["bounds"] else 0
            out += u32(len(n)) + u32(self.rval(n)) + u32(b) + name(n)
            out += ebitmap([self.rval(n) - 1]) + ebitmap([self.tval(t) - 1 for t in r["types"]])
        # types
        out += u32(len(self.types)) + u32(len(self.types))
        for n, t in self.types.items():
            props = 1 | (2 if t["attr"] else 0)
            b = self.tval(t["bounds"]) if t["bounds"] else 0
            out += u32(len(n)) + u32(self.tval(n)) + u32(props) + u32(b) + name(n)
        # users
        out += u32(len(self.users)) + u32(len(self.users))
        for n, u in self.users.items():
            out += u32(len(n)) + u32(self.users_idx(n)) + u32(0) + name(n)
            out += ebitmap([self.rval(r) - 1 for r in u["roles"]])
            if self.mls:
                low, _, high = u["range"].partition("-")
                out += self.range(low, high or low)
                s, c = self.level(u["level"])
                out += u32(s) + ebitmap(c)
            else:
                out += u32(1) + u32(0) + ebitmap([]) + u32(0) + ebitmap([])
        # booleans
        out += u32(len(self.bools)) + u32(len(self.bools))
        for i, (n, v) in enumerate(self.bools.items()):
            out += u32(i + 1) + u32(v) + u32(len(n)) + name(n)
        # sensitivities and categories
        out += u32(len(self.sens)) + u32(len(self.sens))
        for i, s in enumerate(self.sens):
            out += u32(len(s)) + u32(0) + name(s) + u32(i + 1)
            out += ebitmap([self.cats.index(c) for c in self.levels.get(s, [])])
        out += u32(len(self.cats)) + u32(len(self.cats))
        for i, c in enumerate(self.cats):
            out += u32(len(c)) + u32(i + 1) + u32(0) + name(c)
        # rules (merged per key and kind)
        merged = {}
        expanded = []
        for kind, s, t, c, d in self.rules:
            if t != "self":
                expanded.append((kind, s, t, c, d))
                continue
            # "self": each type the source stands for, against itself.
            for n, ty in self.types.items():
                if not ty["attr"] and (n == s or s in ty["attrs"]):
                    expanded.append((kind, n, n, c, d))
        xrecords = []
        for kind, s, t, c, (what, data) in expanded:
            key = (self.tval(s), self.tval(t), self.cval(c), kind)
            if what == "xperms":
                xrecords += xperm_records(key, data)
                continue
            if what == "type":
                merged[key] = self.tval(data)
            else:
                mask = 0
                for p in data:
                    mask |= self.pbit(c, p)
                if kind == 4:   # dontaudit: the kept mask lists what is still audited
                    merged[key] = merged.get(key, 0xFFFFFFFF) & ~mask
                else:
                    merged[key] = merged.get(key, 0) | mask
        out += u32(len(merged) + len(xrecords))
        for (s, t, c, kind), data in merged.items():
            out += struct.pack("<HHHH", s, t, c, kind) + u32(data)
        out += b"".join(xrecords)
        out += u32(len(self.conds))                               # conditional list
        ops = {"not": 2, "or": 3, "and": 4, "xor": 5, "eq": 6, "neq": 7}
        for expr, (tl, fl) in self.conds.items():
            state = self.eval_cond(expr)
            out += u32(state) + u32(len(expr))
            for t in expr:
                out += u32(ops[t]) + u32(0) if t in ops else u32(1) + u32(list(self.bools).index(t) + 1)
            out += self.rule_records(tl, state == 1) + self.rule_records(fl, state == 0)
        out += u32(len(self.role_trans))
        for r, t, nr in self.role_trans:
            out += u32(self.rval(r)) + u32(self.tval(t)) + u32(self.rval(nr)) + u32(self.cval("process"))
        out += u32(len(self.role_allow))
        for r, nr in self.role_allow:
            out += u32(self.rval(r)) + u32(self.rval(nr))
        out += u32(len(self.name_trans))                          # filename transitions
        for src, tgt, cls, new, obj in self.name_trans:
            out += u32(len(obj)) + name(obj) + u32(self.tval(src)) + u32(self.tval(tgt)) + u32(self.cval(cls))
            out += u32(self.tval(new))
        isids = [(ISIDS.index(n), c) for n, c in self.sids.items()]
        out += u32(len(isids))
        for sid, ctx in sorted(isids):
            out += u32(sid) + self.context(ctx)
        out += u32(0)                                             # file systems
        out += u32(len(self.ports))
        for proto, low, high, ctx in self.ports:
            out += u32(proto) + u32(low) + u32(high) + self.context(ctx)
        out += u32(len(self.netifs))                              # interfaces
        for n, ctx, msgctx in self.netifs:
            out += u32(len(n)) + name(n) + self.context(ctx) + self.context(msgctx)
        out += u32(len(self.nodes))
        for addr, mask, ctx in self.nodes:
            out += addr + mask + self.context(ctx)
        out += u32(len(self.fs_use))
        for behaviour, fstype, ctx in self.fs_use:
            out += u32(behaviour) + u32(len(fstype)) + name(fstype) + self.context(ctx)
        out += u32(0)                                             # IPv6 nodes
        out += u32(len(self.genfs))
        for fstype, entries in self.genfs.items():
            out += u32(len(fstype)) + name(fstype) + u32(len(entries))
            for path, cls, ctx in entries:
                out += u32(len(path)) + name(path) + u32(self.cval(cls) if cls else 0) + self.context(ctx)
        out += u32(len(self.range_trans))                         # range transitions
        for src, tgt, cls, rng in self.range_trans:
            low, _, high = rng.partition("-")
            out += u32(self.tval(src)) + u32(self.tval(tgt)) + u32(self.cval(cls)) + self.range(low, high or low)
        for n, t in self.types.items():                           # type attribute maps (each type holds itself)
            out += ebitmap(sorted({self.tval(n) - 1} | {self.tval(a) - 1 for a in t["attrs"]}))
        return out


def bits256(values):
    words = [0] * 8
    for v in values:
        words[v >> 5] |= 1 << (v & 31)
    return b"".join(u32(x) for x in words)


def xperm_records(key, cmds):
    """Whole drivers in one driver-set record (kind 2), the rest a function-set record (kind 1) per driver."""
    s, t, c, kind = key
    head = struct.pack("<HHHH", s, t, c, kind)
    by_driver = {}
    for cmd in cmds:
        by_driver.setdefault(cmd >> 8, set()).add(cmd & 0xFF)
    whole = [d for d, f in by_driver.items() if len(f) == 256]
    out = []
    if whole:
        out.append(head + bytes([2, 0]) + bits256(whole))
    for d, f in sorted(by_driver.items()):
        if len(f) < 256:
            out.append(head + bytes([1, d]) + bits256(f))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source", nargs="+", help="read in turn, as one text")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    text = "".join(open(f).read() + "\n" for f in args.source)
    p = Policy()
    p.parse(text)
    img = p.compile()
    with open(args.output, "wb") as f:
        f.write(img)


if __name__ == "__main__":
    main()
