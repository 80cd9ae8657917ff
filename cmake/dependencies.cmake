# The static MinGW dependencies that scripts/setup.sh builds into DEPS_PREFIX.
if(NOT DEPS_PREFIX)
  message(FATAL_ERROR "Pass -DDEPS_PREFIX=<prefix>; scripts/setup.sh prints it")
endif()
find_package(Threads REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(sqlite3 CONFIG REQUIRED)
find_library(WEBP_LIBRARY webp REQUIRED)
find_path(WEBP_INCLUDE_DIR webp/encode.h REQUIRED)
find_path(JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)

add_library(orvane_deps INTERFACE)
target_include_directories(orvane_deps INTERFACE ${WEBP_INCLUDE_DIR} ${JSON_INCLUDE_DIR})
target_link_libraries(orvane_deps INTERFACE CURL::libcurl SQLite::sqlite3 ${WEBP_LIBRARY} Threads::Threads)
