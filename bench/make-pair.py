#!/usr/bin/env python3
"""Writes a synthetic OLD/NEW pair for the benchmark.

    bench/make-pair.py KIND OUT_PREFIX

writes OUT_PREFIX.old, OUT_PREFIX.new and OUT_PREFIX.what (one line telling
what the pair is). Kinds:

  edits        32 MiB of program-like bytes; inserts, deletes, scattered changes
  moves        32 MiB of program-like bytes; 60 blocks moved or swapped
  100m         100 MiB; both of the above
  sparse       a 6 GiB sparse file with 48 MiB of data; an insert shifts its
               tail, a block moves across 4 GiB, scattered edits
  archive-300m a tar archive of about 300 MiB of many small members
  archive-3g   the same at 3 GiB
               (members of compressed and of structured data; the next
               release edits some members in place, recompresses some, drops,
               inserts and moves members, and stamps changed ones anew)

Every pair is the same on every run: the random numbers have fixed seeds.
"""
import io
import random
import sys
import tarfile


def structured(rng, n):
    # Program-like bytes: a vocabulary of short sequences with small numbers.
    words = [rng.randbytes(rng.randint(2, 12)) for _ in range(4096)]
    parts, size = [], 0
    while size < n:
        w = words[int(rng.paretovariate(1.2)) % 4096]
        parts.append(w)
        parts.append(rng.randint(0, 4095).to_bytes(4, "little"))
        size += len(w) + 4
    return bytearray(b"".join(parts)[:n])


def program_pair(rng, kind, out):
    n = {"edits": 32 << 20, "moves": 32 << 20, "100m": 100 << 20}[kind]
    old = structured(rng, n)
    new = bytearray(old)
    if kind in ("edits", "100m"):
        for _ in range(200):   # inserts, deletes, scattered changes
            at = rng.randrange(len(new))
            r = rng.random()
            if r < 0.4:
                new[at:at] = rng.randbytes(rng.randint(1, 4096))
            elif r < 0.7:
                del new[at:at + rng.randint(1, 4096)]
            else:
                for i in range(at, min(len(new), at + 65536), rng.randint(16, 200)):
                    new[i] = (new[i] + 1) & 0xFF
    if kind in ("moves", "100m"):
        for _ in range(60):    # block moves and swaps
            a = rng.randrange(len(new) - (1 << 20))
            block = new[a:a + rng.randint(4096, 1 << 20)]
            del new[a:a + len(block)]
            b = rng.randrange(len(new))
            new[b:b] = block
    open(out + ".old", "wb").write(old)
    open(out + ".new", "wb").write(new)
    open(out + ".what", "w").write("synthetic %s, %d MiB\n" % (kind, n >> 20))


def sparse_pair(rng, out):
    size = 6 << 30
    pieces = [(rng.randrange(size - (2 << 20)) & ~4095, rng.randbytes(1 << 20)) for _ in range(48)]
    with open(out + ".old", "wb") as f:
        f.truncate(size)
        for at, data in pieces:
            f.seek(at); f.write(data)
    # NEW: 1 MiB inserted at 5.5 GiB (the tail shifts), a block moved across
    # 4 GiB, and scattered edits.
    ins_at = (11 << 29) + 12345
    with open(out + ".new", "wb") as f:
        f.truncate(size + (1 << 20))
        for at, data in pieces:
            if at >= ins_at:
                at += 1 << 20
            elif at + len(data) > ins_at:
                cut = ins_at - at
                f.seek(at + cut + (1 << 20)); f.write(data[cut:])
                data = data[:cut]
            f.seek(at); f.write(data)
        f.seek(ins_at); f.write(rng.randbytes(1 << 20))
        moved = pieces[0][1][:300000]
        f.seek((4 << 30) - 100000); f.write(moved)
        for _ in range(64):
            f.seek(rng.randrange(size)); f.write(rng.randbytes(8))
    open(out + ".what", "w").write("synthetic sparse pair, 6 GiB\n")


