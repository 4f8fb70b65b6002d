# Binding drivers of the project's own for the board's driver-model tests, built like the test
# images (see add_board_test_image) from several sources each, into misbehave/Name.efi.
#
# add_board_test_driver(Name SOURCES file... [DEFINES def...] [ENTRY symbol] [DRIVER_SOURCES]):
# SOURCES under tests/board/drivers; ENTRY the image's entry point (default DriverEntry);
# DRIVER_SOURCES adds the project's own driver sources, compiled again into this image.
function(add_board_test_driver Name)
  cmake_parse_arguments(PARSE_ARGV 1 Driver "DRIVER_SOURCES" "ENTRY" "SOURCES;DEFINES")
  if(NOT Driver_ENTRY)
    set(Driver_ENTRY DriverEntry)
  endif()
  set(Target test_driver_${Name})
  string(MAKE_C_IDENTIFIER ${Target} Target)
  list(TRANSFORM Driver_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/tests/board/drivers/)
  if(Driver_DRIVER_SOURCES)
    list(APPEND Driver_SOURCES ${DRIVER_SOURCES})
  endif()
  add_library(${Target} OBJECT ${Driver_SOURCES}
    ${PROJECT_SOURCE_DIR}/tests/board/drivers/ImageRuntime.cpp)
  target_include_directories(${Target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${Target} PRIVATE ${Driver_DEFINES})
  target_compile_options(${Target} PRIVATE
    -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables -mgeneral-regs-only
    -fno-threadsafe-statics -Wall -Wextra -Werror)
  set(Out ${CMAKE_BINARY_DIR}/misbehave/${Name}.efi)
  add_custom_command(
    OUTPUT ${Out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/misbehave
    COMMAND ${CMAKE_LINKER} /machine:arm64 /subsystem:efi_boot_service_driver
      /entry:${Driver_ENTRY} /nodefaultlib /Brepro /debug:none /out:${Out}
      $<TARGET_OBJECTS:${Target}>
    DEPENDS ${Target} $<TARGET_OBJECTS:${Target}>
    COMMAND_EXPAND_LISTS VERBATIM)
  set(TEST_DRIVER_IMAGES ${TEST_DRIVER_IMAGES} ${Out} PARENT_SCOPE)
endfunction()

set(TEST_DRIVER_IMAGES)
# The read-only file system over cpio "newc" volumes.
add_board_test_driver(cpio-fs SOURCES CpioFsEntry.cpp CpioFsBinding.cpp CpioFsFile.cpp
                      CpioVolume.cpp)
# The consumer of the published MMIO AHCI devices, loaded after the project's image.
add_board_test_driver(mmio-consumer SOURCES MmioConsumerEntry.cpp MmioConsumerBinding.cpp
                      MmioConsumer.cpp)
# The same file system with a higher binding version, to compete with the first for a disk.
add_board_test_driver(cpio-fs-v20 SOURCES CpioFsEntry.cpp CpioFsBinding.cpp CpioFsFile.cpp
                      CpioVolume.cpp DEFINES CPIOFS_DRIVER_VERSION=0x20)
# The project's driver and the consumer in one image: the driver's entry publishes the four
# devices, then the consumer's binding is installed, so that the board's connect binds the
# published handles with a boot of one image.
add_board_test_driver(driver-with-consumer SOURCES DriverWithConsumer.cpp MmioConsumerBinding.cpp
                      MmioConsumer.cpp ENTRY DriverWithConsumerEntry DRIVER_SOURCES)
# A driver of the project's own that drives the published AHCI controllers through their
# registers: HBA reset, port start, IDENTIFY DEVICE and READ DMA EXT from pages it allocates.
add_board_test_driver(ahci-probe SOURCES AhciProbe.cpp MmioConsumer.cpp ENTRY AhciProbeEntry)
# The project's publication with the third controller's vendor program left out, and the probe.
add_board_test_driver(skips-vendor-program SOURCES SkipsVendorProgram.cpp AhciProbe.cpp
                      MmioConsumer.cpp ENTRY SkipsVendorProgramEntry DRIVER_SOURCES)
# The same publication with no binding of its own: the firmware's AHCI driver binds it.
add_board_test_driver(skips-vendor-program-alone SOURCES SkipsVendorProgram.cpp
                      DEFINES PUBLISH_ONLY ENTRY SkipsVendorProgramEntry DRIVER_SOURCES)
add_custom_target(test_drivers ALL DEPENDS ${TEST_DRIVER_IMAGES})

# The cpio file system with an entry that loads a child image from a file on the disk it binds
# (LoadImage from a device path), and the volume it reads: the child that has an Unload function
# as \child.efi and a file that is no image, archived by Debian's cpio.
set(TEST_DRIVER_IMAGES)
add_board_test_driver(loads-from-disk SOURCES LoadsFromDisk.cpp CpioFsBinding.cpp CpioFsFile.cpp
                      CpioVolume.cpp ENTRY LoadsFromDiskEntry)
set(IMAGE_VOLUME_DIR ${CMAKE_BINARY_DIR}/image-volume)
set(IMAGE_VOLUME ${CMAKE_BINARY_DIR}/misbehave/image-volume.cpio)
add_custom_command(
  OUTPUT ${IMAGE_VOLUME}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${IMAGE_VOLUME_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${IMAGE_VOLUME_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/misbehave/child-unloads.efi
    ${IMAGE_VOLUME_DIR}/child.efi
  COMMAND sh -c "cd '${IMAGE_VOLUME_DIR}' && printf 'not an image\\n' > notes.txt && printf '.\\nchild.efi\\nnotes.txt\\n' | cpio -o -H newc --quiet > '${IMAGE_VOLUME}'"
  DEPENDS child_images ${CMAKE_BINARY_DIR}/misbehave/child-unloads.efi
  VERBATIM)
add_custom_target(image_volume ALL DEPENDS ${TEST_DRIVER_IMAGES} ${IMAGE_VOLUME})
