# Sanitizer builds. Each option instruments every target of the tree, the
# tests and the program alike; use a build directory of its own for each.
#   -DKELPOTTER_ASAN=ON  AddressSanitizer (with its leak checker) and
#                        UndefinedBehaviorSanitizer
#   -DKELPOTTER_TSAN=ON  ThreadSanitizer
# A finding stops the process with a non-zero status, so a test that trips
# one fails. The runtime options every test starts with are in
# KELPOTTER_SANITIZER_ENV (ko_test sets them); the suppressions they name
# cover third-party libraries only.
option(KELPOTTER_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KELPOTTER_TSAN "Build with ThreadSanitizer" OFF)

if(KELPOTTER_ASAN AND KELPOTTER_TSAN)
  message(FATAL_ERROR "KELPOTTER_ASAN and KELPOTTER_TSAN cannot be combined: use two build directories")
endif()

set(KELPOTTER_SANITIZER_ENV "")
set(_ko_sanitizer_dir ${PROJECT_SOURCE_DIR}/cmake/sanitizers)

if(KELPOTTER_ASAN)
  set(_ko_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${_ko_sanitize} -fno-omit-frame-pointer)
  add_link_options(${_ko_sanitize})
  # GCC's maybe-uninitialized analysis misfires on the instrumented code of
  # libstdc++'s std::regex; the warning stays on in every other build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  set(KELPOTTER_SANITIZER_ENV
      "ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
      "UBSAN_OPTIONS=print_stacktrace=1"
      "LSAN_OPTIONS=suppressions=${_ko_sanitizer_dir}/lsan.supp:print_suppressions=0")
endif()

if(KELPOTTER_TSAN)
  set(_ko_sanitize -fsanitize=thread)
  add_compile_options(${_ko_sanitize} -fno-omit-frame-pointer)
  add_link_options(${_ko_sanitize})
  set(KELPOTTER_SANITIZER_ENV
      "TSAN_OPTIONS=second_deadlock_stack=1:suppressions=${_ko_sanitizer_dir}/tsan.supp")
endif()

# The sanitizers bring their own allocator; jemalloc would hide the heap
# from them.
if(KELPOTTER_ASAN OR KELPOTTER_TSAN)
  set(KELPOTTER_USE_JEMALLOC OFF)
else()
  set(KELPOTTER_USE_JEMALLOC ON)
endif()
