# Helpers: one static library per folder, tests beside the code.
#
#   kestrova_library(SOURCES a.cc b.cc DEPS lib_base CURL::libcurl)
#   kestrova_test(SOURCES a_test.cc DEPS lib_json LABEL unit)
#
# The target is named after the folder: lib/base -> lib_base,
# internal/embedded/git -> internal_embedded_git; its test binary adds "_test".

function(kestrova_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(kestrova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor
                         -Wno-missing-field-initializers)
endfunction()

# With -DKESTROVA_LENIENT=ON (work in progress in a shared tree), a target
# that names a source file not yet present is skipped with a warning instead
# of failing the whole configure. CI never sets it.
option(KESTROVA_LENIENT "skip targets whose sources are missing" OFF)
function(kestrova_sources_present out)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT KESTROVA_LENIENT)
    return()
  endif()
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(WARNING "skipping ${CMAKE_CURRENT_SOURCE_DIR}: ${src} is missing")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(kestrova_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  kestrova_target_name(name)
  if(A_NAME)
    set(name ${A_NAME})
  endif()
  kestrova_sources_present(ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(KESTROVA_TEST_SEAMS)
    target_compile_definitions(${name} PUBLIC KESTROVA_TEST_SEAMS=1)
  endif()
  kestrova_warnings(${name})
endfunction()

# LABEL is unit (default), peer (needs a real outside program) or e2e.
# THREADED adds the label "threaded": scripts/tsan runs those binaries again
# under ThreadSanitizer.
# Tests run with a fresh HOME and master-key file each (see lib/testing).
function(kestrova_test)
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "THREADED" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  kestrova_target_name(base)
  set(name ${base}_test)
  if(A_NAME)
    set(name ${A_NAME})
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  kestrova_sources_present(ok ${A_SOURCES})
  if(NOT ok OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} lib_testing_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTROVA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KESTROVA_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  kestrova_warnings(${name})
  set(labels ${A_LABEL})
  if(A_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY KESTROVA_THREADED_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# A fuzz target: SOURCES define LLVMFuzzerTestOneInput. NAME is
# <folder target>_<what>_fuzz and its seeds (and every input that once
# failed) live in testdata/fuzz/<what>/ beside it, or in CORPUS.
#
# In test builds the target links a replay main and a unit test feeds it
# the whole corpus, so a regression fails CI (under scripts/asan too).
# In fuzz builds (-DKESTROVA_FUZZ=ON, scripts/fuzz) it links the mutation
# engine instead and the "fuzz_targets" target builds them all.
function(kestrova_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  kestrova_target_name(base)
  if(NOT A_NAME)
    message(FATAL_ERROR "kestrova_fuzz in ${CMAKE_CURRENT_SOURCE_DIR}: NAME is required")
  endif()
  if(NOT A_CORPUS)
    string(REGEX REPLACE "^${base}_" "" what "${A_NAME}")
    string(REGEX REPLACE "_fuzz$" "" what "${what}")
    set(A_CORPUS testdata/fuzz/${what})
  endif()
  if(NOT IS_ABSOLUTE ${A_CORPUS})
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  kestrova_sources_present(ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  if(KESTROVA_FUZZ)
    add_executable(${A_NAME} ${A_SOURCES})
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} lib_testing_fuzz_engine)
    kestrova_warnings(${A_NAME})
    add_dependencies(fuzz_targets ${A_NAME})
    set_property(GLOBAL APPEND PROPERTY KESTROVA_FUZZ_TARGETS "${A_NAME}=${A_CORPUS}")
    return()
  endif()
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} lib_testing_fuzz_replay)
  kestrova_warnings(${A_NAME})
  if(NOT EXISTS ${A_CORPUS})
    message(FATAL_ERROR "${A_NAME}: no seed corpus at ${A_CORPUS}")
  endif()
  add_test(NAME ${A_NAME}.corpus COMMAND ${A_NAME} ${A_CORPUS})
  set_tests_properties(${A_NAME}.corpus PROPERTIES LABELS unit TIMEOUT ${A_TIMEOUT})
endfunction()

# Lists written at the end of configuring, for the scripts that run a
# label's binaries directly (scripts/tsan, scripts/fuzz).
function(kestrova_write_target_lists)
  get_property(threaded GLOBAL PROPERTY KESTROVA_THREADED_TESTS)
  list(JOIN threaded "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/threaded-tests.txt "${text}\n")
  get_property(fuzz GLOBAL PROPERTY KESTROVA_FUZZ_TARGETS)
  list(JOIN fuzz "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${text}\n")
endfunction()

function(kestrova_add_all_subdirectories)
  foreach(root ${ARGN})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR}
      CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(f ${lists})
      if(f MATCHES "node_modules|/testdata/")
        continue()
      endif()
      get_filename_component(dir ${f} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()

# lib/ is the ground the product stands on: nothing in it may include a
# file of internal/ or cli/. Checked at every configure.
function(kestrova_check_layers)
  file(GLOB_RECURSE files RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/lib/*.h ${PROJECT_SOURCE_DIR}/lib/*.cc)
  set(bad "")
  foreach(f ${files})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](internal|cli)/")
    foreach(h ${hits})
      list(APPEND bad "${f}: ${h}")
    endforeach()
  endforeach()
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "lib/ must not include internal/ or cli/:\n  ${text}")
  endif()
endfunction()
