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

# hd_test(NAME LABEL label SOURCES ... [DEPS ...])
#   One GoogleTest executable, registered with CTest under the directory's
#   label so that `ctest -L label` runs one layer's tests alone.
function(hd_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 600
    ENVIRONMENT "HD_SOURCE_DIR=${PROJECT_SOURCE_DIR};HD_BINARY_DIR=${PROJECT_BINARY_DIR}")
  # jemalloc's background purging threads crash under ThreadSanitizer.
  if(HD_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "MALLOC_CONF=background_thread:false")
  endif()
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

# hd_grpc_proto(NAME PROTO file.proto [DEPS ...])
#   Compiles one Protocol Buffers schema with protoc and grpc_cpp_plugin at
#   build time into a static library of its messages and gRPC stubs. The
#   generated headers sit in the build tree and are reached as
#   "<dir relative to the include root>/<name>.pb.h"; include them only from
#   .cc files, since they pull in the protobuf and gRPC headers.
function(hd_grpc_proto name)
  cmake_parse_arguments(ARG "" "PROTO;ROOT" "DEPS" ${ARGN})
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
  find_program(HD_PROTOC protoc REQUIRED)
  find_program(HD_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  get_filename_component(stem ${ARG_PROTO} NAME_WE)
  set(src_root ${PROJECT_SOURCE_DIR}/${ARG_ROOT})
  set(out_root ${PROJECT_BINARY_DIR}/generated/${ARG_ROOT})
  file(RELATIVE_PATH rel_dir ${src_root} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${out_root}/${rel_dir})
  set(outputs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h
    ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${HD_PROTOC} --proto_path=${src_root} --cpp_out=${out_root}
      --grpc_out=${out_root} --plugin=protoc-gen-grpc=${HD_GRPC_CPP_PLUGIN}
      ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PROTO}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PROTO} ${HD_PROTOC} ${HD_GRPC_CPP_PLUGIN}
    COMMENT "Compiling ${ARG_PROTO} with protoc and grpc_cpp_plugin"
    VERBATIM)
  add_library(${name} STATIC ${outputs})
  target_include_directories(${name} PUBLIC ${out_root})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${ARG_DEPS})
  # Generated code is not ours to warn about.
  target_compile_options(${name} PRIVATE -w)
endfunction()

# hd_grpc_test(TEST)
#   For tests that run gRPC: under ThreadSanitizer, drop the reports that run
#   through the uninstrumented gRPC, abseil and OpenSSL libraries.
function(hd_grpc_test name)
  if(HD_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-grpc.supp")
  endif()
endfunction()
