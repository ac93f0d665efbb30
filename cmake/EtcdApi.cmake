# etcd's v3 API as C++, for the fleet program: code generated at build time
# from the .proto files that scripts/fetch_etcd_api.sh stages (nothing of
# etcd's is kept in the repository). Defines the library morvix_etcd_api
# and sets MORVIX_ETCD_API_FOUND when everything it needs is here.
set(MORVIX_ETCD_API_DIR ${PROJECT_SOURCE_DIR}/build/etcd-api CACHE PATH
    "etcd's .proto files, staged by scripts/fetch_etcd_api.sh")
set(MORVIX_ETCD_API_FOUND OFF)
find_package(Protobuf QUIET)
find_package(gRPC CONFIG QUIET)
find_program(MORVIX_GRPC_CPP_PLUGIN grpc_cpp_plugin)
if(NOT (Protobuf_FOUND AND gRPC_FOUND AND MORVIX_GRPC_CPP_PLUGIN AND
        EXISTS ${MORVIX_ETCD_API_DIR}/etcd/etcdserver/etcdserverpb/rpc.proto))
  message(STATUS "fleet program not built: it needs libgrpc++-dev, protobuf-compiler-grpc and "
                 "etcd's API (bash scripts/setup.sh all)")
  return()
endif()
set(MORVIX_ETCD_API_FOUND ON)

set(morvix_etcd_generated ${PROJECT_BINARY_DIR}/etcd-api)
set(morvix_etcd_protos gogoproto/gogo.proto google/api/http.proto google/api/annotations.proto
    etcd/mvcc/mvccpb/kv.proto etcd/auth/authpb/auth.proto etcd/etcdserver/etcdserverpb/rpc.proto)
set(morvix_etcd_sources)
foreach(proto ${morvix_etcd_protos})
  string(REGEX REPLACE "\\.proto$" "" stem ${proto})
  set(outputs ${morvix_etcd_generated}/${stem}.pb.cc ${morvix_etcd_generated}/${stem}.pb.h)
  set(services)
  if(proto STREQUAL "etcd/etcdserver/etcdserverpb/rpc.proto")
    list(APPEND outputs ${morvix_etcd_generated}/${stem}.grpc.pb.cc
         ${morvix_etcd_generated}/${stem}.grpc.pb.h)
    set(services --grpc_out=${morvix_etcd_generated}
                 --plugin=protoc-gen-grpc=${MORVIX_GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${morvix_etcd_generated}
    COMMAND protobuf::protoc -I${MORVIX_ETCD_API_DIR} -I${Protobuf_INCLUDE_DIRS}
            --cpp_out=${morvix_etcd_generated} ${services} ${MORVIX_ETCD_API_DIR}/${proto}
    DEPENDS ${MORVIX_ETCD_API_DIR}/${proto} VERBATIM)
  list(FILTER outputs INCLUDE REGEX "\\.cc$")
  list(APPEND morvix_etcd_sources ${outputs})
endforeach()

# Generated code: compiled without the project's warnings.
add_library(morvix_etcd_api STATIC ${morvix_etcd_sources})
target_include_directories(morvix_etcd_api SYSTEM PUBLIC ${morvix_etcd_generated})
target_link_libraries(morvix_etcd_api PUBLIC gRPC::grpc++ protobuf::libprotobuf)
set_target_properties(morvix_etcd_api PROPERTIES POSITION_INDEPENDENT_CODE ON)
