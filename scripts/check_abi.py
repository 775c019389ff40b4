"""Holds each built module to the promise of its ABI: it runs in the host's
Python 3.3 as in every later CPython, and, on Windows, in a process built with
MSVC. Exits non-zero, naming each fault, unless every module passes.

  check_abi.py ABI_LIST PATH...

ABI_LIST is the list of names 3.3's stable-ABI DLL exports (one a line, data
symbols marked DATA); each PATH is a module (.so, .pyd) or a folder searched
for them. Every module must:
  - import from the interpreter only names in the list, and call none of its
    data symbols;
  - export exactly PyInit_<module name>;
  - be of the bitness of its folder: 32-bit under lib/, 64-bit under lib64/.
A Windows module must also import only from one interpreter DLL and Windows'
own DLLs, and, for x64, hold no aligned AVX load or store of a ymm register
that addresses the stack: GCC cannot align the Windows x64 stack to 32 bytes,
so such a spill faults.
"""
import os
import re
import subprocess
import sys

INTERPRETER_DLLS = {"python33.dll", "python3.dll"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
INTERPRETER_NAME = re.compile(r"^_?Py")
# An indirect call or jump through a slot of the import address table:
# "call *0x5067c(%rip)  # 0x2ffc71aa8" on x64, "call *0x6f16136c" on x86.
IAT_CALL = re.compile(r"\s(?:call|jmp)\s+\*(?:0x[0-9a-f]+\(%rip\)\s+# 0x([0-9a-f]+)|0x([0-9a-f]+))\s*$")
YMM_ALIGNED_STACK = re.compile(r"\svmov(?:aps|apd|dqa(?:32|64)?)\s+(?:\S*%ymm\S*\(%r[sb]p[,)]|\S*\(%r[sb]p[,)]\S*%ymm)")


def read_abi(path):
    names, data = set(), set()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            names.add(fields[0])
            if fields[1:] == ["DATA"]:
                data.add(fields[0])
    return names, data


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout


def folder_bits(path):
    folder = os.path.basename(os.path.dirname(os.path.abspath(path)))
    return {"lib": 32, "lib64": 64}.get(folder)


def check_elf(path):
    """(bits, exports, interpreter imports, names called through the PLT)."""
    with open(path, "rb") as f:
        header = f.read(5)
    bits = {1: 32, 2: 64}.get(header[4]) if header[:4] == b"\x7fELF" else None
    exports = [line.split()[-1] for line in run("nm", "-D", "--defined-only", path).splitlines() if line.strip()]
    imports = {line.split()[-1].split("@")[0] for line in run("nm", "-D", "--undefined-only", path).splitlines()
               if line.strip()}
    called = {fields[-1].split("@")[0] for fields in map(str.split, run("objdump", "-R", path).splitlines())
              if len(fields) == 3 and fields[1].endswith("JUMP_SLOT")}
    return bits, exports, {n for n in imports if INTERPRETER_NAME.match(n)}, called, []


def parse_pe(text):
    """From `objdump -p`: the format, the exports, and each DLL's imports with
    the address of its slot in the import address table."""
    magic = re.search(r"^Magic\s+\S+\s+\((PE32\+?)\)", text, re.M)
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", text, re.M).group(1), 16)
    pointer = 8 if magic and magic.group(1) == "PE32+" else 4
    exports = re.findall(r"^\s+\[\s*\d+\] (\w+)$", text.split("[Ordinal/Name Pointer] Table", 1)[-1], re.M) \
        if "[Ordinal/Name Pointer] Table" in text else []
    imports = {}  # dll -> {iat address: name}
    tables = text.split("The Import Tables", 1)[-1].split("There is an export table", 1)[0]
    for first_thunk, dll, body in re.findall(
            r"^ [0-9a-f]+\s+[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)\n\n\tDLL Name: (\S+)\n"
            r"\tvma:\s+Hint/Ord Member-Name Bound-To\n((?:\t[^\n]*\n)*)", tables, re.M):
        names = [line.split()[-1] for line in body.splitlines() if len(line.split()) >= 3]
        imports[dll] = {base + int(first_thunk, 16) + i * pointer: n for i, n in enumerate(names)}
    return (magic.group(1) if magic else None), exports, imports


def check_pe(path, faults):
    kind, exports, imports = parse_pe(run("objdump", "-p", path))
    bits = {"PE32": 32, "PE32+": 64}.get(kind)
    interpreter = [dll for dll in imports if dll.lower() in INTERPRETER_DLLS]
    others = [dll for dll in imports if dll.lower() not in INTERPRETER_DLLS | SYSTEM_DLLS]
    if len(interpreter) != 1 or others:
        faults.append("imports from %s: only one interpreter DLL and Windows' own DLLs may be used"
                      % ", ".join(sorted(imports)))
    slots = {address: name for dll in interpreter for address, name in imports[dll].items()}
    called, ymm = set(), []
    for line in run("objdump", "-d", "--no-show-raw-insn", path).splitlines():
        call = IAT_CALL.search(line)
        if call:
            name = slots.get(int(call.group(1) or call.group(2), 16))
            if name:
                called.add(name)
        elif bits == 64 and YMM_ALIGNED_STACK.search(line):
            ymm.append(line.strip())
    return bits, exports, {n for dll in interpreter for n in imports[dll].values()}, called, ymm


def check(path, abi, data):
    faults = []
    elf = path.endswith(".so")
    bits, exports, imports, called, ymm = check_elf(path) if elf else check_pe(path, faults)
    name = os.path.basename(path).split(".")[0]
    if sorted(exports) != ["PyInit_" + name]:
        faults.append("exports %s, not exactly PyInit_%s" % (sorted(exports), name))
    if folder_bits(path) != bits:
        faults.append("a %s-bit %s in %s/" % (bits, "ELF" if elf else "PE",
                                             os.path.basename(os.path.dirname(os.path.abspath(path)))))
    if imports - abi:
        faults.append("imports names that 3.3 does not export: %s" % ", ".join(sorted(imports - abi)))
    if called & data:
        faults.append("calls data symbols: %s" % ", ".join(sorted(called & data)))
    for line in ymm:
        faults.append("aligned ymm access to the stack: %s" % line)
    return faults


def modules(path):
    if os.path.isfile(path):
        yield path
    for folder, _, files in sorted(os.walk(path)):
        for f in sorted(files):
            if f.endswith((".so", ".pyd")):
                yield os.path.join(folder, f)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    abi, data = read_abi(argv[1])
    found = []
    for path in argv[2:]:
        # Each path named must hold modules: a build that made none is no pass.
        in_path = list(modules(path))
        if not in_path:
            sys.exit("no module found in %s" % path)
        found += in_path
    failed = False
    for path in found:
        faults = check(path, abi, data)
        failed = failed or bool(faults)
        print("%s: %s" % (path, "; ".join(faults) if faults else "ok"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
