# velmora_library(<name> SOURCES ... [DEPS ...])
# A layer library; headers are included as "<layer>/<file>.hpp" from src/.
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# velmora_test(<name> SOURCES ... [DEPS ...] [SHARDS <n>])
# A GoogleTest executable registered with CTest as one entry: a process per test case
# cost more than the cases themselves (most of all under the sanitizers). GoogleTest's
# own output names the case that failed or hung. A program that runs far longer than the
# others is split into SHARDS entries (GoogleTest's own sharding), so that CTest can spread
# it over the cores instead of waiting on it alone.
# The test programs' own code is compiled with VELMORA_TEST_COMPILE_OPTIONS: the code
# under test keeps the build's optimisation, the tests need none.
function(velmora_test name)
  cmake_parse_arguments(A "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VELMORA_TEST_COMPILE_OPTIONS})
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}.shard${index} COMMAND ${name})
    set_tests_properties(${name}.shard${index} PROPERTIES TIMEOUT 1200
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# velmora_unity(<target>)
# Compiles the target's sources in batches of VELMORA_UNITY_BATCH files: a batch parses the
# headers its members share once, and emits once the inline and template code they all
# use (most of a test batch's code, and most of all under the sanitizers).
# The batch files include their members by paths relative to the build folder, so the
# compiler cache gives a clone in another folder the same hits as the first (CMake's own
# batches name their members by absolute paths). Files marked SKIP_UNITY_BUILD_INCLUSION
# are compiled alone.
function(velmora_unity target)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  set(batch ${VELMORA_UNITY_BATCH})
  get_target_property(sources ${target} SOURCES)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches)
  set(members "")
  set(count 0)
  set(index 0)
  foreach(file IN LISTS sources)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    get_source_file_property(skip ${abs} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT abs MATCHES "\\.cpp$" OR skip)
      continue()
    endif()
    file(RELATIVE_PATH rel ${out_dir} ${abs})
    string(APPEND members "#include \"${rel}\"\n")
    set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      _velmora_write_batch(${target} ${out_dir} ${index} "${members}")
      math(EXPR index "${index} + 1")
      set(members "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    _velmora_write_batch(${target} ${out_dir} ${index} "${members}")
  endif()
endfunction()

# Written only when its content changes, so reconfiguring recompiles nothing.
function(_velmora_write_batch target out_dir index members)
  set(file ${out_dir}/batch_${index}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "${members}" @ONLY)
  target_sources(${target} PRIVATE ${file})
endfunction()

# velmora_layer(<name> [DEPS ...] [TEST_DEPS ...] [UNITY] [TEST_UNITY]
#               [SUBDIRS ... | ORDERED_SUBDIRS ...] [NO_UNITY <file> ...])
# The library of the current folder: every *.cpp here (sub-folders named in SUBDIRS or
# ORDERED_SUBDIRS too), with unit tests from tests/*.cpp built into <name>_tests. A layer
# whose code lives only in ORDERED_SUBDIRS keeps them in that order, lowest first
# (scripts/check_layers.sh). Files in NO_UNITY
# are always compiled alone (they replace global operators or set macros for headers).
function(velmora_layer name)
  cmake_parse_arguments(A "UNITY;TEST_UNITY" "" "DEPS;TEST_DEPS;SUBDIRS;ORDERED_SUBDIRS;NO_UNITY" ${ARGN})
  list(APPEND A_SUBDIRS ${A_ORDERED_SUBDIRS})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(sub IN LISTS A_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/tests/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  foreach(file IN LISTS A_NO_UNITY)
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  velmora_library(${name} SOURCES ${sources} DEPS ${A_DEPS})
  if(sources)
    target_compile_options(${name} PRIVATE ${VELMORA_PROFILE_OPTIONS})
    if(VELMORA_PROFILE STREQUAL "use")
      # Both the code for link-time optimisation and the ordinary code (the top CMakeLists).
      target_compile_options(${name} PRIVATE -flto -ffat-lto-objects)
      # A compile from counts depends on the counts file, which the compiler cache does not see.
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "")
    endif()
  endif()
  if(A_UNITY)
    velmora_unity(${name})
  endif()
  if(tests)
    velmora_test(${name}_tests SOURCES ${tests} DEPS ${name} ${A_TEST_DEPS})
    if(A_TEST_UNITY)
      velmora_unity(${name}_tests)
    endif()
  endif()
endfunction()
