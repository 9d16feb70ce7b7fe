# The tree's Go programs (the example plugin of docs/writing-plugins.md, the independent gRPC
# clients of the tests), built offline from Debian's packages alone (scripts/install-deps.sh): Go
# in GOPATH mode, with Debian's Go libraries where their packages put the sources, the plugin
# protocol's Go code generated from plugin-sdk/proto and the tree's own Go packages
# (plugin-sdk/go) in a GOPATH of the build tree.
find_program(BELMORIC_GO go REQUIRED)
find_program(BELMORIC_PROTOC_GEN_GO protoc-gen-go REQUIRED)
find_program(BELMORIC_PROTOC_GEN_GO_GRPC protoc-gen-go-grpc REQUIRED)
set(BELMORIC_GOCODE /usr/share/gocode CACHE PATH
    "The GOPATH entry under which Debian's Go library packages keep their sources")

set(BELMORIC_GOPATH ${CMAKE_BINARY_DIR}/gopath)
set(plugin_proto ${PROJECT_SOURCE_DIR}/plugin-sdk/proto/plugin/plugin.proto)
# The directory of the proto file's go_package below the GOPATH.
set(plugin_proto_go ${BELMORIC_GOPATH}/src/belmoric-agent/plugin-sdk/proto/plugin)
file(MAKE_DIRECTORY ${plugin_proto_go})
# The tree's Go packages are read where they are, as "belmoric-agent/plugin-sdk/go/...".
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/plugin-sdk/go
     ${BELMORIC_GOPATH}/src/belmoric-agent/plugin-sdk/go SYMBOLIC)
add_custom_command(
  OUTPUT ${plugin_proto_go}/plugin.pb.go ${plugin_proto_go}/plugin_grpc.pb.go
  COMMAND protobuf::protoc
          --plugin=protoc-gen-go=${BELMORIC_PROTOC_GEN_GO}
          --plugin=protoc-gen-go-grpc=${BELMORIC_PROTOC_GEN_GO_GRPC}
          --go_out=${BELMORIC_GOPATH}/src --go-grpc_out=${BELMORIC_GOPATH}/src
          -I ${PROJECT_SOURCE_DIR}/plugin-sdk ${plugin_proto}
  DEPENDS ${plugin_proto}
  COMMENT "protoc-gen-go proto/plugin/plugin.proto")
add_custom_target(go_plugin_proto
  DEPENDS ${plugin_proto_go}/plugin.pb.go ${plugin_proto_go}/plugin_grpc.pb.go)

# belmoric_go_program(<target> <binary name>): builds the Go package of the calling directory into
# <binary name> in its build directory. Go decides itself what to rebuild (its cache lives in the
# build tree), so the build runs every time; with nothing changed it takes about a second. No
# settings of the user's own, no module proxy, no C toolchain: the binary stands alone.
function(belmoric_go_program target binary_name)
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${binary_name})
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} -E env GOENV=off GO111MODULE=off GOFLAGS= GOPROXY=off CGO_ENABLED=0
            GOPATH=${BELMORIC_GOPATH}:${BELMORIC_GOCODE} GOCACHE=${CMAKE_BINARY_DIR}/gocache
            ${BELMORIC_GO} build -trimpath -buildvcs=false -o ${binary} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    BYPRODUCTS ${binary}
    COMMENT "go build ${binary_name}"
    VERBATIM)
  add_dependencies(${target} go_plugin_proto)
endfunction()
