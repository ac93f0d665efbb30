"""Reads what a Windows module declares: its exports with their ordinals,
the functions it imports from each module, and its version record.

Used by the checks of the built DLLs; runs on any host, so that a DLL that
cannot be loaded here (a 32-bit one) is still checked."""

import struct


class PeModule:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE module")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        self.machine, sections, _, _, _, optional_size, self.characteristics = \
            struct.unpack_from("<HHIIIHH", d, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", d, optional)[0]
        self.is_64 = magic == 0x20B
        directories = optional + (112 if self.is_64 else 96)
        self.directories = [struct.unpack_from("<II", d, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, va, raw_size, raw_ptr = struct.unpack_from("<8sIIII", d, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def exports(self):
        """{name: ordinal}, and the module name the table gives."""
        rva, size = self.directories[0]
        if not size:
            return {}, None
        (_, _, _, _, name, base, _, names, functions_rva, names_rva, ordinals_rva) = \
            struct.unpack_from("<IIHHIIIIIII", self.data, self.offset(rva))
        result = {}
        for i in range(names):
            name_rva = struct.unpack_from("<I", self.data, self.offset(names_rva) + 4 * i)[0]
            index = struct.unpack_from("<H", self.data, self.offset(ordinals_rva) + 2 * i)[0]
            result[self.c_string(name_rva)] = base + index
        return result, self.c_string(name)

    def imports(self):
        """{module name (lower case): [function names]}"""
        rva, size = self.directories[1]
        result = {}
        at = self.offset(rva)
        thunk_size, ordinal_flag = (8, 1 << 63) if self.is_64 else (4, 1 << 31)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or first):
                break
            functions = []
            thunk = self.offset(lookup or first)
            while True:
                entry = struct.unpack_from("<Q" if self.is_64 else "<I", self.data, thunk)[0]
                if not entry:
                    break
                if entry & ordinal_flag:
                    functions.append(f"#{entry & 0xFFFF}")
                else:
                    functions.append(self.c_string((entry & 0x7FFFFFFF) + 2))
                thunk += thunk_size
            result[self.c_string(name).lower()] = functions
            at += 20
        return result

    def version_record(self):
        """(fixed part as a dict, {string table key: {name: value}})"""
        rva, size = self.directories[2]
        if not size:
            return None, {}
        root = self.offset(rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                yield ident, target

        for ident, target in entries(root):
            if ident != 16 or not target & 0x80000000:  # RT_VERSION
                continue
            names = root + (target & 0x7FFFFFFF)
            for _, language_dir in entries(names):
                languages = root + (language_dir & 0x7FFFFFFF)
                for _, data_entry in entries(languages):
                    data_rva, data_size = struct.unpack_from("<II", self.data, root + data_entry)
                    start = self.offset(data_rva)
                    return self._parse_version(self.data[start:start + data_size])
        return None, {}

    @staticmethod
    def _parse_version(blob):
        def block(at):
            length, value_length, kind = struct.unpack_from("<HHH", blob, at)
            end = at + length
            key_start = at + 6
            key_end = key_start
            while blob[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = blob[key_start:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            value_bytes = value_length * 2 if kind == 1 else value_length
            value = blob[value_at:value_at + value_bytes]
            children, child = [], (value_at + value_bytes + 3) & ~3
            while child < end:
                children.append(block(child))
                child = (child + children[-1][3] + 3) & ~3
            return key, kind, value, length, children

        key, _, value, _, children = block(0)
        assert key == "VS_VERSION_INFO", key
        fields = struct.unpack_from("<13I", value)
        fixed = {
            "signature": fields[0],
            "file_version": (fields[2] >> 16, fields[2] & 0xFFFF, fields[3] >> 16, fields[3] & 0xFFFF),
            "product_version": (fields[4] >> 16, fields[4] & 0xFFFF, fields[5] >> 16,
                                fields[5] & 0xFFFF),
            "file_os": fields[8],
            "file_type": fields[9],
        }
        tables = {}
        for child_key, _, _, _, grandchildren in children:
            if child_key != "StringFileInfo":
                continue
            for table_key, _, _, _, strings in grandchildren:
                tables[table_key] = {
                    name: text.decode("utf-16-le").rstrip("\0")
                    for name, _, text, _, _ in strings
                }
        return fixed, tables
