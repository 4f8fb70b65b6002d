# The PE32+ AArch64 boot-service driver image.
#
# Compile: freestanding C++20 without exceptions, RTTI, stack protector or unwind tables, and
# general registers only, so the compiler never emits FP/SIMD code. Strict alignment stays off:
# the record fill relies on unaligned 64-bit stores to ordinary memory. -ffreestanding implies
# -fno-builtin, which keeps loops from being turned into memset/memcpy calls.
#
# Debug information: DWARF 4 (clang's default for Windows targets is CodeView, which gdb does not
# read), with the source root mapped to "." and "." as the compilation directory, so that the
# debug copy is the same from any checkout and gdb started at the repository root finds the
# sources. Debug information changes no generated code; image.reproducible builds once without
# it and requires the same shipped image.
option(DRIVER_DEBUG_INFO "Compile the driver with DWARF for the debug copy of the image" ON)
add_library(driver_objects OBJECT ${DRIVER_SOURCES})
if(DRIVER_DEBUG_INFO)
  # Compiled without a launcher: a compiler cache that hands the compiler relative paths
  # (ccache's base_dir rewrites the prefix map too) would name other files in the debug copy.
  set_target_properties(driver_objects PROPERTIES CXX_COMPILER_LAUNCHER "")
  target_compile_options(driver_objects PRIVATE
    -gdwarf-4 -fdebug-prefix-map=${PROJECT_SOURCE_DIR}=. -fdebug-compilation-dir=.)
