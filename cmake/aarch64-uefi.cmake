# Cross toolchain for the driver image: Debian's clang for a Windows-style (PE/COFF) AArch64
# target, freestanding, linked by lld-link into an EFI boot-service driver.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_CXX_COMPILER clang++)
set(DRIVER_TARGET_TRIPLE aarch64-unknown-windows)
set(CMAKE_CXX_FLAGS_INIT "--target=${DRIVER_TARGET_TRIPLE}")
set(CMAKE_LINKER lld-link)

# Nothing can be linked until the driver's own link step, so compiler checks stop at objects.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(DRIVER_IMAGE_BUILD ON)