class Members:
    """Contents for archive members: compressed data (bytes with no
    structure) and structured data (slices of a program-like pool put
    together, so that members share pieces as real files do)."""

    def __init__(self, rng):
        self.rng = rng
        self.pool = bytes(structured(rng, 8 << 20))

    def size(self):
        # Mostly small, a few large: about 64 KiB on average.
        return min(int(self.rng.paretovariate(1.3) * 12000), 8 << 20)

    def compressed(self, n):
        return self.rng.randbytes(n)

    def structured(self, n):
        parts, got = [], 0
        while got < n:
            length = min(n - got, self.rng.randint(256, 16384))
            at = self.rng.randrange(len(self.pool) - length)
            parts.append(self.pool[at:at + length])
            got += length
        return b"".join(parts)

    def make(self):
        n = self.size()
        if self.rng.random() < 0.4:
            return ("z", self.compressed(n))
        return ("s", self.structured(n))

    def edit(self, kind, data):
        """The member as the next release has it."""
        rng = self.rng
        if kind == "z":
            # Recompressed: every byte after the first change differs.
            at = rng.randrange(len(data) + 1)
            return data[:at] + rng.randbytes(max(0, len(data) - at + rng.randint(-512, 512)))
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(b) + 1)
            r = rng.random()
            if r < 0.3:
                b[at:at] = self.structured(rng.randint(1, 2048))
            elif r < 0.5:
                del b[at:at + rng.randint(1, 2048)]
            else:
                # Scattered changes: numbers and references that moved.
                for i in range(at, min(len(b), at + rng.randint(256, 65536)), rng.randint(8, 120)):
                    b[i] = rng.randrange(256)
        return bytes(b)


def write_tar(path, members):
    with open(path, "wb") as f:
        with tarfile.open(fileobj=f, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name, mtime, data in members:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mtime = mtime
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))


def archive_pair(rng, kind, out):
    target = {"archive-300m": 300 << 20, "archive-3g": 3 << 30}[kind]
    make = Members(rng)
    old, total, serial = [], 0, 0
    while total < target:
        kind_, data = make.make()
        serial += 1
        old.append(["d%03d/m%06d.%s" % (serial % 97, serial, "gz" if kind_ == "z" else "bin"),
                    1600000000 + serial, data, kind_])
        total += 512 + (len(data) + 511) // 512 * 512
    new = []
    for name, mtime, data, kind_ in old:
        r = rng.random()
        if r < 0.03:
            continue                      # dropped
        if r < 0.13:
            data = make.edit(kind_, data)  # a new version of the member
            mtime += 86400 * 60
        new.append([name, mtime, data, kind_])
        if rng.random() < 0.04:           # a member added in between
            kind2, data2 = make.make()
            serial += 1
            new.append(["n%03d/m%06d.%s" % (serial % 31, serial, "gz" if kind2 == "z" else "bin"),
                        1700000000 + serial, data2, kind2])
    for _ in range(len(new) // 25):       # members that moved elsewhere
        m = new.pop(rng.randrange(len(new)))
        new.insert(rng.randrange(len(new) + 1), m)
    write_tar(out + ".old", [(n, t, d) for n, t, d, _ in old])
    write_tar(out + ".new", [(n, t, d) for n, t, d, _ in new])
    open(out + ".what", "w").write(
        "synthetic archive, %d members, %d MiB; the next release has %d\n"
        % (len(old), target >> 20, len(new)))


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    kind, out = sys.argv[1], sys.argv[2]
    rng = random.Random(20240611)
    if kind in ("edits", "moves", "100m"):
        program_pair(rng, kind, out)
    elif kind == "sparse":
        sparse_pair(rng, out)
    elif kind in ("archive-300m", "archive-3g"):
        archive_pair(rng, kind, out)
    else:
        sys.stderr.write("unknown kind %s\n" % kind)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
