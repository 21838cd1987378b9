# The PC: 32-bit x86 (i386), linked statically against Debian's musl for i386
# (musl-dev:i386), so the program starts on any 32-bit x86 Linux whatever its
# C library. The code is compiled for the preset's floor core, PORTLINK_FLOOR
# (i486: no cmov, no fcomi, no sysenter; musl's own code needs no more).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PORTLINK_MUSL i386-linux-musl)
set(PORTLINK_BINUTILS i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
# The i386 ABI asks for a stack aligned to 4 bytes; GCC keeps 16 by default
# for SSE, which an i486 lacks (the artifact test fails on any SSE
# instruction). Aligning to 4 saves the code that realigns it: about 700
# bytes of portlink-ports, which keeps it within its 40 KiB.
portlink_compile_for_floor("-mpreferred-stack-boundary=2")
