# Host build: the driver's sources compiled for the build machine behind recording fakes, the
# emulated board, and the GoogleTest suites, all under AddressSanitizer and UBSan.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Line tables only (-g1): what a sanitizer report names its frames with. Full debug information
# (types and locals) took a fifth to a quarter of each compile of the suite; the optimised copy
# of the board (board/release) keeps -g for the debugger and the profiler.
set(CMAKE_CXX_FLAGS_DEBUG "-g1")
set(CMAKE_C_FLAGS_DEBUG "-g1")
add_compile_options(-Wall -Wextra -Werror -g1 ${SANITIZE_FLAGS})
add_link_options(${SANITIZE_FLAGS})

# The driver as host code: register primitives and boot services are seams the tests fill.
add_library(driver_host STATIC ${DRIVER_SOURCES})
target_include_directories(driver_host PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(driver_host PUBLIC DRIVER_HOST_BUILD)

add_subdirectory(tests/host)

set(DRIVER_IMAGE "" CACHE FILEPATH "The driver image the board runs and the board tests boot")
add_subdirectory(board)
# layer_tests(<layer> <sources>...): the unit tests of one of the board's layers, beside the
# others in tests/<layer>, linked against that layer (and what it depends on) alone.
function(layer_tests Layer)
  add_executable(${Layer}_tests ${ARGN})
  target_link_libraries(${Layer}_tests PRIVATE board_${Layer} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${Layer}_tests TEST_PREFIX "${Layer}." DISCOVERY_TIMEOUT 60)
endfunction()
foreach(Layer base machine soc firmware consumer debug)
  add_subdirectory(tests/${Layer})
endforeach()
add_subdirectory(tests/media)
add_subdirectory(tests/board)
add_subdirectory(tests/programs)
add_subdirectory(tests/fuzz)
