# Test drivers built with a second toolchain, the way projects that use gnu-efi build theirs:
# Debian's gcc-aarch64-linux-gnu and gnu-efi:arm64, through the example's Makefile, which is the
# one recipe for all of them (so the example a user copies is the one the tests boot). Each image
# lands in ${CMAKE_BINARY_DIR}/gnuefi/Name.efi, where the board tests look for it.
find_program(GNUEFI_CC aarch64-linux-gnu-gcc REQUIRED)
find_file(GNUEFI_CRT0 crt0-efi-aarch64.o PATHS /usr/lib NO_DEFAULT_PATH REQUIRED)
set(GNUEFI_MAKEFILE ${PROJECT_SOURCE_DIR}/examples/gnu-efi-driver/Makefile)
set(GNUEFI_OUT ${CMAKE_BINARY_DIR}/gnuefi)
set(GNUEFI_TEST_SOURCES ${PROJECT_SOURCE_DIR}/tests/board/gnuefi)
set(GNUEFI_IMAGES)

# One image: Source (a path from the repository root) compiled with the flags given after it.
function(add_gnuefi_image Name Source)
  set(Out ${GNUEFI_OUT}/${Name}.efi)
  file(GLOB Headers ${GNUEFI_TEST_SOURCES}/*.h)
  # The Makefile is run in a make of its own: it is not part of this build's job server.
  add_custom_command(
    OUTPUT ${Out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GNUEFI_OUT}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MAKELEVEL --unset=MFLAGS
      make --no-print-directory -s -f ${GNUEFI_MAKEFILE} SOURCE=${PROJECT_SOURCE_DIR}/${Source}
      NAME=${Name} OUTPUT=${GNUEFI_OUT}/ "EXTRA_CFLAGS=-I${GNUEFI_TEST_SOURCES} ${ARGN}"
    DEPENDS ${PROJECT_SOURCE_DIR}/${Source} ${GNUEFI_MAKEFILE} ${Headers}
    VERBATIM)
  set(GNUEFI_IMAGES ${GNUEFI_IMAGES} ${Out} PARENT_SCOPE)
endfunction()

# The README's example, as a user builds it.
add_gnuefi_image(HelloDriver examples/gnu-efi-driver/HelloDriver.c)

# A driver that uses libefi as most gnu-efi programs do: InitializeLib, then Print.
add_gnuefi_image(gnuefi-libefi tests/board/gnuefi/LibEfi.c)

# A driver of the driver model: driver binding and component name 2 on its image handle.
add_gnuefi_image(gnuefi-driver-binding tests/board/gnuefi/DriverBinding.c)

# One family of services each, called with good and bad arguments.
set(Family 1)
foreach(Name IN ITEMS memory events protocols misc runtime console)
  add_gnuefi_image(gnuefi-statuses-${Name} tests/board/gnuefi/StatusTable.c -DFAMILY=${Family})
  math(EXPR Family "${Family} + 1")
endforeach()

# An OS loader's last steps: ExitBootServices and what is left after it (EXIT_CASE).
add_gnuefi_image(gnuefi-exit-boot-services tests/board/gnuefi/ExitBootServices.c -DEXIT_CASE=1)
add_gnuefi_image(gnuefi-exit-allocates tests/board/gnuefi/ExitBootServices.c -DEXIT_CASE=2)
add_gnuefi_image(gnuefi-variables-after-exit tests/board/gnuefi/ExitBootServices.c -DEXIT_CASE=3)
add_gnuefi_image(gnuefi-virtual-address-map tests/board/gnuefi/ExitBootServices.c -DEXIT_CASE=4)
# LocateHandle with a null BufferSize, and the agent of HandleProtocol's open.
add_gnuefi_image(gnuefi-locate tests/board/gnuefi/Locate.c)

# The platform's protocols and tables beyond the boot services, one part each.
set(Part 1)
foreach(Name IN ITEMS keyboard device-tree keyboard-misuse device-paths decompress capsules
                  capsule-reset keyboard-menu)
  add_gnuefi_image(gnuefi-protocols-${Name} tests/board/gnuefi/Protocols.c -DPART=${Part})
  math(EXPR Part "${Part} + 1")
endforeach()

# A driver with one deliberate fault each: what it leaves in place when it is unloaded, a pool
# overrun, a use after free; and the same driver taking back all it left before it is unloaded.
set(Fault 1)
foreach(Name IN ITEMS left overrun freed tidy)
  add_gnuefi_image(gnuefi-faults-${Name} tests/board/gnuefi/Faults.c -DFAULT=${Fault})
  math(EXPR Fault "${Fault} + 1")
endforeach()

# A driver whose fault (a second FreePool of one buffer) does not end its run, for a boot of two
# faulting drivers.
add_gnuefi_image(gnuefi-double-free tests/board/gnuefi/DoubleFree.c)

# A driver that reads and writes files through the firmware's own FAT file system.
add_gnuefi_image(gnuefi-fat-files tests/board/gnuefi/FatFiles.c)
# The boot manager's test image: it says what its loaded image protocol holds.
add_gnuefi_image(gnuefi-boot-echo tests/board/gnuefi/BootEcho.c)
# A loader that loads and starts the echo image from its own device, by device path.
add_gnuefi_image(gnuefi-boot-chain tests/board/gnuefi/BootChain.c)
# A boot loader on a SATA disk: ATA pass-thru, block I/O and a FAT file through the AHCI stack.
add_gnuefi_image(gnuefi-sata tests/board/gnuefi/Sata.c)

add_custom_target(gnuefi_images ALL DEPENDS ${GNUEFI_IMAGES})