endif()
target_include_directories(driver_objects PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(driver_objects PRIVATE
  -std=c++20 -O2 -flto -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
  -fno-unwind-tables -fno-asynchronous-unwind-tables -mgeneral-regs-only
  -fno-threadsafe-statics -fno-common
  -Wall -Wextra -Werror)

# Link: lld-link with the EFI boot-service driver subsystem (11), the entry point, no default
# libraries (so no imports) and /Brepro for a reproducible file. lld-link's defaults give
# 4 KiB section alignment, NX_COMPAT, DYNAMIC_BASE and a .reloc section.
set(DRIVER_IMAGE ${CMAKE_BINARY_DIR}/SataAhciDxe.efi)
set(DRIVER_MAP ${CMAKE_BINARY_DIR}/SataAhciDxe.map)
add_custom_command(
  OUTPUT ${DRIVER_IMAGE} ${DRIVER_MAP}
  COMMAND ${CMAKE_LINKER}
    /machine:arm64 /subsystem:efi_boot_service_driver /entry:DriverEntry
    /nodefaultlib /Brepro /debug:none /opt:ref /opt:icf
    /map:${DRIVER_MAP} /out:${DRIVER_IMAGE}
    $<TARGET_OBJECTS:driver_objects>
  DEPENDS driver_objects $<TARGET_OBJECTS:driver_objects>
  COMMAND_EXPAND_LISTS
  VERBATIM
  COMMENT "Linking ${DRIVER_IMAGE}")

# The debug copy: the same objects linked again with /debug:dwarf, whose DWARF sections and
# symbol table are attached to a copy of the shipped image (see scripts/attach-debug.py for why
# the second link's own file is not used as it stands).
set(DRIVER_IMAGE_FILES ${DRIVER_IMAGE})
if(DRIVER_DEBUG_INFO)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(DRIVER_DWARF_LINK ${CMAKE_BINARY_DIR}/CMakeFiles/SataAhciDxe.dwarf-link.efi)
  set(DRIVER_DEBUG_IMAGE ${CMAKE_BINARY_DIR}/SataAhciDxe.debug.efi)
  add_custom_command(
    OUTPUT ${DRIVER_DEBUG_IMAGE}
    COMMAND ${CMAKE_LINKER}
      /machine:arm64 /subsystem:efi_boot_service_driver /entry:DriverEntry
      /nodefaultlib /Brepro /debug:dwarf /opt:ref /opt:icf
      /out:${DRIVER_DWARF_LINK}
      $<TARGET_OBJECTS:driver_objects>
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/attach-debug.py
      ${DRIVER_IMAGE} ${DRIVER_DWARF_LINK} ${DRIVER_DEBUG_IMAGE}
    DEPENDS ${DRIVER_IMAGE} ${PROJECT_SOURCE_DIR}/scripts/attach-debug.py
      driver_objects $<TARGET_OBJECTS:driver_objects>
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Linking ${DRIVER_DEBUG_IMAGE}")
  list(APPEND DRIVER_IMAGE_FILES ${DRIVER_DEBUG_IMAGE})
endif()
add_custom_target(driver_image ALL DEPENDS ${DRIVER_IMAGE_FILES})

# Deliberately faulty images for the board's own tests, built the same way, and one that needs
# base relocations.
set(MISBEHAVE_NAMES pool-overrun forbidden-service unaligned-mmio runaway clobbers-x19
                    double-free writes-code dangling-type relocated
                    frees-unknown runaway-early jumps-to-pool huge-alloc null-buffer
                    unterminated-install end-node-length-5 short-vendor-node
                    undefined-node-type path-overruns bad-granularity multi-instance-path
                    null-read stack-overflow pool-overrun-byte
                    pool-underrun-byte calls-null many-allocs
                    ibrd-while-enabled lcrh-while-busy divisor-zero divisor-max-fraction
                    instruction-slots pool-stray bad-out-pointers handle-reuse many-protocols
                    many-handles free-loop alloc-flood store-flood uart-read-flood
                    uart-text)
set(MISBEHAVE_IMAGES)

# One test image: Source (under tests/board/images) built like the driver, with the DEFINES
# given, into ${CMAKE_BINARY_DIR}/misbehave/Name.efi, where the board tests look for images.
# Each family of test images has a source file of its own and calls this once per image. The
# image is a boot-service driver unless BOARD_IMAGE_SUBSYSTEM names another subsystem.
function(add_board_test_image Name Source)
  if(NOT DEFINED BOARD_IMAGE_SUBSYSTEM)
    set(BOARD_IMAGE_SUBSYSTEM efi_boot_service_driver)
  endif()
  set(Target test_image_${Name})
  string(MAKE_C_IDENTIFIER ${Target} Target)
  add_library(${Target} OBJECT ${PROJECT_SOURCE_DIR}/tests/board/images/${Source})
  target_include_directories(${Target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${Target} PRIVATE ${ARGN})
  target_compile_options(${Target} PRIVATE
    -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables -mgeneral-regs-only)
  set(Out ${CMAKE_BINARY_DIR}/misbehave/${Name}.efi)
  add_custom_command(
    OUTPUT ${Out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/misbehave
    COMMAND ${CMAKE_LINKER} /machine:arm64 /subsystem:${BOARD_IMAGE_SUBSYSTEM}
      /entry:DriverEntry /nodefaultlib /Brepro /debug:none /out:${Out}
      $<TARGET_OBJECTS:${Target}>
    DEPENDS ${Target} $<TARGET_OBJECTS:${Target}>
    COMMAND_EXPAND_LISTS VERBATIM)
  set(MISBEHAVE_IMAGES ${MISBEHAVE_IMAGES} ${Out} PARENT_SCOPE)
endfunction()

set(Index 1)
foreach(Name IN LISTS MISBEHAVE_NAMES)
  add_board_test_image(${Name} Misbehave.cpp MISBEHAVE=${Index})
  math(EXPR Index "${Index} + 1")
endforeach()
# Images that read their own loaded image protocol and that install the driver-model protocols
# on their image handle.
add_board_test_image(reads-loaded-image LoadedImage.cpp IMAGE=1)
add_board_test_image(binds-own-handle LoadedImage.cpp IMAGE=2)
# Clients of the board's disk protocols (tests/board/images/DiskCalls.cpp).
add_board_test_image(disk-calls DiskCalls.cpp DISK_CALLS=1)
add_board_test_image(disk-buffer-in-code DiskCalls.cpp DISK_CALLS=2)
# Driver bindings for connect and disconnect (tests/board/images/Bindings.cpp).
set(Index 1)
foreach(Name bindings-order bindings-start-fails bindings-start-faults bindings-stop-leaks
             bindings-compete bindings-connect-itself)
  add_board_test_image(${Name} Bindings.cpp BINDINGS=${Index})
  math(EXPR Index "${Index} + 1")
endforeach()
# A driver that asks to connect one disk many times over: the board keeps up with a loop.
add_board_test_image(bindings-connect-loop Bindings.cpp BINDINGS=7 CONNECT_LOOP=20000)
# A driver asked to let go by uninstalls and reinstalls, and the optional arguments of
# ConnectController and DisconnectController.
add_board_test_image(bindings-let-go LetGo.cpp)
add_board_test_image(bindings-connect-args ConnectArgs.cpp)
# A file system over a tree held in the image (tests/board/images/Volume.cpp).
add_board_test_image(volume Volume.cpp VOLUME=1)
add_board_test_image(volume-read-faults Volume.cpp VOLUME=2)
# The protocol handler services with good and bad arguments.
add_board_test_image(protocol-calls ProtocolCalls.cpp PROTOCOL_CALLS=1)
add_board_test_image(protocol-notify ProtocolCalls.cpp PROTOCOL_CALLS=2)
# Images for a boot of several: a provider, a user of its interface, one whose entry fails.
add_board_test_image(dispatch-provider Dispatch.cpp DISPATCH=1)
add_board_test_image(dispatch-user Dispatch.cpp DISPATCH=2)
add_board_test_image(dispatch-fails Dispatch.cpp DISPATCH=3)
# The bench's long run: a loop of about 590 million instructions that calls no service.
add_board_test_image(long-loop LongLoop.cpp)
add_custom_target(misbehave_images ALL DEPENDS ${MISBEHAVE_IMAGES})

# Images that use the task priority, event, timer and miscellaneous services.
set(MISBEHAVE_IMAGES)
foreach(Case IN ITEMS 1:event-statuses 2:notify-tpl 3:notify-faults 4:notify-clobbers
                      5:timer-stall 6:watchdog-expires 7:waits-forever 8:notify-runaway)
  string(REPLACE ":" ";" Case ${Case})
  list(GET Case 0 Number)
  list(GET Case 1 Name)
  add_board_test_image(${Name} Events.cpp EVENTS=${Number})
endforeach()
add_custom_target(event_images ALL DEPENDS ${MISBEHAVE_IMAGES})

# Images that rely on the timer's interrupt and the TPL rules of notify functions
# (tests/board/images/Interrupts.cpp), numbered by INTERRUPTS.
set(INTERRUPT_IMAGES interrupt-spin interrupt-stall notify-order tpl-restricted notify-trap
                     notify-entry-return notify-board-return notify-flood notify-stays-high
                     notify-restores-low watchdog-left clock-end interrupt-runaway)
set(MISBEHAVE_IMAGES "")
set(Index 1)
foreach(Name IN LISTS INTERRUPT_IMAGES)
  add_board_test_image(${Name} Interrupts.cpp INTERRUPTS=${Index})
  math(EXPR Index "${Index} + 1")
endforeach()
add_custom_target(interrupt_images ALL DEPENDS ${MISBEHAVE_IMAGES})
include(${PROJECT_SOURCE_DIR}/cmake/TestDrivers.cmake)

# Images that use the page services, the memory map and ExitBootServices.
set(MISBEHAVE_IMAGES)
foreach(Case IN ITEMS 1:page-statuses 2:after-exit-boot-services 3:page-overrun
                      4:page-use-after-free 5:exit-notify)
  string(REPLACE ":" ";" Case ${Case})
  list(GET Case 0 Number)
  list(GET Case 1 Name)
  add_board_test_image(${Name} Pages.cpp PAGES=${Number})
endforeach()
# The memory rules of UEFI 7.2 and 2.3.6 (tests/board/images/MemoryRules.cpp), the first also as
# an application and as a runtime driver, each checking the map lists it as its ImageCodeType.
add_board_test_image(memory-rules MemoryRules.cpp MEMORY=1 SUBSYSTEM_CODE_TYPE=3)
set(BOARD_IMAGE_SUBSYSTEM efi_application)
add_board_test_image(memory-rules-application MemoryRules.cpp MEMORY=1 SUBSYSTEM_CODE_TYPE=1)
set(BOARD_IMAGE_SUBSYSTEM efi_runtime_driver)
add_board_test_image(memory-rules-runtime MemoryRules.cpp MEMORY=1 SUBSYSTEM_CODE_TYPE=5)
unset(BOARD_IMAGE_SUBSYSTEM)
add_board_test_image(memory-all MemoryRules.cpp MEMORY=2)
add_board_test_image(memory-code-pages MemoryRules.cpp MEMORY=3)
add_board_test_image(memory-data-pages MemoryRules.cpp MEMORY=4)
# What real firmware lets programs do (tests/board/images/Lenient.cpp).
set(Index 1)
foreach(Name lenient-granule-reads lenient-granule-leaves lenient-misuse lenient-patches-table
             lenient-writes-conin)
  add_board_test_image(${Name} Lenient.cpp LENIENT=${Index})
  math(EXPR Index "${Index} + 1")
endforeach()
add_custom_target(page_images ALL DEPENDS ${MISBEHAVE_IMAGES})

# Images that call the console protocols, the runtime services and ResetSystem
# (tests/board/images/Tables.cpp), numbered by TABLES.
set(TABLE_IMAGES console-calls runtime-calls resets reads-seeded config-tables clock-runs
                 waits-for-key)
set(MISBEHAVE_IMAGES "")
set(Index 1)
foreach(Name IN LISTS TABLE_IMAGES)
  add_board_test_image(${Name} Tables.cpp TABLES=${Index})
  math(EXPR Index "${Index} + 1")
endforeach()
add_custom_target(table_images ALL DEPENDS ${MISBEHAVE_IMAGES})

# Child images that an image loads and starts, and the parent that carries their files
# (tests/board/images/ImageChild.cpp and ImageParent.cpp, UEFI 2.10 section 7.4).
set(MISBEHAVE_IMAGES "")
set(Index 1)
foreach(Name child-exits child-fails child-unloads child-stays child-static-exit-data
             child-exits-late child-exits-boot-services)
  add_board_test_image(${Name} ImageChild.cpp CHILD=${Index})
  math(EXPR Index "${Index} + 1")
endforeach()
set(CHILD_IMAGES ${MISBEHAVE_IMAGES})
add_custom_target(child_images ALL DEPENDS ${CHILD_IMAGES})
set(MISBEHAVE_IMAGES "")
add_board_test_image(image-parent ImageParent.cpp CHILD_DIR="${CMAKE_BINARY_DIR}/misbehave")
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/board/images/ImageParent.cpp
  PROPERTIES OBJECT_DEPENDS "${CHILD_IMAGES}")
add_dependencies(test_image_image_parent child_images)
# A parent that starts an OS loader which exits boot services (tests/board/images/ExitChain.cpp).
add_board_test_image(exit-chain ExitChain.cpp CHILD_DIR="${CMAKE_BINARY_DIR}/misbehave")
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/board/images/ExitChain.cpp
  PROPERTIES OBJECT_DEPENDS "${CHILD_IMAGES}")
add_dependencies(test_image_exit_chain child_images)
add_custom_target(image_service_images ALL DEPENDS ${MISBEHAVE_IMAGES})

# Hostile images (tests/board/images/Hostile.cpp, numbered by HOSTILE), and the two that load
# two of them over and over from the files they carry (HostileLoads.cpp).
set(MISBEHAVE_IMAGES "")
foreach(Case IN ITEMS 1:many-sections 3:zero-fill 5:free-flood 6:unload-victim
                      7:unload-planter 8:records-smasher 9:takes-firmware-protocols
                      10:eret-at-run-time)
  string(REPLACE ":" ";" Case ${Case})
  list(GET Case 0 Number)
  list(GET Case 1 Name)
  add_board_test_image(${Name} Hostile.cpp HOSTILE=${Number})
endforeach()
set(CARRIED_IMAGES ${CMAKE_BINARY_DIR}/misbehave/many-sections.efi
                   ${CMAKE_BINARY_DIR}/misbehave/zero-fill.efi
                   ${CMAKE_BINARY_DIR}/misbehave/unload-victim.efi)
add_custom_target(carried_images DEPENDS ${CARRIED_IMAGES})
add_board_test_image(loads-sections HostileLoads.cpp LOADS=1
                     CHILD_DIR="${CMAKE_BINARY_DIR}/misbehave")
add_board_test_image(loads-zero-fill HostileLoads.cpp LOADS=2
                     CHILD_DIR="${CMAKE_BINARY_DIR}/misbehave")
add_board_test_image(frees-load-scratch HostileLoads.cpp LOADS=3
                     CHILD_DIR="${CMAKE_BINARY_DIR}/misbehave")
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/board/images/HostileLoads.cpp
  PROPERTIES OBJECT_DEPENDS "${CARRIED_IMAGES}")
add_dependencies(test_image_loads_sections carried_images)
add_dependencies(test_image_loads_zero_fill carried_images)
add_dependencies(test_image_frees_load_scratch carried_images)
add_custom_target(hostile_images ALL DEPENDS ${MISBEHAVE_IMAGES})
# Bus drivers against the firmware's connect and disconnect (tests/board/images/HostileBus.cpp).
set(MISBEHAVE_IMAGES "")
foreach(Case IN ITEMS 1:bus-forty 2:nested-disconnect 3:bus-chain 4:binding-chain
                      5:bus-chain-sloppy)
  string(REPLACE ":" ";" Case ${Case})
  list(GET Case 0 Number)
  list(GET Case 1 Name)
  add_board_test_image(${Name} HostileBus.cpp BUS=${Number})
endforeach()
add_custom_target(hostile_bus_images ALL DEPENDS ${MISBEHAVE_IMAGES})
# Drivers that leave a pointer into themselves with the firmware when they are unloaded
# (tests/board/images/LeftInside.cpp).
set(MISBEHAVE_IMAGES "")
foreach(Case IN ITEMS 1:left-boot-slot 2:left-runtime-slot 3:left-system-slot 4:left-nothing
                      5:left-interface 6:left-notify 7:left-notification 8:left-table)
  string(REPLACE ":" ";" Case ${Case})
  list(GET Case 0 Number)
  list(GET Case 1 Name)
  add_board_test_image(${Name} LeftInside.cpp LEFT=${Number})
endforeach()
add_custom_target(left_inside_images ALL DEPENDS ${MISBEHAVE_IMAGES})
