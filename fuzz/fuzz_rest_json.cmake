# REST record and error-body decoding.
nolu_fuzzer(rest_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rest_json.cpp DEPS nolu_sdk_error)
