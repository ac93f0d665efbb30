#!/usr/bin/env python3
"""Checks a built DLL as callers see it, without loading it: the names and
ordinals it exports, the modules it imports from, and its version record.

  dll_check.py morvix PATH/morvix.dll
  dll_check.py tamrel PATH/tamrel.dll
"""

import sys

from pe_module import PeModule

MORVIX_EXPORTS = {
    "cfgGetDword": 1, "cfgGetItem": 2, "cfgGetString": 3, "cfgRemoveValue": 4,
    "cfgSetDword": 5, "cfgSetItem": 6, "cfgSetString": 7, "morvixGetLibraryVersion": 8,
}
TAMREL_EXPORTS = {"allocmFreeFixed": 1, "itemKill": 2, "itemNew": 3, "strdupFixed": 4}
REGISTRY_CALLS = {
    "RegOpenKeyExA", "RegCreateKeyExA", "RegQueryValueExA", "RegSetValueExA",
    "RegDeleteValueA", "RegEnumKeyA", "RegDeleteKeyA", "RegCloseKey",
}
SUPPORT_CALLS = {"strdupFixed", "allocmFreeFixed", "itemNew", "itemKill"}
# Modules that a DLL of ours may import from: the system and the C runtime.
SYSTEM_MODULES = {"kernel32.dll", "msvcrt.dll"}

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def check_runtime(imports, name):
    """Blocks cross between the DLLs, so both must take the heap from the one
    C runtime, and neither may bring a private copy of the compiler's."""
    expect("msvcrt.dll" in imports and {"malloc", "free"} <= set(imports["msvcrt.dll"]),
           f"{name}: malloc and free do not come from msvcrt.dll: {imports}")
    for module in imports:
        expect(not module.startswith(("libstdc++", "libgcc", "libwinpthread")),
               f"{name}: depends on the compiler's runtime {module}")


def check_morvix(module):
    exports, name = module.exports()
    expect(name == "morvix.dll", f"export table names the module {name!r}")
    expect(exports == MORVIX_EXPORTS, f"exports {sorted(exports.items(), key=lambda e: e[1])}")
    imports = module.imports()
    expect(set(imports.get("advapi32.dll", [])) == REGISTRY_CALLS,
           f"registry imports {sorted(imports.get('advapi32.dll', []))}")
    expect(set(imports.get("tamrel.dll", [])) == SUPPORT_CALLS,
           f"support library imports {sorted(imports.get('tamrel.dll', []))}")
    others = set(imports) - {"advapi32.dll", "tamrel.dll"} - SYSTEM_MODULES
    expect(not others, f"unexpected imports from {sorted(others)}")
    check_runtime(imports, "morvix.dll")
    # errno is the C runtime DLL's, which the calling program reads too.
    expect("_errno" in imports.get("msvcrt.dll", []),
           f"morvix.dll: errno does not come from msvcrt.dll: {imports.get('msvcrt.dll')}")
    expect(b"@(#)1.6.0" in module.data, "no identification string @(#)1.6.0")

    fixed, tables = module.version_record()
    expect(fixed is not None, "no version record")
    if fixed is None:
        return
    expect(fixed["signature"] == 0xFEEF04BD, "bad fixed version signature")
    expect(fixed["file_version"] == (1, 0, 0, 0), f"file version {fixed['file_version']}")
    expect(fixed["product_version"] == (0, 0, 0, 0), f"product version {fixed['product_version']}")
    expect(fixed["file_os"] == 0x40004, f"file OS {fixed['file_os']:#x} (want VOS_NT_WINDOWS32)")
    expect(fixed["file_type"] == 2, f"file type {fixed['file_type']} (want VFT_DLL)")
    expect(tables == {"040904b0": {
        "CompanyName": "Quillmar", "FileDescription": "morvix", "FileVersion": "1.6.0",
        "InternalName": "morvix", "OriginalFilename": "morvix.dll",
        "ProductName": "Quillmar morvix"}}, f"string tables {tables}")


def check_tamrel(module):
    exports, name = module.exports()
    expect(name == "tamrel.dll", f"export table names the module {name!r}")
    expect(exports == TAMREL_EXPORTS, f"exports {exports}")
    imports = module.imports()
    expect(not set(imports) - SYSTEM_MODULES, f"unexpected imports from {sorted(imports)}")
    check_runtime(imports, "tamrel.dll")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    module = PeModule(path)
    expect(module.characteristics & 0x2000, f"{path} is not a DLL")
    {"morvix": check_morvix, "tamrel": check_tamrel}[kind](module)
    bits = 64 if module.is_64 else 32
    if failures:
        for failure in failures:
            print(f"FAIL {path}: {failure}")
        return 1
    print(f"ok {path} ({bits}-bit): exports, imports and version record as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
