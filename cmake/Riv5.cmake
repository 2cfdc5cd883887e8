# Shared build settings and helper functions for every folder of the tree.

include_directories(
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/lib/include
  ${CMAKE_BINARY_DIR}/include)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(RIV5_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(
  RIV5_DEFAULT_CONFIG="${RIV5_DEFAULT_CONFIG}"
  RIV5_DEFAULT_KDC_PROFILE="${RIV5_DEFAULT_KDC_PROFILE}"
  RIV5_PLUGIN_BASE_DIR="${RIV5_PLUGIN_BASE_DIR}"
  RIV5_TEXT_DOMAIN="${RIV5_TEXT_DOMAIN}"
  RIV5_LOCALEDIR="${RIV5_LOCALEDIR}"
  RIV5_PRODUCT_NAME="riv5"
  RIV5_RELEASE="${PROJECT_VERSION}")

if(RIV5_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(RIV5_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RIV5_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  # Undefined behaviour stops a fuzz run like a memory error does, rather than printing and
  # going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_all)
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(GTest)
find_program(RIV5_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

# riv5_error_table(<out-var> <table.et>)
# Generates <name>_err.h (under include/riv5/ of the build tree) and <name>_err.c from a
# com_err-style table source and appends the C file to <out-var>.
function(riv5_error_table out_var et_file)
  get_filename_component(et_abs ${et_file} ABSOLUTE)
  get_filename_component(et_name ${et_file} NAME_WE)
  set(h ${CMAKE_BINARY_DIR}/include/riv5/${et_name}_err.h)
  set(c ${CMAKE_CURRENT_BINARY_DIR}/${et_name}_err.c)
  add_custom_command(
    OUTPUT ${h} ${c}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/include/riv5
    COMMAND et_gen ${et_abs} ${h} ${c}
    DEPENDS et_gen ${et_abs}
    COMMENT "Generating error table ${et_name}")
  # Every compiled target waits for all generated headers (see riv5_order_after_error_tables).
  add_custom_target(et_${et_name} DEPENDS ${h} ${c})
  set_property(GLOBAL APPEND PROPERTY RIV5_ET_TARGETS et_${et_name})
  set(${out_var} ${${out_var}} ${c} ${h} PARENT_SCOPE)
endfunction()

# riv5_hidden_objects(<target>...)
# Compiles the targets' code with hidden visibility: only what a public or internal header
# declares between "#pragma GCC visibility push(default)" and its "pop" can leave a shared library.
function(riv5_hidden_objects)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
  endforeach()
endfunction()

# riv5_library_exports(<shared library> <version script>)
# A shared library of the suite: hidden visibility (riv5_hidden_objects), and a version script
# listing the C names it exports, so no C++ name (nor a template instance of the standard
# library) leaves it. scripts/check-exports.sh fails the build's CI on any mangled export.
function(riv5_library_exports target map)
  riv5_hidden_objects(${target})
  # Installed beside the programs' library directory, where their run path finds them.
  if(NOT RIV5_FUZZ)
    install(TARGETS ${target} LIBRARY DESTINATION lib)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
endfunction()

# riv5_unit_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary registered in CTest with the label "unit".
function(riv5_unit_test name)
  if(NOT RIV5_TESTS OR RIV5_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}"
    ENVIRONMENT "RIV5_SOURCE_DIR=${CMAKE_SOURCE_DIR};RIV5_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# riv5_fuzz_target(<name> SOURCES ... [LIBS ...] [CORPUS dir] [RUNS n])
# A libFuzzer binary, built only with RIV5_FUZZ; CTest runs it a fixed number of times.
function(riv5_fuzz_target name)
  if(NOT RIV5_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
  # libFuzzer writes new inputs into its first corpus folder: give it one in the build tree and
  # read the checked-in seeds from the second, so the source tree is never written.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${work})
  set(args -runs=${F_RUNS} -max_len=4096 -seed=1 ${work})
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz"
    ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# riv5_program(<name> [TEST_ONLY] SOURCES ... [LIBS ...])
function(riv5_program name)
  if(RIV5_FUZZ)
    return()
  endif()
  cmake_parse_arguments(P "TEST_ONLY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  # Helpers of the test suites are built like the programs but not installed.
  if(NOT P_TEST_ONLY)
    install(TARGETS ${name} DESTINATION sbin)
  endif()
endfunction()

# riv5_pytest_suite(<name> <dir> <label>)
# A pytest suite under tests/, run against the programs of this build (the sanitizer build's
# too: scripts/test.sh runs them there with the sanitizers' reports going to files).
function(riv5_pytest_suite name dir label)
  if(RIV5_FUZZ OR NOT RIV5_PYTHON3)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${RIV5_PYTHON3} -m pytest -q -p no:cacheprovider ${dir}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${label}"
    ENVIRONMENT "RIV5_SOURCE_DIR=${CMAKE_SOURCE_DIR};RIV5_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 1800)
endfunction()

# Generated error headers are included through the umbrella headers by targets that do not link
# the library generating them, so every compiled target of the tree is ordered after all error
# tables. Called once, at the end of the top-level CMakeLists.txt.
function(riv5_collect_targets dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    riv5_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

function(riv5_order_after_error_tables)
  get_property(ets GLOBAL PROPERTY RIV5_ET_TARGETS)
  if(NOT ets)
    return()
  endif()
  add_custom_target(riv5_error_headers)
  add_dependencies(riv5_error_headers ${ets})
  riv5_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
  foreach(t IN LISTS all_targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT t STREQUAL "et_gen")
      add_dependencies(${t} riv5_error_headers)
    endif()
  endforeach()
endfunction()
