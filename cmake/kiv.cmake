# kiv_library(NAME DIR [PLATFORM] [PUBLIC deps...] [PRIVATE deps...]): one
# static library from every .cpp under DIR outside tests/ and testing/
# folders. A kiv-* library's headers stand in folders under DIR and are
# included relative to DIR ("store/roster.h"), so an include names the
# library. A platform layer's are included as "<folder>/<name>.h" through an
# include folder of its own in the build tree that holds only a link named
# after DIR's folder, so that a library sees its own headers and those of
# what it links, and no others.
# PUBLIC deps are the ones its headers include; what only its sources
# include is PRIVATE.
function(kiv_library name root)
  cmake_parse_arguments(K "PLATFORM" "" "PUBLIC;PRIVATE" ${ARGN})
  # What stands in a tests/ or testing/ folder is test code, as
  # scripts/check-layers.sh counts it too; matched below DIR, so that a
  # checkout under a folder of that name still builds.
  file(GLOB_RECURSE srcs RELATIVE ${root} CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|testing)/")
  list(TRANSFORM srcs PREPEND "${root}/")
  set(inc ${root})
  if(K_PLATFORM)
    get_filename_component(folder ${root} NAME)
    set(inc ${CMAKE_BINARY_DIR}/include/${name})
    set(link ${inc}/${folder})
    set(target "")
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} target)
    endif()
    if(NOT target STREQUAL root)
      file(REMOVE ${link})
      file(MAKE_DIRECTORY ${inc})
      file(CREATE_LINK ${root} ${link} SYMBOLIC)
    endif()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${inc})
  target_link_libraries(${name} PUBLIC ${K_PUBLIC} Threads::Threads PRIVATE ${K_PRIVATE})
endfunction()

# kiv_tests(DIR LIB [LIBS...] [APART NAME:CASE...]): one test program per
# DIR/*_test.cpp, each a ctest entry named after the library it tests and the
# file: <LIB>-<name>_test (kiv-daemon-msg_test, kiv-platform-base-thread_test).
# LIBS are what the tests include beyond LIB's own headers and those LIB's
# headers include. APART names test cases that run as a ctest entry of their
# own, <LIB>-<name>_test/<CASE>, beside the rest of their program (written
# meet_test:MeetTest.Flood): a case that must wait out a bound then no longer
# lengthens its program's run.
function(kiv_tests dir lib)
  cmake_parse_arguments(K "" "" "APART" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(used "")
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe "${lib}-${n}")
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${lib} ${K_UNPARSED_ARGUMENTS} GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${dir})
    set(apart "")
    foreach(a ${K_APART})
      if(a MATCHES "^${n}:(.+)$")
        list(APPEND apart ${CMAKE_MATCH_1})
        list(APPEND used ${a})
        add_test(NAME ${exe}/${CMAKE_MATCH_1} COMMAND ${exe} --gtest_filter=${CMAKE_MATCH_1}
                 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        # A filter that matches nothing passes in gtest: a renamed case must
        # not turn its entry into one that runs nothing. Such a case is the
        # long pole, so ctest starts it first even without timings of a
        # previous run.
        set_tests_properties(${exe}/${CMAKE_MATCH_1} PROPERTIES FAIL_REGULAR_EXPRESSION "PASSED  \\] 0 tests"
                             COST 1000)
      endif()
    endforeach()
    if(apart)
      list(JOIN apart ":" rest)
      add_test(NAME ${exe} COMMAND ${exe} --gtest_filter=-${rest} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    else()
      add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
  endforeach()
  # A misspelt program name would leave its case running with the rest,
  # quietly holding up its program again.
  set(unmatched "")
  foreach(a ${K_APART})
    if(NOT a IN_LIST used)
      list(APPEND unmatched ${a})
    endif()
  endforeach()
  if(unmatched)
    list(JOIN unmatched ", " unmatched)
    message(FATAL_ERROR "kiv_tests(${lib}): APART names no test file in ${dir}: ${unmatched}")
  endif()
endfunction()
