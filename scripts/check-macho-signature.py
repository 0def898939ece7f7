#!/usr/bin/env python3
"""Checks the ad-hoc code signature of every arm64 slice of Mach-O programs (thin or universal).

Apple silicon refuses to run an arm64 program whose signature is missing or does not match its pages.
For each arm64 slice this finds LC_CODE_SIGNATURE, reads the embedded signature (a SuperBlob), takes its
CodeDirectory and recomputes the hash of every code page up to the CodeDirectory's code limit, and of
every special slot whose blob is present (requirements, entitlements). The signature must be ad hoc,
must cover the whole slice up to the signature itself, and every hash must match.

Usage: check-macho-signature.py PROGRAM...
Prints one line per arm64 slice; exits 1 when any slice fails or a program has no arm64 slice.
"""
import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_ARM64 = 0x0100000C
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CS_ADHOC = 0x2
HASHES = {1: ("SHA-1", "sha1", 20), 2: ("SHA-256", "sha256", 32), 3: ("SHA-256 truncated", "sha256", 20),
          4: ("SHA-384", "sha384", 48)}


class Bad(Exception):
    pass


def u32be(data, off):
    if off < 0 or off + 4 > len(data):
        raise Bad(f"truncated at offset {off}")
    return struct.unpack_from(">I", data, off)[0]


def slices(data):
    """(cputype, slice bytes) for each architecture in the file."""
    if len(data) < 8:
        raise Bad("not a Mach-O file")
    magic = struct.unpack_from(">I", data, 0)[0]
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        n = u32be(data, 4)
        out = []
        for i in range(n):
            if magic == FAT_MAGIC:
                off = 8 + i * 20
                if off + 20 > len(data):
                    raise Bad("truncated universal header")
                cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, off)
            else:
                off = 8 + i * 32
                if off + 32 > len(data):
                    raise Bad("truncated universal header")
                cputype, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, off)
            if offset + size > len(data):
                raise Bad(f"slice {i} runs past the end of the file")
            out.append((cputype & 0xFFFFFFFF, data[offset:offset + size]))
        return out
    if struct.unpack_from("<I", data, 0)[0] == MH_MAGIC_64:
        return [(struct.unpack_from("<I", data, 4)[0], data)]
    raise Bad("not a 64-bit Mach-O file")


def check_slice(m):
    """Validates one thin 64-bit little-endian slice; returns a description."""
    if len(m) < 32:
        raise Bad("truncated Mach-O header")
    _, _, _, _, ncmds, sizeofcmds, _, _ = struct.unpack_from("<IiiIIIII", m, 0)
    off, end = 32, 32 + sizeofcmds
    if end > len(m):
        raise Bad("load commands run past the end")
    sig = None
    for _ in range(ncmds):
        if off + 8 > end:
            raise Bad("truncated load command")
        cmd, cmdsize = struct.unpack_from("<II", m, off)
        if cmdsize < 8 or off + cmdsize > end:
            raise Bad("malformed load command")
        if cmd == LC_CODE_SIGNATURE:
            if sig is not None:
                raise Bad("more than one LC_CODE_SIGNATURE")
            sig = struct.unpack_from("<II", m, off + 8)
        off += cmdsize
    if sig is None:
        raise Bad("no LC_CODE_SIGNATURE: the slice is not signed")
    dataoff, datasize = sig
    if dataoff + datasize > len(m):
        raise Bad("the signature runs past the end of the slice")
    blob = m[dataoff:dataoff + datasize]
    if u32be(blob, 0) != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Bad(f"signature magic {u32be(blob, 0):#x} is not an embedded signature")
    length, count = u32be(blob, 4), u32be(blob, 8)
    if length > len(blob):
        raise Bad("signature SuperBlob is longer than its load command says")
    index = {}
    for i in range(count):
        index[u32be(blob, 12 + i * 8)] = u32be(blob, 16 + i * 8)
    directories = [t for t in index if t == CSSLOT_CODEDIRECTORY or
                   CSSLOT_ALTERNATE_CODEDIRECTORIES <= t < CSSLOT_ALTERNATE_CODEDIRECTORIES + 5]
    if CSSLOT_CODEDIRECTORY not in index:
        raise Bad("the signature has no CodeDirectory")
    descriptions = []
    for t in sorted(directories):
        descriptions.append(check_directory(m, blob, index, index[t], dataoff))
    return "; ".join(descriptions)


