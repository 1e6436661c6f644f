# portix_proto_library(NAME <target> PROTOS <files> [SRCS <files>] [IMPORT_DIRS <dirs>]
#                      [DEPS <targets>] [GRPC])
#
# Generates C++ code for .proto files at build time into the build tree. The files' import paths
# are their paths relative to the calling directory ("api/zarnik/common/errors.proto"), and the
# generated files mirror them under the calling directory's binary folder, which consumers get on
# their include path ("api/zarnik/common/errors.pb.h").
#
# The code is compiled once as an OBJECT library <target>_objects; <target> itself is an INTERFACE
# library that hands those object files to every executable linking it, directly or through other
# libraries. Unlike a STATIC archive, which the linker drops when nothing refers to it, this keeps
# every schema file's registration code in the program, so each file is in the generated
# descriptor pool at start-up. With GRPC the gRPC stubs are generated as well. SRCS are hand-written
# sources compiled into the same library.
include_guard(GLOBAL)

function(portix_proto_library)
  cmake_parse_arguments(ARG "GRPC" "NAME" "PROTOS;SRCS;IMPORT_DIRS;DEPS" ${ARGN})
  set(objects ${ARG_NAME}_objects)
  add_library(${objects} OBJECT ${ARG_PROTOS} ${ARG_SRCS})
  protobuf_generate(TARGET ${objects} LANGUAGE cpp IMPORT_DIRS ${ARG_IMPORT_DIRS}
    OUT_VAR generated)
  if(ARG_GRPC)
    protobuf_generate(TARGET ${objects} LANGUAGE grpc
      GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
      PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>"
      IMPORT_DIRS ${ARG_IMPORT_DIRS} OUT_VAR generated_grpc)
    list(APPEND generated ${generated_grpc})
    target_link_libraries(${objects} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to keep warning-free; hand-written SRCS keep the usual warnings.
  set_source_files_properties(${generated} PROPERTIES COMPILE_OPTIONS -w)
  target_include_directories(${objects} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_include_directories(${objects} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${objects} PUBLIC protobuf::libprotobuf ${ARG_DEPS})

  add_library(${ARG_NAME} INTERFACE)
  target_link_libraries(${ARG_NAME} INTERFACE ${objects} $<TARGET_OBJECTS:${objects}>)
endfunction()
