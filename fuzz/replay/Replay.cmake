# Every fuzz target built with the ordinary compiler against a plain main that replays its corpus,
# registered as a test, so that every build (release, sanitizer) checks the corpora. Linux only:
# the targets run on the emulated PC. Included from tests/CMakeLists.txt; the libFuzzer build
# stays in fuzz/CMakeLists.txt.
set(_fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB _fuzz_targets CONFIGURE_DEPENDS ${_fuzz_dir}/*.cpp)
foreach(_source ${_fuzz_targets})
  get_filename_component(_name ${_source} NAME_WE)
  if(NOT IS_DIRECTORY ${_fuzz_dir}/corpus/${_name})
    message(FATAL_ERROR "fuzz target ${_name} has no corpus in fuzz/corpus/${_name}")
  endif()
  if(_name MATCHES "^dosenv_")
    set(_layers varno_dosenv,varno_platform,varno_core,varno_emulation)
  else()
    set(_layers varno_service,varno_dosenv,varno_filesystem,varno_disk,varno_platform,varno_core,varno_emulation)
  endif()
  add_executable(fuzz_replay_${_name} ${_source} ${_fuzz_dir}/replay/FuzzReplay.cpp)
  target_include_directories(fuzz_replay_${_name} PRIVATE ${_fuzz_dir})
  target_link_libraries(fuzz_replay_${_name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_layers}>" varno_os)
  add_test(NAME fuzz_replay_${_name} COMMAND fuzz_replay_${_name} ${_fuzz_dir}/corpus/${_name})
endforeach()