def check_directory(m, blob, index, cd, dataoff):
    if u32be(blob, cd) != CSMAGIC_CODEDIRECTORY:
        raise Bad(f"CodeDirectory magic {u32be(blob, cd):#x}, expected {CSMAGIC_CODEDIRECTORY:#x}")
    if cd + 44 > len(blob):
        raise Bad("truncated CodeDirectory")
    (_, cd_len, version, flags, hash_off, ident_off, n_special, n_code, code_limit, hash_size, hash_type,
     _, page_log) = struct.unpack_from(">IIIIIIIIIBBBB", blob, cd)
    if cd + cd_len > len(blob):
        raise Bad("CodeDirectory runs past the signature")
    d = blob[cd:cd + cd_len]
    if version >= 0x20300 and len(d) >= 64:
        code_limit64 = struct.unpack_from(">Q", d, 56)[0]
        if code_limit64:
            code_limit = code_limit64
    if hash_type not in HASHES:
        raise Bad(f"unknown hash type {hash_type}")
    hash_name, algo, size = HASHES[hash_type]
    if hash_size != size:
        raise Bad(f"hash size {hash_size} does not fit {hash_name}")
    if not flags & CS_ADHOC:
        raise Bad(f"not an ad-hoc signature (flags {flags:#x})")
    if code_limit != dataoff:
        raise Bad(f"code limit {code_limit} does not reach the signature at {dataoff}")
    page = 1 << page_log if page_log else 0
    if page == 0:
        raise Bad("page size 0 (one hash for the whole file) is not what the linker writes")
    if n_code != (code_limit + page - 1) // page:
        raise Bad(f"{n_code} code slots for {code_limit} bytes in pages of {page}")
    if hash_off + n_code * hash_size > len(d) or hash_off < n_special * hash_size:
        raise Bad("hash slots run outside the CodeDirectory")
    for i in range(n_code):
        want = d[hash_off + i * hash_size:hash_off + (i + 1) * hash_size]
        got = hashlib.new(algo, m[i * page:min((i + 1) * page, code_limit)]).digest()[:hash_size]
        if got != want:
            raise Bad(f"page {i} (bytes {i * page}-{min((i + 1) * page, code_limit) - 1}) does not match "
                      f"its {hash_name} hash")
    # Special slots count down from the hash offset: slot -n describes the blob of type n.
    for slot in range(1, n_special + 1):
        want = d[hash_off - slot * hash_size:hash_off - (slot - 1) * hash_size]
        if slot in index:
            start = index[slot]
            blen = u32be(blob, start + 4)
            got = hashlib.new(algo, blob[start:start + blen]).digest()[:hash_size]
            if got != want:
                raise Bad(f"special slot {slot} does not match its blob")
        elif any(want) and slot not in (1, 3):  # Info.plist and resources live outside a bare program
            raise Bad(f"special slot {slot} has a hash but its blob is missing")
    ident = d[ident_off:d.index(b"\0", ident_off)].decode("utf-8", "replace") if ident_off else ""
    return (f"ad-hoc signature valid: identifier {ident!r}, {hash_name}, {n_code} pages of {page} bytes, "
            f"code limit {code_limit}, flags {flags:#x}")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    status = 0
    for path in argv[1:]:
        try:
            with open(path, "rb") as f:
                data = f.read()
            arm = [s for cpu, s in slices(data) if cpu == CPU_TYPE_ARM64]
            if not arm:
                raise Bad("no arm64 slice")
            for s in arm:
                print(f"{path} arm64: {check_slice(s)}")
        except (Bad, OSError, struct.error, ValueError) as e:
            print(f"{path} arm64: SIGNATURE INVALID: {e}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
