# nolu_sdk_error: the service client's error types and the REST records with
# their JSON decoding. Free of gRPC, asio and curl, so it builds in every
# configuration (clang 14 portable builds included): the data layer's error
# wraps these types. Included from the top-level scope, hence the list-dir
# relative paths.
add_library(nolu_sdk_error STATIC
  ${CMAKE_CURRENT_LIST_DIR}/client/src/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/src/rest_model.cpp)
target_include_directories(nolu_sdk_error PUBLIC ${CMAKE_CURRENT_LIST_DIR}/client/include)
target_link_libraries(nolu_sdk_error PUBLIC nolu_platform_base fmt::fmt)
nolu_warnings(nolu_sdk_error)
nolu_unity(nolu_sdk_error)
