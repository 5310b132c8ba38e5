"""Dynamic-disk (LDM) images for the block suite, laid out by hand: a DOS
table with one entry of type 0x42, the database in the disk's last 2048
sectors (private headers, tables of contents, the volume-manager header and
VBLK records of 128 bytes, four to a sector, one record split over two
slots), and partition records of this disk and of another disk of the group.
All numbers of the database are big-endian.

    write_ldm(path, sectors, damage=None)

damage: None, "toc" (every table of contents broken: the database is
refused) or "privhead" (the second private header disagrees).
"""
import struct
import uuid

DISK_GUID = "5a1e5a1e-0001-4c44-4d00-0123456789ab"
OTHER_GUID = "5a1e5a1e-0002-4c44-4d00-0123456789ab"
LOGICAL_START = 2048
VBLK_SIZE = 128
THIS_DISK, OTHER_DISK, GROUP = 5, 9, 3


def number(v):
    """A length-prefixed big-endian number of as few bytes as it needs."""
    b = v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")
    return bytes([len(b)]) + b


def string(s):
    b = s.encode()
    return bytes([len(b)]) + b


def vblk(group, index, count, body):
    """A slot: the header (magic, sequence, group, index, count), then body from 0x10."""
    return b"VBLK" + struct.pack(">IIHH", 1, group, index, count) + body


def record_body(rtype, flags, size, fields):
    return struct.pack(">HBBI", 0, flags, rtype, size) + fields


def disk4(objid, name, guid):
    fields = number(objid) + string(name)
    walked = len(fields)
    fields += uuid.UUID(guid).bytes
    return record_body(0x44, 0, walked + 45, fields)


def part3(objid, name, start, size, parent, disk):
    head = number(objid) + string(name)
    r_name = len(head)
    fields = head + bytes(12) + struct.pack(">QQ", start, 0)
    tail = number(size) + number(parent) + number(disk)
    # Steps at base 0x34 skip size, parent and disk id: position r_name + len(tail).
    return record_body(0x33, 0, r_name + len(tail) + 28, fields + tail)


def privhead(config_start, guid, logical_size):
    s = bytearray(512)
    s[0:8] = b"PRIVHEAD"
    struct.pack_into(">HH", s, 0x0C, 2, 12)
    s[0x30:0x30 + 36] = guid.encode()
    struct.pack_into(">QQQQ", s, 0x11B, LOGICAL_START, logical_size, config_start, 2048)
    return bytes(s)


def tocblock():
    s = bytearray(512)
    s[0:8] = b"TOCBLOCK"
    s[0x24:0x24 + 6] = b"config"
    struct.pack_into(">QQ", s, 0x2E, 17, 1741)
    s[0x46:0x46 + 3] = b"log"
    struct.pack_into(">QQ", s, 0x50, 1758, 224)
    return bytes(s)


def vmdb(last_seq):
    s = bytearray(512)
    s[0:4] = b"VMDB"
    struct.pack_into(">III", s, 0x04, last_seq, VBLK_SIZE, 512)
    struct.pack_into(">HHH", s, 0x10, 1, 4, 10)
    return bytes(s)


def slot(data):
    assert len(data) <= VBLK_SIZE, len(data)
    return data + bytes(VBLK_SIZE - len(data))


def write_ldm(path, sectors, damage=None):
    config_start = sectors - 2048
    logical_size = config_start - LOGICAL_START
    with open(path, "r+b") as f:
        def put(lba, data):
            f.seek(lba * 512)
            f.write(data)

        mbr = bytearray(512)
        mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x42, b"\0\0\0", 63, sectors - 63)
        mbr[510:512] = b"\x55\xaa"
        put(0, bytes(mbr))
        good = privhead(config_start, DISK_GUID, logical_size)
        put(6, good)
        put(config_start + 1856, privhead(config_start, DISK_GUID, logical_size - 8) if damage == "privhead"
            else good)
        put(config_start + 2047, good)
        for off in (1, 2, 2045, 2046):
            put(config_start + off, bytes(512) if damage == "toc" else tocblock())
        # Slots: this disk and the other, partitions out of start order, one of
        # the other disk, one split over two slots, and an unused slot.
        slots = [
            slot(vblk(1, 0, 1, disk4(THIS_DISK, "Disk1", DISK_GUID))),
            slot(vblk(2, 0, 1, disk4(OTHER_DISK, "Disk2", OTHER_GUID))),
            slot(vblk(3, 0, 1, part3(0x21, "Disk1-02", 4096, 8192, 0x30, THIS_DISK))),
            slot(vblk(4, 0, 1, part3(0x22, "Disk1-01", 2048, 4096, 0x30, THIS_DISK))),
            slot(vblk(5, 0, 1, part3(0x23, "Disk2-01", 1024, 4096, 0x31, OTHER_DISK))),
        ]
        # A record with a long name: 16 header bytes, then 112 in each of two slots.
        body = part3(0x24, "Disk1-03-" + "x" * 90, 16384, 8192, 0x30, THIS_DISK)
        content = body + bytes(2 * (VBLK_SIZE - 16) - len(body))
        slots.append(vblk(77, 0, 2, content[:VBLK_SIZE - 16]))
        slots.append(vblk(77, 1, 2, content[VBLK_SIZE - 16:]))
        slots.append(slot(vblk(0, 0, 0, b"")))
        # The VMDB is sector 0 of the records' area; the slots follow from sector 1.
        per = 512 // VBLK_SIZE
        nsect = (len(slots) + per - 1) // per
        last_seq = (nsect + 1) * per
        put(config_start + 17, vmdb(last_seq))
        data = b"".join(slots)
        data += b"".join(slot(vblk(0, 0, 0, b"")) for _ in range(nsect * per - len(slots)))
        put(config_start + 18, data)
