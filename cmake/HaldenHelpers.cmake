# hd_library(NAME [ROOT larch|tallyrun] SOURCES ... [DEPS ...])
#   One static library per directory. Engine libraries are compiled as
#   position-independent code with hidden visibility, since they end up in
#   liblarch_shared.so, which exports only what is marked LARCH_EXPORT.
function(hd_library name)
  cmake_parse_arguments(ARG "" "ROOT" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_ROOT STREQUAL "larch")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/larch)
    set_target_properties(${name} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    set_property(GLOBAL APPEND PROPERTY LARCH_COMPONENT_LIBS ${name})
  elseif(ARG_ROOT STREQUAL "tallyrun")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/tallyrun)
  else()
    message(FATAL_ERROR "hd_library(${name}): ROOT must be larch or tallyrun")
  endif()
endfunction()

# hd_test(NAME LABEL label SOURCES ... [DEPS ...] [SHARDS n])
#   One GoogleTest executable, registered with CTest under the directory's
#   label so that `ctest -L label` runs one layer's tests alone. With SHARDS,
#   it is registered as n tests NAME_0 ... NAME_<n-1>, each running every
#   n-th of its cases (GoogleTest's sharding), so that a long suite runs in
#   parallel and each part stays within the time limit under a sanitizer.
#   HD_TESTS_OF_<NAME> in the caller's scope lists the registered names.
function(hd_test name)
  cmake_parse_arguments(ARG "" "LABEL;SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Test code is compiled with -Og in the optimised build: the code under test
  # keeps its -O2, and GoogleTest's expanded macros compile in half the time.
  # Not under a sanitizer: below -O2 the programs carry out-of-line copies of
  # std::string's members, which the uninstrumented gRPC then calls instead of
  # libstdc++'s, out of reach of ThreadSanitizer's library suppressions.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND HD_SANITIZE STREQUAL "")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  set(tests ${name})
  if(ARG_SHARDS)
    set(tests "")
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      list(APPEND tests ${name}_${i})
    endforeach()
  endif()
  set(index 0)
  foreach(test IN LISTS tests)
    add_test(NAME ${test} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 600
      ENVIRONMENT "HD_SOURCE_DIR=${PROJECT_SOURCE_DIR};HD_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(ARG_SHARDS)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${index}")
      math(EXPR index "${index} + 1")
    endif()
    # jemalloc's background purging threads crash under ThreadSanitizer.
    if(HD_SANITIZE STREQUAL "thread")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "MALLOC_CONF=background_thread:false")
    endif()
  endforeach()
  set(HD_TESTS_OF_${name} ${tests} PARENT_SCOPE)
endfunction()

# hd_subdirs(dir ...): adds each listed directory that has a CMakeLists.txt,
# in the order given (lower layers first).
macro(hd_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# hd_grpc_proto(NAME ROOT root PROTO file.proto [DEPS ...])
# hd_grpc_proto(NAME IMPORT_ROOT dir OUT dir PROTOS file.proto ... [DEPS ...])
#   Compiles Protocol Buffers schemas with protoc and grpc_cpp_plugin at build
#   time into one static library of their messages and gRPC stubs. The first
#   form compiles one schema of a source directory; its headers are reached
#   as "<dir relative to the include root>/<name>.pb.h". The second compiles
#   a set of schemas that import one another by paths relative to IMPORT_ROOT
#   (a source directory) in one protoc run into OUT (a build directory); their
#   headers are reached by those paths ("halden/kv/v1/kv.pb.h"). Include the
#   generated headers only from .cc files, since they pull in the protobuf and
#   gRPC headers.
function(hd_grpc_proto name)
  cmake_parse_arguments(ARG "" "PROTO;ROOT;IMPORT_ROOT;OUT" "PROTOS;DEPS" ${ARGN})
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
  find_program(HD_PROTOC protoc REQUIRED)
  find_program(HD_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  if(ARG_IMPORT_ROOT)
    set(src_root ${ARG_IMPORT_ROOT})
    set(out_root ${ARG_OUT})
    set(protos ${ARG_PROTOS})
  else()
    set(src_root ${PROJECT_SOURCE_DIR}/${ARG_ROOT})
    set(out_root ${PROJECT_BINARY_DIR}/generated/${ARG_ROOT})
    file(RELATIVE_PATH rel_dir ${src_root} ${CMAKE_CURRENT_SOURCE_DIR})
    set(protos ${rel_dir}/${ARG_PROTO})
  endif()
  set(outputs)
  set(inputs)
  foreach(proto ${protos})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    list(APPEND outputs ${out_root}/${stem}.pb.cc ${out_root}/${stem}.pb.h
      ${out_root}/${stem}.grpc.pb.cc ${out_root}/${stem}.grpc.pb.h)
    list(APPEND inputs ${src_root}/${proto})
  endforeach()
  file(MAKE_DIRECTORY ${out_root})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${HD_PROTOC} --proto_path=${src_root} --cpp_out=${out_root}
      --grpc_out=${out_root} --plugin=protoc-gen-grpc=${HD_GRPC_CPP_PLUGIN} ${inputs}
    DEPENDS ${inputs} ${HD_PROTOC} ${HD_GRPC_CPP_PLUGIN}
    COMMENT "Compiling ${name} schemas with protoc and grpc_cpp_plugin"
    VERBATIM)
  add_library(${name} STATIC ${outputs})
  target_include_directories(${name} PUBLIC ${out_root})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${ARG_DEPS})
  # Generated code is not ours to warn about, nor to step through: without
  # its debug information it compiles a third faster.
  target_compile_options(${name} PRIVATE -w -g0)
  # Every generated file defines the same file-level tables.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()

# hd_unity_exclude(file ...)
#   Sources of this directory that compile alone in unity builds, because
#   their file-local names clash with those of their neighbours.
function(hd_unity_exclude)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# hd_grpc_test(TEST)
#   For tests that run gRPC: under ThreadSanitizer, ignore what the
#   uninstrumented gRPC, protobuf, abseil and OpenSSL libraries do through the
#   sanitizer's interceptors (see cmake/tsan-grpc.supp).
function(hd_grpc_test name)
  if(HD_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-grpc.supp")
  endif()
endfunction()
