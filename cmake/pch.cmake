# Precompiled headers: Asio, the standard headers most sources include and, for
# the tests, GoogleTest. Each set is compiled once per build directory and
# reused by every target of its kind (REUSE_FROM), which needs the same
# compiler flags: the libraries share one (position-independent code in the
# Release build), the test programs another (position-independent executables).
# -DQEL_PCH=OFF builds without them (every source then compiles on its own
# includes, as a check that none is missing).
# Off by default under ThreadSanitizer: there g++ 12 reports a false
# -Warray-bounds (inside std::string, as in GCC bug 105651) in a test compiled
# with the header; that build compiles few sources anyway.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Tsan")
  set(qel_pch_default OFF)
else()
  set(qel_pch_default ON)
endif()
option(QEL_PCH "Use precompiled headers for Asio, the standard library and GoogleTest" ${qel_pch_default})

set(QEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread>
  <utility> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/as_tuple.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>)

if(QEL_PCH)
  add_library(qel_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/empty.cpp)
  target_precompile_headers(qel_pch PRIVATE ${QEL_PCH_HEADERS})
endif()

# qel_use_library_pch(<dir>...): every static library defined in these source
# directories reuses the libraries' precompiled header.
function(qel_use_library_pch)
  if(NOT QEL_PCH)
    return()
  endif()
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        target_precompile_headers(${target} REUSE_FROM qel_pch)
      endif()
    endforeach()
  endforeach()
endfunction()
