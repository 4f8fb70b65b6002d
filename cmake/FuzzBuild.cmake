# Fuzz build (make fuzz): the board compiled with clang++ for libFuzzer's coverage feedback,
# under ASan and UBSan, and one libFuzzer binary per target. Configured on its own, in build/fuzz,
# because the host build uses g++ and libFuzzer comes with clang.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

set(FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
add_compile_options(-g -O1 -fsanitize=fuzzer-no-link ${FUZZ_SANITIZE})
add_link_options(${FUZZ_SANITIZE})

set(DRIVER_IMAGE "" CACHE FILEPATH "The real image the boot target mutates")
# The board library and its programs; only the fuzz targets are built from here.
add_subdirectory(board)

foreach(Target loader boot media ahci)
  string(SUBSTRING ${Target} 0 1 First)
  string(TOUPPER ${First} First)
  string(SUBSTRING ${Target} 1 -1 Rest)
  add_executable(fuzz_${Target} tests/fuzz/Fuzz${First}${Rest}.cpp tests/fuzz/Harness.cpp
    tests/fuzz/Hostile.cpp tests/fuzz/Media.cpp tests/fuzz/AhciFuzz.cpp)
  target_link_libraries(fuzz_${Target} PRIVATE board board_media)
  target_include_directories(fuzz_${Target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  target_link_options(fuzz_${Target} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(fuzz_${Target} PRIVATE DRIVER_IMAGE="${DRIVER_IMAGE}")
endforeach()
